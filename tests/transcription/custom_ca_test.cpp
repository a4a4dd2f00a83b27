// TLS to a server whose certificate comes from a CA of its own (a self-hosted server, a
// company's TLS-inspecting proxy): refused by default, trusted once CURL_CA_BUNDLE,
// SSL_CERT_FILE or SSL_CERT_DIR names that CA. The CA, the server's certificate and a real
// TLS server on 127.0.0.1 (Python's ssl module) are made by the test.
#include <curl/curl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <optional>

#include "support/await.h"
#include "support/temp_dir.h"
#include "transcription/curl_http_session.h"
#include "transcription/openai_transcription_client.h"

// Proves which environment variables make the client trust a private CA, using real TLS uploads to
// a local server. The suite setup makes the CA and the server's certificate once, starts the
// Python server and learns its port from a pipe. The test then runs one transcription per case
// with that case's variables set, and compares the outcome text. Directory, process id and port
// are static and shared by the suite, while the trust variables belong to the whole process, so
// they are cleared around each test and after each case.
extern char** environ;

namespace murmurly {
namespace {

// Cleared before and after each test, since a value inherited from the developer's shell would
// decide whether the server is trusted.
const char* const kTrustVariables[] = {"CURL_CA_BUNDLE", "SSL_CERT_FILE", "SSL_CERT_DIR"};

// Port 0 lets the kernel choose a free port; the print is flushed because Python buffers output to
// a pipe, and the setup would wait for it. The server handles one connection at a time, so
// "Connection: close" keeps an idle client from blocking the next case. A handshake the client
// refuses raises an OSError that the server's loop swallows, so later cases still find it running.
constexpr const char* kServerScript = R"(
import http.server, ssl, sys
class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    def do_POST(self):
        self.rfile.read(int(self.headers.get("Content-Length", "0")))
        body = b'{"text":"ok"}'
        self.send_response(200)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(body)))
        self.send_header("Connection", "close")
        self.end_headers()
        self.wfile.write(body)
    def log_message(self, *args):
        pass
server = http.server.HTTPServer(("127.0.0.1", 0), Handler)
context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
context.load_cert_chain(sys.argv[1], sys.argv[2])
server.socket = context.wrap_socket(server.socket, server_side=True)
print(server.server_address[1], flush=True)
server.serve_forever()
)";

class CustomCA : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        for (const char* name : {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"})
            ::unsetenv(name);
        dir.emplace();
        const std::string d = dir->path().string();
        // A CA, and a certificate for 127.0.0.1 signed by it (P-256 keys: quick to make).
        const std::string commands =
            "cd '" + d + "' && mkdir certs && "
            "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2 "
            "-subj '/CN=Murmurly Test CA' -keyout ca.key -out ca.pem 2>/dev/null && "
            "openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -subj '/CN=127.0.0.1' "
            "-keyout server.key -out server.csr 2>/dev/null && "
            "printf 'subjectAltName=IP:127.0.0.1\\n' > san.ext && "
            "openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial -days 2 "
            "-extfile san.ext -out server.pem 2>/dev/null && "
            "cp ca.pem certs/ && openssl rehash certs";
        // The commands are joined with &&, so zero means that each step worked, including the
        // rehash that gives certs/ the hash-named links OpenSSL looks up for SSL_CERT_DIR.
        ASSERT_EQ(std::system(commands.c_str()), 0) << "making the test CA failed";
        std::ofstream(dir->path() / "server.py") << kServerScript;

        int out[2];
        ASSERT_EQ(::pipe2(out, O_CLOEXEC), 0);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        // The duplicate on standard output loses the close-on-exec flag, so it is the one pipe end
        // the server keeps.
        posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
        const std::string script = d + "/server.py", cert = d + "/server.pem", key = d + "/server.key";
        const char* argv[] = {"/usr/bin/python3", script.c_str(), cert.c_str(), key.c_str(), nullptr};
        const int spawned = posix_spawn(&serverPid, argv[0], &actions, nullptr, const_cast<char**>(argv), environ);
        posix_spawn_file_actions_destroy(&actions);
        ::close(out[1]);
        ASSERT_EQ(spawned, 0);
        // The server's first line is its port (or nothing, when it failed to start).
        FILE* fromServer = ::fdopen(out[0], "r");
        char line[32] = {};
        // Blocks until the server prints its port. The parent's write end is closed by now, so a
        // server that dies early gives end of file here instead of a hang.
        const bool started = std::fgets(line, sizeof line, fromServer) != nullptr;
        std::fclose(fromServer);
        ASSERT_TRUE(started) << "the TLS server did not start";
        port = std::atoi(line);
    }

    static void TearDownTestSuite() {
        // The guard matters: kill with the initial -1 would signal every process the user may
        // signal.
        if (serverPid > 0) {
            ::kill(serverPid, SIGTERM);
            ::waitpid(serverPid, nullptr, 0);
        }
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
        // The key must not be blank, or the client would fail before it connects. The address is
        // the IP in the certificate's subjectAltName, so the CA alone decides the outcome.
        AppConfig c;
        c.keyProvider = [] { return std::string("sk-test"); };
        c.baseURL = "https://127.0.0.1:" + std::to_string(port) + "/v1";
        OpenAITranscriptionClient client(c, std::make_shared<CurlHTTPSession>());
        try {
            return testing::await(client.transcribe(audio));
        } catch (const HTTPTransferError& e) {
            // A refused certificate gives "error 60: ..." with curl's own text; other exception
            // types pass through and fail the test.
            return "error " + std::to_string(e.code()) + ": " + e.what();
        }
    }

    static inline std::optional<testing::TempDir> dir;
    static inline pid_t serverPid = -1;
    static inline int port = 0;
    std::filesystem::path audio;
};

TEST_F(CustomCA, TheServersOwnCAIsTrustedOnlyWhenTheEnvironmentNamesIt) {
    const std::string ca = (dir->path() / "ca.pem").string();
    const std::string certs = (dir->path() / "certs").string();
    // Never created, so the case that names it passes only if CURL_CA_BUNDLE wins over
    // SSL_CERT_FILE.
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
            EXPECT_EQ(outcome, "ok");
        } else {
            // Only the code and its colon are compared, because the text after them depends on the
            // TLS library.
            EXPECT_TRUE(outcome.starts_with("error " + std::to_string(CURLE_PEER_FAILED_VERIFICATION) + ":")) << outcome;
        }
        // SetUp runs once for the whole table, so each case must take its own variables away
        // before the next.
        for (const auto& [name, value] : c.environment) ::unsetenv(name);
    }
}

}  // namespace
}  // namespace murmurly
