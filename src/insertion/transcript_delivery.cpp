/*
 * Links the focus question to the typing that follows it: the field read for the answer is kept
 * under a mutex and taken by the next insert.
 */
#include "insertion/transcript_delivery.h"

#include "core/transcript_text.h"

namespace murmurly {

TranscriptDelivery::TranscriptDelivery(std::shared_ptr<FocusedFieldReading> fields,
                                       std::shared_ptr<TextInserting> typist)
    : fields_(std::move(fields)), typist_(std::move(typist)) {}

bool TranscriptDelivery::isEditableElementFocused() {
    FocusedField field = fields_->focusedField();
    // Locked only after the field is read, so the mutex is not held during that read.
    std::lock_guard lock(mutex_);
    answered_ = field;
    return field.editable;
}

void TranscriptDelivery::insert(const std::string& text) {
    std::optional<FocusedField> field;
    {
        std::lock_guard lock(mutex_);
        // Swapping empties answered_, even when the text is empty, so a later insert cannot reuse
        // an old field.
        field.swap(answered_);
    }
    if (text.empty()) return;
    if (!field) field = fields_->focusedField();
    FieldFacts facts{field->multiLine, field->terminal, field->characterBeforeCaret};
    typist_->insert(transcriptForField(text, facts));
}

}  // namespace murmurly
