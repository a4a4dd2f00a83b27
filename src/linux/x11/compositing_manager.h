#pragma once
// Whether the desktop draws translucent windows translucent.

namespace murmurly {

// True when a compositing manager runs on the X display Qt's windows are on (it owns
// _NET_WM_CM_S0, the selection of the default screen). Off X (no xcb platform), true: other
// platforms are taken to composite. Needs a QGuiApplication; on the GUI thread.
bool compositingManagerRuns();

}  // namespace murmurly
