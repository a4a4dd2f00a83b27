#pragma once
// The transcriber the program runs: each dictation goes to the engine the settings choose
// now (the cloud client or the local engine), so a change in the configuration window
// applies to the next dictation. Nothing is sent to the cloud while the local engine is chosen.
#include <memory>

#include "core/app_config.h"
#include "core/openai_transcription_client.h"

namespace murmurly {

class EngineChoosingTranscriber : public Transcribing {
public:
    EngineChoosingTranscriber(AppConfig config, std::shared_ptr<Transcribing> cloud, std::shared_ptr<Transcribing> local);

    asio::awaitable<std::string> transcribe(std::filesystem::path audioURL, std::string textBefore = {}) override;
    // Opens the cloud's connection ahead only while the cloud is chosen.
    void prepareConnection() noexcept override;
    void prepareEngine() noexcept override;
    std::string engineStatus() const override;
    void setEngineStatusHandler(std::function<void()> handler) override;

private:
    AppConfig config_;
    std::shared_ptr<Transcribing> cloud_;
    std::shared_ptr<Transcribing> local_;
};

}  // namespace murmurly
