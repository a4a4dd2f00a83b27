#pragma once
// Which kind of window has the keyboard focus: an X window (X11, or XWayland in a Wayland
// session), or a native Wayland window.
#include "core/focus_answer.h"

namespace murmurly {

// Outside a Wayland session always x11Window. In one, x11Window when the X focus (the
// active window, or XWayland's input focus) names a client window, else waylandWindow.
FocusSide currentFocusSide();

}  // namespace murmurly
