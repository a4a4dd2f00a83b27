// The connection made when the trigger goes down, over TLS: a real TLS server on 127.0.0.1
// with a CA the test makes, counting TCP connections and TLS handshakes, shows what is
// left for after the release.
#include <curl/curl.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <thread>

#include "support/await.h"
#include "support/counting_tls_server.h"
#include "support/eventually.h"
#include "support/temp_dir.h"
#include "linux/http/curl_http_session.h"
#include "core/openai_transcription_client.h"
#include "core/owned_thread.h"

namespace murmurly {
namespace {

using testing::CountingTLSServer;
using testing::eventually;

class PreparedTLS : public ::testing::Test {
protected:
    void SetUp() override {
        for (const char* name : {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY",
                                 "CURL_CA_BUNDLE", "SSL_CERT_FILE", "SSL_CERT_DIR"})
            ::unsetenv(name);
        audio = dir.path() / "murmurly-clip.m4a";
        std::ofstream(audio, std::ios::binary) << std::string(20000, 'a');
    }
    void TearDown() override { ::unsetenv("SSL_CERT_FILE"); }

    static AppConfig config(const CountingTLSServer& server) {
        AppConfig c;
        c.keyProvider = [] { return std::string("sk-test"); };
        c.baseURL = server.url();
        return c;
    }
    // The transcript, or the transfer's error code.
    std::string transcribe(OpenAITranscriptionClient& client) const {
        try {
            return testing::await(client.transcribe(audio));
        } catch (const Failure<HTTPTransferError>& e) {
            return "error " + std::to_string(e.error().code);
        }
    }

    testing::TempDir dir;
    std::filesystem::path audio;
};

TEST_F(PreparedTLS, TheUploadAfterTheReleaseMakesNoNewConnectionNorHandshake) {
    struct Case {
        const char* name;
        bool waitForHandshake;  // the trigger is held until the handshake is over, or released at once
        int closedByServer;     // connections the server closes after their handshake (an idle timeout)
        int connections;        // in all, at the end
        int handshakes;
    };
    const Case cases[] = {
        {"held past the handshake", true, 0, 1, 1},
        {"released during the handshake", false, 0, 1, 1},
        {"closed by the server while held: the upload makes its own", true, 1, 2, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CountingTLSServer server(c.closedByServer);
        ::setenv("SSL_CERT_FILE", server.caFile().c_str(), 1);
        OpenAITranscriptionClient client(config(server), std::make_shared<CurlHTTPSession>());
        client.prepareConnection();  // the trigger goes down
        if (c.waitForHandshake) {
            ASSERT_TRUE(eventually([&] { return server.counts().handshakes() == 1; })) << "no handshake before the release";
            if (c.closedByServer) std::this_thread::sleep_for(std::chrono::milliseconds(200));  // the close arrives
            EXPECT_EQ(server.counts().requests, 0) << "nothing but the handshake goes before the release";
        }
        EXPECT_EQ(transcribe(client), "hello");  // released
        const CountingTLSServer::Counts counts = server.counts();
        EXPECT_EQ(counts.connections, c.connections);
        EXPECT_EQ(counts.handshakes(), c.handshakes);
        EXPECT_EQ(counts.requests, 1);
        // The next dictation finds the connection kept.
        client.prepareConnection();
        EXPECT_EQ(transcribe(client), "hello");
        EXPECT_EQ(server.counts().connections, c.connections);
        EXPECT_EQ(server.counts().handshakes(), c.handshakes);
    }
}

TEST_F(PreparedTLS, AHoldLongerThanAConnectionIsKeptFindsAFreshHandshakeMadeAtTheRelease) {
    // libcurl keeps a connection 2 s here instead of 118 s, and the prepared connection
    // waits as much less; the trigger is held 2.5 times that. The connection ready at the
    // press is renewed while held, and the upload needs no handshake after the release.
    struct Case {
        const char* name;
        bool dictationBefore;  // whose connection is kept at the press, or none
    };
    for (const Case& c : {Case{"prepared at the press", false}, Case{"kept from the dictation before", true}}) {
        SCOPED_TRACE(c.name);
        const int threads = OwnedThread::running();
        {
            CountingTLSServer server;
            ::setenv("SSL_CERT_FILE", server.caFile().c_str(), 1);
            auto session = std::make_shared<CurlHTTPSession>();
            session->setConnectionMaxAgeForTesting(std::chrono::seconds(2));
            OpenAITranscriptionClient client(config(server), session);
            if (c.dictationBefore) {
                EXPECT_EQ(transcribe(client), "hello");
            }
            client.prepareConnection();  // the trigger goes down
            std::this_thread::sleep_for(std::chrono::seconds(5));
            // Released just after a renewal's handshake, well before the next one is due.
            const int seen = server.counts().handshakes();
            ASSERT_TRUE(eventually([&] { return server.counts().handshakes() > seen; })) << "no renewal while held";
            const CountingTLSServer::Counts atRelease = server.counts();
            EXPECT_GE(atRelease.handshakes(), 3) << "renewed while held";
            EXPECT_EQ(transcribe(client), "hello");  // released
            const CountingTLSServer::Counts after = server.counts();
            EXPECT_EQ(after.connections, atRelease.connections) << "a connection made after the release";
            EXPECT_EQ(after.handshakes(), atRelease.handshakes()) << "a handshake made after the release";
            EXPECT_EQ(after.requests, c.dictationBefore ? 2 : 1);
        }
        // The transfers', the prepared connections' and the keeper's threads end with it.
        EXPECT_EQ(OwnedThread::running(), threads) << "a thread of the session outlived it";
    }
}

TEST_F(PreparedTLS, AHandshakeRefusedAtThePressLeavesTheUploadToReportTheCertificate) {
    CountingTLSServer server;
    // The server's CA is not trusted: the handshake at the press fails.
    OpenAITranscriptionClient client(config(server), std::make_shared<CurlHTTPSession>());
    client.prepareConnection();
    ASSERT_TRUE(eventually([&] { return server.counts().failedHandshakes == 1; }));
    EXPECT_EQ(transcribe(client), "error " + std::to_string(CURLE_PEER_FAILED_VERIFICATION));
    EXPECT_EQ(server.counts().connections, 2) << "the upload tried its own connection";
    EXPECT_EQ(server.counts().requests, 0);
}

TEST_F(PreparedTLS, ASessionEndsWhileItsPreparedConnectionWaits) {
    CountingTLSServer server;
    ::setenv("SSL_CERT_FILE", server.caFile().c_str(), 1);
    auto ended = std::chrono::steady_clock::now();
    const int threads = OwnedThread::running();
    {
        OpenAITranscriptionClient client(config(server), std::make_shared<CurlHTTPSession>());
        client.prepareConnection();
        ASSERT_TRUE(eventually([&] { return server.counts().handshakes() == 1; }));
        ended = std::chrono::steady_clock::now();
    }
    // It used to wait for the request as long as the trigger may be held (100 s).
    EXPECT_LT(std::chrono::steady_clock::now() - ended, std::chrono::seconds(5));
    EXPECT_EQ(OwnedThread::running(), threads) << "the prepared connection's thread outlived the session";
    EXPECT_EQ(server.counts().requests, 0);
}

}  // namespace
}  // namespace murmurly
