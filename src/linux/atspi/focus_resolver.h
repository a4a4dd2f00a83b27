#pragma once
// Where the keyboard focus is and what the focused element of the window in front is, over
// AT-SPI, with the X window properties for applications that are not on the accessibility
// bus.
#include <memory>
#include <mutex>

#include "core/focus_answer.h"

namespace murmurly {

class AccessibilityThread;  // focus_resolver.cpp

// The AT-SPI client: a thread that owns libatspi and its connections (on a main context of
// its own that nothing else iterates). libatspi's state is process-wide, so one client runs
// in a process at a time (the desktop's services own it). The thread starts at the first
// question and connects in the background; stop() (or the destructor) ends it and waits
// for it, bounded: no thread of ours may run while the process exits. Every question
// afterwards answers "not editable". Any thread.
class AccessibilityClient {
public:
    AccessibilityClient() = default;
    ~AccessibilityClient() { stop(); }
    AccessibilityClient(const AccessibilityClient&) = delete;
    AccessibilityClient& operator=(const AccessibilityClient&) = delete;

    // Starts the thread now (rather than on the first dictation's clock).
    void start() { thread(); }
    void stop();
    // The running thread; null once stopped. Throws std::logic_error while another client's
    // thread runs in this process.
    AccessibilityThread* thread();

private:
    std::mutex mutex_;
    AccessibilityThread* thread_ = nullptr;  // never freed: a thread past its stop bound still uses it
    bool stopped_ = false;
};

// The focus resolver over a client's thread; the delivery paths that read or insert text
// run their calls on the thread of the element it found (accessibility_thread.h). It follows the focus as it
// moves, from the applications' focus events; at a question it checks the newest element
// the active window's process announced, and searches that application's tree only when it
// announced nothing. Calls from any thread are serialised; a call answers after a bounded
// wait whatever the target does.
class FocusResolver final : public FocusAnswering {
public:
    // Starts the client's thread, so that it connects before the first dictation.
    explicit FocusResolver(std::shared_ptr<AccessibilityClient> client);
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

private:
    FocusAnswer answer(bool followFocus);
    std::shared_ptr<AccessibilityClient> client_;
};

}  // namespace murmurly
