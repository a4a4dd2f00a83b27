#pragma once
// Quitting the normal way when the X server goes away (the end of a desktop session).
#include <functional>

struct xcb_connection_t;

namespace murmurly {

// While it lives, the loss of the application's X connection calls `quit` on the main
// thread, and the connections of our own fail instead of ending the process.
//
// Qt's xcb platform ends the process with exit(1) the moment its event source finds the
// connection broken, from inside the event loop: nothing after the loop runs, and the
// process's static objects are destroyed while its other threads still run. This watch is
// a source of higher priority on the same GLib main context: it sees the broken connection
// first, and while it is ready GLib dispatches nothing of lower priority, so Qt's source
// never runs again and the loop ends through `quit`.
//
// The watch can lose: GLib checks every source before it dispatches any, so a server that
// goes away after the watch was checked, while the other sources of that pass run (a
// repaint, the cursor's blink), meets Qt's exit. So while this lives the process's exit()
// is ours too: called, from any code and thread, with Qt's connection broken, it runs
// `discard` (what must be settled before the process goes, such as keeping the recording
// in progress) and ends the
// process with status 0 at once, running nothing else (no static destructors, no exit
// handlers). The bus name goes with the process's connection. Otherwise exit() is the C
// library's.
//
// Create it on the main thread after the QApplication. Our own connections survive the
// server on any platform; the quit needs Qt's xcb platform on its GLib loop (the default:
// without GLib, Qt reads its events after every pass of the loop and its exit always wins).
class QuitOnDisplayLoss {
public:
    QuitOnDisplayLoss(std::function<void()> quit, std::function<void()> discard);
    ~QuitOnDisplayLoss();
    QuitOnDisplayLoss(const QuitOnDisplayLoss&) = delete;
    QuitOnDisplayLoss& operator=(const QuitOnDisplayLoss&) = delete;

    // Called by the process's exit() before the C library's: ends the process as described
    // above when an instance lives and Qt's connection is broken; returns otherwise.
    static void beforeExit() noexcept;

    struct Source;  // the GLib source (quit_on_display_loss.cpp)

private:
    [[noreturn]] void endAfterLoss() noexcept;

    Source* source_ = nullptr;
    std::function<void()> quit_;
    std::function<void()> discard_;
    xcb_connection_t* connection_ = nullptr;  // Qt's
    int losses_ = 0;  // dispatches of the source since the connection broke
};

}  // namespace murmurly
