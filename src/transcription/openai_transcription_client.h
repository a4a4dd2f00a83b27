#pragma once
// The client of the OpenAI audio transcription endpoint.
#include <asio/awaitable.hpp>
#include <filesystem>
#include <string>

#include <memory>

#include "config/app_config.h"
#include "core/failure.h"

namespace murmurly {

struct OpenAITranscriptionError {
    enum class Kind { httpError, invalidAPIKey, invalidResponse, decodingFailed, emptyTranscript };
    Kind kind;
    int statusCode = 0;     // httpError only
    std::string message{};  // httpError only

    std::string description() const;
    bool operator==(const OpenAITranscriptionError&) const = default;
};

class HTTPSession;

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

private:
    AppConfig config_;
    std::shared_ptr<HTTPSession> session_;
};

}  // namespace murmurly
