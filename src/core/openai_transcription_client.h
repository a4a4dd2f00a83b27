#pragma once
// The client of the OpenAI audio transcription endpoint.
#include <asio/awaitable.hpp>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>

#include "core/app_config.h"
#include "core/failure.h"
#include "core/http_session.h"

namespace murmurly {

struct OpenAITranscriptionError {
    // redirected: a 3xx reply with a Location, which is not followed (the request holds the key).
    // recordingTooLarge: the recording is over what the server takes (limitBytes); nothing
    // was sent.
    enum class Kind { httpError, invalidAPIKey, invalidResponse, decodingFailed, emptyTranscript, redirected,
                      recordingTooLarge };
    Kind kind;
    int statusCode = 0;     // httpError and redirected only
    std::string message{};  // httpError: the reply's body; redirected: where it pointed
    std::uint64_t recordingBytes = 0;  // recordingTooLarge only
    std::uint64_t limitBytes = 0;      // recordingTooLarge only

    std::string description() const;
    bool operator==(const OpenAITranscriptionError&) const = default;
};

// The endpoint would carry the API key unprotected: plain http:// to a host other than
// this computer, or an address that is not http(s) at all. Raised before anything is sent.
// Thrown as Failure<UnsafeEndpointError>.
struct UnsafeEndpointError {
    // noScheme: no "scheme://" at all; notHTTPS: another scheme; malformed: characters no
    // address holds; plainHTTPToAnotherHost: http:// to a host that is not this computer.
    enum class Kind { noScheme, notHTTPS, malformed, plainHTTPToAnotherHost };
    Kind kind;
    std::string address{};  // notHTTPS: the whole address; plainHTTPToAnotherHost: the host

    std::string description() const;
};

// The transcription URL for a base URL ("/audio/transcriptions" appended), or
// Failure<UnsafeEndpointError> when the key would travel unprotected to it.
std::string transcriptionEndpoint(const std::string& baseURL);

class Transcribing {
public:
    virtual ~Transcribing() = default;
    // The transcript, trimmed and never empty. textBefore: the transcript of the speech just
    // before this recording (the earlier parts of a dictation sent in parts), whose end the
    // request's prompt carries after the vocabulary prompt, so words and punctuation run on
    // across the cut. Throws Failure<OpenAITranscriptionError> or a transport error.
    virtual asio::awaitable<std::string> transcribe(std::filesystem::path audioURL, std::string textBefore = {}) = 0;
    // A transcription will probably follow soon (the trigger went down): get ready without
    // sending anything. Returns at once and never fails; by default it does nothing.
    virtual void prepareConnection() noexcept {}
    // The settings may have changed: load what they need now (in the background) and let go
    // of what they no longer need. Returns at once and never fails; by default it does nothing.
    virtual void prepareEngine() noexcept {}
    // What keeps the engine from answering at once ("Loading model…"), or empty.
    virtual std::string engineStatus() const { return {}; }
    // Called on any thread when engineStatus() may have changed.
    virtual void setEngineStatusHandler(std::function<void()>) {}
};

class OpenAITranscriptionClient : public Transcribing {
public:
    OpenAITranscriptionClient(AppConfig config, std::shared_ptr<HTTPSession> session);
    asio::awaitable<std::string> transcribe(std::filesystem::path audioURL, std::string textBefore = {}) override;
    // Asks the session to open a connection to the endpoint (when there is a key and the
    // endpoint is acceptable).
    void prepareConnection() noexcept override;

    // The whole exchange may take this long at most: three minutes, plus a second for
    // every 8,000 bytes of request (a little under a second of recorded speech).
    static std::chrono::milliseconds transferCeiling(std::size_t bodyBytes);
    // The largest recording sent to an endpoint: 25 MB to OpenAI's own service (its upload
    // limit), 512 MiB to any other (far beyond any dictation: 45 minutes are about 22 MB).
    static std::uint64_t uploadLimit(const std::string& endpoint);

    // The complete request for one recording: checks the key, then the settings, then the
    // endpoint, then the file, whose bytes the request reads from disk as it is sent. Throws
    // Failure<OpenAITranscriptionError> (no key), Failure<InvalidTranscriptionSettingError>,
    // Failure<UnsafeEndpointError>, or the file's std::system_error; a recording over uploadLimit() fails
    // with recordingTooLarge before anything is sent. The prompt is segmentPrompt() of the
    // vocabulary prompt and textBefore.
    HTTPRequest makeRequest(const std::filesystem::path& audioURL, std::string_view textBefore = {}) const;

private:
    void makeMultipartBody(HTTPRequest& request, const std::filesystem::path& audioURL, const std::string& boundary,
                           const TranscriptionSettings& settings, std::uint64_t limit) const;

    AppConfig config_;
    std::shared_ptr<HTTPSession> session_;
};

}  // namespace murmurly
