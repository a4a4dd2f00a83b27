// `murmurly transcribe FILE` against a real HTTP server on 127.0.0.1.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "support/loopback_http_server.h"
#include "support/temp_dir.h"
#include "linux/http/curl_http_session.h"
#include "app/transcribe_command.h"

namespace murmurly {
namespace {

using testing::LoopbackHTTPServer;

struct Outcome {
    int status;
    std::string out;
    std::string err;
    bool operator==(const Outcome&) const = default;
};

std::ostream& operator<<(std::ostream& os, const Outcome& o) {
    return os << "{" << o.status << ", out=\"" << o.out << "\", err=\"" << o.err << "\"}";
}

class TranscribeCommand : public ::testing::Test {
protected:
    void SetUp() override {
        for (const char* name : {"http_proxy", "HTTP_PROXY", "all_proxy", "ALL_PROXY"}) ::unsetenv(name);
        std::ofstream(file, std::ios::binary) << "audio";
        config.keyProvider = [this] { return key; };
        config.baseURL = server.baseURL();
    }

    Outcome run(const std::vector<std::string>& args) {
        std::ostringstream out, err;
        const int status = runTranscribeCommand(args, config, CurlHTTPSession::shared(), out, err);
        return {status, out.str(), err.str()};
    }

    LoopbackHTTPServer server;
    testing::TempDir dir;
    std::filesystem::path file = dir.path() / "recording.m4a";
    std::string key = "sk-test";
    AppConfig config;
};

TEST_F(TranscribeCommand, PrintsTheTranscript) {
    server.answer(200, R"({"text":" Hello from the server. \n"})");
    EXPECT_EQ(run({file.string()}), (Outcome{0, "Hello from the server.\n", ""}));
    EXPECT_EQ(run({"--", file.string()}), (Outcome{0, "Hello from the server.\n", ""}));
    EXPECT_EQ(server.requests().size(), 2u);
}

TEST_F(TranscribeCommand, PrintsEachErrorsDescription) {
    server.answer(401, R"({"error":"bad key"})");
    EXPECT_EQ(run({file.string()}), (Outcome{1, "", "OpenAI transcription failed (401): {\"error\":\"bad key\"}\n"}));

    server.answer(200, R"({"text":"   "})");
    EXPECT_EQ(run({file.string()}), (Outcome{1, "", "OpenAI returned an empty transcript.\n"}));

    const auto missing = dir.path() / "-missing.m4a";
    EXPECT_EQ(run({"--", missing.string()}), (Outcome{1, "", missing.string() + ": No such file or directory\n"}));

    key = "";
    EXPECT_EQ(run({file.string()}), (Outcome{1, "", "OPENAI_API_KEY is not configured.\n"}));

    key = "sk-test";
    config.baseURL = "http://example.com/v1";
    const Outcome refused = run({file.string()});
    EXPECT_EQ(refused.status, 1);
    EXPECT_TRUE(refused.err.starts_with("Refusing to send the API key over unencrypted http://")) << refused.err;

    config.baseURL = "http://127.0.0.1:" + std::to_string(LoopbackHTTPServer::closedPort()) + "/v1";
    const Outcome unreachable = run({file.string()});
    EXPECT_EQ(unreachable.status, 1);
    EXPECT_NE(unreachable.err.find("Couldn't connect to server"), std::string::npos) << unreachable.err;
}

TEST_F(TranscribeCommand, UsageErrors) {
    const std::string usage = "Usage: murmurly transcribe FILE\n";
    for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
             {}, {""}, {"a.m4a", "b.m4a"}, {"--verbose"}, {"--"}, {"--", "a", "b"}}) {
        EXPECT_EQ(run(args), (Outcome{2, "", usage}));
    }
    EXPECT_EQ(run({"--help"}), (Outcome{0, usage, ""}));
    EXPECT_EQ(server.connections(), 0);
}

}  // namespace
}  // namespace murmurly
