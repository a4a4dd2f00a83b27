#pragma once
// A connection of our own to the Wayland compositor, and what it offers. Internal to
// src/insertion and the clipboard (holds Wayland types).
#include <wayland-client-core.h>

#include <cstdint>
#include <map>
#include <memory>
#include <string>

namespace murmurly::wayland {

struct DisplayCloser {
    void operator()(wl_display* display) const { wl_display_disconnect(display); }
};
using DisplayPtr = std::unique_ptr<wl_display, DisplayCloser>;

// Whether this is a Wayland session: WAYLAND_DISPLAY names a compositor.
bool isWaylandSession();

// A connection to $WAYLAND_DISPLAY, or null when there is none.
DisplayPtr connect();

// Waits until the compositor has handled every request sent so far, at most timeoutMs.
// False on timeout or when the connection failed (a protocol error included).
bool roundtrip(wl_display* display, int timeoutMs);

struct Global {
    uint32_t name = 0;
    uint32_t version = 0;
};

// The compositor's globals by interface name (the first of each), after one bounded
// round trip; empty when that failed.
std::map<std::string, Global> listGlobals(wl_display* display, int timeoutMs);

// The interface names the compositor of this session offers: empty without a compositor.
std::map<std::string, Global> offeredGlobals(int timeoutMs = 1000);

// Binds the global to a new proxy of `interface` at min(version, wanted).
wl_proxy* bind(wl_display* display, const Global& global, const wl_interface* interface, uint32_t wanted);

}  // namespace murmurly::wayland
