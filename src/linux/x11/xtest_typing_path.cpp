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

// The typist's failure as this path's. One that stopped part-way may have typed some of the
// text, which must not be typed again anywhere; one before the first key hands over to the
// next path, and tells the user the typist's sentence where no path delivers. Keys that could
// not be made can fail at a rebinding in the middle of the text, so they count as part-way.
[[noreturn]] void failAsPath(const Failure<TextInsertionServiceError>& failure, bool typedSome) {
    using Kind = TextInsertionServiceError::Kind;
    const Kind kind = failure.error().kind;
    if (typedSome || kind == Kind::eventCreationFailed) failDelivery(failure.what(), true);
    fail(DeliveryPathError{failure.what(), kind == Kind::shortcutKeyHeldPartway || kind == Kind::deliveryNotConfirmed, {},
                           kind});
}

}  // namespace

Arrival XTestTypingPath::deliver(const FocusAnswer& answer, const std::string& text) {
    const std::u32string codePoints = decodeUTF8(text);
    if (cutsCharactersAboveFFFF(answer) &&
        std::any_of(codePoints.begin(), codePoints.end(), [](char32_t c) { return c > 0xFFFF; })) {
        const std::string name = answer.application.empty() ? std::string("This application") : answer.application;
        failDelivery("a QtWebEngine page cuts characters above U+FFFF typed as keys", false,
                     name + " cannot take emoji as typed keys.");
    }
    bool typedSome = false;
    try {
        if (opensFieldAtFirstKey(answer) && codePoints.size() > 1) {
            // The first character alone, the rest once it opened the field (or it never does).
            typist_->insert(encodeUTF8(codePoints.substr(0, 1)));
            typedSome = true;
            waitForOpenedField(answer, openWait);
            typist_->insert(encodeUTF8(codePoints.substr(1)));
        } else {
            typist_->insert(text);
        }
    } catch (const Failure<TextInsertionServiceError>& failure) {
        failAsPath(failure, typedSome);
    } catch (const Failure<DeliveryPathError>&) {
        throw;
    } catch (const std::exception& failure) {
        // Nobody knows how far the typing got.
        failDelivery(failure.what(), true);
    }
    switch (waitForTypedText(answer, text, typedTextWait(decodeUTF8(text).size()))) {
        case TextCheck::shown: return Arrival::confirmed;
        case TextCheck::cannotCheck: return Arrival::unconfirmable;
        case TextCheck::notShown: break;
    }
    failDelivery("the focused field did not show the typed text", true);
}

}  // namespace murmurly
