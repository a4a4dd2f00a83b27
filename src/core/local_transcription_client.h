#pragma once
// Transcription on this computer: the recording decoded to 16 kHz samples and a speech model
// run over them, on a worker thread of its own, never on the caller's. Nothing leaves the
// computer: the model is found on disk (it was downloaded before, or the user chose a folder).
#include <atomic>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>
#include <span>
#include <stop_token>
#include <string>
#include <vector>

#include "core/app_config.h"
#include "core/bounded_worker.h"
#include "core/openai_transcription_client.h"

namespace murmurly {

// Why the local engine cannot transcribe, in words that say what to do.
struct LocalEngineError {
    // nothingHeard: the model found no words in the recording.
    enum class Kind { modelMissing, modelUnusable, audioUnreadable, engineFailed, nothingHeard };
    Kind kind;
    std::string message;

    std::string description() const { return message; }
    bool operator==(const LocalEngineError&) const = default;
};

struct SpeechOptions {
    std::string language = "en";  // ISO 639-1, or "auto"
    std::string prompt;
};

// A loaded model: turns 16 kHz mono samples into text. Called on one thread at a time.
class SpeechModel {
public:
    virtual ~SpeechModel() = default;
    // Gives up (throws) soon after stop is requested.
    virtual std::string transcribe(std::span<const float> samples16k, const SpeechOptions& options,
                                   std::stop_token stop) = 0;
    virtual std::size_t residentBytes() const = 0;
};

// What the local engine is made of; each part may block and runs on the engine's thread.
struct LocalEngineParts {
    // The folder of the model the settings name, found on this computer only; throws
    // Failure<LocalEngineError> (modelMissing / modelUnusable) when there is none.
    std::function<std::filesystem::path(const EngineSettings&)> locateModel;
    // Loads the model in folder; throws Failure<LocalEngineError> or any exception.
    std::function<std::unique_ptr<SpeechModel>(const std::filesystem::path&)> loadModel;
    // The audio file's sound as 16 kHz mono samples; throws when it cannot be read.
    std::function<std::vector<float>(const std::filesystem::path&)> decodeAudio;
};

class LocalTranscriptionClient : public Transcribing {
public:
    enum class ModelState { none, loading, loaded, failed };

    LocalTranscriptionClient(AppConfig config, LocalEngineParts parts);
    // Drops the jobs not started and stops the transcription running (the model gives up at
    // its next step); one that does not end within a moment is left to finish on its thread
    // by itself (it owns what it touches), so quitting never waits for it.
    ~LocalTranscriptionClient() override;

    // The transcript, trimmed and never empty. Loads the model first when it is not loaded
    // (or the settings now name another). Throws Failure<LocalEngineError>, or the
    // transcription settings' Failure<InvalidTranscriptionSettingError>. The model's prompt is
    // segmentPrompt() of the vocabulary prompt and textBefore.
    asio::awaitable<std::string> transcribe(std::filesystem::path audioURL, std::string textBefore = {}) override;

    // Loads the model in the background when dictations use the local engine, and lets it
    // go (its memory given back) when they do not. Returns at once.
    void prepareEngine() noexcept override;

    ModelState modelState() const;
    // The latest load's failure, when modelState() is failed.
    std::string loadProblem() const;
    // "Loading model…" while the model loads, else empty.
    std::string engineStatus() const override;
    // Called on the engine's thread after modelState() changed (for the views to follow).
    void setEngineStatusHandler(std::function<void()> handler) override;

private:
    struct Shared;
    // A transcription started before the client went and run after it: its coroutine holds
    // these, never the client.
    static asio::awaitable<std::string> run(std::shared_ptr<Shared> shared, std::weak_ptr<BoundedWorker> worker,
                                            std::filesystem::path audioURL, std::string textBefore);
    std::shared_ptr<Shared> shared_;
    std::shared_ptr<BoundedWorker> worker_;
};

}  // namespace murmurly
