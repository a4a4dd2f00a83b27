#pragma once
// Whether the focused element of the frontmost application takes typed text, and what it is.
#include <memory>
#include <optional>

namespace murmurly {

class FocusResolving {
public:
    virtual ~FocusResolving() = default;
    // Any thread; every failure to inspect the focus answers false.
    virtual bool isEditableElementFocused() = 0;
};

// What is known about the focused element of the window in front.
struct FocusedField {
    bool editable = false;   // takes typed text
    bool multiLine = false;  // says it holds several lines (a line break may be typed)
    bool terminal = false;   // a terminal emulator (its own or a known one off the bus)
    // The character just before the caret, when the element tells it and the caret is not
    // at its start.
    std::optional<char32_t> characterBeforeCaret;
};

class FocusedFieldReading {
public:
    virtual ~FocusedFieldReading() = default;
    // Any thread; every failure to inspect the focus answers a field that is not editable.
    virtual FocusedField focusedField() = 0;
};

// Reads the focused accessible of the active window over AT-SPI, with the X window
// properties for applications that are not on the accessibility bus.
//
// All instances share one worker thread that owns libatspi and its connections (on a main
// context of its own that nothing else iterates). It follows the focus as it moves, from
// the applications' focus events; at a question it checks the newest element the active
// window's process announced, and walks that application's tree only when it announced
// nothing. Calls from any thread are serialised; a call answers after a bounded wait
// whatever the target does.
class FocusResolver final : public FocusResolving, public FocusedFieldReading {
public:
    FocusResolver();
    ~FocusResolver() override;
    FocusResolver(const FocusResolver&) = delete;
    FocusResolver& operator=(const FocusResolver&) = delete;

    bool isEditableElementFocused() override;
    FocusedField focusedField() override;

    // The same question answered by the tree walk alone, ignoring the followed focus (to
    // compare the two).
    FocusedField focusedFieldByWalk();

    // Ends the shared thread and waits for it (bounded), for the application's quit: no
    // thread of ours may run while the process exits. Every question afterwards answers
    // "not editable"; the thread cannot start again in this process.
    static void stopFollowingFocus();

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace murmurly
