/*
 * Adapts the engine's Whisper model to the SpeechModel interface, translating the options for each
 * call and forwarding the samples and stop token. The adapter owns the loaded model, which is
 * freed with it.
 */
#include "app/whisper_speech_model.h"

#include "engine/whisper_model.h"

namespace murmurly {
namespace {

class WhisperSpeechModel : public SpeechModel {
public:
    explicit WhisperSpeechModel(std::unique_ptr<engine::WhisperModel> model) : model_(std::move(model)) {}

    std::string transcribe(std::span<const float> samples16k, const SpeechOptions& options,
                           std::stop_token stop) override {
        engine::WhisperOptions whisper;
        // An empty language becomes "auto", while one such as "en" passes through unchanged.
        whisper.language = options.language.empty() ? std::string("auto") : options.language;
        whisper.prompt = options.prompt;
        return model_->transcribe(samples16k, whisper, std::move(stop));
    }
    std::size_t residentBytes() const override { return model_->residentBytes(); }

private:
    std::unique_ptr<engine::WhisperModel> model_;
};

}  // namespace

std::unique_ptr<SpeechModel> loadWhisperSpeechModel(const std::filesystem::path& folder) {
    return std::make_unique<WhisperSpeechModel>(engine::WhisperModel::load(folder));
}

}  // namespace murmurly
