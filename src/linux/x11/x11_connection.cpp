#include "linux/x11/x11_connection.h"

#include <mutex>

#include <X11/Xlibint.h>  // Display::flags, XlibDisplayIOError (last: it defines min and max)

namespace murmurly::x11connection {
namespace {

// Xlib calls the process-wide handler, then the connection's exit handler, and makes the
// call fail when both return. Xlib has marked the connection broken by then.
int returnFromIOError(Display*) { return 0; }
void stayAlive(Display*, void*) {}

}  // namespace

void installHandler() {
    static std::once_flag installed;
    std::call_once(installed, [] { XSetIOErrorHandler(returnFromIOError); });
}

void survive(Display* display) {
    if (display) XSetIOErrorExitHandler(display, stayAlive, nullptr);
}

Display* open() {
    // The first call that can find the connection broken comes after this one.
    Display* display = XOpenDisplay(nullptr);
    survive(display);
    return display;
}

bool lost(Display* display) { return display && (display->flags & XlibDisplayIOError) != 0; }

}  // namespace murmurly::x11connection
