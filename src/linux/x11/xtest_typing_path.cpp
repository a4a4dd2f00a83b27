#include "linux/x11/xtest_typing_path.h"

#include "core/failure.h"
#include "core/utf8.h"
#include "linux/atspi/typed_text_check.h"

namespace murmurly {

XTestTypingPath::XTestTypingPath(std::shared_ptr<TextInserting> typist) : typist_(std::move(typist)) {}

std::string XTestTypingPath::name() const { return "X11 keyboard (XTEST)"; }

bool XTestTypingPath::reaches(const FocusAnswer& answer, std::string& why) {
    if (answer.side == FocusSide::x11Window) return true;
    why = "XTEST reaches X windows only";
    return false;
}

Arrival XTestTypingPath::deliver(const FocusAnswer& answer, const std::string& text) {
    try {
        typist_->insert(text);
    } catch (const Failure<TextInsertionServiceError>& failure) {
        // Typing that stopped part-way (a shortcut key held too long) may have typed some of
        // the text: it must not be typed again anywhere. Failures before the first key pass.
        if (failure.error().kind != TextInsertionServiceError::Kind::eventCreationFailed) throw;
        throw DeliveryFailure(failure.what(), true);
    }
    switch (waitForTypedText(answer, text, typedTextWait(decodeUTF8(text).size()))) {
        case TextCheck::shown: return Arrival::confirmed;
        case TextCheck::cannotCheck: return Arrival::unconfirmable;
        case TextCheck::notShown: break;
    }
    throw DeliveryFailure("the focused field did not show the typed text", true);
}

}  // namespace murmurly
