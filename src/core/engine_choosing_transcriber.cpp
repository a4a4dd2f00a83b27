/*
 * Forwards each call to one of two engines, asking config_ anew every time instead of remembering
 * a choice. Both pointers are used without a null test, so both engines must be given.
 */
#include "core/engine_choosing_transcriber.h"

namespace murmurly {

EngineChoosingTranscriber::EngineChoosingTranscriber(AppConfig config, std::shared_ptr<Transcribing> cloud,
                                                     std::shared_ptr<Transcribing> local)
    : config_(std::move(config)), cloud_(std::move(cloud)), local_(std::move(local)) {}

asio::awaitable<std::string> EngineChoosingTranscriber::transcribe(std::filesystem::path audioURL,
                                                                   std::string textBefore) {
    // Chosen once per dictation, when the coroutine first runs; a settings change during the await
    // does not move it to the other engine.
    Transcribing& engine = config_.usesLocalEngine() ? *local_ : *cloud_;
    co_return co_await engine.transcribe(std::move(audioURL), std::move(textBefore));
}

void EngineChoosingTranscriber::prepareConnection() noexcept {
    try {
        if (!config_.usesLocalEngine()) cloud_->prepareConnection();
    } catch (...) {
    }
}

void EngineChoosingTranscriber::prepareEngine() noexcept { local_->prepareEngine(); }

std::string EngineChoosingTranscriber::engineStatus() const {
    try {
        return config_.usesLocalEngine() ? local_->engineStatus() : std::string();
    } catch (...) {
        return {};
    }
}

// Registered with the local engine whatever is chosen now, so the handler is already in place
// after a later switch.
void EngineChoosingTranscriber::setEngineStatusHandler(std::function<void()> handler) {
    local_->setEngineStatusHandler(std::move(handler));
}

}  // namespace murmurly
