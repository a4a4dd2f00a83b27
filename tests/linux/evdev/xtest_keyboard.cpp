/*
 * Sends fake key events over an X connection of its own and remembers which keycodes are down, so
 * that destruction can release them before closing the display. The other calls need an open
 * display, so ok() comes first.
 */
#include "xtest_keyboard.h"

#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>

#include <algorithm>

namespace murmurly::testing {

struct XTestKeyboard::Impl {
    Display* display = XOpenDisplay(nullptr);
    std::vector<int> held;
};

XTestKeyboard::XTestKeyboard() : impl_(std::make_unique<Impl>()) {}

XTestKeyboard::~XTestKeyboard() {
    if (!impl_->display) return;
    for (int keycode : impl_->held) XTestFakeKeyEvent(impl_->display, static_cast<unsigned>(keycode), False, 0);
    XCloseDisplay(impl_->display);
}

bool XTestKeyboard::ok() const { return impl_->display != nullptr; }

void XTestKeyboard::key(int evdevCode, bool down) {
    int keycode = evdevCode + 8;
    XTestFakeKeyEvent(impl_->display, static_cast<unsigned>(keycode), down, 0);
    // Waits until the server has processed the event; without it the request could still sit in
    // Xlib's buffer when key() returns.
    XSync(impl_->display, False);
    auto& held = impl_->held;
    // A release drops every copy of the keycode, so a key pressed twice needs one release.
    if (down)
        held.push_back(keycode);
    else
        held.erase(std::remove(held.begin(), held.end(), keycode), held.end());
}

bool XTestKeyboard::grabKeyboard() {
    Window root = DefaultRootWindow(impl_->display);
    return XGrabKeyboard(impl_->display, root, False, GrabModeAsync, GrabModeAsync, CurrentTime) == GrabSuccess;
}

void XTestKeyboard::ungrabKeyboard() {
    XUngrabKeyboard(impl_->display, CurrentTime);
    XSync(impl_->display, False);
}

}  // namespace murmurly::testing
