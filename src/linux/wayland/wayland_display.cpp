#include "linux/wayland/wayland_display.h"

#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <linux/sock_diag.h>
#include <linux/unix_diag.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>
#include <wayland-client-protocol.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>

namespace murmurly::wayland {
namespace {

using Clock = std::chrono::steady_clock;

void onGlobal(void* data, wl_registry*, uint32_t name, const char* interface, uint32_t version) {
    auto* globals = static_cast<std::map<std::string, Global>*>(data);
    globals->emplace(interface, Global{name, version});
}

void onGlobalRemove(void*, wl_registry*, uint32_t) {}

const wl_registry_listener registryListener = {onGlobal, onGlobalRemove};

void onDone(void* data, wl_callback*, uint32_t) { *static_cast<bool*>(data) = true; }

const wl_callback_listener doneListener = {onDone};

// One connected Unix stream socket as the kernel's socket diagnostics describe it.
struct UnixSocket {
    uint32_t inode = 0;
    uint32_t peer = 0;  // the inode of the other end
    std::string name;   // the path it is bound to (an abstract name starts with a NUL)
    bool measured = false;
    size_t unread = 0;    // its send buffer in use: what it wrote and the peer has not read
    size_t capacity = 0;  // its send buffer's size
};

enum class Answer { ok, gone, failed };

// Asks the kernel about the connected Unix stream sockets (inode 0: all of them, else that
// one) on the sock_diag socket `diag`; their descriptions on `out`. `sequence` tells this
// question's answers from those of an earlier one that came too late.
Answer askKernel(int diag, uint32_t sequence, uint32_t inode, std::vector<UnixSocket>& out) {
    struct {
        nlmsghdr header;
        unix_diag_req body;
    } request{};
    request.header.nlmsg_len = sizeof request;
    request.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
    request.header.nlmsg_flags = uint16_t(NLM_F_REQUEST | (inode ? 0 : NLM_F_DUMP));
    request.header.nlmsg_seq = sequence;
    request.body.sdiag_family = AF_UNIX;
    request.body.udiag_states = 1u << TCP_ESTABLISHED;
    request.body.udiag_ino = inode;
    request.body.udiag_show = UDIAG_SHOW_NAME | UDIAG_SHOW_PEER | UDIAG_SHOW_MEMINFO;
    request.body.udiag_cookie[0] = request.body.udiag_cookie[1] = ~0u;  // any socket with that inode
    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    if (sendto(diag, &request, sizeof request, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) !=
        ssize_t(sizeof request))
        return Answer::failed;
    std::vector<char> buffer(inode ? 8192 : 65536);  // a dump comes in parts of up to 32 KiB
    for (;;) {
        ssize_t n = recv(diag, buffer.data(), buffer.size(), 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return Answer::failed;
        for (auto* header = reinterpret_cast<nlmsghdr*>(buffer.data()); NLMSG_OK(header, n);
             header = NLMSG_NEXT(header, n)) {
            if (header->nlmsg_seq != sequence) continue;
            if (header->nlmsg_type == NLMSG_DONE) return Answer::ok;
            if (header->nlmsg_type == NLMSG_ERROR) {
                const auto* error = static_cast<const nlmsgerr*>(NLMSG_DATA(header));
                return error->error == -ENOENT ? Answer::gone : Answer::failed;
            }
            if (header->nlmsg_type != SOCK_DIAG_BY_FAMILY) continue;
            const auto* message = static_cast<const unix_diag_msg*>(NLMSG_DATA(header));
            UnixSocket socket;
            socket.inode = message->udiag_ino;
            int left = int(header->nlmsg_len - NLMSG_LENGTH(sizeof *message));
            for (auto* attribute = reinterpret_cast<rtattr*>(const_cast<unix_diag_msg*>(message) + 1);
                 RTA_OK(attribute, left); attribute = RTA_NEXT(attribute, left)) {
                const auto* data = static_cast<const char*>(RTA_DATA(attribute));
                const size_t size = RTA_PAYLOAD(attribute);
                if (attribute->rta_type == UNIX_DIAG_NAME) {
                    socket.name.assign(data, size);
                } else if (attribute->rta_type == UNIX_DIAG_PEER && size >= sizeof(uint32_t)) {
                    socket.peer = *reinterpret_cast<const uint32_t*>(data);
                } else if (attribute->rta_type == UNIX_DIAG_MEMINFO && size >= SK_MEMINFO_VARS * sizeof(uint32_t)) {
                    const auto* memory = reinterpret_cast<const uint32_t*>(data);
                    socket.measured = true;
                    socket.unread = memory[SK_MEMINFO_WMEM_ALLOC];
                    socket.capacity = memory[SK_MEMINFO_SNDBUF];
                }
            }
            out.push_back(std::move(socket));
            if (inode) return Answer::ok;  // a question about one socket has one answer
        }
    }
}

}  // namespace

bool isWaylandSession() {
    const char* name = std::getenv("WAYLAND_DISPLAY");
    return name && *name;
}

DisplayPtr connect() {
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
        if (done) break;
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
    const uint32_t version = global.version < wanted ? global.version : wanted;
    auto* proxy = static_cast<wl_proxy*>(wl_registry_bind(registry, global.name, interface, version));
    wl_registry_destroy(registry);
    return proxy;
}

ClientBacklog::ClientBacklog(wl_display* display) {
    struct stat own {};
    if (fstat(wl_display_get_fd(display), &own) != 0) return;
    diag_ = socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
    if (diag_ < 0) return;
    const timeval patience{1, 0};  // the kernel answers at once; never wait long on it
    setsockopt(diag_, SOL_SOCKET, SO_RCVTIMEO, &patience, sizeof patience);
    std::vector<UnixSocket> all;
    if (askKernel(diag_, ++questions_, 0, all) != Answer::ok) return;
    auto byInode = [&](uint32_t inode) {
        return std::find_if(all.begin(), all.end(), [&](const UnixSocket& s) { return s.inode == inode; });
    };
    const auto ours = byInode(uint32_t(own.st_ino));
    if (ours == all.end()) return;
    const auto compositorEnd = byInode(ours->peer);
    if (compositorEnd == all.end() || compositorEnd->name.empty() || !compositorEnd->measured) return;
    capacity_ = compositorEnd->capacity;
    for (const UnixSocket& s : all) {
        if (s.name != compositorEnd->name || s.inode == compositorEnd->inode || !s.measured) continue;
        clients_.push_back(Client{s.inode, s.unread, false});
        capacity_ = std::min(capacity_, s.capacity);
    }
    watching_ = capacity_ > 0 && !clients_.empty();
}

ClientBacklog::~ClientBacklog() {
    if (diag_ >= 0) ::close(diag_);
}

size_t ClientBacklog::backlog() {
    if (!available()) return 0;
    size_t largest = 0;
    for (auto client = clients_.begin(); client != clients_.end();) {
        std::vector<UnixSocket> answer;
        const Answer got = askKernel(diag_, ++questions_, client->inode, answer);
        if (got == Answer::gone) {
            lost_ = lost_ || client->behind;
            client = clients_.erase(client);
            continue;
        }
        if (got == Answer::ok && !answer.empty() && answer[0].measured) {
            const size_t unread = answer[0].unread;
            const size_t above = unread > client->baseline ? unread - client->baseline : 0;
            // Only the focused client gets keys: one this far behind was taking ours.
            if (above >= capacity_ / 8) client->behind = true;
            largest = std::max(largest, above);
        }
        ++client;
    }
    return largest;
}

}  // namespace murmurly::wayland
