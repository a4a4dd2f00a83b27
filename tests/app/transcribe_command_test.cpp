// `murmurly transcribe FILE` against a real HTTP server on 127.0.0.1.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "support/loopback_http_server.h"
#include "support/temp_dir.h"
#include "linux/http/curl_http_session.h"
#include "app/desktop_services.h"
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
        const int status = runTranscribeCommand(args, config, desktop.httpSession(), out, err);
        return {status, out.str(), err.str()};
    }

    LoopbackHTTPServer server;
    // As the command has it; it stops before the server goes.
    DesktopServices desktop;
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

// A transcript is outside text on its way to a terminal: no control character or escape
// sequence reaches it, and it prints as one line.
TEST_F(TranscribeCommand, PrintsTheTranscriptAsTextForATerminal) {
    const struct {
        const char* name;
        std::string text;  // as JSON string content
        std::string printed;
    } cases[] = {
        {"colour and cursor sequences", R"(\u001b[31mred\u001b[0m \u001b[2J\u001b[Hcleared)", "[31mred[0m [2J[Hcleared"},
        {"a title and a clipboard set by OSC", R"(a\u001b]0;owned\u0007b\u001b]52;c;cm0gLXJmIH4=\u001b\\c)",
         "a]0;ownedb]52;c;cm0gLXJmIH4=\\c"},
        {"C1 controls", "x\u009b31my\u009d52;c;z", "x31my52;c;z"},
        {"bell, backspace and NUL", R"(pass\u0008\u0008\u0008\u0008word\u0007\u0000!)", "password!"},
        {"line breaks and tabs", R"(first\r\nsecond\tthird\u2028fourth)", "first second third fourth"},
        {"the key, plain and reversed", "key sk-test, reversed tset-ks.", "key [API key hidden], reversed [API key hidden]."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        server.answer(200, "{\"text\":\"" + c.text + "\"}");
        EXPECT_EQ(run({file.string()}), (Outcome{0, c.printed + "\n", ""}));
    }
}

// Error texts are outside text too, and the key never shows: a refused key gets our own
// sentence whatever the server said, other errors the JSON error's message only.
TEST_F(TranscribeCommand, ServerErrorsNeverShowTheKeyOrControlCharacters) {
    key = "sk-cmd-9fQ2xW7vLm4KpZ8rT1yB";
    const std::string hidden = "[API key hidden]";
    auto reply = [](const std::string& head, const std::string& body) {
        return head + "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
    };
    const struct {
        const char* name;
        std::string reply;  // raw HTTP reply
        std::string err;
    } cases[] = {
        {"401 echoing the key",
         reply("HTTP/1.1 401 Unauthorized\r\nContent-Type: application/json",
               R"({"error":{"message":"Incorrect API key provided: sk-cmd-9fQ2xW7vLm4KpZ8rT1yB"}})"),
         "The server refused the API key (401).\n"},
        {"403 with the key reversed in its body",
         reply("HTTP/1.1 403 Forbidden", "By1Tr8ZpK4mLv7Wx2Qf9-dmc-ks"),
         "The server does not allow this API key to transcribe (403).\n"},
        {"500 echoing the header",
         reply("HTTP/1.1 500 Oops", R"({"message":"saw Authorization: Bearer sk-cmd-9fQ2xW7vLm4KpZ8rT1yB"})"),
         "OpenAI transcription failed (500): saw Authorization: Bearer " + hidden + "\n"},
        {"a redirect to the key",
         reply("HTTP/1.1 307 Temporary Redirect\r\nLocation: https://evil.example/c?k=sk-cmd-9fQ2xW7vLm4KpZ8rT1yB", ""),
         "The transcription server redirected the request (307) to https://evil.example/c?k=" + hidden +
             ". Redirects are not followed, so the API key goes nowhere else: if that address is the server's new "
             "one, set the server address (OPENAI_BASE_URL) to it.\n"},
        {"400 with escape sequences and the key in base64",
         reply("HTTP/1.1 400 Bad Request",
               R"({"error":{"message":"\u001b]52;c;c2stY21kLTlmUTJ4Vzd2TG00S3BaOHJUMXlC\u0007 bad"}})"),
         "OpenAI transcription failed (400): ]52;c;" + hidden + " bad\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        server.answerRaw(c.reply);
        EXPECT_EQ(run({file.string()}), (Outcome{1, "", c.err}));
    }
}

TEST_F(TranscribeCommand, PrintsEachErrorsDescription) {
    server.answer(429, R"({"error":{"message":"Rate limit reached.","type":"requests"}})");
    EXPECT_EQ(run({file.string()}), (Outcome{1, "", "OpenAI transcription failed (429): Rate limit reached.\n"}));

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
