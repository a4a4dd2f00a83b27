// The libcurl session and the client over it, against a real HTTP server on 127.0.0.1.
#include <curl/curl.h>
#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/thread_pool.hpp>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <set>
#include <sstream>
#include <thread>

#include "support/await.h"
#include "support/eventually.h"
#include "support/loopback_http_server.h"
#include "support/temp_dir.h"
#include "linux/http/curl_http_session.h"
#include "core/openai_transcription_client.h"

namespace murmurly {
namespace {

using testing::LoopbackHTTPServer;
using testing::eventually;
using testing::await;
using testing::failureOf;
using Kind = OpenAITranscriptionError::Kind;
using Result = std::pair<std::string, HTTPResponse>;

// The real session with a shorter idle limit, as a stand-in for waiting 60 s.
class ShortIdleSession : public HTTPSession {
public:
    explicit ShortIdleSession(std::chrono::milliseconds limit) : limit_(limit) {}
    asio::awaitable<Result> data(HTTPRequest request) override {
        // The request comes in by value, so this replaces whatever idle limit it carried on the
        // wrapper's own copy; the other fields pass through to the real session unchanged.
        request.idleTimeout = limit_;
        co_return co_await inner_->data(std::move(request));
    }

private:
    std::chrono::milliseconds limit_;
    std::shared_ptr<CurlHTTPSession> inner_ = std::make_shared<CurlHTTPSession>();
};

// The real session with a short whole-transfer ceiling, as a stand-in for minutes.
class ShortCeilingSession : public HTTPSession {
public:
    explicit ShortCeilingSession(std::chrono::milliseconds limit) : limit_(limit) {}
    asio::awaitable<Result> data(HTTPRequest request) override {
        // Limits the whole exchange and leaves idleTimeout as it came. A reply that keeps sending
        // bytes can therefore still be ended by this value.
        request.totalTimeout = limit_;
        co_return co_await inner_->data(std::move(request));
    }

private:
    std::chrono::milliseconds limit_;
    std::shared_ptr<CurlHTTPSession> inner_ = std::make_shared<CurlHTTPSession>();
};

std::string headerValue(const HTTPResponse& r, const std::string& name) {
    for (const auto& [n, v] : r.headers)
        if (n == name) return v;
    return "<none>";
}

// GoogleTest builds a new fixture object for every test, so the server's request and connection
// counts, the session's connections and the temporary folder start fresh each time. Tests can
// therefore compare absolute counts.
class OverHTTP : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        // The tests talk to 127.0.0.1 only; a proxy from the environment must not carry that.
        for (const char* name : {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"})
            ::unsetenv(name);
    }

    void SetUp() override {
        audio = dir.path() / "murmurly-clip.m4a";
        // The stream is a temporary: it is flushed and closed at the end of this statement, so the
        // clip is complete on disk before a test reads it. Binary mode keeps the line breaks
        // inside fileBytes as they are.
        std::ofstream(audio, std::ios::binary) << fileBytes;
    }

    // Builds a configuration with just the key and the address set, so the tests see the default
    // model and language (whisper-1 and en on the wire). Tests that need other values change the
    // returned copy.
    AppConfig config(std::string key = "sk-test") const {
        AppConfig c;
        // The lambda holds its own copy of the key, since the provider is called after this
        // function has returned.
        c.keyProvider = [key] { return key; };
        c.baseURL = server.baseURL();
        return c;
    }

    std::string transcribe(const AppConfig& c) { return transcribe(c, session); }
    // Runs one transcription to its end on the calling thread: await blocks until the coroutine
    // finishes and hands on its result or its exception. The client lives for this one call, but
    // the session passed in may be shared with later calls, which then can reuse what it keeps.
    std::string transcribe(const AppConfig& c, std::shared_ptr<HTTPSession> through) {
        OpenAITranscriptionClient client(c, std::move(through));
        return await(client.transcribe(audio));
    }

    // The transfer error a transcription ends with; its code and text.
    std::pair<int, std::string> transferError(std::shared_ptr<HTTPSession> through) {
        // Only a transfer error is turned into a pair. Any other exception leaves this function
        // and fails the test, and a transcription that succeeds gives -1, which no expected
        // libcurl code in these tests equals.
        try {
            transcribe(config(), std::move(through));
        } catch (const Failure<HTTPTransferError>& e) {
            return {e.error().code, e.what()};
        }
        return {-1, "no transfer error"};
    }

    // Cuts the boundary out of the request's Content-Type line, from the end of the key text to
    // the next line break. The key is 44 characters long, so with the key at 100 and the line
    // break at 180 the result has 180 - 100 - 44 = 36 characters. Without such a header the result
    // is empty.
    static std::string boundaryIn(const std::string& raw) {
        const std::string key = "Content-Type: multipart/form-data; boundary=";
        const size_t at = raw.find(key);
        if (at == std::string::npos) return {};
        return raw.substr(at + key.size(), raw.find("\r\n", at) - at - key.size());
    }

    // Members are destroyed in reverse order of declaration, so the server must stay above the
    // session to outlive its transfers.
    LoopbackHTTPServer server;
    // Destroyed before the server (declared after it): it ends the transfers still running.
    std::shared_ptr<CurlHTTPSession> session = std::make_shared<CurlHTTPSession>();
    testing::TempDir dir;
    std::filesystem::path audio;
    // The length is given because the text contains a zero byte, at which a plain C string would
    // end. The 14 bytes are the 13 written ones plus the literal's closing zero. The blank line
    // and the "--" inside look like multipart syntax, and 0xff is not valid UTF-8, so code that
    // treats the clip as text would change or cut it.
    const std::string fileBytes = std::string("ftyp\0\r\n\r\n--x\xff", 14);
};

TEST_F(OverHTTP, TheWireCarriesExactlyTheRequest) {
    server.answer(200, R"({"text":"hello"})");
    EXPECT_EQ(transcribe(config()), "hello");

    // An ASSERT, because the next line indexes the list and must not run when it is empty.
    ASSERT_EQ(server.requests().size(), 1u);
    const std::string raw = server.requests()[0];
    const size_t headEnd = raw.find("\r\n\r\n");
    // The head keeps the line break of its last header (+ 2) while the body starts after the blank
    // line (+ 4). Every header line then ends the same way and can be split alike below.
    const std::string head = raw.substr(0, headEnd + 2), body = raw.substr(headEnd + 4);
    const std::string b = boundaryIn(raw);
    const std::string expectedBody =
        "--" + b + "\r\nContent-Disposition: form-data; name=\"model\"\r\n\r\nwhisper-1\r\n" +
        "--" + b + "\r\nContent-Disposition: form-data; name=\"language\"\r\n\r\nen\r\n" +
        "--" + b + "\r\nContent-Disposition: form-data; name=\"response_format\"\r\n\r\njson\r\n" +
        "--" + b + "\r\nContent-Disposition: form-data; name=\"temperature\"\r\n\r\n0\r\n" +
        "--" + b + "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"murmurly-clip.m4a\"\r\n" +
        "Content-Type: audio/m4a\r\n\r\n" + fileBytes + "\r\n--" + b + "--\r\n";
    EXPECT_EQ(body, expectedBody);

    // The request line first, then exactly these header lines (libcurl orders its own).
    ASSERT_TRUE(head.starts_with("POST /v1/audio/transcriptions HTTP/1.1\r\n")) << head;
    // A multiset ignores the order of the lines but still counts them, so a header sent twice
    // makes the comparison fail where a plain set would hide it.
    std::multiset<std::string> lines;
    // Starts after the request line, which was checked above. getline splits at the line feed and
    // leaves the carriage return on each line, which is why the expected lines end in one.
    std::istringstream in(head.substr(head.find("\r\n") + 2));
    for (std::string line; std::getline(in, line);) lines.insert(line);
    const std::multiset<std::string> expected = {
        "Host: 127.0.0.1:" + std::to_string(server.port()) + "\r",
        "Accept: */*\r",
        "Authorization: Bearer sk-test\r",
        "Content-Type: multipart/form-data; boundary=" + b + "\r",
        "Content-Length: " + std::to_string(expectedBody.size()) + "\r"};
    EXPECT_EQ(lines, expected) << head;
    // The multiset has dropped the order, so the order of the two headers the client sets itself
    // is checked on the raw head.
    EXPECT_LT(head.find("Authorization:"), head.find("Content-Type:"));
}

TEST_F(OverHTTP, EachSettingsVariantSendsExactlyItsParts) {
    // The form as it always was, with the language part left out for "auto" and a prompt
    // part after it when a prompt is set.
    struct Case {
        TranscriptionSettings settings;
        std::vector<std::pair<std::string, std::string>> textParts;
    };
    // The line break and the two-byte character must arrive unchanged, since the expected part is
    // built from this same string.
    const std::string prompt = "Murmurly, PulseAudio, Zo\u00eb\nKubernetes";
    const std::vector<Case> cases = {
        {{"whisper-1", "en", ""}, {{"model", "whisper-1"}, {"language", "en"}}},
        {{"whisper-1", "auto", ""}, {{"model", "whisper-1"}}},
        {{"gpt-4o-transcribe", "de", prompt}, {{"model", "gpt-4o-transcribe"}, {"language", "de"}, {"prompt", prompt}}},
        {{"Systran/faster-whisper-small", "auto", "x"}, {{"model", "Systran/faster-whisper-small"}, {"prompt", "x"}}},
    };
    for (size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(i);
        AppConfig c = config();
        // The provider holds its own copy of the case's settings and supplies model, language and
        // prompt together for this transcription.
        c.settingsProvider = [s = cases[i].settings] { return s; };
        EXPECT_EQ(transcribe(c), "ok");
        // One case sends one request, so the case number is also the request's index. at() throws
        // if a request is missing instead of reading past the end.
        const std::string raw = server.requests().at(i);
        const std::string b = boundaryIn(raw);
        std::string expected;
        for (const auto& [name, value] : cases[i].textParts)
            expected += "--" + b + "\r\nContent-Disposition: form-data; name=\"" + name + "\"\r\n\r\n" + value + "\r\n";
        expected += "--" + b + "\r\nContent-Disposition: form-data; name=\"response_format\"\r\n\r\njson\r\n" +
                    "--" + b + "\r\nContent-Disposition: form-data; name=\"temperature\"\r\n\r\n0\r\n" +
                    "--" + b + "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"murmurly-clip.m4a\"\r\n" +
                    "Content-Type: audio/m4a\r\n\r\n" + fileBytes + "\r\n--" + b + "--\r\n";
        const size_t headEnd = raw.find("\r\n\r\n");
        // Compares the whole body, so an extra part, such as a language part for "auto" or an
        // empty prompt part, fails the case as surely as a missing one.
        EXPECT_EQ(raw.substr(headEnd + 4), expected);
        // The number is searched for with the line breaks on both sides, so an expected 512 would
        // not be found inside 5120. The head keeps its last line break for the same reason: the
        // length may be in the last header.
        EXPECT_NE(raw.substr(0, headEnd + 2).find("\r\nContent-Length: " + std::to_string(expected.size()) + "\r\n"),
                  std::string::npos);
    }
}

TEST_F(OverHTTP, BadSettingsFailWithAClearTextBeforeAnythingIsSent) {
    struct Case {
        TranscriptionSettings settings;
        std::string says;
    };
    // Values that fail in different ways: unknown codes, a model that is empty or blank, a model
    // with a line break in it, a prompt one byte over the limit (896 + 1 = 897), and broken UTF-8,
    // where 0xc3 opens a two-byte character but 0x28 cannot continue it.
    const std::vector<Case> cases = {
        {{"whisper-1", "xx", ""}, "The language setting \"xx\" is not a known ISO 639-1 language code"},
        {{"whisper-1", "english", ""}, "is not a known ISO 639-1 language code"},
        {{"", "en", ""}, "The model setting is empty"},
        {{" \t", "en", ""}, "The model setting is empty"},
        {{"whisper-1\r\nX-Injected: 1", "en", ""}, "is not a usable model name"},
        {{"whisper-1", "en", std::string(transcription_setting::maxPromptBytes + 1, 'a')},
         "The prompt setting is 897 bytes long; the server reads at most 896"},
        {{"whisper-1", "en", "bad \xc3\x28"}, "not valid UTF-8"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.says);
        // The local variable hides the fixture's method of the same name, so the method has to be
        // called through this.
        AppConfig config = this->config();
        config.settingsProvider = [s = c.settings] { return s; };
        try {
            transcribe(config);
            ADD_FAILURE() << "no error";
        } catch (const Failure<InvalidTranscriptionSettingError>& e) {
            // Looks for the text anywhere in the message, as several cases give just a part of it.
            EXPECT_NE(std::string(e.what()).find(c.says), std::string::npos) << e.what();
        }
    }
    // Has to stay ahead of the transcription below, which does connect. Zero connections shows
    // that the settings were refused before the network was used at all.
    EXPECT_EQ(server.connections(), 0);
    // A prompt of exactly the limit goes out.
    AppConfig atLimit = config();
    // Sets the prompt field directly instead of going through a settings provider; 896 bytes is
    // the largest length accepted.
    atLimit.prompt = std::string(transcription_setting::maxPromptBytes, 'a');
    EXPECT_EQ(transcribe(atLimit), "ok");
}

TEST_F(OverHTTP, BoundaryMatchesTheBodyAndChangesPerRequest) {
    transcribe(config());
    transcribe(config());
    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 2u);
    std::set<std::string> boundaries;
    for (const std::string& raw : requests) {
        const std::string b = boundaryIn(raw);
        const std::string body = raw.substr(raw.find("\r\n\r\n") + 4);
        // The boundary comes from the header and is then looked for in the body, at the opening
        // delimiter here and the closing one below. A server can split the form only if the two
        // agree.
        EXPECT_TRUE(body.starts_with("--" + b + "\r\n"));
        EXPECT_TRUE(body.ends_with("\r\n--" + b + "--\r\n"));
        boundaries.insert(b);
    }
    // Two entries mean that the requests used different boundaries; equal ones would collapse into
    // one.
    EXPECT_EQ(boundaries.size(), 2u);
}

TEST_F(OverHTTP, EmptyLanguageAndTrimmedKey) {
    // The blanks and the line feed around the key must be gone before it goes into the header, as
    // a line break there would end the header early.
    AppConfig c = config("  sk-padded \n");
    c.language = "";
    transcribe(c);
    const std::string raw = server.requests().at(0);
    EXPECT_NE(raw.find("\r\nAuthorization: Bearer sk-padded\r\n"), std::string::npos) << raw;
    // An empty language still sends its part, unlike "auto", which leaves it out. The first two
    // line breaks end the part's headers, the value is empty, and the third belongs to the next
    // delimiter.
    EXPECT_NE(raw.find("name=\"language\"\r\n\r\n\r\n--Boundary-"), std::string::npos);
}

TEST_F(OverHTTP, StatusCodes) {
    struct Case {
        int status;
        std::string body;
        std::optional<OpenAITranscriptionError> error;  // none: success with "ok"
    };
    const std::string apiError = R"({"error":{"message":"Incorrect API key provided: sk-***.","type":"invalid_request_error","param":null,"code":"invalid_api_key"}})";
    // 200 and 299 are the two ends of the success range, and 300 is the first status outside it
    // even with a body that would decode. Error bodies are expected byte for byte, with their
    // blanks and line breaks; one that is not valid UTF-8 is replaced by a fixed text.
    const std::vector<Case> cases = {
        {200, R"({"text":"ok"})", std::nullopt},
        {299, R"({"text":"ok"})", std::nullopt},
        // 204 carries no body on the wire: success, then nothing to decode.
        {204, "", OpenAITranscriptionError{Kind::decodingFailed}},
        {300, R"({"text":"ok"})", OpenAITranscriptionError{Kind::httpError, 300, R"({"text":"ok"})"}},
        {401, apiError + "\n", OpenAITranscriptionError{Kind::httpError, 401, apiError + "\n"}},
        {500, "", OpenAITranscriptionError{Kind::httpError, 500, ""}},
        {500, "bad \xc3\x28 bytes", OpenAITranscriptionError{Kind::httpError, 500, "Unknown server error"}},
        {503, "  over\r\nloaded  ", OpenAITranscriptionError{Kind::httpError, 503, "  over\r\nloaded  "}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.status);
        server.answer(c.status, c.body);
        if (!c.error) {
            EXPECT_EQ(transcribe(config()), "ok");
        } else {
            EXPECT_EQ(failureOf<OpenAITranscriptionError>([&] { transcribe(config()); }), c.error);
        }
    }
    EXPECT_EQ((OpenAITranscriptionError{Kind::httpError, 500, ""}).description(), "OpenAI transcription failed (500): ");
}

TEST_F(OverHTTP, ARedirectIsReportedWithItsTargetAndNotFollowed) {
    struct Case {
        int status;
        std::string location;  // empty: no Location header
        OpenAITranscriptionError error;
    };
    // The server's origin without the path of the base URL. A Location starting with a single
    // slash is resolved against it, so "/v2/audio/transcriptions" is reported as a full address.
    const std::string here = "http://127.0.0.1:" + std::to_string(server.port());
    const std::vector<Case> cases = {
        {307, "https://new.example/v1/audio/transcriptions",
         {Kind::redirected, 307, "https://new.example/v1/audio/transcriptions"}},
        {308, "/v2/audio/transcriptions", {Kind::redirected, 308, here + "/v2/audio/transcriptions"}},
        {301, "//other.example/v1", {Kind::redirected, 301, "//other.example/v1"}},
        {302, "", {Kind::httpError, 302, "moved"}},
    };
    size_t requests = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.status);
        std::string reply = LoopbackHTTPServer::response(c.status, "moved", "text/plain");
        // Puts the header directly after the status line: the first line break ends that line, and
        // + 2 steps over it.
        if (!c.location.empty()) reply.insert(reply.find("\r\n") + 2, "Location: " + c.location + "\r\n");
        server.answerRaw(reply);
        EXPECT_EQ(failureOf<OpenAITranscriptionError>([&] { transcribe(config()); }), c.error);
        // One more request per case is allowed. The 308 case points back at this same server, so
        // following it would show up here as a second request.
        EXPECT_EQ(server.requests().size(), ++requests) << "the redirect was followed";
    }
}

TEST_F(OverHTTP, ReplyBodies) {
    struct Case {
        std::string body;
        std::string transcript;  // empty: the error below
        Kind error = Kind::decodingFailed;
    };
    const std::vector<Case> cases = {
        {"{\"text\":\"  hello world\\n\"}", "hello world"},
        {R"({"text":"\u00a0h\u00e9llo\u3000","language":"english","duration":1.5})", "h\xc3\xa9llo"},
        {"{\"text\":\" \\n\\t \"}", "", Kind::emptyTranscript},
        {R"({"text":""})", "", Kind::emptyTranscript},
        {R"({"transcript":"hello"})", ""},
        {R"({"text":42})", ""},
        {R"({"text":null})", ""},
        {R"({"text":["hello"]})", ""},
        {R"(["hello"])", ""},
        {R"("hello")", ""},
        {"hello", ""},
        {"{\"text\":\"hel", ""},
        {"", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.body);
        server.answer(200, c.body);
        if (!c.transcript.empty()) {
            EXPECT_EQ(transcribe(config()), c.transcript);
        } else {
            // Compares the whole error, so it also checks that the status and message stay at
            // their defaults when the reply could not be used.
            EXPECT_EQ(failureOf<OpenAITranscriptionError>([&] { transcribe(config()); }), OpenAITranscriptionError{c.error});
        }
    }
}

TEST_F(OverHTTP, TransferErrorsSayWhatWentWrongInWordsOfTheirOwn) {
    // Nothing listens. (Each libcurl release words these differently: the user reads ours.)
    {
        AppConfig c = config();
        // The port is taken once and used for both the address and the expected message, so the
        // two cannot differ.
        const std::string port = std::to_string(LoopbackHTTPServer::closedPort());
        c.baseURL = "http://127.0.0.1:" + port + "/v1";
        try {
            transcribe(c);
            FAIL() << "no error";
        } catch (const Failure<HTTPTransferError>& e) {
            EXPECT_EQ(e.error().code, CURLE_COULDNT_CONNECT);
            EXPECT_EQ(std::string(e.what()), "Couldn't connect to server 127.0.0.1 port " + port + ".");
            EXPECT_TRUE(e.error().transient) << "a server that may be back in a moment";
        }
    }
    // Accepts, reads the request, never answers.
    server.setBehaviour({LoopbackHTTPServer::Mode::neverAnswer, ""});
    EXPECT_EQ(transferError(std::make_shared<ShortIdleSession>(std::chrono::milliseconds(300))),
              (std::pair<int, std::string>{CURLE_OPERATION_TIMEDOUT, "Operation timed out: no data moved for 300 milliseconds"}));
    // transferError gives back the code and the text but not the transient flag, so a second
    // time-out is needed to look at that.
    try {
        transcribe(config(), std::make_shared<ShortIdleSession>(std::chrono::milliseconds(300)));
        ADD_FAILURE() << "no error";
    } catch (const Failure<HTTPTransferError>& e) {
        EXPECT_TRUE(e.error().transient) << "a time-out may go through later";
    }
    // Closes with most of the promised body missing.
    server.answerRaw("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n{\"text\":");
    // The reply promises 100 bytes and delivers the 8 of {"text": before it closes, so 100 - 8 =
    // 92 are missing.
    EXPECT_EQ(transferError(session),
              (std::pair<int, std::string>{CURLE_PARTIAL_FILE,
                                           "The server closed the connection with 92 bytes of the reply missing."}));
    // Closes in the middle of the head.
    server.answerRaw("HTTP/1.1 200 OK\r\nContent-");
    EXPECT_EQ(transferError(session),
              (std::pair<int, std::string>{CURLE_PARTIAL_FILE,
                                           "The server closed the connection before the reply's headers were complete."}));
    // Closes without a byte of reply.
    server.answerRaw("");
    EXPECT_EQ(transferError(session),
              (std::pair<int, std::string>{CURLE_GOT_NOTHING, "The server closed the connection without replying."}));
    // More than 1 MiB of reply.
    server.answer(200, "{\"text\":\"" + std::string(CurlHTTPSession::maxReplyBytes, 'a') + "\"}");
    // The filler alone is as long as the limit, and the JSON around it adds 9 bytes in front and 2
    // behind, so the reply is 11 bytes too large.
    EXPECT_EQ(transferError(session),
              (std::pair<int, std::string>{CURLE_WRITE_ERROR, "The server's reply is larger than 1 MiB; the transfer was aborted."}));
}

TEST_F(OverHTTP, OversizedHeadersAndEndlessTransfersFailWithTheirOwnText) {
    const std::pair<int, std::string> tooLarge{CURLE_WRITE_ERROR,
                                               "The server's reply headers are larger than 64 KiB; the transfer was aborted."};
    // One 200 kB line (which libcurl refuses on its own, as "out of memory" or, since 8.6,
    // "too large"), and many short ones.
    server.answerRaw("HTTP/1.1 200 OK\r\nX-Big: " + std::string(200 * 1024, 'a') + "\r\nContent-Length: 2\r\n\r\n{}");
    EXPECT_EQ(transferError(session), tooLarge);
    std::string lines;
    // A line is 102 to 104 bytes long, depending on the digits in its number: 10 x 102 + 90 x 103
    // + 600 x 104 = 72690 bytes. That is over 65536 although no single line is large, so the limit
    // must count the head as a whole.
    for (int i = 0; i < 700; ++i) lines += "X-Line-" + std::to_string(i) + ": " + std::string(90, 'b') + "\r\n";
    server.answerRaw("HTTP/1.1 200 OK\r\n" + lines + "Content-Length: 13\r\n\r\n{\"text\":\"ok\"}");
    EXPECT_EQ(transferError(session), tooLarge);
    // Just under the limit is fine.
    server.answerRaw("HTTP/1.1 200 OK\r\n" + lines.substr(0, 60 * 1024 / 100 * 100) + "Content-Length: 13\r\n\r\n{\"text\":\"ok\"}");
    EXPECT_EQ(transcribe(config()), "ok");

    // A reply that keeps moving, a byte now and then, but never ends: the ceiling stops it.
    server.setBehaviour({LoopbackHTTPServer::Mode::reply, LoopbackHTTPServer::response(200, R"({"text":"never done"})"),
                         std::chrono::milliseconds(300), 12});
    // Twelve pieces 300 ms apart need more than 3 s, so the ceiling of 1500 ms is reached while
    // bytes are still arriving.
    EXPECT_EQ(transferError(std::make_shared<ShortCeilingSession>(std::chrono::milliseconds(1500))),
              (std::pair<int, std::string>{CURLE_OPERATION_TIMEDOUT,
                                           "The transfer did not finish within 1500 milliseconds and was stopped."}));
}

TEST_F(OverHTTP, ThreeDictationsInARowUseOneConnectionOpenedBeforeTheFirstRelease) {
    server.setKeepAlive(true);
    server.answer(200, R"({"text":"ok"})");
    OpenAITranscriptionClient client(config(), std::make_shared<CurlHTTPSession>());
    for (int i = 0; i < 3; ++i) {
        client.prepareConnection();  // the trigger goes down
        if (i == 0) {
            // prepareConnection returns without waiting for the connection, so the count is
            // polled. Later rounds have nothing to wait for, as they find the connection of the
            // first one.
            ASSERT_TRUE(eventually([&] { return server.connections() == 1; })) << "no connection before the release";
            EXPECT_TRUE(server.requests().empty()) << "nothing but the connection goes before the release";
        }
        EXPECT_EQ(await(client.transcribe(audio)), "ok");  // released
    }
    // Three early connects and three uploads share one connection; a second one would mean that a
    // finished upload's connection was not reused.
    EXPECT_EQ(server.connections(), 1);
    EXPECT_EQ(server.requests().size(), 3u);
}

TEST_F(OverHTTP, AHoldLongerThanLibcurlKeepsAConnectionFindsAFreshOneAtTheRelease) {
    // libcurl keeps the last dictation's connection 2 s here instead of 118 s; the trigger
    // is held 2.5 times that. Before the release a fresh connection is open, and the upload
    // goes out on it: the server sees no connection made after the release.
    server.setKeepAlive(true);
    server.answer(200, R"({"text":"ok"})");
    auto session = std::make_shared<CurlHTTPSession>();
    // Has to be set before the first transcription, whose connection is the one that must grow too
    // old during the hold.
    session->setConnectionMaxAgeForTesting(std::chrono::seconds(2));
    OpenAITranscriptionClient client(config(), session);
    EXPECT_EQ(await(client.transcribe(audio)), "ok");  // the dictation before: its connection is kept
    ASSERT_EQ(server.connections(), 1);
    client.prepareConnection();  // the trigger goes down
    std::this_thread::sleep_for(std::chrono::seconds(5));
    // Taken before the upload starts, so the check after it can tell a connection made during the
    // hold from one made by the upload. Two means the first dictation's connection and its
    // replacement.
    const int atRelease = server.connections();
    EXPECT_EQ(atRelease, 2) << "the kept connection was renewed once while held";
    EXPECT_EQ(await(client.transcribe(audio)), "ok");  // released
    EXPECT_EQ(server.connections(), atRelease) << "the upload made its own connection after the release";
    EXPECT_EQ(server.requests().size(), 2u);
}

TEST_F(OverHTTP, AServerThatClosesAfterEachReplyStillFindsEachUploadConnected) {
    OpenAITranscriptionClient client(config(), std::make_shared<CurlHTTPSession>());
    for (int i = 1; i <= 3; ++i) {
        client.prepareConnection();
        // Waits until the early connection has arrived, since otherwise the upload could start
        // first and the count would not show which of them connected. Without keep-alive, round i
        // brings the i-th connection.
        ASSERT_TRUE(eventually([&] { return server.connections() == i; }));
        EXPECT_EQ(await(client.transcribe(audio)), "ok");
        EXPECT_EQ(server.connections(), i) << "the upload went out on the connection made before it";
    }
}

TEST_F(OverHTTP, AFailedOrDroppedEarlyConnectionChangesNothing) {
    // Refused: the request connects (and fails) as it always did.
    AppConfig refused = config();
    refused.baseURL = "http://127.0.0.1:" + std::to_string(LoopbackHTTPServer::closedPort()) + "/v1";
    OpenAITranscriptionClient nowhere(refused, std::make_shared<CurlHTTPSession>());
    nowhere.prepareConnection();
    try {
        await(nowhere.transcribe(audio));
        ADD_FAILURE() << "no error";
    } catch (const Failure<HTTPTransferError>& e) {
        // The early attempt has already failed by itself without throwing. The error the caller
        // sees comes from the transcription's own attempt.
        EXPECT_EQ(e.error().code, CURLE_COULDNT_CONNECT);
    }
    // Accepted, then closed by the server before the release: the upload opens its own.
    server.dropConnections(1);
    OpenAITranscriptionClient client(config(), std::make_shared<CurlHTTPSession>());
    client.prepareConnection();
    // The drop must have happened before the upload starts; otherwise the upload might still be
    // sent on the connection about to close, which is a different case.
    ASSERT_TRUE(eventually([&] { return server.droppedConnections() == 1; }));
    EXPECT_EQ(await(client.transcribe(audio)), "ok");
    // The dropped connection is counted as well: one dropped plus one for the upload makes two,
    // while just one request arrives.
    EXPECT_EQ(server.connections(), 2);
    EXPECT_EQ(server.requests().size(), 1u);
}

TEST_F(OverHTTP, AReplyOfExactly1MiBIsWhole) {
    const std::string text(CurlHTTPSession::maxReplyBytes - 12, 'a');
    server.answer(200, "{\"text\":\"" + text + "\"}");
    EXPECT_EQ(transcribe(config()), text);
}

TEST_F(OverHTTP, ASlowButMovingReplyIsNotIdle) {
    // Ten pieces 150 ms apart: 1.5 s in all, never 400 ms without a byte.
    server.setBehaviour({LoopbackHTTPServer::Mode::reply, LoopbackHTTPServer::response(200, R"({"text":"slow but sure"})"),
                         std::chrono::milliseconds(150), 10});
    // The idle limit of 400 ms is shorter than the whole reply but longer than a gap between
    // pieces, so the transfer gets through only if every piece restarts the wait.
    EXPECT_EQ(transcribe(config(), std::make_shared<ShortIdleSession>(std::chrono::milliseconds(400))), "slow but sure");
}

TEST_F(OverHTTP, NothingIsSentWithoutAKeyOrWithoutTheFile) {
    // The key is blank space only and nothing is left after trimming, so it counts as missing.
    EXPECT_EQ(failureOf<OpenAITranscriptionError>([&] { transcribe(config(" \n ")); }), OpenAITranscriptionError{Kind::invalidAPIKey});
    // transcribe reads the path from this member, so changing it points the next call at a file
    // that does not exist.
    audio = dir.path() / "gone.m4a";
    EXPECT_THROW(transcribe(config()), std::system_error);
    EXPECT_EQ(server.connections(), 0);
}

TEST_F(OverHTTP, TheSessionReturnsEveryCompletedExchange) {
    server.answerRaw("HTTP/1.1 500 Internal Server Error\r\nX-Reason: busy \r\nContent-Length: 4\r\n\r\noops");
    HTTPRequest request;
    request.method = "POST";
    request.url = server.baseURL() + "/anything?q=1";
    // libcurl takes a plain "Name:" as an order to leave that header out, so a header with an
    // empty value needs special handling to reach the server.
    request.headers = {{"X-One", "1"}, {"X-Empty", ""}};
    request.body = std::string("a\0b", 3);
    // Calls the session without the client. At this level a 500 is an ordinary result with status
    // and body; turning it into an error is left to the client.
    auto [body, response] = await(session->data(request));
    EXPECT_EQ(body, "oops");
    EXPECT_EQ(response.statusCode, 500);
    // The reply has a blank after the value, which is not part of it and must be trimmed.
    EXPECT_EQ(headerValue(response, "X-Reason"), "busy");

    const std::string raw = server.requests().at(0);
    EXPECT_TRUE(raw.starts_with("POST /v1/anything?q=1 HTTP/1.1\r\n"));
    EXPECT_NE(raw.find("\r\nX-One: 1\r\n"), std::string::npos);
    EXPECT_NE(raw.find("\r\nX-Empty:\r\n"), std::string::npos);
    EXPECT_EQ(raw.find("Expect:"), std::string::npos);
    // The length of 7 counts the blank line's four bytes and the three of the body, whose zero
    // byte would otherwise cut the string short.
    EXPECT_TRUE(raw.ends_with(std::string("\r\n\r\na\0b", 7)));

    server.answerRaw("HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n");
    // The address and the headers stay from the first request; the method and the body are all
    // that change.
    request.method = "GET";
    request.body.clear();
    auto [empty, ok] = await(session->data(request));
    EXPECT_EQ(empty, "");
    EXPECT_EQ(ok.statusCode, 200);

    // A header value with a line break in it (a key pasted as two lines) is never sent.
    request.headers = {{"Authorization", "Bearer sk-a\r\nX-Injected: 1"}};
    try {
        await(session->data(request));
        FAIL() << "no error";
    } catch (const Failure<HTTPTransferError>& e) {
        EXPECT_STREQ(e.what(), "The request header \"Authorization\" contains a line break.");
        EXPECT_FALSE(e.error().transient) << "sending it again changes nothing";
    }
    // The two exchanges above are all the server has seen, so the request with the line break
    // stopped before it was sent.
    EXPECT_EQ(server.requests().size(), 2u);
}

TEST_F(OverHTTP, EachCallerResumesOnceOnItsOwnExecutor) {
    // Three coroutines on one io_context run by its own thread, transfers at once.
    asio::io_context context;
    // Needs no lock: the runner thread sets it before it runs the context, and the coroutines that
    // read it after resuming are meant to run on that same thread.
    std::thread::id contextThread;
    std::atomic<int> completions{0}, onOwnThread{0}, failures{0};
    for (int i = 0; i < 3; ++i) {
        asio::co_spawn(
            context,
            [&]() -> asio::awaitable<void> {
                HTTPRequest request;
                request.url = server.baseURL() + "/ping";
                auto result = co_await session->data(request);
                // Checked right after the co_await. Had the session resumed the caller on a thread
                // of its own, this count would stay below 3.
                if (std::this_thread::get_id() == contextThread) ++onOwnThread;
                if (result.second.statusCode != 200) ++failures;
            },
            [&](std::exception_ptr e) {
                if (e) ++failures;
                ++completions;
            });
    }
    std::thread runner([&] {
        contextThread = std::this_thread::get_id();
        context.run();
    });
    // run() returns once no spawned coroutine is left, so after the join the counters are final. A
    // caller that was not resumed would keep this waiting.
    runner.join();
    EXPECT_EQ(completions, 3);
    EXPECT_EQ(onOwnThread, 3);
    EXPECT_EQ(failures, 0);
    EXPECT_EQ(server.requests().size(), 3u);
}

TEST_F(OverHTTP, ASessionBeingDestroyedEndsItsTransfers) {
    // A caller whose transfer hangs gets an error once the session goes, instead of waiting forever.
    server.setBehaviour({LoopbackHTTPServer::Mode::neverAnswer, ""});
    // A session of its own, held by a unique_ptr, so that reset() below really destroys it while
    // the transfer is open.
    auto session = std::make_unique<CurlHTTPSession>();
    asio::io_context context;
    std::string error;
    HTTPRequest request;
    request.url = server.baseURL();
    asio::co_spawn(context, session->data(request), [&](std::exception_ptr e, Result) { error = describe(e); });
    std::thread runner([&] { context.run(); });
    while (server.connections() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    // The wait above makes sure the transfer has reached the server; without it the session might
    // be gone before the coroutine had begun.
    session.reset();
    // The runner finishes only when the hanging caller has been given its error. Joining also
    // makes the string written on that thread readable here.
    runner.join();
    EXPECT_EQ(error, "The transfer was cancelled.");
}

}  // namespace
}  // namespace murmurly
