#include "linux/http/curl_http_session.h"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <asio/async_result.hpp>
#include <asio/associated_executor.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/post.hpp>
#include <asio/io_context.hpp>
#include <asio/use_awaitable.hpp>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string_view>
#include <vector>
#include "core/request_body_reader.h"
#include "core/bounded_worker.h"
#include "core/owned_thread.h"

namespace murmurly {
namespace {

void initCurlOnce() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

std::string_view trimmedHeaderText(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n'))
        s.remove_suffix(1);
    return s;
}

// The first line of s (a header name that might hold a line break).
std::string trimmedLine(const std::string& s) { return s.substr(0, s.find_first_of("\r\n")); }

// Failures of the network on the way, which the same request may get past a little later.
// Not among them: an untrusted or mismatched certificate, a refused address or an aborted
// transfer.
bool transientTransferFailure(CURLcode code) {
    switch (code) {
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_CONNECT:
    case CURLE_HTTP2:
    case CURLE_PARTIAL_FILE:
    case CURLE_OPERATION_TIMEDOUT:
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_GOT_NOTHING:
    case CURLE_SEND_ERROR:
    case CURLE_RECV_ERROR:
    case CURLE_HTTP2_STREAM:
        return true;
    default:
        return false;
    }
}

std::string durationText(std::chrono::milliseconds d) {
    if (d.count() % 1000 == 0) return std::to_string(d.count() / 1000) + " seconds";
    return std::to_string(d.count()) + " milliseconds";
}

// One transfer's collected reply and its idle watch. Every callback runs on the
// transferring thread.
struct Transfer {
    Transfer(std::chrono::milliseconds idle, std::chrono::milliseconds total, const std::atomic<bool>* closingFlag)
        : idleTimeout(idle), totalTimeout(total), closing(closingFlag) {}

    std::string body;
    HTTPResponse response;
    std::chrono::milliseconds idleTimeout;
    std::chrono::milliseconds totalTimeout;
    const std::atomic<bool>* closing;
    std::chrono::steady_clock::time_point started = std::chrono::steady_clock::now();
    std::chrono::steady_clock::time_point lastMove = started;
    curl_off_t lastDown = 0;
    curl_off_t lastUp = 0;
    std::size_t headerBytes = 0;
    bool headersEnded = false;
    bool tooLarge = false;
    bool headersTooLarge = false;
    bool idle = false;
    bool overdue = false;
    bool cancelled = false;

    void moved() { lastMove = std::chrono::steady_clock::now(); }

    // The request's own limits, counted from now (a transfer started ahead of its request).
    void restart(std::chrono::milliseconds idle, std::chrono::milliseconds total) {
        idleTimeout = idle;
        totalTimeout = total;
        started = lastMove = std::chrono::steady_clock::now();
    }

    static size_t onBody(char* data, size_t, size_t n, void* user) {
        auto* t = static_cast<Transfer*>(user);
        t->moved();
        if (t->body.size() + n > CurlHTTPSession::maxReplyBytes) {
            t->tooLarge = true;
            return 0;  // ends the transfer with CURLE_WRITE_ERROR
        }
        t->body.append(data, n);
        return n;
    }

    static size_t onHeader(char* data, size_t, size_t n, void* user) {
        auto* t = static_cast<Transfer*>(user);
        t->moved();
        t->headerBytes += n;
        if (t->headerBytes > CurlHTTPSession::maxHeaderBytes) {
            t->headersTooLarge = true;
            return 0;  // ends the transfer with CURLE_WRITE_ERROR
        }
        const std::string_view line(data, n);
        if (line.starts_with("HTTP/")) {
            // A new response begins (after a 100 Continue, say): keep only the last one's headers.
            t->response.headers.clear();
            t->headersEnded = false;
        } else if (line == "\r\n" || line == "\n") {
            t->headersEnded = true;
        } else if (const size_t colon = line.find(':'); colon != std::string_view::npos) {
            t->response.headers.emplace_back(std::string(trimmedHeaderText(line.substr(0, colon))),
                                             std::string(trimmedHeaderText(line.substr(colon + 1))));
        }
        return n;
    }

    // Called by libcurl at least once a second while the transfer runs: a non-zero
    // answer aborts it.
    static int onProgress(void* user, curl_off_t, curl_off_t downNow, curl_off_t, curl_off_t upNow) {
        auto* t = static_cast<Transfer*>(user);
        if (t->closing->load()) {
            t->cancelled = true;
            return 1;
        }
        const auto now = std::chrono::steady_clock::now();
        if (t->totalTimeout.count() > 0 && now - t->started >= t->totalTimeout) {
            t->overdue = true;
            return 1;
        }
        if (downNow != t->lastDown || upNow != t->lastUp) {
            t->lastDown = downNow;
            t->lastUp = upNow;
            t->lastMove = now;
        } else if (now - t->lastMove >= t->idleTimeout) {
            t->idle = true;
            return 1;
        }
        return 0;
    }
};

struct HeaderList {
    curl_slist* list = nullptr;
    ~HeaderList() { curl_slist_free_all(list); }
    void add(const std::string& line) {
        curl_slist* next = curl_slist_append(list, line.c_str());
        if (!next) throw std::bad_alloc();
        list = next;
    }
};

// libcurl's code for a value grown beyond its limit (CURLE_TOO_LARGE, since 8.6).
constexpr int curleTooLarge = 100;

// Where a URL leads: scheme, host and port, as libcurl reads it.
struct Origin {
    std::string scheme;
    std::string host;  // without the brackets of an IPv6 literal
    std::string port;

    std::string key() const { return scheme + "://" + host + ":" + port; }
    bool empty() const { return scheme.empty(); }

    static Origin of(const std::string& url) {
        Origin origin;
        CURLU* u = curl_url();
        if (!u) return origin;
        const auto part = [u](CURLUPart which, unsigned flags) {
            char* text = nullptr;
            std::string out;
            if (curl_url_get(u, which, &text, flags) == CURLUE_OK && text) out = text;
            curl_free(text);
            return out;
        };
        if (curl_url_set(u, CURLUPART_URL, url.c_str(), 0) == CURLUE_OK) {
            origin.scheme = part(CURLUPART_SCHEME, 0);
            origin.host = part(CURLUPART_HOST, 0);
            origin.port = part(CURLUPART_PORT, CURLU_DEFAULT_PORT);
            if (origin.host.size() > 2 && origin.host.front() == '[') origin.host = origin.host.substr(1, origin.host.size() - 2);
            if (origin.host.empty() || origin.port.empty()) origin = {};
        }
        curl_url_cleanup(u);
        return origin;
    }
};

// What a failed transfer tells the user, by what the failure means: libcurl words the
// same failure differently from one release to the next ("Couldn't connect to server",
// "Could not connect to server"), so the common ones are said in words of our own, with
// the host, port and limit they concern. libcurl's own text (detail) follows where it
// names what no code tells, the TLS library's reason, say; the rare rest is its text alone.
std::string failureText(CURLcode code, const Origin& origin, bool proxied, std::chrono::milliseconds connectTimeout,
                        curl_off_t missingBytes, const std::string& detail) {
    const std::string server = "server " + origin.host + " port " + origin.port;
    const std::string proxy = proxied ? " or to the proxy named in the environment" : "";
    switch (code) {
    case CURLE_COULDNT_RESOLVE_PROXY:
        return "Couldn't resolve the proxy's host name.";
    case CURLE_COULDNT_RESOLVE_HOST:
        return "Couldn't resolve host name \"" + origin.host + "\".";
    case CURLE_COULDNT_CONNECT:
        return "Couldn't connect to " + server + proxy + ".";
    case CURLE_OPERATION_TIMEDOUT:  // our own limits are told apart before: the connection's
        return "Couldn't connect to " + server + proxy + " within " + durationText(connectTimeout) + ".";
    case CURLE_PARTIAL_FILE:
        if (missingBytes > 0)
            return "The server closed the connection with " + std::to_string(missingBytes) +
                   " bytes of the reply missing.";
        return "The server closed the connection before the reply was complete.";
    case CURLE_GOT_NOTHING:
        return "The server closed the connection without replying.";
    case CURLE_SEND_ERROR:
        return "The connection to the " + server + " broke while sending the request.";
    case CURLE_RECV_ERROR:
        return "The connection to the " + server + " broke while receiving the reply.";
    case CURLE_HTTP2:
    case CURLE_HTTP2_STREAM:
        return "The HTTP/2 exchange with the " + server + " failed: " + detail;
    case CURLE_SSL_CONNECT_ERROR:
        return "The TLS handshake with the " + server + " failed: " + detail;
    case CURLE_PEER_FAILED_VERIFICATION:
        return "The certificate of the " + server + " could not be verified: " + detail;
    case CURLE_SSL_CACERT_BADFILE:
        return "The trusted certificates could not be read: " + detail;
    default:
        return detail;
    }
}

// A variable of the environment, or null when unset or empty.
const char* environmentValue(const char* name) {
    const char* value = std::getenv(name);
    return value && *value ? value : nullptr;
}

// True when libcurl could send an https:// request through a proxy named in the environment.
bool proxyInEnvironment() {
    for (const char* name : {"https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"})
        if (environmentValue(name)) return true;
    return false;
}

// The text form of an address ("10.9.9.9", "::1").
std::string addressText(const sockaddr* address) {
    char text[INET6_ADDRSTRLEN] = {};
    if (address->sa_family == AF_INET)
        ::inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(address)->sin_addr, text, sizeof text);
    else if (address->sa_family == AF_INET6)
        ::inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6*>(address)->sin6_addr, text, sizeof text);
    return text;
}

// An open socket with nothing to read and no end of stream: still usable for a request.
bool isQuietAndOpen(int fd) {
    pollfd p{fd, POLLIN | POLLRDHUP, 0};
    if (::poll(&p, 1, 0) != 0) return false;
    int error = 0;
    socklen_t length = sizeof error;
    return ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) == 0 && error == 0;
}

// The same family, address and port (padding and flow labels aside).
bool sameAddress(const sockaddr* a, socklen_t aLength, const sockaddr_storage& b, socklen_t bLength) {
    if (a->sa_family != b.ss_family) return false;
    if (a->sa_family == AF_INET && aLength >= sizeof(sockaddr_in) && bLength >= sizeof(sockaddr_in)) {
        const auto* x = reinterpret_cast<const sockaddr_in*>(a);
        const auto* y = reinterpret_cast<const sockaddr_in*>(&b);
        return x->sin_port == y->sin_port && x->sin_addr.s_addr == y->sin_addr.s_addr;
    }
    if (a->sa_family == AF_INET6 && aLength >= sizeof(sockaddr_in6) && bLength >= sizeof(sockaddr_in6)) {
        const auto* x = reinterpret_cast<const sockaddr_in6*>(a);
        const auto* y = reinterpret_cast<const sockaddr_in6*>(&b);
        return x->sin6_port == y->sin6_port && x->sin6_scope_id == y->sin6_scope_id &&
               std::memcmp(&x->sin6_addr, &y->sin6_addr, sizeof x->sin6_addr) == 0;
    }
    return false;
}

// A TCP connection to host:port, trying each address in the resolver's order (libcurl's
// first choice too); -1 when none answers within the limit.
int connectTo(const Origin& origin, std::chrono::milliseconds limit) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    if (::getaddrinfo(origin.host.c_str(), origin.port.c_str(), &hints, &found) != 0) return -1;
    const auto deadline = std::chrono::steady_clock::now() + limit;
    int connected = -1;
    for (addrinfo* a = found; a && connected < 0; a = a->ai_next) {
        if (origin.scheme != "https" && !isLoopbackAddress(a->ai_addr, a->ai_addrlen)) continue;
        const int fd = ::socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, a->ai_protocol);
        if (fd < 0) continue;
        if (::connect(fd, a->ai_addr, a->ai_addrlen) == 0) {
            connected = fd;
            break;
        }
        if (errno == EINPROGRESS) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            pollfd p{fd, POLLOUT, 0};
            int error = 0;
            socklen_t length = sizeof error;
            if (left.count() > 0 && ::poll(&p, 1, static_cast<int>(left.count())) == 1 &&
                ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) == 0 && error == 0) {
                connected = fd;
                break;
            }
        }
        ::close(fd);
    }
    ::freeaddrinfo(found);
    if (connected >= 0) {
        const int on = 1;
        ::setsockopt(connected, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    }
    return connected;
}

// The sockets libcurl holds and the one connection made ahead of time. Shared with the
// thread that makes that connection, which may outlive the session.
struct Connections {
    std::mutex mutex;
    // Every socket libcurl has open (its connection cache included), by origin.
    std::map<int, std::string> open;
    // When a transfer to an origin last ended well.
    std::map<std::string, std::chrono::steady_clock::time_point> lastUse;
    // Sockets handed to libcurl already connected, until it asks how to set them up.
    std::set<int> adopted;
    int early = -1;  // the connection made ahead of time, not yet taken
    std::string earlyOrigin;
    sockaddr_storage earlyPeer{};
    socklen_t earlyPeerLength = 0;
    bool connecting = false;
    std::string connectingOrigin;
    std::condition_variable connected;  // signalled when a connection ahead of time ends its attempt

    // How long a transfer waits for a connection being made ahead of time to the same
    // origin: that handshake is already on its way, so waiting for it rarely costs more
    // than starting another, and a lost one is not waited for long.
    static constexpr std::chrono::seconds handshakeWait{1};

    ~Connections() {
        if (early >= 0) ::close(early);
    }

    // libcurl keeps an idle connection for 118 s at most (CURLOPT_MAXAGE_CONN): one is
    // counted on for a little less, this long after its last transfer.
    std::chrono::milliseconds reuseWindow{100000};

    // Until when a connection to origin that is open and quiet can be counted on: libcurl's
    // own kept one, used recently enough to be reused, until it falls out of the reuse
    // window; the one made ahead of time, which libcurl has not seen yet, for good (the
    // maximum). Nothing when there is none. Locked.
    std::optional<std::chrono::steady_clock::time_point> usableUntilLocked(const std::string& origin) {
        if (early >= 0 && earlyOrigin == origin && isQuietAndOpen(early))
            return std::chrono::steady_clock::time_point::max();
        const auto used = lastUse.find(origin);
        if (used == lastUse.end() || std::chrono::steady_clock::now() - used->second > reuseWindow) return std::nullopt;
        for (const auto& [fd, o] : open)
            if (o == origin && !adopted.contains(fd) && isQuietAndOpen(fd)) return used->second + reuseWindow;
        return std::nullopt;
    }

    void setEarly(int fd, const std::string& origin) {
        std::lock_guard guard(mutex);
        connecting = false;
        connected.notify_all();
        if (fd < 0) return;
        if (early >= 0) ::close(early);
        early = fd;
        earlyOrigin = origin;
        earlyPeerLength = sizeof earlyPeer;
        if (::getpeername(fd, reinterpret_cast<sockaddr*>(&earlyPeer), &earlyPeerLength) != 0) {
            ::close(early);
            early = -1;
        }
    }

    // libcurl's socket callbacks. The opening one runs inside a transfer (its origin given);
    // the closing one may run later, whenever libcurl drops a kept connection.
    curl_socket_t openSocket(const std::string& origin, curlsocktype purpose, const curl_sockaddr& address) {
        std::unique_lock lock(mutex);
        if (purpose == CURLSOCKTYPE_IPCXN && connecting && connectingOrigin == origin)
            connected.wait_for(lock, handshakeWait, [this] { return !connecting; });
        if (purpose == CURLSOCKTYPE_IPCXN && early >= 0 && earlyOrigin == origin &&
            sameAddress(&address.addr, address.addrlen, earlyPeer, earlyPeerLength)) {
            const int fd = early;
            early = -1;
            if (isQuietAndOpen(fd)) {
                adopted.insert(fd);
                open[fd] = origin;
                return fd;
            }
            ::close(fd);
        }
        const int fd = ::socket(address.family, address.socktype | SOCK_CLOEXEC, address.protocol);
        if (fd < 0) return CURL_SOCKET_BAD;
        open[fd] = origin;
        return fd;
    }

    int socketOptions(curl_socket_t fd) {
        std::lock_guard guard(mutex);
        return adopted.erase(fd) ? CURL_SOCKOPT_ALREADY_CONNECTED : CURL_SOCKOPT_OK;
    }

    int closeSocket(curl_socket_t fd) {
        {
            std::lock_guard guard(mutex);
            open.erase(fd);
            adopted.erase(fd);
        }
        return ::close(fd);
    }
};

// What the socket callbacks of one transfer need.
struct SocketContext {
    Connections* connections;
    std::string origin;
    // Plain http: the request (and the key in it) may only reach this computer. The check
    // is made on each address the name led to, before the socket exists, so nothing is
    // ever written to another peer whatever the name looked like ("localhost." goes
    // through the resolver, which may answer anything).
    bool loopbackOnly = false;
    std::string refusedAddress;  // the first address refused, for the message
    std::vector<curl_socket_t> opened;  // every socket opened for this transfer's connections

    static curl_socket_t open(void* user, curlsocktype purpose, curl_sockaddr* address) {
        auto* c = static_cast<SocketContext*>(user);
        if (c->loopbackOnly && purpose == CURLSOCKTYPE_IPCXN && !isLoopbackAddress(&address->addr, address->addrlen)) {
            if (c->refusedAddress.empty()) c->refusedAddress = addressText(&address->addr);
            return CURL_SOCKET_BAD;  // libcurl tries the name's next address, if any
        }
        const curl_socket_t fd = c->connections->openSocket(c->origin, purpose, *address);
        if (purpose == CURLSOCKTYPE_IPCXN && fd != CURL_SOCKET_BAD) c->opened.push_back(fd);
        return fd;
    }
    static int options(void* user, curl_socket_t fd, curlsocktype) {
        return static_cast<SocketContext*>(user)->connections->socketOptions(fd);
    }
    static int close(void* user, curl_socket_t fd) { return static_cast<Connections*>(user)->closeSocket(fd); }
};

}  // namespace

bool isLoopbackAddress(const sockaddr* address, socklen_t length) {
    if (address->sa_family == AF_INET && length >= sizeof(sockaddr_in)) {
        const auto* a = reinterpret_cast<const sockaddr_in*>(address);
        return (ntohl(a->sin_addr.s_addr) >> 24) == 127;
    }
    if (address->sa_family == AF_INET6 && length >= sizeof(sockaddr_in6)) {
        const in6_addr& a = reinterpret_cast<const sockaddr_in6*>(address)->sin6_addr;
        // ::ffff:127.x.y.z reaches the IPv4 loopback.
        return IN6_IS_ADDR_LOOPBACK(&a) || (IN6_IS_ADDR_V4MAPPED(&a) && a.s6_addr[12] == 127);
    }
    return false;
}

namespace {

// The request's header lines as libcurl takes them.
std::vector<std::string> headerLines(const HTTPRequest& request) {
    std::vector<std::string> lines;
    for (const auto& [name, value] : request.headers) {
        // A line break would end the header early and start another one of its own.
        if ((name + value).find_first_of("\r\n") != std::string::npos)
            fail(HTTPTransferError{CURLE_BAD_FUNCTION_ARGUMENT, "The request header \"" + trimmedLine(name) +
                                                                     "\" contains a line break."});
        lines.push_back(value.empty() ? name + ";" : name + ": " + value);
    }
    lines.push_back("Expect:");  // send the body at once, without waiting for a 100 Continue
    return lines;
}

// The peer closed its end (or the connection broke). Bytes waiting to be read do not
// count: a TLS server sends its session tickets after the handshake.
bool hasHungUp(int fd) {
    pollfd p{fd, POLLRDHUP, 0};
    return ::poll(&p, 1, 0) == 1 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR));
}

int localPort(int fd) {
    sockaddr_storage address{};
    socklen_t length = sizeof address;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) return -1;
    if (address.ss_family == AF_INET) return ntohs(reinterpret_cast<const sockaddr_in*>(&address)->sin_port);
    if (address.ss_family == AF_INET6) return ntohs(reinterpret_cast<const sockaddr_in6*>(&address)->sin6_port);
    return -1;
}

}  // namespace

struct CurlHTTPSession::Impl {
    using Result = std::pair<std::string, HTTPResponse>;

    // A POST started when a request to its URL was announced (prepareConnection), so that
    // libcurl connects and finishes the TLS handshake with exactly the options the request
    // would have, then waits in its pre-request callback (nothing sent yet) until the
    // request is handed over. The request goes out on that connection; libcurl cannot be
    // given a connection it made for nothing else (connect-only connections are never
    // reused, and one stopped before its request is closed).
    struct Prepared {
        Prepared(std::string u, std::chrono::steady_clock::time_point until, std::shared_ptr<Prepared> renewing = {})
            : url(std::move(u)), keepUntil(until), renews(renewing), isRenewal(renewing != nullptr) {}
        const std::string url;
        // Renewed before its connection ages until then, while no request came for it.
        const std::chrono::steady_clock::time_point keepUntil;
        // A renewal takes over from the one it renews once its own connection is ready.
        const std::weak_ptr<Prepared> renews;
        const bool isRenewal;
        bool finished = false;   // its thread touches nothing of the session any more
        std::mutex mutex;
        std::condition_variable changed;
        bool abandoned = false;  // another URL was announced: give the connection up
        bool ended = false;      // its transfer is over: a request can no longer be handed over
        bool sent = false;       // the request went out on the prepared connection
        std::optional<HTTPRequest> request;
        std::vector<std::string> headerLines;
        std::unique_ptr<RequestBodyReader> reader;  // of request, once it is handed over
        bool done = false;  // the request's outcome is in error or result
        std::exception_ptr error;
        Result result;
    };

    // What the pre-request callback of a prepared transfer works on.
    struct PreparedContext {
        Impl* impl;
        std::shared_ptr<Prepared> prepared;
        HeaderList* headers;
        Transfer* transfer;
        SocketContext* sockets;
        const std::atomic<bool>* closing;
    };

    // libcurl's limit on a kept connection's idle time, set on every transfer.
    std::chrono::seconds maxAge{118};
    // How long a prepared transfer waits for its request at most: a little less than libcurl
    // keeps an idle connection, like the connections kept between transfers. After
    // renewAfter a renewal starts, which takes over once its own connection is ready.
    std::chrono::milliseconds preparedWait{100000};
    std::chrono::milliseconds renewAfter{90000};
    // How long after the announcement of a request a connection is kept ready at most,
    // renewed as it ages: a hold longer than that makes its own connection at the release.
    static constexpr std::chrono::minutes keepReadyFor{15};

    // Blocking transfers, two at a time, on the session's own threads.
    struct Transfers {
        asio::io_context context{2};
        std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work{context.get_executor()};
        OwnedThread threads[2];
        Transfers() {
            try {
                for (OwnedThread& thread : threads) thread = OwnedThread("http transfer", [this] { context.run(); });
            } catch (...) {
                join();  // the one started, if any
                throw;
            }
        }
        ~Transfers() { join(); }
        // Lets the transfers queued and under way finish, then ends the threads; none runs after.
        void join() {
            work.reset();
            for (OwnedThread& thread : threads) thread.join();
        }
    } transfers;
    CURLSH* share = nullptr;
    std::mutex locks[CURL_LOCK_DATA_LAST];
    std::atomic<bool> closing{false};
    std::shared_ptr<Connections> connections = std::make_shared<Connections>();
    // Easy handles not in use, the most recently used last. Each keeps its connections, so
    // one transfer after another (one dictation after another) reuses the same ones.
    std::mutex handlesMutex;
    std::vector<CURL*> idleHandles;
    // The prepared transfer not yet handed a request, and every prepared transfer's thread.
    std::mutex preparedMutex;
    std::shared_ptr<Prepared> prepared;
    std::vector<std::pair<OwnedThread, std::shared_ptr<Prepared>>> preparers;
    // Makes the plain connections asked for ahead of time.
    BoundedWorker connector{std::chrono::seconds(1), "http connect"};

    // The request announced last (prepareConnection) and, where the connection counted on
    // for it is libcurl's kept one, when that falls out of the reuse window: then a fresh
    // one is made ahead of time. Prepared transfers renew themselves.
    struct Keeper {
        std::mutex mutex;
        std::condition_variable changed;
        std::string url;
        std::chrono::steady_clock::time_point until{};
        std::optional<std::chrono::steady_clock::time_point> due;
        bool stopping = false;
        OwnedThread thread;
    } keeper;

    Impl() {
        initCurlOnce();
        share = curl_share_init();
        if (!share) throw std::bad_alloc();
        curl_share_setopt(share, CURLSHOPT_LOCKFUNC, &Impl::lock);
        curl_share_setopt(share, CURLSHOPT_UNLOCKFUNC, &Impl::unlock);
        curl_share_setopt(share, CURLSHOPT_USERDATA, this);
        // Connections themselves cannot be shared across threads; name lookups and TLS sessions can.
        curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
        curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
    }

    ~Impl() {
        stopKeeper();
        stopPreparers(true);
        transfers.join();
        for (CURL* h : idleHandles) curl_easy_cleanup(h);  // closes their kept connections
        curl_share_cleanup(share);
    }

    static void lock(CURL*, curl_lock_data data, curl_lock_access, void* user) {
        static_cast<Impl*>(user)->locks[data].lock();
    }
    static void unlock(CURL*, curl_lock_data data, void* user) { static_cast<Impl*>(user)->locks[data].unlock(); }

    CURL* takeHandle() {
        {
            std::lock_guard guard(handlesMutex);
            if (!idleHandles.empty()) {
                CURL* h = idleHandles.back();
                idleHandles.pop_back();
                return h;
            }
        }
        CURL* h = curl_easy_init();
        if (!h) fail(HTTPTransferError{CURLE_FAILED_INIT, curl_easy_strerror(CURLE_FAILED_INIT)});
        return h;
    }
    void returnHandle(CURL* h) {
        std::lock_guard guard(handlesMutex);
        idleHandles.push_back(h);
    }

    // A handle for one transfer, back among the idle ones afterwards with every option at
    // its default, so the kept handle never points at the transfer's buffers; its
    // connections and caches stay.
    struct Lease {
        Impl* impl;
        CURL* handle;
        explicit Lease(Impl* i) : impl(i), handle(i->takeHandle()) {}
        ~Lease() {
            curl_easy_reset(handle);
            impl->returnHandle(handle);
        }
        Lease(const Lease&) = delete;
        Lease& operator=(const Lease&) = delete;
    };

    void configure(CURL* h, const std::string& url, const Origin& origin, Transfer& transfer, SocketContext& sockets,
                   char* errorText, std::chrono::milliseconds connectTimeout);
    Result outcome(CURL* h, CURLcode result, Transfer& transfer, const SocketContext& sockets,
                   const Origin& origin, const HTTPRequest& request, const char* errorText);
    Result perform(const HTTPRequest& request);

    void prepareAhead(const std::string& url);
    void prepare(const std::string& url, const Origin& origin);
    void runPrepared(const std::shared_ptr<Prepared>& p);
    void joinFinishedPreparersLocked();
    void renew(const std::shared_ptr<Prepared>& old);
    bool takeOver(const std::shared_ptr<Prepared>& renewal);

    void announce(const std::string& url);
    void requested(const std::string& url);
    void keepReadyUntil(const std::string& url, std::chrono::steady_clock::time_point end);
    void runKeeper();
    void stopKeeper();
    std::shared_ptr<Prepared> handOver(const HTTPRequest& request, std::vector<std::string>& lines);
    void stopPreparers(bool join);

    static int preparedConnected(void* user, char*, char*, int, int localPortOfConnection);
    static size_t readPreparedBody(char* buffer, size_t size, size_t count, void* user);
    static int seekPreparedBody(void* user, curl_off_t offset, int origin);
    // A body read through a RequestBodyReader (user).
    static size_t readBody(char* buffer, size_t size, size_t count, void* user);
    static int seekBody(void* user, curl_off_t offset, int origin);
};

void CurlHTTPSession::Impl::configure(CURL* h, const std::string& url, const Origin& origin, Transfer& transfer,
                                      SocketContext& sockets, char* errorText,
                                      std::chrono::milliseconds connectTimeout) {
    curl_easy_setopt(h, CURLOPT_URL, url.c_str());
    curl_easy_setopt(h, CURLOPT_SHARE, share);
    curl_easy_setopt(h, CURLOPT_MAXAGE_CONN, static_cast<long>(maxAge.count()));
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
    // Plain http never goes through a proxy: the proxy would read the request, key and all.
    if (origin.scheme != "https") curl_easy_setopt(h, CURLOPT_PROXY, "");
    // libcurl reads no variable for its trust store (the curl program does): honour the
    // usual ones, so a server with its own CA or a TLS-inspecting proxy can be trusted.
    // A named file or directory is used besides the system's (the other of the two stays).
    const char* caFile = environmentValue("CURL_CA_BUNDLE");
    if (!caFile) caFile = environmentValue("SSL_CERT_FILE");
    if (caFile) {
        curl_easy_setopt(h, CURLOPT_CAINFO, caFile);
        curl_easy_setopt(h, CURLOPT_PROXY_CAINFO, caFile);
    }
    if (const char* caDirectory = environmentValue("SSL_CERT_DIR")) {
        curl_easy_setopt(h, CURLOPT_CAPATH, caDirectory);
        curl_easy_setopt(h, CURLOPT_PROXY_CAPATH, caDirectory);
    } else if (!caFile) {
        // The system's CAs from its bundle alone (the directory holds the same ones): libcurl
        // keeps a store built from a file alone for the handle's next connections, where it
        // reads the whole bundle again for each new one when a directory is set too.
        curl_easy_setopt(h, CURLOPT_CAPATH, nullptr);
        curl_easy_setopt(h, CURLOPT_PROXY_CAPATH, nullptr);
    }
    curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errorText);
    curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(connectTimeout.count()));
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &Transfer::onBody);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &transfer);
    curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, &Transfer::onHeader);
    curl_easy_setopt(h, CURLOPT_HEADERDATA, &transfer);
    curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, &Transfer::onProgress);
    curl_easy_setopt(h, CURLOPT_XFERINFODATA, &transfer);
    curl_easy_setopt(h, CURLOPT_OPENSOCKETFUNCTION, &SocketContext::open);
    curl_easy_setopt(h, CURLOPT_OPENSOCKETDATA, &sockets);
    curl_easy_setopt(h, CURLOPT_SOCKOPTFUNCTION, &SocketContext::options);
    curl_easy_setopt(h, CURLOPT_SOCKOPTDATA, &sockets);
    curl_easy_setopt(h, CURLOPT_CLOSESOCKETFUNCTION, &SocketContext::close);
    curl_easy_setopt(h, CURLOPT_CLOSESOCKETDATA, connections.get());
}

CurlHTTPSession::Impl::Result CurlHTTPSession::Impl::outcome(CURL* h, CURLcode result, Transfer& transfer,
                                                             const SocketContext& sockets, const Origin& origin,
                                                             const HTTPRequest& request, const char* errorText) {
    if (result != CURLE_OK) {
        if (transfer.tooLarge)
            fail(HTTPTransferError{result, "The server's reply is larger than 1 MiB; the transfer was aborted."});
        // libcurl itself refuses one header line above 100 kB: "out of memory" before 8.6,
        // CURLE_TOO_LARGE (100) since.
        if (transfer.headersTooLarge ||
            (!transfer.headersEnded && (result == CURLE_OUT_OF_MEMORY || static_cast<int>(result) == curleTooLarge)))
            fail(HTTPTransferError{CURLE_WRITE_ERROR,
                                    "The server's reply headers are larger than 64 KiB; the transfer was aborted."});
        if (transfer.idle)
            fail(HTTPTransferError{CURLE_OPERATION_TIMEDOUT,
                                    "Operation timed out: no data moved for " + durationText(request.idleTimeout),
                                    true});
        if (transfer.overdue)
            fail(HTTPTransferError{CURLE_OPERATION_TIMEDOUT,
                                    "The transfer did not finish within " + durationText(request.totalTimeout) +
                                        " and was stopped.",
                                    true});
        if (transfer.cancelled) fail(HTTPTransferError{result, "The transfer was cancelled."});
        if (!sockets.refusedAddress.empty() && result == CURLE_COULDNT_CONNECT)
            fail(HTTPTransferError{result, "Refusing to send the request over unencrypted http:// to " +
                                                sockets.refusedAddress + ": \"" + origin.host +
                                                "\" leads to an address outside this computer (plain http:// "
                                                "goes only to loopback addresses); use an https:// address."});
        std::string detail = errorText[0] ? std::string(errorText) : std::string(curl_easy_strerror(result));
        while (!detail.empty() && (detail.back() == '\n' || detail.back() == '\r')) detail.pop_back();
        curl_off_t expected = -1, received = 0;
        curl_easy_getinfo(h, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &expected);
        curl_easy_getinfo(h, CURLINFO_SIZE_DOWNLOAD_T, &received);
        const curl_off_t missing = expected >= 0 && received < expected ? expected - received : 0;
        fail(HTTPTransferError{result, failureText(result, origin, origin.scheme == "https" && proxyInEnvironment(),
                                                        request.idleTimeout, missing, detail),
                                transientTransferFailure(result)});
    }

    // libcurl takes a reply whose head was cut off by the server closing as complete.
    if (!transfer.headersEnded)
        fail(HTTPTransferError{CURLE_PARTIAL_FILE,
                                "The server closed the connection before the reply's headers were complete.", true});

    long status = 0;
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
    Result reply{std::move(transfer.body), std::move(transfer.response)};
    reply.second.statusCode = static_cast<int>(status);
    {
        std::lock_guard guard(connections->mutex);
        connections->lastUse[sockets.origin] = std::chrono::steady_clock::now();
    }
    return reply;
}

CurlHTTPSession::Impl::Result CurlHTTPSession::Impl::perform(const HTTPRequest& request) {
    requested(request.url);
    std::vector<std::string> lines = headerLines(request);
    // A transfer prepared for this request carries it, on the connection it already has.
    if (const std::shared_ptr<Prepared> p = handOver(request, lines)) {
        std::unique_lock lock(p->mutex);
        p->changed.wait(lock, [&] { return p->done; });
        if (p->error) std::rethrow_exception(p->error);
        return std::move(p->result);
    }

    Lease lease(this);
    CURL* h = lease.handle;
    Transfer transfer(request.idleTimeout, request.totalTimeout, &closing);
    const Origin origin = Origin::of(request.url);
    SocketContext sockets{connections.get(), origin.key(), origin.scheme != "https", {}, {}};
    char errorText[CURL_ERROR_SIZE] = {};
    HeaderList headers;
    for (const std::string& line : lines) headers.add(line);
    RequestBodyReader reader(request);

    configure(h, request.url, origin, transfer, sockets, errorText, request.idleTimeout);
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.list);
    if (request.method == "GET") {
        curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
    } else if (request.method == "HEAD") {
        curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
    } else {
        if (request.method != "POST") curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, request.method.c_str());
        curl_easy_setopt(h, CURLOPT_POST, 1L);
        curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.bodySize()));
        if (request.bodyFile.empty()) {
            curl_easy_setopt(h, CURLOPT_POSTFIELDS, request.body.data());
        } else {
            // Read from the file as it goes out (and again from any point libcurl rewinds to).
            curl_easy_setopt(h, CURLOPT_POSTFIELDS, nullptr);
            curl_easy_setopt(h, CURLOPT_READFUNCTION, &Impl::readBody);
            curl_easy_setopt(h, CURLOPT_READDATA, &reader);
            curl_easy_setopt(h, CURLOPT_SEEKFUNCTION, &Impl::seekBody);
            curl_easy_setopt(h, CURLOPT_SEEKDATA, &reader);
        }
    }
    return outcome(h, curl_easy_perform(h), transfer, sockets, origin, request, errorText);
}

void CurlHTTPSession::Impl::prepare(const std::string& url, const Origin& origin) {
    {
        std::lock_guard guard(connections->mutex);
        if (const auto until = connections->usableUntilLocked(origin.key())) {
            keepReadyUntil(url, *until);
            return;
        }
    }
    std::chrono::steady_clock::time_point keepUntil;
    {
        std::lock_guard guard(keeper.mutex);
        keepUntil = keeper.url == url ? keeper.until : std::chrono::steady_clock::now();
    }
    std::lock_guard guard(preparedMutex);
    joinFinishedPreparersLocked();
    if (prepared) {
        std::lock_guard g(prepared->mutex);
        if (!prepared->ended && prepared->url == url) return;  // already on its way
        prepared->abandoned = true;
        prepared->changed.notify_all();
    }
    auto p = std::make_shared<Prepared>(url, keepUntil);
    // Its own thread: it waits for its request as long as the trigger is held.
    OwnedThread thread("http prepared", [this, p] { runPrepared(p); });
    preparers.emplace_back(std::move(thread), p);
    prepared = std::move(p);
}

std::shared_ptr<CurlHTTPSession::Impl::Prepared> CurlHTTPSession::Impl::handOver(const HTTPRequest& request,
                                                                                 std::vector<std::string>& lines) {
    std::lock_guard guard(preparedMutex);
    if (!prepared || prepared->url != request.url || request.method != "POST") return nullptr;
    std::shared_ptr<Prepared> p = std::move(prepared);
    prepared.reset();
    std::lock_guard g(p->mutex);
    if (p->ended || p->abandoned) return nullptr;
    p->request = request;
    p->reader = std::make_unique<RequestBodyReader>(*p->request);
    p->headerLines = std::move(lines);
    p->changed.notify_all();
    return p;
}

void CurlHTTPSession::Impl::joinFinishedPreparersLocked() {
    for (auto it = preparers.begin(); it != preparers.end();) {
        bool finished;
        {
            std::lock_guard g(it->second->mutex);
            finished = it->second->finished;
        }
        if (finished) {
            it->first.join();
            it = preparers.erase(it);
        } else {
            ++it;
        }
    }
}

void CurlHTTPSession::Impl::stopPreparers(bool join) {
    closing = true;
    std::vector<std::pair<OwnedThread, std::shared_ptr<Prepared>>> threads;
    {
        std::lock_guard guard(preparedMutex);
        for (auto& [thread, p] : preparers) {
            std::lock_guard g(p->mutex);
            p->changed.notify_all();
        }
        if (!join) return;
        threads = std::move(preparers);
        preparers.clear();
    }
    // Outside the lock, which a prepared transfer may take on its way out (renewing, or
    // sending its request on a connection of its own); none starts after closing.
    for (auto& [thread, p] : threads) thread.join();
}

void CurlHTTPSession::Impl::renew(const std::shared_ptr<Prepared>& old) {
    std::lock_guard guard(preparedMutex);
    if (closing || prepared != old) return;  // its request came, or another was announced
    joinFinishedPreparersLocked();
    try {
        auto renewal = std::make_shared<Prepared>(old->url, old->keepUntil, old);
        OwnedThread thread("http prepared", [this, renewal] { runPrepared(renewal); });
        preparers.emplace_back(std::move(thread), std::move(renewal));
    } catch (...) {
        // No renewal: the request connects on its own if it comes late.
    }
}

bool CurlHTTPSession::Impl::takeOver(const std::shared_ptr<Prepared>& renewal) {
    if (!renewal->isRenewal) return true;
    std::lock_guard guard(preparedMutex);
    const std::shared_ptr<Prepared> old = renewal->renews.lock();
    // The one renewed was handed its request or given up meanwhile: not needed.
    if (closing || !old || prepared != old) return false;
    {
        std::lock_guard g(old->mutex);
        old->abandoned = true;  // no request was handed to it (it is still the prepared one)
        old->changed.notify_all();
    }
    prepared = renewal;
    return true;
}

void CurlHTTPSession::Impl::announce(const std::string& url) {
    std::lock_guard guard(keeper.mutex);
    keeper.url = url;
    keeper.until = std::chrono::steady_clock::now() + keepReadyFor;
    keeper.due.reset();
}

void CurlHTTPSession::Impl::requested(const std::string& url) {
    std::lock_guard guard(keeper.mutex);
    if (keeper.url != url) return;
    keeper.url.clear();
    keeper.due.reset();
}

void CurlHTTPSession::Impl::keepReadyUntil(const std::string& url, std::chrono::steady_clock::time_point end) {
    if (end == std::chrono::steady_clock::time_point::max()) return;  // a connection libcurl has not seen
    std::lock_guard guard(keeper.mutex);
    if (keeper.stopping || keeper.url != url || end >= keeper.until) return;
    // Just past the end of the window, when the kept connection no longer counts.
    keeper.due = end + std::chrono::milliseconds(1);
    if (!keeper.thread.joinable()) {
        try {
            keeper.thread = OwnedThread("http keeper", [this] { runKeeper(); });
        } catch (...) {
            keeper.due.reset();
            return;
        }
    }
    keeper.changed.notify_all();
}

void CurlHTTPSession::Impl::runKeeper() {
    std::unique_lock lock(keeper.mutex);
    while (!keeper.stopping) {
        if (!keeper.due) {
            keeper.changed.wait(lock);
        } else if (std::chrono::steady_clock::now() < *keeper.due) {
            keeper.changed.wait_until(lock, *keeper.due);
        } else {
            keeper.due.reset();
            const std::string url = keeper.url;
            lock.unlock();
            prepareAhead(url);
            lock.lock();
        }
    }
}

void CurlHTTPSession::Impl::stopKeeper() {
    {
        std::lock_guard guard(keeper.mutex);
        keeper.stopping = true;
        keeper.changed.notify_all();
    }
    if (keeper.thread.joinable()) keeper.thread.join();
}

void CurlHTTPSession::Impl::runPrepared(const std::shared_ptr<Prepared>& p) {
    std::optional<Result> reply;
    std::exception_ptr error;
    try {
        Lease lease(this);
        CURL* h = lease.handle;
        const HTTPRequest defaults;
        Transfer transfer(defaults.idleTimeout, defaults.totalTimeout, &closing);
        const Origin origin = Origin::of(p->url);
        SocketContext sockets{connections.get(), origin.key(), origin.scheme != "https", {}, {}};
        char errorText[CURL_ERROR_SIZE] = {};
        // The request's own headers join the list in the pre-request callback: libcurl
        // reads the list (which it does not copy) only when it writes the request.
        HeaderList headers;
        headers.add("Expect:");
        PreparedContext context{this, p, &headers, &transfer, &sockets, &closing};

        configure(h, p->url, origin, transfer, sockets, errorText, defaults.idleTimeout);
        curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.list);
        curl_easy_setopt(h, CURLOPT_POST, 1L);
        curl_easy_setopt(h, CURLOPT_READFUNCTION, &Impl::readPreparedBody);
        curl_easy_setopt(h, CURLOPT_READDATA, p.get());
        curl_easy_setopt(h, CURLOPT_SEEKFUNCTION, &Impl::seekPreparedBody);
        curl_easy_setopt(h, CURLOPT_SEEKDATA, p.get());
        curl_easy_setopt(h, CURLOPT_PREREQFUNCTION, &Impl::preparedConnected);
        curl_easy_setopt(h, CURLOPT_PREREQDATA, &context);
        const CURLcode result = curl_easy_perform(h);
        bool sent;
        {
            std::lock_guard g(p->mutex);
            sent = p->sent;
        }
        if (sent) reply = outcome(h, result, transfer, sockets, origin, *p->request, errorText);
    } catch (...) {
        error = std::current_exception();
    }

    std::unique_lock lock(p->mutex);
    p->ended = true;
    if (!p->request) {
        p->finished = true;
        return;  // nothing to send: the connection, unused, is closed
    }
    if (!p->sent) {
        // The connection was not made (a failed handshake, say) or was lost while it
        // waited: the request goes its own way, and reports its own error.
        lock.unlock();
        error = nullptr;
        try {
            reply = perform(*p->request);
        } catch (...) {
            error = std::current_exception();
        }
        lock.lock();
    }
    p->error = error;
    if (reply) p->result = std::move(*reply);
    p->done = true;
    p->finished = true;
    p->changed.notify_all();
}

int CurlHTTPSession::Impl::preparedConnected(void* user, char*, char*, int, int localPortOfConnection) {
    auto* c = static_cast<PreparedContext*>(user);
    Prepared& p = *c->prepared;
    // A renewal is ready: the connection it renews is given up, this one takes its place.
    if (!c->impl->takeOver(c->prepared)) return CURL_PREREQFUNC_ABORT;
    std::unique_lock lock(p.mutex);
    const auto settled = [&] { return p.request.has_value() || p.abandoned || c->closing->load(); };
    const auto waitFrom = std::chrono::steady_clock::now();
    p.changed.wait_until(lock, waitFrom + c->impl->renewAfter, settled);
    if (!settled() && std::chrono::steady_clock::now() < p.keepUntil) {
        // Still no request (a long hold): a fresh connection is made while this one waits on.
        lock.unlock();
        c->impl->renew(c->prepared);
        lock.lock();
    }
    p.changed.wait_until(lock, waitFrom + c->impl->preparedWait, settled);
    if (!p.request || p.abandoned || c->closing->load()) return CURL_PREREQFUNC_ABORT;
    // A server that closed the connection while it waited would answer the request with
    // nothing; libcurl sends it again only on connections it kept, not on a new one.
    {
        std::lock_guard guard(c->sockets->connections->mutex);
        const auto& open = c->sockets->connections->open;
        for (const curl_socket_t fd : c->sockets->opened)
            if (open.contains(fd) && localPort(fd) == localPortOfConnection && hasHungUp(fd))
                return CURL_PREREQFUNC_ABORT;
    }
    for (const std::string& line : p.headerLines) c->headers->add(line);
    // The body's size was not known when the transfer began: its length is given here,
    // and libcurl is told not to send it in chunks.
    c->headers->add("Content-Length: " + std::to_string(p.request->bodySize()));
    c->headers->add("Transfer-Encoding:");
    c->transfer->restart(p.request->idleTimeout, p.request->totalTimeout);
    p.sent = true;
    return CURL_PREREQFUNC_OK;
}

size_t CurlHTTPSession::Impl::readPreparedBody(char* buffer, size_t size, size_t count, void* user) {
    return readBody(buffer, size, count, static_cast<Prepared*>(user)->reader.get());
}

int CurlHTTPSession::Impl::seekPreparedBody(void* user, curl_off_t offset, int origin) {
    return seekBody(static_cast<Prepared*>(user)->reader.get(), offset, origin);
}

size_t CurlHTTPSession::Impl::readBody(char* buffer, size_t size, size_t count, void* user) {
    const long long n = static_cast<RequestBodyReader*>(user)->read(buffer, size * count);
    // A file that cannot be read (or shrank) ends the transfer rather than send a wrong body.
    return n < 0 ? CURL_READFUNC_ABORT : static_cast<size_t>(n);
}

int CurlHTTPSession::Impl::seekBody(void* user, curl_off_t offset, int origin) {
    auto* reader = static_cast<RequestBodyReader*>(user);
    if (origin != SEEK_SET || offset < 0 || !reader->seek(static_cast<std::uint64_t>(offset)))
        return CURL_SEEKFUNC_CANTSEEK;
    return CURL_SEEKFUNC_OK;
}

CurlHTTPSession::CurlHTTPSession() : impl_(std::make_unique<Impl>()) {}

CurlHTTPSession::~CurlHTTPSession() = default;

void CurlHTTPSession::cancel() {
    // The progress callback sees the flag within a second, at once while bytes move.
    impl_->stopPreparers(false);
    impl_->transfers.join();
}

void CurlHTTPSession::prepareConnection(const std::string& url) {
    impl_->announce(url);
    impl_->prepareAhead(url);
}

void CurlHTTPSession::setConnectionMaxAgeForTesting(std::chrono::seconds maxAge) {
    impl_->maxAge = maxAge;
    const auto window = std::chrono::duration_cast<std::chrono::milliseconds>(maxAge) * 100 / 118;
    {
        std::lock_guard guard(impl_->connections->mutex);
        impl_->connections->reuseWindow = window;
    }
    impl_->preparedWait = window;
    impl_->renewAfter = window * 9 / 10;
}

void CurlHTTPSession::Impl::prepareAhead(const std::string& url) {
    const Origin origin = Origin::of(url);
    if (origin.empty() || (origin.scheme != "http" && origin.scheme != "https")) return;
    // Through a proxy the connection would go elsewhere: leave it to the request.
    if (origin.scheme == "https" && proxyInEnvironment()) return;
    if (closing) return;
    if (origin.scheme == "https") {
        // The TLS handshake too, not only the TCP connection.
        try {
            prepare(url, origin);
        } catch (...) {
            // Nothing prepared: the request connects as it would have.
        }
        return;
    }
    {
        std::lock_guard guard(connections->mutex);
        if (connections->connecting) return;
        if (const auto until = connections->usableUntilLocked(origin.key())) {
            keepReadyUntil(url, *until);
            return;
        }
        connections->connecting = true;
        connections->connectingOrigin = origin.key();
    }
    // On the session's worker, so a slow connection never holds up a transfer; the session's
    // end waits for it only a moment (the worker's bound). A job the worker drops still ends
    // the attempt, so no transfer waits for it.
    struct Attempt {
        std::shared_ptr<Connections> connections;
        std::string key;
        bool made = false;
        ~Attempt() {
            if (!made) connections->setEarly(-1, key);
        }
    };
    std::shared_ptr<Attempt> attempt(new Attempt{connections, origin.key()});
    connector.post([attempt, origin] {
        attempt->connections->setEarly(connectTo(origin, std::chrono::seconds(10)), attempt->key);
        attempt->made = true;
    });
}

asio::awaitable<std::pair<std::string, HTTPResponse>> CurlHTTPSession::data(HTTPRequest request) {
    using Result = std::pair<std::string, HTTPResponse>;
    Impl* impl = impl_.get();
    co_return co_await asio::async_initiate<const asio::use_awaitable_t<>&, void(std::exception_ptr, Result)>(
        [impl](auto handler, HTTPRequest request) {
            // The caller's executor stays busy until its handler has run there.
            auto work = asio::make_work_guard(asio::get_associated_executor(handler));
            asio::post(impl->transfers.context, [impl, request = std::move(request), handler = std::move(handler),
                                    work = std::move(work)]() mutable {
                std::exception_ptr error;
                Result result;
                try {
                    result = impl->perform(request);
                } catch (...) {
                    error = std::current_exception();
                }
                auto executor = work.get_executor();
                asio::post(executor, [handler = std::move(handler), error = std::move(error), result = std::move(result)]() mutable {
                    std::move(handler)(error, std::move(result));
                });
                work.reset();
            });
        },
        asio::use_awaitable, std::move(request));
}

}  // namespace murmurly
