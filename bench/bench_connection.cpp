// The connection on the path the user waits on: from the release of the trigger to the
// server's reply, over a link with 50 ms each way, with the connection opened when the
// trigger goes down (warm) against a connection opened after the release (cold, as a new
// session without a kept connection does). Also counts the TCP handshakes that still
// happen after the release (the goal is none).
//
// The link is a small relay on 127.0.0.1 between the session and the loopback server. It
// delays every piece by 50 ms in each direction, and holds what the client sends until
// a handshake would have finished (two one-way delays after it connected), as a real
// link does.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <fstream>
#include <mutex>
#include <thread>
#include <vector>

#include "support/await.h"
#include "support/counting_tls_server.h"
#include "support/loopback_http_server.h"
#include "support/temp_dir.h"
#include "linux/http/curl_http_session.h"
#include "core/openai_transcription_client.h"

namespace murmurly {
namespace {

using Clock = std::chrono::steady_clock;
constexpr std::chrono::milliseconds kOneWay{50};
constexpr std::chrono::milliseconds kHold{300};  // how long the trigger is held

class DelayingRelay {
public:
    explicit DelayingRelay(int targetPort) : target_(targetPort) {
        listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof a;
        if (::bind(listener_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(listener_, 16) != 0 ||
            ::getsockname(listener_, reinterpret_cast<sockaddr*>(&a), &length) != 0)
            throw std::runtime_error("relay: cannot listen");
        port_ = ntohs(a.sin_port);
        acceptor_ = std::thread([this] { acceptLoop(); });
    }
    ~DelayingRelay() {
        stopping_ = true;
        ::shutdown(listener_, SHUT_RDWR);
        acceptor_.join();
        for (auto& t : pumps_) t.join();
        ::close(listener_);
    }
    std::string baseURL(const char* scheme = "http") const {
        return std::string(scheme) + "://127.0.0.1:" + std::to_string(port_) + "/v1";
    }
    // Connections accepted at or after t.
    int connectionsSince(Clock::time_point t) const {
        std::lock_guard g(m_);
        int n = 0;
        for (auto at : accepted_) n += at >= t;
        return n;
    }

private:
    struct Piece {
        Clock::time_point due;
        std::string bytes;  // empty: the sender closed
    };

    static int connectTo(int port) {
        const int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons(static_cast<uint16_t>(port));
        if (::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
            ::close(s);
            return -1;
        }
        const int on = 1;
        ::setsockopt(s, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
        return s;
    }

    void acceptLoop() {
        while (!stopping_) {
            const int client = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
            if (client < 0) continue;
            const auto at = Clock::now();
            {
                std::lock_guard g(m_);
                accepted_.push_back(at);
            }
            const int server = connectTo(target_);
            if (server < 0) {
                ::close(client);
                continue;
            }
            const int on = 1;
            ::setsockopt(client, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
            // The client's bytes wait for the handshake (one round trip) it skipped here.
            pumps_.emplace_back([client, server, at] { pump(client, server, at + 2 * kOneWay); });
            pumps_.emplace_back([client, server] { pump(server, client, Clock::time_point{}); });
        }
    }

    // Copies from → to, each piece kOneWay after it was read (and never before notBefore).
    static void pump(int from, int to, Clock::time_point notBefore) {
        std::mutex m;
        std::condition_variable cv;
        std::deque<Piece> queue;
        std::thread writer([&] {
            for (;;) {
                std::unique_lock lock(m);
                cv.wait(lock, [&] { return !queue.empty(); });
                Piece p = std::move(queue.front());
                queue.pop_front();
                lock.unlock();
                std::this_thread::sleep_until(p.due);
                if (p.bytes.empty()) {
                    ::shutdown(to, SHUT_WR);
                    return;
                }
                for (size_t sent = 0; sent < p.bytes.size();) {
                    const ssize_t n = ::send(to, p.bytes.data() + sent, p.bytes.size() - sent, MSG_NOSIGNAL);
                    if (n <= 0) break;
                    sent += static_cast<size_t>(n);
                }
            }
        });
        char buffer[64 * 1024];
        for (;;) {
            const ssize_t n = ::recv(from, buffer, sizeof buffer, 0);
            const auto due = std::max(Clock::now(), notBefore) + kOneWay;
            std::lock_guard lock(m);
            queue.push_back({due, n > 0 ? std::string(buffer, static_cast<size_t>(n)) : std::string()});
            cv.notify_one();
            if (n <= 0) break;
        }
        writer.join();
        ::shutdown(from, SHUT_RD);
    }

    int target_;
    int listener_ = -1;
    int port_ = 0;
    std::atomic<bool> stopping_{false};
    std::thread acceptor_;
    std::vector<std::thread> pumps_;
    mutable std::mutex m_;
    std::vector<Clock::time_point> accepted_;
};

const std::filesystem::path& recording() {
    static testing::TempDir dir;
    static const std::filesystem::path file = [] {
        auto path = dir.path() / "murmurly-bench.m4a";
        std::ofstream(path, std::ios::binary) << std::string(80 * 1024, 'a');  // about ten seconds of speech
        return path;
    }();
    return file;
}

AppConfig configFor(const std::string& baseURL) {
    AppConfig c;
    c.keyProvider = [] { return std::string("sk-bench"); };
    c.baseURL = baseURL;
    return c;
}

enum class Mode { cold, warm, warmServerCloses };

void BM_ReleaseToReply(benchmark::State& state, Mode mode) {
    testing::LoopbackHTTPServer server;
    server.setRecording(false);
    server.setKeepAlive(mode != Mode::warmServerCloses);
    server.answer(200, R"({"text":"a transcript of a few words"})");
    DelayingRelay relay(server.port());
    auto kept = std::make_shared<CurlHTTPSession>();
    double handshakes = 0;
    for (auto _ : state) {
        // Cold: a session with no connection kept, nothing done at the press.
        auto session = mode == Mode::cold ? std::make_shared<CurlHTTPSession>() : kept;
        OpenAITranscriptionClient client(configFor(relay.baseURL()), session);
        if (mode != Mode::cold) client.prepareConnection();  // the trigger goes down
        std::this_thread::sleep_for(kHold);
        const auto released = Clock::now();
        std::string text = testing::await(client.transcribe(recording()));
        const auto replied = Clock::now();
        benchmark::DoNotOptimize(text.data());
        state.SetIterationTime(std::chrono::duration<double>(replied - released).count());
        handshakes += relay.connectionsSince(released);
    }
    state.counters["handshakes_after_release"] = handshakes / static_cast<double>(state.iterations());
}

BENCHMARK_CAPTURE(BM_ReleaseToReply, cold_baseline, Mode::cold)->UseManualTime()->Iterations(8)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_ReleaseToReply, warm_kept_connection, Mode::warm)->UseManualTime()->Iterations(8)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_ReleaseToReply, warm_server_closes_each_time, Mode::warmServerCloses)
    ->UseManualTime()->Iterations(8)->Unit(benchmark::kMillisecond);


// The same over TLS, each time a dictation's first one (a new session): the connection
// and the TLS handshake made at the press (warm) against both made after the release
// (cold). The server's CA joins the system's bundle, so libcurl reads the whole bundle
// (about 145 certificates) as it would for a real server. Counts the TLS handshakes made
// after the release.
void BM_ReleaseToReplyTLS(benchmark::State& state, bool prepared) {
    testing::CountingTLSServer server;
    testing::TempDir dir;
    const auto bundle = dir.path() / "bundle.pem";
    {
        std::ofstream out(bundle);
        out << std::ifstream("/etc/ssl/certs/ca-certificates.crt").rdbuf() << std::ifstream(server.caFile()).rdbuf();
    }
    ::setenv("CURL_CA_BUNDLE", bundle.c_str(), 1);
    DelayingRelay relay(server.port());
    double handshakes = 0;
    for (auto _ : state) {
        auto session = std::make_shared<CurlHTTPSession>();
        OpenAITranscriptionClient client(configFor(relay.baseURL("https")), session);
        if (prepared) client.prepareConnection();  // the trigger goes down
        std::this_thread::sleep_for(kHold);
        const int before = server.counts().handshakes();
        const auto released = Clock::now();
        std::string text = testing::await(client.transcribe(recording()));
        const auto replied = Clock::now();
        benchmark::DoNotOptimize(text.data());
        state.SetIterationTime(std::chrono::duration<double>(replied - released).count());
        handshakes += server.counts().handshakes() - before;
    }
    ::unsetenv("CURL_CA_BUNDLE");
    state.counters["tls_handshakes_after_release"] = handshakes / static_cast<double>(state.iterations());
}

BENCHMARK_CAPTURE(BM_ReleaseToReplyTLS, tls_cold_baseline, false)->UseManualTime()->Iterations(8)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_ReleaseToReplyTLS, tls_prepared_at_press, true)->UseManualTime()->Iterations(8)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace murmurly

BENCHMARK_MAIN();
