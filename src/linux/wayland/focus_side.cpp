#include "linux/wayland/focus_side.h"

#include "linux/wayland/wayland_display.h"
#include "linux/x11/x11_window.h"

namespace murmurly {

FocusSide currentFocusSide() {
    if (!wayland::isWaylandSession()) return FocusSide::x11Window;
    auto display = x11::openDisplay();
    if (!display) return FocusSide::waylandWindow;
    // XWayland keeps the X focus on an X client only while one of them has the seat's
    // keyboard focus; with a native window focused it names no client window (sway: none,
    // mutter: its own window without WM_STATE).
    const Window window = x11::focusedTopLevel(display.get());
    bool x11Client = false;
    if (window != None) {
        // A managed client window carries WM_STATE (the window manager sets it).
        const Atom wmState = XInternAtom(display.get(), "WM_STATE", False);
        Atom type = None;
        int format = 0;
        unsigned long count = 0, after = 0;
        unsigned char* data = nullptr;
        if (XGetWindowProperty(display.get(), window, wmState, 0, 2, False, AnyPropertyType, &type, &format, &count,
                               &after, &data) == Success) {
            x11Client = type != None;
            if (data) XFree(data);
        }
    }
    XSync(display.get(), False);
    if (x11::takeError(display.get())) return FocusSide::waylandWindow;
    return x11Client ? FocusSide::x11Window : FocusSide::waylandWindow;
}

}  // namespace murmurly
