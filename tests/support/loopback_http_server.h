#pragma once
// A small real HTTP/1.1 server on 127.0.0.1 for the transcription tests and benchmark.
// It serves each connection on its own thread (joined as soon as a later connection
// comes in after it ended, so a long benchmark never piles up threads), records every raw request it reads, and
// answers each one as its current Behaviour says. Every reply closes the connection,
// unless keep-alive is on: then replies say nothing of closing and the connection
// stays open for further requests until the client ends it.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <chrono>
#include <cstring>
#include <list>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace murmurly::testing {

class LoopbackHTTPServer {
public:
    enum class Mode {
        reply,        // send `reply` as it stands (possibly cut short on purpose), then close
        neverAnswer,  // read the request, then hold the connection open without sending a byte
    };

    struct Behaviour {
        Mode mode = Mode::reply;
        std::string reply;
        // When set, the reply goes out in `pieces` pieces with this pause before each.
        std::chrono::milliseconds pause{0};
        int pieces = 1;
    };

    // A complete reply with the given status line tail, body and extra header lines.
    static std::string response(int status, const std::string& body,
                                const std::string& contentType = "application/json", bool close = true) {
        std::string r = "HTTP/1.1 " + std::to_string(status) + " Status\r\n";
        if (!contentType.empty()) r += "Content-Type: " + contentType + "\r\n";
        r += "Content-Length: " + std::to_string(body.size()) + "\r\n";
        if (close) r += "Connection: close\r\n";
        return r + "\r\n" + body;
    }

    LoopbackHTTPServer() {
        listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (listener_ < 0) throw std::runtime_error("socket failed");
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        if (::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
            ::listen(listener_, 16) != 0 ||
            ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) != 0)
            throw std::runtime_error("bind/listen failed");
        port_ = ntohs(address.sin_port);
        if (::pipe2(wake_, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
        thread_ = std::thread([this] { serve(); });
    }

    ~LoopbackHTTPServer() {
        stopping_ = true;
        (void)!::write(wake_[1], "x", 1);
        thread_.join();
        for (Connection& c : connectionThreads_) c.thread.join();
        ::close(listener_);
        ::close(wake_[0]);
        ::close(wake_[1]);
    }

    int port() const { return port_; }
    std::string baseURL() const { return "http://127.0.0.1:" + std::to_string(port_) + "/v1"; }

    void setBehaviour(Behaviour b) {
        std::lock_guard g(m_);
        behaviour_ = std::move(b);
    }
    void answer(int status, const std::string& body) {
        setBehaviour({Mode::reply, response(status, body, "application/json", !keepAlive_)});
    }
    // The next n connections are closed as soon as they are accepted, unread.
    void dropConnections(int n) { drop_ = n; }
    int droppedConnections() const { return dropped_.load(); }
    // On: connections stay open between requests (call before answer()).
    void setKeepAlive(bool on) { keepAlive_ = on; }
    void answerRaw(std::string reply) { setBehaviour({Mode::reply, std::move(reply)}); }

    std::vector<std::string> requests() const {
        std::lock_guard g(m_);
        return requests_;
    }
    int connections() const { return connections_.load(); }
    // Off: requests are read but not kept (for long benchmark runs).
    void setRecording(bool on) { recording_ = on; }

    // A port on 127.0.0.1 where nothing listens (bound, then released).
    static int closedPort() {
        const int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        ::bind(s, reinterpret_cast<sockaddr*>(&address), sizeof address);
        ::getsockname(s, reinterpret_cast<sockaddr*>(&address), &length);
        ::close(s);
        return ntohs(address.sin_port);
    }

private:
    // Waits until fd is readable; false when the server is stopping.
    bool waitReadable(int fd) {
        pollfd fds[2] = {{fd, POLLIN, 0}, {wake_[0], POLLIN, 0}};
        while (::poll(fds, 2, -1) < 0)
            if (errno != EINTR) return false;
        return !(fds[1].revents & POLLIN) && !stopping_;
    }

    void serve() {
        while (waitReadable(listener_)) {
            const int connection = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
            if (connection < 0) continue;
            ++connections_;
            if (drop_ > 0) {
                --drop_;
                ::close(connection);
                ++dropped_;
                continue;
            }
            joinFinishedConnections();
            auto done = std::make_shared<std::atomic<bool>>(false);
            connectionThreads_.push_back({std::thread([this, connection, done] {
                                              while (handle(connection) && keepAlive_) {
                                              }
                                              ::close(connection);
                                              *done = true;
                                          }),
                                          done});
        }
    }

    void joinFinishedConnections() {
        for (auto it = connectionThreads_.begin(); it != connectionThreads_.end();) {
            if (*it->done) {
                it->thread.join();
                it = connectionThreads_.erase(it);
            } else {
                ++it;
            }
        }
    }

    // Reads one request: the head up to the blank line, then Content-Length bytes.
    bool readRequest(int connection, std::string& raw) {
        size_t headEnd = std::string::npos;
        size_t total = std::string::npos;
        char buffer[64 * 1024];
        while (total == std::string::npos || raw.size() < total) {
            if (!waitReadable(connection)) return false;
            const ssize_t n = ::recv(connection, buffer, sizeof buffer, 0);
            if (n <= 0) return false;
            raw.append(buffer, static_cast<size_t>(n));
            if (headEnd == std::string::npos && (headEnd = raw.find("\r\n\r\n")) != std::string::npos) {
                size_t length = 0;
                std::string head = raw.substr(0, headEnd);
                for (auto& c : head) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
                if (const size_t at = head.find("\r\ncontent-length:"); at != std::string::npos)
                    length = std::stoul(head.substr(at + 17));
                total = headEnd + 4 + length;
            }
        }
        return true;
    }

    void sendAll(int connection, const std::string& data) {
        size_t sent = 0;
        while (sent < data.size()) {
            const ssize_t n = ::send(connection, data.data() + sent, data.size() - sent, MSG_NOSIGNAL);
            if (n <= 0) return;
            sent += static_cast<size_t>(n);
        }
    }

    // Answers one request; false when the connection is done.
    bool handle(int connection) {
        std::string raw;
        const bool complete = readRequest(connection, raw);
        if (raw.empty()) return false;  // the client closed the connection without a request
        Behaviour b;
        {
            std::lock_guard g(m_);
            if (recording_) requests_.push_back(raw);
            b = behaviour_;
        }
        if (!complete) return false;
        switch (b.mode) {
            case Mode::reply: {
                const size_t step = (b.reply.size() + b.pieces - 1) / static_cast<size_t>(b.pieces);
                for (size_t at = 0; at < b.reply.size(); at += step) {
                    if (b.pause.count() > 0) std::this_thread::sleep_for(b.pause);
                    sendAll(connection, b.reply.substr(at, step));
                }
                break;
            }
            case Mode::neverAnswer:
                // Hold the connection until the client gives up (end of stream) or the server stops.
                while (waitReadable(connection)) {
                    char c;
                    if (::recv(connection, &c, 1, 0) <= 0) break;
                }
                return false;
        }
        if (keepAlive_) return true;
        ::shutdown(connection, SHUT_WR);
        return false;
    }

    int listener_ = -1;
    int port_ = 0;
    int wake_[2] = {-1, -1};
    std::atomic<bool> stopping_{false};
    std::atomic<bool> recording_{true};
    std::atomic<bool> keepAlive_{false};
    std::atomic<int> drop_{0};
    std::atomic<int> dropped_{0};
    struct Connection {
        std::thread thread;
        std::shared_ptr<std::atomic<bool>> done;
    };
    std::list<Connection> connectionThreads_;  // touched only by the accepting thread
    std::atomic<int> connections_{0};
    mutable std::mutex m_;
    Behaviour behaviour_{Mode::reply, response(200, "{\"text\":\"ok\"}")};
    std::vector<std::string> requests_;
    std::thread thread_;
};

}  // namespace murmurly::testing
