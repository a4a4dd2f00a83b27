#pragma once
// Connections to the X server that fail, rather than end the process, once the server is gone.
//
// Xlib treats a broken connection as fatal: its own handler, and the one Qt's xcb platform
// puts in its place, call exit() from whichever thread made the call that found it, and
// the process's static objects are then destroyed while its other threads still run.
#include <X11/Xlib.h>

namespace murmurly::x11connection {

// Makes a broken connection fail instead of ending the process: a process-wide handler
// that returns. Takes effect for the connections marked by survive() (any other one
// still ends the process). Installed by the application once Qt has installed its own;
// the command-line commands keep Xlib's way. Idempotent.
void installHandler();

// Marks a connection: when it breaks, the call that found it fails and every later call
// on it fails at once (XCloseDisplay still frees it).
void survive(Display* display);

// XOpenDisplay of $DISPLAY, marked; null when no server answers.
Display* open();

// Whether the connection broke (the server went away or closed it).
bool lost(Display* display);

}  // namespace murmurly::x11connection
