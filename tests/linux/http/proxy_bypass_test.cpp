// Where a plain http:// request (the key in clear) may go: never through a proxy from the
// environment, never to an address outside this computer whatever its name looked like;
// https:// ones still use the proxy.
// Runs inside private network and mount namespaces (see CMakeLists.txt): the "proxy" and
// the "outside peer" listen on a non-loopback address of that namespace's own lo, so
// nothing can leave the machine, and /etc/hosts there is the test's own (peer_hosts),
// which sends a few names that look like this computer's to that address.
#include <arpa/inet.h>
#include <curl/curl.h>
#include <gtest/gtest.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <thread>

#include "support/await.h"
#include "support/loopback_http_server.h"
#include "support/temp_dir.h"
#include "linux/http/curl_http_session.h"
#include "core/openai_transcription_client.h"

namespace murmurly {
namespace {

using testing::LoopbackHTTPServer;

constexpr const char* kProxyAddress = "10.213.0.1";
const char* const kProxyVariables[] = {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"};

// True when this process sees no network interface but lo: a namespace of its own.
bool inPrivateNetwork() {
    ifaddrs* list = nullptr;
    if (::getifaddrs(&list) != 0) return false;
    bool onlyLoopback = true;
    for (ifaddrs* i = list; i; i = i->ifa_next)
        if (std::string(i->ifa_name) != "lo") onlyLoopback = false;
    ::freeifaddrs(list);
    return onlyLoopback;
}

// A listener that plays the proxy: it accepts, keeps what it reads, and answers nothing.
class ProxyListener {
public:
    explicit ProxyListener(int port = 0) {
        listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(static_cast<uint16_t>(port));
        ::inet_pton(AF_INET, kProxyAddress, &address.sin_addr);
        socklen_t length = sizeof address;
        if (::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
            ::listen(listener_, 8) != 0 || ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) != 0)
            throw std::runtime_error("cannot listen on the namespace's own address");
        port_ = ntohs(address.sin_port);
        thread_ = std::thread([this] { serve(); });
    }
    ~ProxyListener() {
        stopping_ = true;
        ::shutdown(listener_, SHUT_RDWR);
        thread_.join();
        ::close(listener_);
    }
    std::string url(const std::string& scheme) const {
        return scheme + "://" + kProxyAddress + ":" + std::to_string(port_);
    }
    int connections() const { return connections_; }
    std::string received() const {
        std::lock_guard guard(mutex_);
        return received_;
    }

private:
    void serve() {
        while (!stopping_) {
            const int c = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
            if (c < 0) continue;
            ++connections_;
            // Read what comes within a moment, then close without a word.
            char buffer[4096];
            pollfd p{c, POLLIN, 0};
            while (::poll(&p, 1, 500) == 1) {
                const ssize_t n = ::recv(c, buffer, sizeof buffer, 0);
                if (n <= 0) break;
                std::lock_guard guard(mutex_);
                received_.append(buffer, static_cast<size_t>(n));
            }
            ::close(c);
        }
    }

    int listener_ = -1;
    int port_ = 0;
    std::atomic<bool> stopping_{false};
    std::atomic<int> connections_{0};
    mutable std::mutex mutex_;
    std::string received_;
    std::thread thread_;
};

class ProxyBypass : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(inPrivateNetwork()) << "run this test inside its own network namespace (unshare -rn), as ctest does";
        proxyListener.emplace();
        for (const char* name : kProxyVariables) ::unsetenv(name);
        audio = dir.path() / "murmurly-clip.m4a";
        std::ofstream(audio, std::ios::binary) << "ftyp";
    }
    void TearDown() override {
        for (const char* name : kProxyVariables) ::unsetenv(name);
    }

    AppConfig config(const std::string& baseURL) const {
        AppConfig c;
        c.keyProvider = [] { return std::string("sk-secret-test-key"); };
        c.baseURL = baseURL;
        return c;
    }

    testing::TempDir dir;
    std::filesystem::path audio;
    LoopbackHTTPServer server;
    std::optional<ProxyListener> proxyListener;  // made once the namespace is known to be private
    ProxyListener& proxy() { return *proxyListener; }
};

TEST_F(ProxyBypass, APlainHTTPRequestNeverGoesThroughAProxy) {
    const std::vector<std::vector<std::pair<const char*, std::string>>> environments = {
        {{"http_proxy", proxy().url("http")}},
        {{"HTTP_PROXY", proxy().url("http")}},
        {{"ALL_PROXY", proxy().url("socks5")}},
        {{"all_proxy", proxy().url("socks5h")}},
        {{"http_proxy", proxy().url("http")}, {"https_proxy", proxy().url("http")}, {"all_proxy", proxy().url("socks4")}},
    };
    for (const auto& environment : environments) {
        SCOPED_TRACE(environment.front().first);
        for (const auto& [name, value] : environment) ::setenv(name, value.c_str(), 1);
        OpenAITranscriptionClient client(config(server.baseURL()), std::make_shared<CurlHTTPSession>());
        client.prepareConnection();
        EXPECT_EQ(testing::await(client.transcribe(audio)), "ok");
        for (const auto& [name, value] : environment) ::unsetenv(name);
    }
    EXPECT_EQ(server.requests().size(), environments.size());
    EXPECT_EQ(proxy().connections(), 0);
    EXPECT_EQ(proxy().received(), "");
}

TEST_F(ProxyBypass, AnHTTPSRequestStillUsesTheProxyWhichSeesNoKey) {
    // The "https server" is a plain listener: the request never gets past the proxy anyway.
    const std::string target = "127.0.0.1:" + std::to_string(server.port());
    ::setenv("https_proxy", proxy().url("http").c_str(), 1);
    OpenAITranscriptionClient client(config("https://" + target + "/v1"), std::make_shared<CurlHTTPSession>());
    client.prepareConnection();  // must not go around the proxy either
    EXPECT_THROW(testing::await(client.transcribe(audio)), Failure<HTTPTransferError>);
    EXPECT_GE(proxy().connections(), 1);
    EXPECT_TRUE(proxy().received().starts_with("CONNECT " + target + " HTTP/1.1\r\n")) << proxy().received();
    EXPECT_EQ(proxy().received().find("sk-secret"), std::string::npos);
    EXPECT_EQ(server.connections(), 0) << "nothing went around the proxy";
}

TEST(LoopbackAddress, OnlyThisComputersLoopbackCounts) {
    struct Case {
        const char* address;
        bool loopback;
    };
    const std::vector<Case> cases = {
        {"127.0.0.1", true},   {"127.255.255.254", true}, {"::1", true},          {"::ffff:127.0.0.1", true},
        {"10.9.9.9", false},   {"0.0.0.0", false},        {"128.0.0.1", false},   {"126.255.255.255", false},
        {"::", false},         {"::2", false},            {"fe80::1", false},     {"::ffff:10.9.9.9", false},
        {"::127.0.0.1", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.address);
        sockaddr_storage storage{};
        socklen_t length = 0;
        if (std::string(c.address).find(':') == std::string::npos) {
            auto* a = reinterpret_cast<sockaddr_in*>(&storage);
            a->sin_family = AF_INET;
            ASSERT_EQ(::inet_pton(AF_INET, c.address, &a->sin_addr), 1);
            length = sizeof *a;
        } else {
            auto* a = reinterpret_cast<sockaddr_in6*>(&storage);
            a->sin6_family = AF_INET6;
            ASSERT_EQ(::inet_pton(AF_INET6, c.address, &a->sin6_addr), 1);
            length = sizeof *a;
        }
        EXPECT_EQ(isLoopbackAddress(reinterpret_cast<sockaddr*>(&storage), length), c.loopback);
    }
}

// The names below come from peer_hosts (see CMakeLists.txt). The session decides by the
// address each name leads to, whatever the name looks like: "localhost.localdomain" and
// "127.0.0.1.murmurly.test" pass for this computer by their looks but lead to the outside
// peer; "loopback.murmurly.test" does not, and leads here.
TEST_F(ProxyBypass, PlainHTTPGoesOnlyToALoopbackAddressWhateverTheName) {
    ProxyListener peer(server.port());  // the outside address, on the server's port
    const std::string port = std::to_string(server.port());
    struct Case {
        std::string host;
        bool reachesServer;
    };
    const std::vector<Case> cases = {
        {"localhost.localdomain", false},
        {"127.0.0.1.murmurly.test", false},
        {"peer.murmurly.test", false},
        {"loopback.murmurly.test", true},
        {"127.0.0.1", true},
    };
    size_t served = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.host);
        auto session = std::make_shared<CurlHTTPSession>();
        HTTPRequest request;
        request.method = "POST";
        request.url = "http://" + c.host + ":" + port + "/v1/audio/transcriptions";
        request.headers = {{"Authorization", "Bearer sk-secret-test-key"}};
        request.body = "audio";
        session->prepareConnection(request.url);  // no early connection to the peer either
        if (c.reachesServer) {
            EXPECT_EQ(testing::await(session->data(request)).second.statusCode, 200);
            ++served;
        } else {
            try {
                testing::await(session->data(request));
                ADD_FAILURE() << "the request went out";
            } catch (const Failure<HTTPTransferError>& e) {
                EXPECT_EQ(e.error().code, CURLE_COULDNT_CONNECT);
                EXPECT_FALSE(e.error().transient) << "a refused address stays refused";
                EXPECT_EQ(std::string(e.what()), "Refusing to send the request over unencrypted http:// to " +
                                                     std::string(kProxyAddress) + ": \"" + c.host +
                                                     "\" leads to an address outside this computer (plain "
                                                     "http:// goes only to loopback addresses); use an https:// "
                                                     "address.");
            }
        }
        EXPECT_EQ(server.requests().size(), served);
    }
    EXPECT_EQ(peer.connections(), 0);
    EXPECT_EQ(peer.received(), "");
}

// The names the client itself takes for this computer's: peer_hosts sends "localhost." and
// "LOCALHOST." to the outside peer, but libcurl 8 answers "localhost", "localhost." and
// "*.localhost" with loopback itself, without asking /etc/hosts. Where it asks, the address
// check refuses them; where it does not, they lead here. Never to the peer.
TEST_F(ProxyBypass, TheLocalNamesTheClientAllowsNeverLeadOutside) {
    ProxyListener peer(server.port());
    const std::string port = std::to_string(server.port());
    size_t served = 0;
    for (const std::string host : {"localhost.", "LOCALHOST.", "localhost"}) {
        SCOPED_TRACE(host);
        OpenAITranscriptionClient client(config("http://" + host + ":" + port + "/v1"),
                                         std::make_shared<CurlHTTPSession>());
        client.prepareConnection();
        try {
            EXPECT_EQ(testing::await(client.transcribe(audio)), "ok");
            ++served;
        } catch (const Failure<HTTPTransferError>& e) {
            EXPECT_NE(host, "localhost");
            EXPECT_TRUE(std::string(e.what()).starts_with("Refusing to send the request over unencrypted http:// to " +
                                                          std::string(kProxyAddress)))
                << e.what();
        }
        EXPECT_EQ(server.requests().size(), served);
    }
    EXPECT_EQ(peer.connections(), 0);
    EXPECT_EQ(peer.received(), "");
}

TEST_F(ProxyBypass, TheSessionDecidesOnTheAddressNotTheName) {
    // Any name may be used at the session's level: what it resolves to decides.
    ProxyListener peer(server.port());
    const std::string port = std::to_string(server.port());
    CurlHTTPSession session;
    HTTPRequest toLoopback;
    toLoopback.url = "http://loopback.murmurly.test:" + port + "/v1/audio/transcriptions";
    EXPECT_EQ(testing::await(session.data(toLoopback)).first, "{\"text\":\"ok\"}");

    HTTPRequest toPeer;
    toPeer.url = "http://peer.murmurly.test:" + port + "/v1/audio/transcriptions";
    toPeer.headers = {{"Authorization", "Bearer sk-secret-test-key"}};
    session.prepareConnection(toPeer.url);
    EXPECT_THROW(testing::await(session.data(toPeer)), Failure<HTTPTransferError>);
    EXPECT_EQ(peer.connections(), 0);
    EXPECT_EQ(server.requests().size(), 1u);
}

}  // namespace
}  // namespace murmurly
