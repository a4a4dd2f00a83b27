#pragma once
// What the X server says about the window in front: shared by the focus resolver, the typing
// service and the Wayland side's question whether an X window has the focus. Internal to
// src/linux (holds X types).
#include <X11/Xlib.h>

#include <memory>
#include <optional>
#include <string>

namespace murmurly::x11 {

void closeDisplay(Display* display);
struct DisplayCloser {
    void operator()(Display* display) const { closeDisplay(display); }
};
using DisplayPtr = std::unique_ptr<Display, DisplayCloser>;

// A connection of our own to $DISPLAY (null when there is none), with X errors recorded
// instead of ending the process, and calls that fail once the server is gone (in the
// application; see x11_connection.h).
DisplayPtr openDisplay();

// Whether the server went away from this connection (it stays readable then: stop watching).
bool connectionLost(Display* display);

// Whether an X error arrived on this connection since the last call (and forgets it).
bool takeError(Display* display);

struct WindowFacts {
    Window window = None;       // the client top-level window (the one with WM_STATE), or None
    long pid = 0;               // _NET_WM_PID when the client runs on this machine, else 0
    std::string instanceName;   // WM_CLASS, both parts
    std::string className;
    bool isMainWindow = false;  // no WM_TRANSIENT_FOR and _NET_WM_WINDOW_TYPE normal or absent
    bool answersPing = false;   // _NET_WM_PING in WM_PROTOCOLS
};

// The client top-level window that has the keyboard focus: none when the X input focus is
// None; _NET_ACTIVE_WINDOW when a running window manager publishes it; else the X input focus
// climbed to its top-level.
Window focusedTopLevel(Display* display);

WindowFacts describe(Display* display, Window window);

// Whether the keyboard focus is on a client window (focusedTopLevel() names one carrying
// WM_STATE, which a window manager sets on the windows it manages); false when the server
// answers with an error.
bool focusIsOnClientWindow(Display* display);

// How many client windows of the window manager's list (_NET_CLIENT_LIST) belong to process
// pid; none when no list is published.
std::optional<int> clientWindowsOf(Display* display, long pid);

// Window switches: watchActiveWindow() asks for the root window's property changes on this
// connection (its descriptor turns readable when one arrives); activeWindowChanged() reads
// what arrived and tells whether _NET_ACTIVE_WINDOW was among it.
void watchActiveWindow(Display* display);
bool activeWindowChanged(Display* display);

}  // namespace murmurly::x11
