#pragma once
// Where the keyboard focus is and what the focused element of the window in front is, over
// AT-SPI, with the X window properties for applications that are not on the accessibility
// bus.
#include "core/focus_answer.h"

namespace murmurly {

// All instances share one worker thread that owns libatspi and its connections (on a main
// context of its own that nothing else iterates); the delivery paths that read or insert
// text run their calls there too (accessibility_thread.h). It follows the focus as it
// moves, from the applications' focus events; at a question it checks the newest element
// the active window's process announced, and searches that application's tree only when it
// announced nothing. Calls from any thread are serialised; a call answers after a bounded
// wait whatever the target does.
class FocusResolver final : public FocusAnswering {
public:
    FocusResolver();
    ~FocusResolver() override;
    FocusResolver(const FocusResolver&) = delete;
    FocusResolver& operator=(const FocusResolver&) = delete;

    FocusAnswer focusAnswer() override;
    // An earlier answer that found an editable field stands where no focus event, window
    // switch or departure came since, the same X window is in front and its element still
    // says it is focused and editable; the character before the caret is read again.
    std::optional<FocusAnswer> stillStanding(const FocusAnswer& earlier) override;
    // The same question answered by the tree search alone, ignoring the followed focus (to
    // compare the two).
    FocusAnswer focusAnswerByWalk();

    // Ends the shared thread and waits for it (bounded), for the application's quit: no
    // thread of ours may run while the process exits. Every question afterwards answers
    // "not editable"; the thread cannot start again in this process.
    static void stopFollowingFocus();

private:
    FocusAnswer answer(bool followFocus);
};

}  // namespace murmurly
