#include "linux/wayland/focus_side.h"

#include "linux/wayland/wayland_display.h"
#include "linux/x11/x11_window.h"

namespace murmurly {

FocusSide currentFocusSide() {
    if (!wayland::isWaylandSession()) return FocusSide::x11Window;
    // XWayland keeps the X focus on an X client only while one of them has the seat's
    // keyboard focus; with a native window focused it names no client window (sway: none,
    // mutter: its own window without WM_STATE).
    auto display = x11::openDisplay();
    return display && x11::focusIsOnClientWindow(display.get()) ? FocusSide::x11Window : FocusSide::waylandWindow;
}

}  // namespace murmurly
