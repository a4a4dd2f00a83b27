#pragma once
// Quitting the normal way when the X server goes away (the end of a desktop session).
#include <functional>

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
// Create it on the main thread after the QApplication. Our own connections survive the
// server on any platform; the quit needs Qt's xcb platform on its GLib loop (the default:
// without GLib, Qt reads its events after every pass of the loop and still ends the process).
class QuitOnDisplayLoss {
public:
    explicit QuitOnDisplayLoss(std::function<void()> quit);
    ~QuitOnDisplayLoss();
    QuitOnDisplayLoss(const QuitOnDisplayLoss&) = delete;
    QuitOnDisplayLoss& operator=(const QuitOnDisplayLoss&) = delete;

    struct Source;  // the GLib source (quit_on_display_loss.cpp)

private:
    Source* source_ = nullptr;
    std::function<void()> quit_;
    int losses_ = 0;  // dispatches of the source since the connection broke
};

}  // namespace murmurly
