#pragma once
// The client of the OpenAI audio transcription endpoint.
#include <asio/awaitable.hpp>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>

#include "config/app_config.h"
#include "core/failure.h"
#include "transcription/curl_http_session.h"

namespace murmurly {

struct OpenAITranscriptionError {
    enum class Kind { httpError, invalidAPIKey, invalidResponse, decodingFailed, emptyTranscript };
    Kind kind;
    int statusCode = 0;     // httpError only
    std::string message{};  // httpError only

    std::string description() const;
    bool operator==(const OpenAITranscriptionError&) const = default;
};

// The endpoint would carry the API key unprotected: plain http:// to a host other than
// this computer, or an address that is not http(s) at all. Raised before anything is sent.
class UnsafeEndpointError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

class Transcribing {
public:
    virtual ~Transcribing() = default;
    // The transcript, trimmed and never empty. Throws Failure<OpenAITranscriptionError>
    // or a transport error.
    virtual asio::awaitable<std::string> transcribe(std::filesystem::path audioURL) = 0;
};

class OpenAITranscriptionClient : public Transcribing {
public:
    OpenAITranscriptionClient(AppConfig config, std::shared_ptr<HTTPSession> session);
    asio::awaitable<std::string> transcribe(std::filesystem::path audioURL) override;

    // The complete request for one recording: checks the key, then the endpoint, then
    // reads the file once. Throws Failure<OpenAITranscriptionError> (no key),
    // UnsafeEndpointError, or the file's std::system_error.
    HTTPRequest makeRequest(const std::filesystem::path& audioURL) const;

private:
    std::string makeMultipartBody(const std::filesystem::path& audioURL, const std::string& boundary) const;

    AppConfig config_;
    std::shared_ptr<HTTPSession> session_;
};

}  // namespace murmurly
