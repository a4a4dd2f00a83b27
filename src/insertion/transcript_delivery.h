#pragma once
// Delivers a transcript into the focused field: asks what the field is, makes the text safe
// for it, and hands it to a typist.
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "insertion/focus_resolver.h"
#include "insertion/text_insertion_service.h"

namespace murmurly {

// The coordinator asks isEditableElementFocused() and then insert(text); the facts of the
// field read for the answer are used for the text that follows it (an insert without such an
// answer before it reads the field itself). The text is typed as transcriptForField() makes
// it: no control characters, line breaks only into multi-line fields, a space first where
// the text before the caret needs one.
class TranscriptDelivery final : public FocusResolving, public TextInserting {
public:
    TranscriptDelivery(std::shared_ptr<FocusedFieldReading> fields, std::shared_ptr<TextInserting> typist);

    bool isEditableElementFocused() override;
    // Throws what the typist throws.
    void insert(const std::string& text) override;

private:
    std::shared_ptr<FocusedFieldReading> fields_;
    std::shared_ptr<TextInserting> typist_;
    std::mutex mutex_;
    std::optional<FocusedField> answered_;  // the field behind the last answer, used once
};

}  // namespace murmurly
