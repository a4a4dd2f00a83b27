/*
 * Connects to the session's compositor and asks what it offers, with a time limit on the wait. A
 * listing fills a map from registry events, and roundtrip() shows when the initial ones have all
 * arrived. Listeners write through pointers to their callers' locals, so each proxy is destroyed
 * before its function returns.
 */
#include "insertion/wayland_display.h"

#include <wayland-client-protocol.h>
#include <poll.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>

namespace murmurly::wayland {
namespace {

using Clock = std::chrono::steady_clock;

void onGlobal(void* data, wl_registry*, uint32_t name, const char* interface, uint32_t version) {
    auto* globals = static_cast<std::map<std::string, Global>*>(data);
    // emplace keeps an existing entry: of two globals with one interface, say names 4 and 9, 4
    // stays if announced first.
    globals->emplace(interface, Global{name, version});
}

// Must exist though it does nothing: libwayland aborts on an event whose listener entry is null.
void onGlobalRemove(void*, wl_registry*, uint32_t) {}

const wl_registry_listener registryListener = {onGlobal, onGlobalRemove};

void onDone(void* data, wl_callback*, uint32_t) { *static_cast<bool*>(data) = true; }

const wl_callback_listener doneListener = {onDone};

}  // namespace

bool isWaylandSession() {
    const char* name = std::getenv("WAYLAND_DISPLAY");
    return name && *name;
}

DisplayPtr connect() {
    // Given a null name, libwayland falls back to wayland-0 when the variable is unset; this check
    // rules that out.
    if (!isWaylandSession()) return nullptr;
    return DisplayPtr(wl_display_connect(nullptr));
}

bool roundtrip(wl_display* display, int timeoutMs) {
    bool done = false;
    wl_callback* callback = wl_display_sync(display);
    if (!callback) return false;
    wl_callback_add_listener(callback, &doneListener, &done);
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    bool ok = true;
    while (!done) {
        if (wl_display_dispatch_pending(display) < 0) {
            ok = false;
            break;
        }
        // The dispatch may just have delivered the answer; polling now could wait for data that
        // never comes.
        if (done) break;
        // Preparing a read fails while events are queued, so those are dispatched first. A
        // prepared read must end in a read or a cancel.
        while (wl_display_prepare_read(display) != 0) {
            if (wl_display_dispatch_pending(display) < 0) break;
        }
        // Everything we sent must reach the compositor before we wait for its answer.
        if (wl_display_flush(display) < 0 && errno != EAGAIN) {
            wl_display_cancel_read(display);
            ok = false;
            break;
        }
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left <= 0) {
            wl_display_cancel_read(display);
            ok = false;
            break;
        }
        pollfd fd{wl_display_get_fd(display), POLLIN, 0};
        if (poll(&fd, 1, int(left)) <= 0) {
            wl_display_cancel_read(display);
            continue;  // the deadline check above ends it
        }
        if (wl_display_read_events(display) < 0) {
            ok = false;
            break;
        }
    }
    // Destroyed before we return: a late answer is dropped, never written to our stack.
    wl_callback_destroy(callback);
    return ok && done && wl_display_get_error(display) == 0;
}

std::map<std::string, Global> listGlobals(wl_display* display, int timeoutMs) {
    std::map<std::string, Global> globals;
    wl_registry* registry = wl_display_get_registry(display);
    if (!registry) return {};
    wl_registry_add_listener(registry, &registryListener, &globals);
    const bool ok = roundtrip(display, timeoutMs);
    wl_registry_destroy(registry);
    // A list cut short by a timeout is dropped, not returned as if complete.
    if (!ok) return {};
    return globals;
}

std::map<std::string, Global> offeredGlobals(int timeoutMs) {
    auto display = connect();
    if (!display) return {};
    return listGlobals(display.get(), timeoutMs);
}

wl_proxy* bind(wl_display* display, const Global& global, const wl_interface* interface, uint32_t wanted) {
    wl_registry* registry = wl_display_get_registry(display);
    if (!registry) return nullptr;
    // Asking above the offered version is a protocol error: offered 3 and wanted 5 binds 3.
    const uint32_t version = global.version < wanted ? global.version : wanted;
    auto* proxy = static_cast<wl_proxy*>(wl_registry_bind(registry, global.name, interface, version));
    wl_registry_destroy(registry);
    return proxy;
}

}  // namespace murmurly::wayland
