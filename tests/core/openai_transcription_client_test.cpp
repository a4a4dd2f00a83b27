// The client's own rules, over a recording fake session: request layout, check order,
// endpoint safety and the reply kinds a real HTTP server cannot produce.
#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <fstream>
#include <optional>
#include <regex>

#include "support/await.h"
#include "support/temp_dir.h"
#include "core/openai_transcription_client.h"
#include "core/request_body_reader.h"
#include "core/utf8.h"

namespace murmurly {
namespace {

using Kind = OpenAITranscriptionError::Kind;

// Plays the transport for the client: it records what it is given and answers with what the test
// has set. Left alone it replies 200 with the transcript "hello", so a test changes just the part
// it is about.
class FakeSession : public HTTPSession {
public:
    // In sending order. The tests read an empty list as proof that a refusal came before anything
    // reached the transport.
    std::vector<HTTPRequest> requests;
    std::string body = R"({"text":"hello"})";
    HTTPResponse response{200, {}};
    // Null means a normal reply; when set, it is thrown in place of the reply.
    std::exception_ptr error;
    std::vector<std::string> prepared;

    void prepareConnection(const std::string& url) override { prepared.push_back(url); }

    asio::awaitable<std::pair<std::string, HTTPResponse>> data(HTTPRequest request) override {
        // Recorded before the error check, so a request that fails in transport still counts as
        // sent. The parameter is taken by value, which lets the record own the request after the
        // client has let go of it.
        requests.push_back(std::move(request));
        // The co_return below makes this function a coroutine, so the exception surfaces where the
        // client awaits the result, not at the call.
        if (error) std::rethrow_exception(error);
        co_return std::pair{body, response};
    }
};

// A transport error of a kind the client knows nothing about.
struct OddTransportError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

AppConfig configWithKey(std::string key, std::string baseURL = "https://api.openai.com/v1") {
    AppConfig config;
    // The key is captured by copy because the returned config outlives this function's parameter.
    config.keyProvider = [key] { return key; };
    config.baseURL = std::move(baseURL);
    return config;
}

// Turns the coroutine into a plain call that returns the transcript or throws what the coroutine
// threw, so tests can use ordinary try blocks and EXPECT_THROW.
std::string transcribe(OpenAITranscriptionClient& client, const std::filesystem::path& file) {
    return testing::await(client.transcribe(file));
}

// The boundary differs from request to request, so a test must read it back from the header before
// it can build the expected body. The header name is compared exactly, case included; without a
// match the result is empty.
std::string boundaryOf(const HTTPRequest& request) {
    const std::string prefix = "multipart/form-data; boundary=";
    for (const auto& [name, value] : request.headers)
        if (name == "Content-Type" && value.starts_with(prefix)) return value.substr(prefix.size());
    return {};
}

// The body exactly as the form must look on the wire.
std::string expectedBody(const std::string& b, const std::string& model, const std::string& language,
                         const std::string& filename, const std::string& bytes) {
    // Each part opens with "--" and the boundary, and a blank line separates its headers from its
    // value. The CR LF after a value belongs to the delimiter that follows, not to the value, so
    // an empty language still leaves a complete part. The trailing "--" on the last delimiter
    // closes the form.
    return "--" + b + "\r\n" + "Content-Disposition: form-data; name=\"model\"\r\n\r\n" + model + "\r\n" +
           "--" + b + "\r\n" + "Content-Disposition: form-data; name=\"language\"\r\n\r\n" + language + "\r\n" +
           "--" + b + "\r\n" + "Content-Disposition: form-data; name=\"response_format\"\r\n\r\n" + "json\r\n" +
           "--" + b + "\r\n" + "Content-Disposition: form-data; name=\"temperature\"\r\n\r\n" + "0\r\n" +
           "--" + b + "\r\n" + "Content-Disposition: form-data; name=\"file\"; filename=\"" + filename +
           "\"\r\n" + "Content-Type: audio/m4a\r\n\r\n" + bytes + "\r\n" + "--" + b + "--\r\n";
}

// GoogleTest builds a new fixture for each test, so the directory, the clip and the recorded
// requests start fresh. Within one test they are shared, which is why loops over cases clear the
// requests or make their own session.
class ClientTest : public ::testing::Test {
protected:
    void SetUp() override {
        audio = dir.path() / "murmurly-clip.m4a";
        // Binary mode keeps the CR LF bytes as they are. The stream is a temporary, so the file is
        // flushed and closed at the end of this statement, before a client can open it.
        std::ofstream(audio, std::ios::binary) << fileBytes;
    }

    testing::TempDir dir;
    std::filesystem::path audio;
    // Bytes that a careless text path would mangle: NUL, CR LF, a boundary look-alike, 0xFF.
    const std::string fileBytes = std::string("ftyp\0\r\n--Boundary-\xff\x00z", 21);
    // Shared with the client, so a test can change the reply between calls and look at the
    // requests afterwards.
    std::shared_ptr<FakeSession> session = std::make_shared<FakeSession>();
};

TEST_F(ClientTest, BuildsTheRequestForAKnownFile) {
    AppConfig config = configWithKey("sk-test");
    OpenAITranscriptionClient client(config, session);
    EXPECT_EQ(transcribe(client, audio), "hello");

    ASSERT_EQ(session->requests.size(), 1u);
    const HTTPRequest& r = session->requests[0];
    EXPECT_EQ(r.method, "POST");
    EXPECT_EQ(r.url, "https://api.openai.com/v1/audio/transcriptions");
    EXPECT_EQ(r.idleTimeout, std::chrono::seconds(60));
    const std::string boundary = boundaryOf(r);
    // The boundary is "Boundary-" and an uppercase UUID in its 8-4-4-4-12 form, 45 characters in
    // all.
    EXPECT_TRUE(std::regex_match(boundary, std::regex("Boundary-[0-9A-F]{8}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{12}")))
        << boundary;
    // The whole list is compared, so an additional header or a different order fails the test too.
    const std::vector<std::pair<std::string, std::string>> headers = {
        {"Authorization", "Bearer sk-test"}, {"Content-Type", "multipart/form-data; boundary=" + boundary}};
    EXPECT_EQ(r.headers, headers);
    EXPECT_EQ(wholeBody(r), expectedBody(boundary, "whisper-1", "en", "murmurly-clip.m4a", fileBytes));
}

// A kept recording of any length is read from disk as it is sent, never into memory whole;
// one beyond the server's limit is refused before anything is sent, saying so.
TEST_F(ClientTest, TheRecordingIsSentFromItsFileAndOneBeyondTheLimitIsRefused) {
    struct Case {
        const char* name;
        std::uint64_t bytes;
        std::string refusal;  // empty: sent
    };
    const std::filesystem::path big = dir.path() / "murmurly-long.m4a";
    // Taken from the client, not written out here, so the edge cases move with the limit. The
    // refusal texts below do name 25 MB and would have to be changed by hand.
    const std::uint64_t limit = OpenAITranscriptionClient::uploadLimit("https://api.openai.com/v1/audio/transcriptions");
    // Sizes are shown in binary units and rounded: one byte over the limit still reads as 25 MB,
    // and 1,500,000,000 / 2^30 is about 1.397, shown as 1.4 GB.
    const std::vector<Case> cases = {
        {"at the limit", limit, ""},
        {"a byte over", limit + 1, "The recording is too large to send (25 MB; the server takes at most 25 MB)."},
        {"1.5 GB", 1'500'000'000ULL, "The recording is too large to send (1.4 GB; the server takes at most 25 MB)."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Sparse: its size costs no disk.
        std::filesystem::remove(big);
        // Writing an empty string creates the file, which resize_file needs, since it changes an
        // existing file and does not make one.
        std::ofstream(big, std::ios::binary) << "";
        std::filesystem::resize_file(big, c.bytes);
        session->requests.clear();
        OpenAITranscriptionClient client(configWithKey("sk-test"), session);
        if (c.refusal.empty()) {
            // Building the request is enough here: the limit itself must pass, and the checks
            // below look at how the body is laid out.
            const HTTPRequest r = client.makeRequest(big);
            EXPECT_EQ(r.bodyFile, big);
            EXPECT_EQ(r.bodyFileSize, c.bytes);
            // Text before and after the file is held in memory, the recording is named by path and
            // size. Had it been loaded, these two strings would hold more than 25 million bytes.
            EXPECT_LT(r.body.size() + r.bodyTail.size(), 1000u) << "the file's bytes are not in memory";
            EXPECT_EQ(r.bodySize(), r.body.size() + c.bytes + r.bodyTail.size());
            continue;
        }
        const auto refused = testing::failureOf<OpenAITranscriptionError>([&] { transcribe(client, big); });
        ASSERT_TRUE(refused.has_value());
        EXPECT_EQ(refused->kind, OpenAITranscriptionError::Kind::recordingTooLarge);
        EXPECT_EQ(refused->description(), c.refusal);
        EXPECT_TRUE(session->requests.empty());
    }
}

// A body read in pieces as a transport does: every way through it gives the same bytes, and
// a file that shrank after the request was made is an error, never a short body.
TEST_F(ClientTest, TheBodyReadsTheSameInPiecesAndAShrunkFileIsAnError) {
    OpenAITranscriptionClient client(configWithKey("sk-test"), session);
    const HTTPRequest r = client.makeRequest(audio);
    const std::string whole = expectedBody(boundaryOf(r), "whisper-1", "en", "murmurly-clip.m4a", fileBytes);
    // One byte at a time crosses the joins between form text and file at every position; 7 and 64
    // land on them unevenly; 4096 is more than this whole body needs.
    for (std::size_t piece : {1u, 7u, 64u, 4096u}) {
        SCOPED_TRACE(piece);
        RequestBodyReader reader(r);
        // Moving forward and then back to the start must leave no trace in what is read next, as
        // when a transport has to send the body again.
        ASSERT_TRUE(reader.seek(5));
        ASSERT_TRUE(reader.seek(0));
        std::string read;
        std::vector<char> buffer(piece);
        // A positive result is a byte count; zero ends the loop and so does the negative error
        // value. An early error is still caught, because the text read so far would then be
        // shorter than the expected body.
        for (long long n; (n = reader.read(buffer.data(), piece)) > 0;) read.append(buffer.data(), static_cast<size_t>(n));
        EXPECT_EQ(read, whole);
        // A position beyond the end is refused, not moved back to the end.
        EXPECT_FALSE(reader.seek(whole.size() + 1));
    }
    // The request was made when the file had 21 bytes and has already promised that size. With 3
    // bytes left the promise cannot be kept.
    std::filesystem::resize_file(audio, 3);
    RequestBodyReader reader(r);
    std::vector<char> buffer(whole.size());
    // The buffer could take the entire body, and the form text before the file is intact, yet the
    // result is -1 and not a partial count.
    EXPECT_EQ(reader.read(buffer.data(), buffer.size()), -1);
}

// The same client and the same file are used twice, so the difference can come only from making a
// new request.
TEST_F(ClientTest, EachRequestHasItsOwnBoundary) {
    OpenAITranscriptionClient client(configWithKey("k"), session);
    const std::string first = boundaryOf(client.makeRequest(audio));
    const std::string second = boundaryOf(client.makeRequest(audio));
    EXPECT_NE(first, second);
}

TEST_F(ClientTest, ModelAndLanguageGoUnchangedAndAnEmptyLanguageStaysAPart) {
    AppConfig config = configWithKey("k");
    // The spaces must survive: unlike the key, the model name is not trimmed.
    config.model = " model-x ";
    config.language = "";
    const HTTPRequest r = OpenAITranscriptionClient(config, session).makeRequest(audio);
    EXPECT_EQ(wholeBody(r), expectedBody(boundaryOf(r), " model-x ", "", "murmurly-clip.m4a", fileBytes));
}

// The provider returns the current value of a local variable, so changing that variable between
// two requests shows whether the client asks again or keeps what it saw first.
TEST_F(ClientTest, SettingsAreReadAtEveryRequestAndTheCeilingGrowsWithTheRecording) {
    AppConfig config = configWithKey("k");
    TranscriptionSettings current{"whisper-1", "en", ""};
    config.settingsProvider = [&current] { return current; };
    OpenAITranscriptionClient client(config, session);
    EXPECT_NE(wholeBody(client.makeRequest(audio)).find("name=\"language\"\r\n\r\nen\r\n"), std::string::npos);
    // "auto" drops the language part altogether, while an empty language in the test above is sent
    // as an empty part. The third value, a prompt, gets a part of its own with its UTF-8 bytes
    // unchanged.
    current = {"gpt-4o-mini-transcribe", "auto", "Zoë"};
    const HTTPRequest r = client.makeRequest(audio);
    EXPECT_EQ(wholeBody(r).find("name=\"language\""), std::string::npos);
    EXPECT_NE(wholeBody(r).find("name=\"model\"\r\n\r\ngpt-4o-mini-transcribe\r\n"), std::string::npos);
    EXPECT_NE(wholeBody(r).find("name=\"prompt\"\r\n\r\nZoë\r\n"), std::string::npos);

    // The ceiling is worked out from the whole body, form text included, not from the recording
    // alone.
    EXPECT_EQ(r.totalTimeout, OpenAITranscriptionClient::transferCeiling(r.bodySize()));
    // An empty body still gets three minutes. Together with the next check this fits three minutes
    // plus one second for each 8,000 bytes: 4,800,000 / 8,000 is 600 seconds, or ten minutes more.
    EXPECT_EQ(OpenAITranscriptionClient::transferCeiling(0), std::chrono::minutes(3));
    // Ten minutes of speech at 64 kbit/s (4.8 MB): thirteen minutes in all.
    EXPECT_EQ(OpenAITranscriptionClient::transferCeiling(4'800'000), std::chrono::minutes(13));
}

TEST_F(ClientTest, APreparedConnectionNeedsAKeyAndAnAcceptableEndpoint) {
    // Three clients share one session, and only the first may reach it. The blank key and the
    // plain http address are passed over without an exception, since preparing is not yet a
    // request that has to report failure.
    OpenAITranscriptionClient(configWithKey("k"), session).prepareConnection();
    OpenAITranscriptionClient(configWithKey(" "), session).prepareConnection();
    OpenAITranscriptionClient(configWithKey("k", "http://192.0.2.1/v1"), session).prepareConnection();
    EXPECT_EQ(session->prepared, std::vector<std::string>{"https://api.openai.com/v1/audio/transcriptions"});
    EXPECT_TRUE(session->requests.empty());
}

TEST_F(ClientTest, TheKeyIsSentTrimmed) {
    // Both ends are trimmed, including the no-break space, which is two bytes in UTF-8 and not
    // whitespace to a plain ASCII check. The space inside "sk-a b" stays.
    const HTTPRequest r = OpenAITranscriptionClient(configWithKey(" \t\n sk-a b\u00a0\n"), session).makeRequest(audio);
    EXPECT_EQ(r.headers.at(0), (std::pair<std::string, std::string>{"Authorization", "Bearer sk-a b"}));
}

TEST_F(ClientTest, AFileNameCannotBreakOutOfItsQuotes) {
    // A raw quote would end the filename value early, and a raw CR LF would start a new header
    // line inside the part. They must arrive as %22, %0D and %0A, while the rest of the name is
    // kept.
    const auto odd = dir.path() / "a\"b\r\nc.m4a";
    std::ofstream(odd) << "x";
    const HTTPRequest r = OpenAITranscriptionClient(configWithKey("k"), session).makeRequest(odd);
    EXPECT_NE(wholeBody(r).find("filename=\"a%22b%0D%0Ac.m4a\"\r\n"), std::string::npos);
}

TEST_F(ClientTest, WithoutAKeyNothingIsReadOrSent) {
    for (const std::string key : {"", "  \n\t "}) {
        OpenAITranscriptionClient client(configWithKey(key, "http://example.com/v1"), session);
        // Key first: neither the unsafe address nor the missing file is looked at.
        EXPECT_EQ(testing::failureOf<OpenAITranscriptionError>([&] { transcribe(client, dir.path() / "missing.m4a"); }),
                  OpenAITranscriptionError{Kind::invalidAPIKey});
    }
    // A config on which no key provider was set must end in the same error as a blank key.
    AppConfig noProvider;
    OpenAITranscriptionClient client(noProvider, session);
    EXPECT_EQ(testing::failureOf<OpenAITranscriptionError>([&] { transcribe(client, audio); }), OpenAITranscriptionError{Kind::invalidAPIKey});
    EXPECT_TRUE(session->requests.empty());
}

TEST_F(ClientTest, AnUnreadableFileFailsWithItsOwnErrorAndNothingIsSent) {
    OpenAITranscriptionClient client(configWithKey("k"), session);
    const auto missing = dir.path() / "missing.m4a";
    // The operating system's error comes through as std::system_error, with the path in front, and
    // is not turned into one of the client's own kinds.
    try {
        transcribe(client, missing);
        FAIL() << "no error";
    } catch (const std::system_error& e) {
        EXPECT_EQ(e.code(), std::errc::no_such_file_or_directory);
        EXPECT_EQ(std::string(e.what()), missing.string() + ": No such file or directory");
    }
    try {
        // A directory exists, and on POSIX it can even be opened for reading, so a check for
        // existence would not catch this case.
        transcribe(client, dir.path());
        FAIL() << "no error";
    } catch (const std::system_error& e) {
        EXPECT_EQ(e.code(), std::errc::is_a_directory);
    }
    EXPECT_TRUE(session->requests.empty());
}

TEST_F(ClientTest, TheKeyTravelsOnlyOverHTTPSOrToThisComputer) {
    struct Case {
        std::string baseURL;
        std::string endpoint;  // empty: refused
    };
    const std::vector<Case> cases = {
        {"https://api.openai.com/v1", "https://api.openai.com/v1/audio/transcriptions"},
        {"HTTPS://proxy.example/openai/v1/", "HTTPS://proxy.example/openai/v1/audio/transcriptions"},
        {"http://example.com/v1", ""},
        {"http://192.168.1.20:8000/v1", ""},
        {"http://127.0.0.1:8000/v1", "http://127.0.0.1:8000/v1/audio/transcriptions"},
        {"http://127.200.3.4/v1", "http://127.200.3.4/v1/audio/transcriptions"},
        {"http://localhost:8000/v1", "http://localhost:8000/v1/audio/transcriptions"},
        {"HTTP://LocalHost/v1", "HTTP://LocalHost/v1/audio/transcriptions"},
        {"http://[::1]:8000/v1", "http://[::1]:8000/v1/audio/transcriptions"},
        {"http://user:pw@127.0.0.1/v1", "http://user:pw@127.0.0.1/v1/audio/transcriptions"},
        {"http://128.0.0.1/v1", ""},
        {"http://[::2]/v1", ""},
        {"http://127.0.0.1.example.com/v1", ""},
        {"http://localhost.example.com/v1", ""},
        {"http://127.0.0.1@example.com/v1", ""},
        {"http://example.com\\@127.0.0.1/v1", ""},
        {"http://example.com#@127.0.0.1/v1", ""},
        {"http://2130706433/v1", ""},  // 127.0.0.1 in a form only some parsers read
        {"ftp://127.0.0.1/v1", ""},
        {"api.openai.com/v1", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.baseURL);
        // A new session for each address, so the count of one below cannot include an earlier
        // case.
        auto fake = std::make_shared<FakeSession>();
        OpenAITranscriptionClient client(configWithKey("k", c.baseURL), fake);
        if (c.endpoint.empty()) {
            // Refused before the file is read: a missing file does not matter.
            EXPECT_THROW(transcribe(client, dir.path() / "missing.m4a"), Failure<UnsafeEndpointError>);
            EXPECT_TRUE(fake->requests.empty());
        } else {
            EXPECT_EQ(transcribe(client, audio), "hello");
            ASSERT_EQ(fake->requests.size(), 1u);
            // The address is sent as configured, capitals and user information included; a
            // trailing slash in the base does not become a double one.
            EXPECT_EQ(fake->requests[0].url, c.endpoint);
        }
    }
}

TEST_F(ClientTest, TheRefusalSaysWhy) {
    // The port is there to show that the message names the host alone: "example.com", not
    // "example.com:8000".
    OpenAITranscriptionClient client(configWithKey("k", "http://example.com:8000/v1"), session);
    try {
        transcribe(client, audio);
        FAIL() << "no error";
    } catch (const Failure<UnsafeEndpointError>& e) {
        EXPECT_EQ(std::string(e.what()),
                  "Refusing to send the API key over unencrypted http:// to \"example.com\": use an https:// "
                  "address (plain http:// is allowed only for localhost, 127.0.0.0/8 and ::1).");
    }
}

TEST_F(ClientTest, AReplyWithoutStatusIsInvalidWhateverItsBody) {
    // The default body is a good transcript, so the missing status alone must cause the failure.
    session->response.statusCode = 0;
    OpenAITranscriptionClient client(configWithKey("k"), session);
    EXPECT_EQ(testing::failureOf<OpenAITranscriptionError>([&] { transcribe(client, audio); }), OpenAITranscriptionError{Kind::invalidResponse});
}

TEST_F(ClientTest, StatusCodesAt199And299AreTheEdgesOfSuccess) {
    // (A real server cannot send a final 199; the rest of the table runs over HTTP.)
    OpenAITranscriptionClient client(configWithKey("k"), session);
    // The same good body accompanies both codes. At 199 it is carried in the error as received; at
    // 299 it is decoded into "hello".
    session->response.statusCode = 199;
    EXPECT_EQ(testing::failureOf<OpenAITranscriptionError>([&] { transcribe(client, audio); }),
              (OpenAITranscriptionError{Kind::httpError, 199, R"({"text":"hello"})"}));
    session->response.statusCode = 299;
    EXPECT_EQ(transcribe(client, audio), "hello");
}

TEST_F(ClientTest, ATransportErrorPassesUnchanged) {
    // The type is unknown to the client, so catching it below proves that the error was neither
    // wrapped nor replaced.
    session->error = std::make_exception_ptr(OddTransportError("link down"));
    OpenAITranscriptionClient client(configWithKey("k"), session);
    try {
        transcribe(client, audio);
        FAIL() << "no error";
    } catch (const OddTransportError& e) {
        EXPECT_STREQ(e.what(), "link down");
    }
}

// What a failed reply says to the user: a refused key gets our own sentence whatever the
// body (a server may echo the key there in any disguise); other statuses the words of the
// JSON error where there are some, else the body as it came. The error value keeps the body.
TEST_F(ClientTest, AFailedReplyIsDescribedByItsStatusAndItsErrorMessage) {
    const std::string echo = R"({"error":{"message":"Incorrect API key provided: k. ","code":"invalid_api_key"}})";
    // The message is looked for as error.message, as error itself when that is a string, as detail
    // and as message. A value that is not a string, such as 42, does not count, and the body is
    // shown whole. In the last row 0xC3 needs a continuation byte and 0x28 is none, so the text is
    // not valid UTF-8 and a fixed phrase takes its place.
    const struct {
        int status;
        std::string body;
        std::string description;
    } cases[] = {
        {401, echo, "The server refused the API key (401)."},
        {401, "", "The server refused the API key (401)."},
        {401, "\xff\xfe", "The server refused the API key (401)."},
        {403, R"({"error":{"message":"Country not supported"}})",
         "The server does not allow this API key to transcribe (403)."},
        {400, R"({"error":{"message":"Invalid file format.","type":"invalid_request_error","param":"file"}})",
         "OpenAI transcription failed (400): Invalid file format."},
        {404, R"({"error":"model 'whisper-9' not found"})", "OpenAI transcription failed (404): model 'whisper-9' not found"},
        {422, R"({"detail":"language must be ISO-639-1"})", "OpenAI transcription failed (422): language must be ISO-639-1"},
        {429, R"({"message":"slow down","retry":3})", "OpenAI transcription failed (429): slow down"},
        {500, R"({"error":{"message":42}})", R"(OpenAI transcription failed (500): {"error":{"message":42}})"},
        {502, "<html><body>Bad Gateway</body></html>", "OpenAI transcription failed (502): <html><body>Bad Gateway</body></html>"},
        {503, R"(["busy"])", R"(OpenAI transcription failed (503): ["busy"])"},
        {500, "bad \xc3\x28", "OpenAI transcription failed (500): Unknown server error"},
    };
    OpenAITranscriptionClient client(configWithKey("k"), session);
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.status) + " " + c.body);
        session->response.statusCode = c.status;
        session->body = c.body;
        try {
            transcribe(client, audio);
            ADD_FAILURE() << "no error";
        } catch (const Failure<OpenAITranscriptionError>& e) {
            EXPECT_EQ(e.error().kind, Kind::httpError);
            // The fixed phrase is already in the stored message, not just in the description, and
            // this holds for the 401 row with invalid bytes as well. The server's words for 401
            // and 403 stay available here although the description leaves them out.
            EXPECT_EQ(e.error().message, isValidUTF8(c.body) ? c.body : "Unknown server error");
            EXPECT_EQ(e.error().description(), c.description);
        }
    }
}

// A recording over what the server takes is refused before it is read or sent: OpenAI's
// service takes 25 MB, any other server at most 512 MiB (the request is built in memory).
TEST_F(ClientTest, ARecordingOverTheUploadLimitIsRefusedBeforeItIsRead) {
    // 26,214,400 and 536,870,912 bytes. The third row below shows that capitals in the host name
    // and an explicit port 443 do not lead to the larger limit.
    const std::uint64_t openAI = 25ull << 20, other = 512ull << 20;
    const struct {
        std::string baseURL;
        std::uint64_t size;
        std::uint64_t refusedOver;  // 0: sent
    } cases[] = {
        {"https://api.openai.com/v1", openAI, 0},
        {"https://api.openai.com/v1", openAI + 1, openAI},
        {"https://API.OpenAI.com:443/v1", openAI + 1, openAI},
        {"https://transcribe.example/v1", openAI + 1, 0},
        {"http://127.0.0.1:8000/v1", other + 1, other},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.baseURL + " " + std::to_string(c.size));
        // Cutting the file to nothing first drops the bytes written by SetUp, so the growth that
        // follows leaves one long hole.
        std::filesystem::resize_file(audio, 0);
        std::filesystem::resize_file(audio, c.size);  // sparse: nothing is written
        session->requests.clear();
        OpenAITranscriptionClient client(configWithKey("k", c.baseURL), session);
        if (!c.refusedOver) {
            EXPECT_EQ(transcribe(client, audio), "hello");
            ASSERT_EQ(session->requests.size(), 1u);
            // The limit applies to the recording, not to the request: at exactly 25 MiB the form
            // text takes the body over that figure, and it is still sent.
            EXPECT_GT(session->requests[0].bodySize(), c.size);
            continue;
        }
        // The error carries both the actual size and the limit that was applied, from which the
        // description makes its sentence.
        EXPECT_EQ(testing::failureOf<OpenAITranscriptionError>([&] { transcribe(client, audio); }),
                  (OpenAITranscriptionError{Kind::recordingTooLarge, 0, {}, c.size, c.refusedOver}));
        EXPECT_TRUE(session->requests.empty());
    }
}

TEST_F(ClientTest, ErrorDescriptions) {
    // An empty body leaves the colon and space at the end; no substitute text is put there.
    EXPECT_EQ((OpenAITranscriptionError{Kind::httpError, 500, ""}).description(), "OpenAI transcription failed (500): ");
    EXPECT_EQ((OpenAITranscriptionError{Kind::httpError, 400, "x"}).description(), "OpenAI transcription failed (400): x");
    EXPECT_EQ(OpenAITranscriptionError{Kind::invalidAPIKey}.description(), "OPENAI_API_KEY is not configured.");
    EXPECT_EQ(OpenAITranscriptionError{Kind::invalidResponse}.description(), "Received an invalid response from OpenAI.");
    EXPECT_EQ(OpenAITranscriptionError{Kind::decodingFailed}.description(), "Failed to decode OpenAI transcription response.");
    EXPECT_EQ(OpenAITranscriptionError{Kind::emptyTranscript}.description(), "OpenAI returned an empty transcript.");
    // For a redirect the message field holds the address the server pointed to, not a reply body.
    EXPECT_EQ((OpenAITranscriptionError{Kind::redirected, 307, "https://new.example/v1/audio/transcriptions"}).description(),
              "The transcription server redirected the request (307) to https://new.example/v1/audio/transcriptions. "
              "Redirects are not followed, so the API key goes nowhere else: if that address is the server's new "
              "one, set the server address (OPENAI_BASE_URL) to it.");
    // 1,610,612,736 is exactly 1.5 times 2^30. Gigabytes keep one decimal.
    EXPECT_EQ((OpenAITranscriptionError{Kind::recordingTooLarge, 0, {}, 1'610'612'736, 25ull << 20}).description(),
              "The recording is too large to send (1.5 GB; the server takes at most 25 MB).");
    // 31,000,000 / 1,048,576 is about 29.56, and megabytes are rounded to a whole number, so this
    // reads 30 MB.
    EXPECT_EQ((OpenAITranscriptionError{Kind::recordingTooLarge, 0, {}, 31'000'000, 25ull << 20}).description(),
              "The recording is too large to send (30 MB; the server takes at most 25 MB).");
}

}  // namespace
}  // namespace murmurly
