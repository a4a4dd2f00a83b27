#pragma once
// Where the OpenAI API key lives: the credential store, imports of keys left in older
// preferences, and the OPENAI_API_KEY environment variable as a fallback.
#include <map>
#include <memory>
#include <mutex>
#include <string>

namespace murmurly {

class CredentialItemStoring;
class PreferencesStoring;

class APIKeyProviding {
public:
    virtual ~APIKeyProviding() = default;
    // Trimmed; empty when no key is known. Any thread.
    virtual std::string currentAPIKey() = 0;
};

class APIKeyStoring : public APIKeyProviding {
public:
    // Stores the trimmed text (possibly empty).
    virtual void saveAPIKey(const std::string& key) = 0;
};

class APIKeyStore : public APIKeyStoring {
public:
    APIKeyStore(std::shared_ptr<CredentialItemStoring> credentials, std::shared_ptr<PreferencesStoring> defaults,
                std::string defaultsKey, std::string legacyDefaultsKey, std::string currentBundleIdentifier,
                std::string legacyBundleIdentifier, std::string fallbackEnvironmentKey,
                std::map<std::string, std::string> fallbackEnvironment);

    std::string currentAPIKey() override;
    void saveAPIKey(const std::string& key) override;

    // A copy of the process environment, for fallbackEnvironment.
    static std::map<std::string, std::string> processEnvironment();

private:
    void migrateStoredAPIKeyIfNeededLocked();
    void clearDefaultsEntriesLocked();

    const std::shared_ptr<CredentialItemStoring> credentials_;
    const std::shared_ptr<PreferencesStoring> defaults_;
    const std::string defaultsKey_;
    const std::string legacyDefaultsKey_;
    const std::string currentBundleIdentifier_;
    const std::string legacyBundleIdentifier_;
    const std::string fallbackEnvironmentKey_;
    const std::map<std::string, std::string> fallbackEnvironment_;
    std::mutex lock_;
};

}  // namespace murmurly
