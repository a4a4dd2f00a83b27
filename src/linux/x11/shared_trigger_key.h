#pragma once
// The push-to-talk key as the X server numbers it: the key monitor sets it, the typist reads
// it and never presses or releases that key, so nothing Murmurly types can start a dictation
// (while other clients' synthetic presses of it still do).
#include <atomic>

namespace murmurly {

class SharedTriggerKey {
public:
    // The X keycode of the trigger key; 0 when X has none for it (Fn).
    void setX11Keycode(int keycode) { keycode_.store(keycode, std::memory_order_relaxed); }
    int x11Keycode() const { return keycode_.load(std::memory_order_relaxed); }

private:
    std::atomic<int> keycode_{0};
};

}  // namespace murmurly
