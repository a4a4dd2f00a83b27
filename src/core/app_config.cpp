/*
 * Answers each question from a provider function when one is set, else from a plain member or a
 * fixed default, and caches nothing between calls.
 */
#include "core/app_config.h"

#include "core/text.h"
#include "core/api_key_store.h"

namespace murmurly {

std::string AppConfig::apiKey() const { return keyProvider ? trimmed(keyProvider()) : std::string(); }

bool AppConfig::hasAPIKey() const { return !trimmed(apiKey()).empty(); }

bool AppConfig::apiKeyPending() const { return keyPendingProvider && keyPendingProvider(); }

EngineSettings AppConfig::engineSettings() const {
    if (engineProvider) return engineProvider();
    return EngineSettings{Engine::cloud};
}

bool AppConfig::usesLocalEngine() const {
    const Engine setting = engineSettings().engine;
    if (setting != Engine::automatic) return setting == Engine::local;
    // Under automatic, a known key means the cloud; no key means the cloud while the store is
    // pending and the local engine once it has answered.
    if (hasAPIKey()) return false;
    return !apiKeyPending();
}

TranscriptionSettings AppConfig::transcriptionSettings() const {
    if (settingsProvider) return settingsProvider();
    return TranscriptionSettings{model, language, prompt};
}

AppConfig AppConfig::load(std::shared_ptr<APIKeyProviding> provider) {
    AppConfig config;
    // Each lambda shares ownership of provider, which must not be null.
    config.keyProvider = [provider] { return provider->currentAPIKey(); };
    config.keyPendingProvider = [provider] { return provider->awaitingStore(); };
    return config;
}

}  // namespace murmurly
