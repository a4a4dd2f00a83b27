// Which requests a proxy from the environment may carry: never a plain http:// one (it
// goes only to this computer and holds the key in clear), https:// ones as before.
// Runs inside a private network namespace (see CMakeLists.txt): the "proxy" listens on a
// non-loopback address of that namespace's own lo, so nothing can leave the machine.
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
#include "transcription/curl_http_session.h"
#include "transcription/openai_transcription_client.h"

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
    ProxyListener() {
        listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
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
    EXPECT_THROW(testing::await(client.transcribe(audio)), HTTPTransferError);
    EXPECT_GE(proxy().connections(), 1);
    EXPECT_TRUE(proxy().received().starts_with("CONNECT " + target + " HTTP/1.1\r\n")) << proxy().received();
    EXPECT_EQ(proxy().received().find("sk-secret"), std::string::npos);
    EXPECT_EQ(server.connections(), 0) << "nothing went around the proxy";
}

}  // namespace
}  // namespace murmurly
