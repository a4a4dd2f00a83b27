#pragma once
// The client side of the compositor's virtual keyboard protocol
// (zwp_virtual_keyboard_manager_v1 / zwp_virtual_keyboard_v1, version 1). Debian ships no
// description of it, so its two interfaces are declared here. Internal to src/linux.
#include <wayland-client-core.h>

#include <cstdint>

namespace murmurly::wayland {

extern const wl_interface virtualKeyboardManagerInterface;  // "zwp_virtual_keyboard_manager_v1"
extern const wl_interface virtualKeyboardInterface;         // "zwp_virtual_keyboard_v1"

// manager.create_virtual_keyboard(seat) -> keyboard
wl_proxy* createVirtualKeyboard(wl_proxy* manager, wl_proxy* seat);
// keyboard.keymap(format, fd, size): format 1 is a text xkb keymap.
void sendKeymap(wl_proxy* keyboard, uint32_t format, int fd, uint32_t size);
// keyboard.key(time in ms, evdev key code, 1 pressed / 0 released)
void sendKey(wl_proxy* keyboard, uint32_t timeMs, uint32_t key, uint32_t state);
// keyboard.modifiers(depressed, latched, locked, group)
void sendModifiers(wl_proxy* keyboard, uint32_t depressed, uint32_t latched, uint32_t locked, uint32_t group);
// keyboard.destroy(), which also frees the proxy.
void destroyVirtualKeyboard(wl_proxy* keyboard);

}  // namespace murmurly::wayland
