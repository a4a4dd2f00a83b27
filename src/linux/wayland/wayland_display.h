#pragma once
// A connection of our own to the Wayland compositor, and what it offers. Internal to
// src/linux (holds Wayland types).
#include <wayland-client-core.h>

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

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

// What the compositor has written to its other clients and they have not read yet. The
// compositor disconnects a client whose unread events fill its socket's send buffer
// ("Lost connection to Wayland compositor"), so whoever sends input through the compositor
// keeps this backlog well below that. Read from the kernel's diagnostics of Unix sockets
// (sock_diag): the compositor's sockets are the connected ones bound to the path of the
// compositor's end of our own connection. The kernel counts the buffer in its own units
// (about 1 KiB for each write of a few events), and so do backlog() and capacity().
class ClientBacklog {
public:
    // The compositor's other clients as they are now (a client connecting later is not
    // watched). Unavailable where the kernel refuses socket diagnostics, or shows none of
    // the other clients: the compositor's end of a client's connection lives in that
    // client's network namespace.
    explicit ClientBacklog(wl_display* display);
    ~ClientBacklog();
    ClientBacklog(const ClientBacklog&) = delete;
    ClientBacklog& operator=(const ClientBacklog&) = delete;

    bool available() const { return watching_; }
    // The largest backlog among those clients, each above what it had when this was made.
    size_t backlog();
    // The size of the compositor's send buffer: a client with this much unread is dropped.
    size_t capacity() const { return capacity_; }
    // Whether a client that was an eighth of capacity() behind at some sample (so it was
    // taking our keys) is gone since: it closed, or the compositor dropped it.
    bool lostAClient() const { return lost_; }

private:
    struct Client {
        uint32_t inode = 0;
        size_t baseline = 0;
        bool behind = false;  // was an eighth of capacity behind at some sample
    };
    int diag_ = -1;
    uint32_t questions_ = 0;
    bool watching_ = false;
    size_t capacity_ = 0;
    bool lost_ = false;
    std::vector<Client> clients_;
};

}  // namespace murmurly::wayland
