/*
 * Asks the Wayland compositor for its list of windows and picks out the one it marks as activated.
 * The first part describes the protocol to libwayland in tables, and the handlers after it must
 * match those tables position by position. activeToplevelAppId connects, binds the manager and
 * runs two round trips, during which onToplevel adds an entry to a Listing for each window and the
 * handle's events fill that entry. It then counts the activated entries, gives the handles back
 * and answers only if exactly one was found. No state outlives a call, since the connection and
 * the Listing are local to it.
 */
#include "linux/wayland/active_toplevel.h"

#include <wayland-client-protocol.h>

#include <chrono>
#include <cstring>
#include <memory>
#include <vector>

#include "linux/wayland/wayland_display.h"

namespace murmurly::wayland {
namespace {

// Debian ships no description of the protocol: its two interfaces, as far as used here.
extern const wl_interface toplevelHandleInterface;

const wl_interface* const noTypes[] = {nullptr, nullptr, nullptr, nullptr, nullptr};
const wl_interface* const handleTypes[] = {&toplevelHandleInterface};
const wl_interface* const outputTypes[] = {&wl_output_interface};
const wl_interface* const seatTypes[] = {&wl_seat_interface};
const wl_interface* const rectangleTypes[] = {&wl_surface_interface, nullptr, nullptr, nullptr, nullptr};
const wl_interface* const parentTypes[] = {&toplevelHandleInterface};

const wl_message managerRequests[] = {{"stop", "", const_cast<const wl_interface**>(noTypes)}};
const wl_message managerEvents[] = {
    {"toplevel", "n", const_cast<const wl_interface**>(handleTypes)},
    {"finished", "", const_cast<const wl_interface**>(noTypes)},
};
const wl_interface managerInterface = {"zwlr_foreign_toplevel_manager_v1", 3, 1, managerRequests, 2, managerEvents};

// An entry's position is its opcode, so the order is fixed even for requests not sent here. In a
// signature, a leading digit is the version that introduced the message and "?" lets the next
// argument be null: "2?o" is a nullable object since version 2.
const wl_message handleRequests[] = {
    {"set_maximized", "", const_cast<const wl_interface**>(noTypes)},
    {"unset_maximized", "", const_cast<const wl_interface**>(noTypes)},
    {"set_minimized", "", const_cast<const wl_interface**>(noTypes)},
    {"unset_minimized", "", const_cast<const wl_interface**>(noTypes)},
    {"activate", "o", const_cast<const wl_interface**>(seatTypes)},
    {"close", "", const_cast<const wl_interface**>(noTypes)},
    {"set_rectangle", "oiiii", const_cast<const wl_interface**>(rectangleTypes)},
    {"destroy", "", const_cast<const wl_interface**>(noTypes)},
    {"set_fullscreen", "2?o", const_cast<const wl_interface**>(outputTypes)},
    {"unset_fullscreen", "2", const_cast<const wl_interface**>(noTypes)},
};
const wl_message handleEvents[] = {
    {"title", "s", const_cast<const wl_interface**>(noTypes)},
    {"app_id", "s", const_cast<const wl_interface**>(noTypes)},
    {"output_enter", "o", const_cast<const wl_interface**>(outputTypes)},
    {"output_leave", "o", const_cast<const wl_interface**>(outputTypes)},
    {"state", "a", const_cast<const wl_interface**>(noTypes)},
    {"done", "", const_cast<const wl_interface**>(noTypes)},
    {"closed", "", const_cast<const wl_interface**>(noTypes)},
    {"parent", "3?o", const_cast<const wl_interface**>(parentTypes)},
};
// The counts 10 and 8 must equal the lengths of handleRequests and handleEvents, because
// libwayland checks opcodes against them.
const wl_interface toplevelHandleInterface = {"zwlr_foreign_toplevel_handle_v1", 3, 10, handleRequests, 8,
                                              handleEvents};

// Opcodes are indexes into the request tables counted from 0: "destroy" is the eighth entry of
// handleRequests, hence 7.
constexpr uint32_t destroyRequest = 7;
constexpr uint32_t stopRequest = 0;
constexpr uint32_t activatedState = 2;

struct Toplevel {
    wl_proxy* handle = nullptr;
    std::string appId;
    bool activated = false;
};

struct Listing {
    std::vector<std::unique_ptr<Toplevel>> toplevels;
};

// Event handlers in the order of handleEvents; the argument lists are the protocol's.
void onTitle(void*, wl_proxy*, const char*) {}
void onAppId(void* data, wl_proxy*, const char* id) { static_cast<Toplevel*>(data)->appId = id ? id : ""; }
void onOutput(void*, wl_proxy*, wl_proxy*) {}
// Each event carries the full set of states, so the flag is cleared before the scan. An array of 8
// bytes holding {0, 2} gives two values, and the second sets activated; an empty array leaves it
// false.
void onState(void* data, wl_proxy*, wl_array* states) {
    auto* toplevel = static_cast<Toplevel*>(data);
    toplevel->activated = false;
    const auto* values = static_cast<const uint32_t*>(states->data);
    for (size_t i = 0; i < states->size / sizeof(uint32_t); ++i)
        if (values[i] == activatedState) toplevel->activated = true;
}
// Handlers with nothing to do still need a function, as libwayland aborts when an event reaches a
// null listener entry.
void onDone(void*, wl_proxy*) {}
// The entry stays in the Listing so its handle is still destroyed later; it just no longer counts
// as activated.
void onClosed(void* data, wl_proxy*) { static_cast<Toplevel*>(data)->activated = false; }
void onParent(void*, wl_proxy*, wl_proxy*) {}
// libwayland reads this struct as a plain array of function pointers indexed by event opcode, so
// the fields must keep the order of handleEvents.
struct HandleListener {
    void (*title)(void*, wl_proxy*, const char*);
    void (*appId)(void*, wl_proxy*, const char*);
    void (*outputEnter)(void*, wl_proxy*, wl_proxy*);
    void (*outputLeave)(void*, wl_proxy*, wl_proxy*);
    void (*state)(void*, wl_proxy*, wl_array*);
    void (*done)(void*, wl_proxy*);
    void (*closed)(void*, wl_proxy*);
    void (*parent)(void*, wl_proxy*, wl_proxy*);
};
const HandleListener handleListener = {onTitle, onAppId, onOutput, onOutput, onState, onDone, onClosed, onParent};

void onToplevel(void* data, wl_proxy*, wl_proxy* handle) {
    auto* listing = static_cast<Listing*>(data);
    auto toplevel = std::make_unique<Toplevel>();
    toplevel->handle = handle;
    // The listener is attached inside this handler, before the new handle's own events are
    // dispatched, or those would be dropped. Its data pointer stays valid as the vector grows
    // because each Toplevel is allocated separately.
    wl_proxy_add_listener(handle, reinterpret_cast<void (**)(void)>(const_cast<HandleListener*>(&handleListener)),
                          toplevel.get());
    listing->toplevels.push_back(std::move(toplevel));
}
void onFinished(void*, wl_proxy*) {}
struct ManagerListener {
    void (*toplevel)(void*, wl_proxy*, wl_proxy*);
    void (*finished)(void*, wl_proxy*);
};
const ManagerListener managerListener = {onToplevel, onFinished};

}  // namespace

std::optional<std::string> activeToplevelAppId(int timeoutMs) {
    auto display = connect();
    if (!display) return std::nullopt;
    const auto globals = listGlobals(display.get(), timeoutMs);
    const auto found = globals.find(managerInterface.name);
    if (found == globals.end()) return std::nullopt;
    wl_proxy* manager = bind(display.get(), found->second, &managerInterface, 3);
    if (!manager) return std::nullopt;
    Listing listing;
    wl_proxy_add_listener(manager, reinterpret_cast<void (**)(void)>(const_cast<ManagerListener*>(&managerListener)),
                          &listing);
    // The compositor lists every toplevel at once, each with its id and states; a second
    // round trip takes the handles' events sent after their creation.
    const bool answered = roundtrip(display.get(), timeoutMs) && roundtrip(display.get(), timeoutMs);
    // An activated window that sent no app_id yields an empty string, not nullopt.
    std::optional<std::string> appId;
    int activated = 0;
    for (const auto& toplevel : listing.toplevels)
        if (toplevel->activated) {
            ++activated;
            appId = toplevel->appId;
        }
    // Cleanup also runs after a round trip that failed. The flag frees each proxy together with
    // sending its request.
    for (const auto& toplevel : listing.toplevels)
        wl_proxy_marshal_flags(toplevel->handle, destroyRequest, nullptr, wl_proxy_get_version(toplevel->handle),
                               WL_MARSHAL_FLAG_DESTROY);
    // The manager has no destroy request in its table, so its proxy is freed separately after
    // "stop".
    wl_proxy_marshal_flags(manager, stopRequest, nullptr, wl_proxy_get_version(manager), 0);
    wl_proxy_destroy(manager);
    wl_display_flush(display.get());
    if (!answered || activated != 1) return std::nullopt;
    return appId;
}

}  // namespace murmurly::wayland
