#include "linux/x11/xtest_typing_path.h"

#include <algorithm>

#include "core/failure.h"
#include "core/text.h"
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

namespace {

constexpr auto openWait = std::chrono::milliseconds(2000);

// A web page inside a Qt application (QtWebEngine: Falkon and others) cuts a character above
// U+FFFF that arrives as a key to its low 16 bits (an emoji becomes a private-use
// character): such a text is not typed there at all.
bool cutsCharactersAboveFFFF(const FocusAnswer& answer) {
    return answer.inWebDocument && asciiLowercase(answer.toolkit) == "qt";
}

}  // namespace

Arrival XTestTypingPath::deliver(const FocusAnswer& answer, const std::string& text) {
    const std::u32string codePoints = decodeUTF8(text);
    if (cutsCharactersAboveFFFF(answer) &&
        std::any_of(codePoints.begin(), codePoints.end(), [](char32_t c) { return c > 0xFFFF; })) {
        const std::string name = answer.application.empty() ? std::string("This application") : answer.application;
        throw DeliveryFailure("a QtWebEngine page cuts characters above U+FFFF typed as keys", false,
                              name + " cannot take emoji as typed keys.");
    }
    try {
        if (opensFieldAtFirstKey(answer) && codePoints.size() > 1) {
            // The first character alone, the rest once it opened the field (or it never does);
            // after the first key, any failure leaves part of the text behind.
            typist_->insert(encodeUTF8(codePoints.substr(0, 1)));
            waitForOpenedField(answer, openWait);
            try {
                typist_->insert(encodeUTF8(codePoints.substr(1)));
            } catch (const std::exception& failure) {
                throw DeliveryFailure(failure.what(), true);
            }
        } else {
            typist_->insert(text);
        }
    } catch (const Failure<TextInsertionServiceError>& failure) {
        // Keys the X server refused on the way (eventCreationFailed) may have left some of the
        // text typed: it must not be typed again anywhere. The typist's other failures pass.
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
