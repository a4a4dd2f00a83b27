#pragma once
// A Whisper-architecture speech model run on the CPU: loads a model folder (config.json,
// model.safetensors memory-mapped, the tokenizer files) and transcribes 16 kHz mono samples by
// greedy decoding, 30 s at a time, each window after the first given the text before it.
#include "engine_error.h"

#include <cstddef>
#include <filesystem>
#include <memory>
#include <span>
#include <stop_token>
#include <string>
#include <vector>

namespace murmurly::engine {

struct WhisperOptions {
    std::string language = "en";  // ISO code ("en", "en-US" and "EN" alike), or "auto" (or empty)
    std::string prompt;
    int threads = 0;  // 0: every core
};

class WhisperModel {
public:
    // folder with config.json, model.safetensors, tokenizer files; throws EngineError
    static std::unique_ptr<WhisperModel> load(const std::filesystem::path& folder);

    // The generated ids (without the prompt/special prefix), the windows' ids one after the other.
    std::vector<int> transcribeTokens(std::span<const float> samples16k, const WhisperOptions& options);
    // As above; stops between decoder steps once stop is requested and throws EngineCancelled.
    std::vector<int> transcribeTokens(std::span<const float> samples16k, const WhisperOptions& options,
                                      std::stop_token stop);
    // Decoded, trimmed text.
    std::string transcribe(std::span<const float> samples16k, const WhisperOptions& options);
    std::string transcribe(std::span<const float> samples16k, const WhisperOptions& options, std::stop_token stop);

    // The language the audio's first 30 s sound like to the model, as an ISO code ("en").
    std::string detectLanguage(std::span<const float> samples16k, const WhisperOptions& options);
    // The ids of text as the tokenizer writes them, and the text of ids.
    std::vector<int> encodeText(const std::string& text) const;
    std::string decodeText(const std::vector<int>& ids) const;

    // What loading cost beyond the mapping (converted weights, caches, buffers), in bytes.
    std::size_t residentBytes() const;
    ~WhisperModel();

    struct Impl;

private:
    friend class WhisperStream;
    explicit WhisperModel(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

// A recording transcribed while it is being made: feed() decodes each 30 s window as soon as
// it is complete (on the caller's thread), finish() the rest. The result is the one
// transcribeTokens gives for the whole recording. Stops with EngineCancelled through stop.
class WhisperStream {
public:
    WhisperStream(WhisperModel& model, const WhisperOptions& options, std::stop_token stop = {});
    ~WhisperStream();
    WhisperStream(const WhisperStream&) = delete;
    WhisperStream& operator=(const WhisperStream&) = delete;

    void feed(std::span<const float> samples16k);
    // Every window's ids, or their decoded, trimmed text.
    std::vector<int> finishTokens();
    std::string finish();

private:
    struct State;
    WhisperModel& model_;
    std::stop_token stop_;
    std::unique_ptr<State> state_;
};

}  // namespace murmurly::engine
