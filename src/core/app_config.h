#pragma once
// What the coordinator and the transcription client read: the key (asked of the provider
// on every read; the app's provider answers from memory), the model, the language and the prompt.
#include <functional>
#include <memory>
#include <string>

#include "core/engine_choice.h"
#include "core/transcription_settings.h"

namespace murmurly {

class APIKeyProviding;

// The settings file's line that turns hands-free on: a double tap locks the recording.
inline constexpr char kHandsFreeSettingKey[] = "hands_free";

struct AppConfig {
    std::function<std::string()> keyProvider;
    // When set: true while no key is known only because its store has not answered (yet).
    std::function<bool()> keyPendingProvider;
    std::string model = "whisper-1";
    std::string language = "en";
    // Words the server should expect; empty: none sent.
    std::string prompt;
    // When set, model, language and prompt come from it on every request instead (the
    // app reads the settings file and environment, so a change applies to the next dictation).
    std::function<TranscriptionSettings()> settingsProvider;
    // When set and true, a double tap of the trigger key locks the recording on (the next
    // tap ends it); a held key works as always.
    std::function<bool()> handsFreeProvider;
    // When set, the engine and the local model come from it at every use (the app reads the
    // settings file and environment); unset: the cloud, as before there was a local engine.
    std::function<EngineSettings()> engineProvider;
    // When set, whether a dictation goes to the engine in parts cut at its pauses while the
    // key is held, read at each press; unset: one file at the release.
    std::function<SegmentMode()> segmentModeProvider;
    // Where the transcription endpoint lives; "/audio/transcriptions" is appended.
    // The app takes OPENAI_BASE_URL when it is set.
    std::string baseURL = "https://api.openai.com/v1";

    // The provider's answer, trimmed.
    std::string apiKey() const;
    // True when apiKey() is not empty.
    bool hasAPIKey() const;
    // The pending provider's answer; false without one.
    bool apiKeyPending() const;
    // The hands-free provider's answer; false without one.
    bool handsFree() const { return handsFreeProvider && handsFreeProvider(); }
    // The engine provider's settings, or the cloud without one.
    EngineSettings engineSettings() const;
    // True when dictations go to the local engine: engine local, or automatic without a key
    // (and not while the key store has yet to answer, when the key may still turn up).
    bool usesLocalEngine() const;
    // The segment provider's answer; off without one.
    SegmentMode segmentMode() const { return segmentModeProvider ? segmentModeProvider() : SegmentMode::off; }
    // The provider's settings, or model, language and prompt as they stand.
    TranscriptionSettings transcriptionSettings() const;

    // keyProvider calls currentAPIKey() and keyPendingProvider awaitingStore() on provider,
    // keeping it alive.
    static AppConfig load(std::shared_ptr<APIKeyProviding> provider);
};

}  // namespace murmurly
