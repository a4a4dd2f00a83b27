#pragma once
// A credential store that counts the calls made to the real one it wraps, and the pieces a
// dictation needs around a key store: the transcription client over a session that answers
// at once.
#include <atomic>
#include <memory>

#include "core/credential_item_storing.h"
#include "core/http_session.h"

namespace murmurly::testing {

class CountingCredentials : public CredentialItemStoring {
public:
    explicit CountingCredentials(std::shared_ptr<CredentialItemStoring> inner) : inner_(std::move(inner)) {}
    std::atomic<int> reads{0};
    std::atomic<int> writes{0};

    std::string read(const std::string& name) override {
        ++reads;
        return inner_->read(name);
    }
    void write(const std::string& name, const std::string& text) override {
        ++writes;
        inner_->write(name, text);
    }
    std::optional<std::string> tryRead(const std::string& name) override {
        ++reads;
        return inner_->tryRead(name);
    }
    bool tryWrite(const std::string& name, const std::string& text) override {
        ++writes;
        return inner_->tryWrite(name, text);
    }
    void watchChanges(std::function<void()> onChange) override { inner_->watchChanges(std::move(onChange)); }

private:
    std::shared_ptr<CredentialItemStoring> inner_;
};

// Answers every transcription request with the same text; no network.
class AnsweringSession : public HTTPSession {
public:
    asio::awaitable<std::pair<std::string, HTTPResponse>> data(HTTPRequest) override {
        co_return std::pair<std::string, HTTPResponse>{R"({"text":"hello"})",
                                                       HTTPResponse{200, {{"Content-Type", "application/json"}}}};
    }
};

}  // namespace murmurly::testing
