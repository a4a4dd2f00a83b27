#pragma once
// The one answer to "where would a transcript go now": which kind of window has the
// keyboard focus, the element in it, and what that element is. The focus resolver gives it
// once per question; the path that delivers uses it as it stands and never looks again.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "core/transcript_text.h"

namespace murmurly {

enum class FocusSide {
    x11Window,      // an X window (X11, or XWayland in a Wayland session)
    waylandWindow,  // a native Wayland window
};

// An element of the accessibility tree, kept for the delivery paths. Only the client that
// made it can use it; everybody else may hold it, compare it and let it go from any thread.
class FocusedElement {
public:
    virtual ~FocusedElement() = default;
    virtual bool sameAs(const FocusedElement& other) const = 0;
};

struct FocusAnswer {
    FocusSide side = FocusSide::x11Window;
    // The X window in front; 0 for none or a native Wayland window.
    unsigned long window = 0;
    // The focused element; null when its application is not on the accessibility bus (a
    // terminal recognised by its window alone) or nothing was found.
    std::shared_ptr<const FocusedElement> element;

    bool editable = false;   // takes typed text
    bool multiLine = false;  // a line break may be typed into it without leaving it
    bool terminal = false;   // a terminal emulator
    // The character just before the caret, when the element tells it and the caret is not
    // at its start.
    std::optional<char32_t> characterBeforeCaret;
    bool offersText = false;          // its text can be read back
    bool offersEditableText = false;  // text can be inserted into it directly
    std::string toolkit;              // its application's toolkit as AT-SPI names it ("GTK", "Qt", "Chromium")

    // When the answer is "not editable" because the application in front did not answer in
    // time, what to tell the user; empty otherwise.
    std::string unanswered;
    // When the answer is "not editable" because the application in front shows nothing
    // focused to the accessibility bus (its text area is drawn by itself), what to tell the
    // user, naming the application; empty otherwise.
    std::string unseen;

    // How far the followed focus had got when the answer was made: a later answer can stand
    // on this one while the focus has not moved since. 0: made without following the focus.
    std::uint64_t focusMoves = 0;

    FieldFacts facts() const { return {multiLine, terminal, characterBeforeCaret}; }

    // The element's role as AT-SPI names it ("text", "entry", "password text", "paragraph").
    std::string role;
    // Its application's name on the accessibility bus ("gedit", "soffice", "Firefox").
    std::string application;
    // It sits inside a web document (a browser's page, a web view), whose scripts listen
    // to key events. Looked for in GTK's and Qt's text fields only: a browser's own fields
    // get typed keys wherever they are.
    bool inWebDocument = false;
};

class FocusAnswering {
public:
    virtual ~FocusAnswering() = default;
    // Any thread, bounded in time; every failure to inspect the focus answers a field that
    // is not editable.
    virtual FocusAnswer focusAnswer() = 0;
    // An earlier answer brought up to date where the focus has not moved since it was made
    // (no focus event, the same window in front, its element still focused), with what
    // typing may have changed read again (the character before the caret). nullopt where
    // anything moved or nothing can tell: ask afresh. Any thread, bounded in time.
    virtual std::optional<FocusAnswer> stillStanding(const FocusAnswer& earlier) {
        (void)earlier;
        return std::nullopt;
    }
};

}  // namespace murmurly
