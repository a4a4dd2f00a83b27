#pragma once
// Quitting the normal way when the X server goes away (the end of a desktop session).
#include <functional>

struct xcb_connection_t;

namespace murmurly {

// While it lives, the loss of the application's X connection calls `quit` on the main
// thread, and the connections of our own fail instead of ending the process.
//
// Qt's xcb platform ends the process with exit(1) the moment its event source finds the
// connection broken, from inside the event loop: nothing after the loop runs. This watch is
// a source of higher priority on the same GLib main context: it sees the broken connection
// first, and while it is ready GLib dispatches nothing of lower priority, so Qt's source
// never runs again and the loop ends through `quit`, with the usual shutdown after it.
//
// The watch can lose: GLib checks every source before it dispatches any, so a server that
// goes away after the watch was checked, while the other sources of that pass run (a
// repaint, the cursor's blink), meets Qt's exit(1). For that case the watch registers an
// exit handler (atexit) at the event loop's first pass: exit() runs the handlers in the
// reverse order of their registration, so it runs before the destructors of every static
// object the startup made. Called with Qt's connection broken while an instance lives (and
// so while the application's objects are destroyed after its loop), it runs `discard` (what
// must be settled before the process goes: finishing and keeping the recording in
// progress) and ends the process with status 0 at once (_exit), so no static object is
// destroyed under a thread that still runs. Any other exit() it leaves alone.
//
// Create it on the main thread after the QApplication, before the objects that may still
// meet the broken connection as they go (windows, the tray item), so that it goes after them.
// Our own connections survive the server on any platform; the quit needs Qt's xcb platform
// on its GLib loop (the default: without GLib, Qt reads its events after every pass of the
// loop and only the exit handler remains).
class QuitOnDisplayLoss {
public:
    QuitOnDisplayLoss(std::function<void()> quit, std::function<void()> discard);
    ~QuitOnDisplayLoss();
    QuitOnDisplayLoss(const QuitOnDisplayLoss&) = delete;
    QuitOnDisplayLoss& operator=(const QuitOnDisplayLoss&) = delete;

    struct Source;  // the GLib source (quit_on_display_loss.cpp)

private:
    // The exit handler: ends the process as described above when an instance lives and
    // Qt's connection is broken; returns otherwise.
    static void atExit() noexcept;
    [[noreturn]] void endAfterLoss() noexcept;

    Source* source_ = nullptr;
    std::function<void()> quit_;
    std::function<void()> discard_;
    xcb_connection_t* connection_ = nullptr;  // Qt's
    int losses_ = 0;  // dispatches of the source since the connection broke
};

}  // namespace murmurly
