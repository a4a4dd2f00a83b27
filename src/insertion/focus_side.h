#pragma once
// Which kind of window has the keyboard focus: an X window (X11, or XWayland in a Wayland
// session), or a native Wayland window.
namespace murmurly {

enum class FocusSide { x11Window, waylandWindow };

// Outside a Wayland session always x11Window. In one, x11Window when the X focus (the
// active window, or XWayland's input focus) names a client window, else waylandWindow.
FocusSide currentFocusSide();

}  // namespace murmurly
