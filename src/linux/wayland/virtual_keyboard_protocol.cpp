/*
 * Describes the two virtual keyboard interfaces to libwayland as static tables and wraps each
 * request in a function that marshals it by number. The manager's one request creates the keyboard
 * proxy that the other functions take, until destroyVirtualKeyboard ends it. Requests are queued
 * on the connection, so a caller sees a refusal only at a later round trip.
 */
#include "linux/wayland/virtual_keyboard_protocol.h"

#include <wayland-client-protocol.h>

namespace murmurly::wayland {
namespace {

// Request numbers, in the protocol's order.
enum ManagerRequest : uint32_t { createVirtualKeyboardRequest = 0 };
// Each number is also the index of its entry in keyboardRequests, so the two must keep the same
// order.
enum KeyboardRequest : uint32_t { keymapRequest = 0, keyRequest = 1, modifiersRequest = 2, destroyRequest = 3 };

// The object types of each request's arguments ("o" and "n"), in argument order; the
// other arguments take no type, hence the null entries.
const wl_interface* const createTypes[] = {&wl_seat_interface, &virtualKeyboardInterface};
// Four entries because modifiers, the longest request here, has four arguments.
const wl_interface* const noTypes[] = {nullptr, nullptr, nullptr, nullptr};

const wl_message managerRequests[] = {
    {"create_virtual_keyboard", "on", const_cast<const wl_interface**>(createTypes)},
};

// In the signatures u is an unsigned integer and h a file descriptor; the arguments passed when
// marshalling must match them in number and order, as the compiler cannot check variadic ones.
const wl_message keyboardRequests[] = {
    {"keymap", "uhu", const_cast<const wl_interface**>(noTypes)},
    {"key", "uuu", const_cast<const wl_interface**>(noTypes)},
    {"modifiers", "uuuu", const_cast<const wl_interface**>(noTypes)},
    {"destroy", "", const_cast<const wl_interface**>(noTypes)},
};

}  // namespace

const wl_interface virtualKeyboardManagerInterface = {"zwp_virtual_keyboard_manager_v1", 1, 1, managerRequests, 0,
                                                      nullptr};
// The counts must equal the table's length; both interfaces declare no events, so no listener is
// needed.
const wl_interface virtualKeyboardInterface = {"zwp_virtual_keyboard_v1", 1, 4, keyboardRequests, 0, nullptr};

// The trailing nullptr holds the place of the new object's id, which libwayland fills in from the
// proxy it creates.
wl_proxy* createVirtualKeyboard(wl_proxy* manager, wl_proxy* seat) {
    return wl_proxy_marshal_flags(manager, createVirtualKeyboardRequest, &virtualKeyboardInterface,
                                  wl_proxy_get_version(manager), 0, seat, nullptr);
}

// libwayland duplicates fd while marshalling, so the caller still owns its own and closes it.
void sendKeymap(wl_proxy* keyboard, uint32_t format, int fd, uint32_t size) {
    wl_proxy_marshal_flags(keyboard, keymapRequest, nullptr, wl_proxy_get_version(keyboard), 0, format, fd, size);
}

void sendKey(wl_proxy* keyboard, uint32_t timeMs, uint32_t key, uint32_t state) {
    wl_proxy_marshal_flags(keyboard, keyRequest, nullptr, wl_proxy_get_version(keyboard), 0, timeMs, key, state);
}

void sendModifiers(wl_proxy* keyboard, uint32_t depressed, uint32_t latched, uint32_t locked, uint32_t group) {
    wl_proxy_marshal_flags(keyboard, modifiersRequest, nullptr, wl_proxy_get_version(keyboard), 0, depressed,
                           latched, locked, group);
}

// The flag frees the proxy in the same call that queues the request, so keyboard must not be used
// afterwards.
void destroyVirtualKeyboard(wl_proxy* keyboard) {
    wl_proxy_marshal_flags(keyboard, destroyRequest, nullptr, wl_proxy_get_version(keyboard), WL_MARSHAL_FLAG_DESTROY);
}

}  // namespace murmurly::wayland
