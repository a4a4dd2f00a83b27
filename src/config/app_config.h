#pragma once
// What the coordinator and the transcription client read: the key (fetched afresh on
// every read), the model and the language.
#include <functional>
#include <memory>
#include <string>

namespace murmurly {

class APIKeyProviding;

struct AppConfig {
    std::function<std::string()> keyProvider;
    std::string model = "whisper-1";
    std::string language = "en";
    // Where the transcription endpoint lives; "/audio/transcriptions" is appended.
    // The app takes OPENAI_BASE_URL when it is set.
    std::string baseURL = "https://api.openai.com/v1";

    // The provider's answer, trimmed.
    std::string apiKey() const;
    // True when apiKey() is not empty.
    bool hasAPIKey() const;

    // keyProvider calls currentAPIKey() on provider, keeping it alive.
    static AppConfig load(std::shared_ptr<APIKeyProviding> provider);
};

}  // namespace murmurly
