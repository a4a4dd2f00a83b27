// TLS to a server whose certificate comes from a CA of its own (a self-hosted server, a
// company's TLS-inspecting proxy): refused by default, trusted once CURL_CA_BUNDLE,
// SSL_CERT_FILE or SSL_CERT_DIR names that CA. The CA, the server's certificate and a real
// TLS server on 127.0.0.1 (the stand-in transcription server) are made by the test.
#include <curl/curl.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <optional>

#include "support/await.h"
#include "support/counting_tls_server.h"
#include "support/temp_dir.h"
#include "linux/http/curl_http_session.h"
#include "core/openai_transcription_client.h"

namespace murmurly {
namespace {

const char* const kTrustVariables[] = {"CURL_CA_BUNDLE", "SSL_CERT_FILE", "SSL_CERT_DIR"};

class CustomCA : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        for (const char* name : {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"})
            ::unsetenv(name);
        dir.emplace();
        server.emplace();
    }

    static void TearDownTestSuite() {
        server.reset();
        dir.reset();
    }

    void SetUp() override {
        for (const char* name : kTrustVariables) ::unsetenv(name);
        audio = dir->path() / "murmurly-clip.m4a";
        std::ofstream(audio, std::ios::binary) << "ftyp";
    }
    void TearDown() override {
        for (const char* name : kTrustVariables) ::unsetenv(name);
    }

    // The transcript, or the transfer's error code and text.
    std::string transcribe() const {
        AppConfig c;
        c.keyProvider = [] { return std::string("sk-test"); };
        c.baseURL = server->url();
        OpenAITranscriptionClient client(c, std::make_shared<CurlHTTPSession>());
        try {
            return testing::await(client.transcribe(audio));
        } catch (const Failure<HTTPTransferError>& e) {
            // An untrusted peer is not worth sending to again: marked where a failure says otherwise.
            return "error " + std::to_string(e.error().code) + (e.error().transient ? " (transient)" : "") + ": " + e.what();
        }
    }

    static inline std::optional<testing::TempDir> dir;
    static inline std::optional<testing::CountingTLSServer> server;
    std::filesystem::path audio;
};

TEST_F(CustomCA, TheServersOwnCAIsTrustedOnlyWhenTheEnvironmentNamesIt) {
    const std::string ca = server->caFile();
    const std::string certs = server->caDirectory();
    const std::string missing = (dir->path() / "missing.pem").string();
    struct Case {
        const char* name;
        std::vector<std::pair<const char*, std::string>> environment;
        bool trusted;
    };
    const std::vector<Case> cases = {
        {"nothing named: the system's CAs alone", {}, false},
        {"SSL_CERT_FILE", {{"SSL_CERT_FILE", ca}}, true},
        {"CURL_CA_BUNDLE", {{"CURL_CA_BUNDLE", ca}}, true},
        {"CURL_CA_BUNDLE comes first", {{"CURL_CA_BUNDLE", ca}, {"SSL_CERT_FILE", missing}}, true},
        {"an empty CURL_CA_BUNDLE is no setting", {{"CURL_CA_BUNDLE", ""}, {"SSL_CERT_FILE", ca}}, true},
        {"SSL_CERT_DIR", {{"SSL_CERT_DIR", certs}}, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        for (const auto& [name, value] : c.environment) ::setenv(name, value.c_str(), 1);
        const std::string outcome = transcribe();
        if (c.trusted) {
            EXPECT_EQ(outcome, "hello");
        } else {
            EXPECT_TRUE(outcome.starts_with("error " + std::to_string(CURLE_PEER_FAILED_VERIFICATION) + ":")) << outcome;
        }
        for (const auto& [name, value] : c.environment) ::unsetenv(name);
    }
}

}  // namespace
}  // namespace murmurly
