#pragma once
// A second X client that presses keys through XTEST (kept apart: Xlib's macros clash with
// Qt's and GoogleTest's names).
#include <memory>
#include <vector>

namespace murmurly::testing {

class XTestKeyboard {
public:
    XTestKeyboard();
    ~XTestKeyboard();  // releases whatever is still held
    bool ok() const;
    // Presses or releases the X key of an evdev key code (keycode = code + 8), synchronously.
    void key(int evdevCode, bool down);
    // Actively grabs / ungrabs the whole keyboard; true when the grab succeeded.
    bool grabKeyboard();
    void ungrabKeyboard();

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace murmurly::testing
