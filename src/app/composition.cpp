/*
 * Builds the process-wide preferences and key store once each and assembles an AppConfig over
 * them. The stores are function-level statics, the key store drawing on the preferences;
 * applicationConfig() first triggers the key read, then loads the configuration, then lays the
 * endpoint override and the providers on top.
 */
#include "app/composition.h"

#include <cstdlib>

#include "core/engine_choice.h"
#include "core/transcription_settings.h"
#include "core/text.h"
#include "core/api_key_store.h"
#include "core/app_identity.h"
#include "core/ini_preferences_store.h"
#include "linux/dbus/secret_service_credential_store.h"

namespace murmurly {

std::shared_ptr<PreferencesStoring> standardPreferences() {
    static const std::shared_ptr<PreferencesStoring> store = IniPreferencesStore::standard();
    return store;
}

std::shared_ptr<APIKeyStore> sharedAPIKeyStore() {
    static const std::shared_ptr<APIKeyStore> store = std::make_shared<APIKeyStore>(
        std::make_shared<SecretServiceCredentialStore>(), standardPreferences(), kAPIKeyDefaultsKey,
        kLegacyAPIKeyDefaultsKey, kBundleIdentifier, kLegacyBundleIdentifier, kFallbackEnvironmentKey,
        APIKeyStore::processEnvironment());
    return store;
}

AppConfig applicationConfig(KeyRead keyRead) {
    auto keys = sharedAPIKeyStore();
    // KeyRead::withoutKeyring matches neither branch, so the store is neither refreshed nor
    // started here.
    if (keyRead == KeyRead::now) {
        keys->refresh();
    } else if (keyRead == KeyRead::inBackground) {
        keys->start();
    }
    AppConfig config = AppConfig::load(keys);
    if (const char* base = std::getenv("OPENAI_BASE_URL")) {
        // Blanks go first, since a trailing one would hide the slashes: "/v1// " becomes "/v1". If
        // nothing remains, the loaded baseURL stays.
        std::string url = trimmed(base);
        while (!url.empty() && url.back() == '/') url.pop_back();
        if (!url.empty()) config.baseURL = url;
    }
    // Model, language and prompt as the settings file and environment say at each request.
    config.settingsProvider = [preferences = standardPreferences(), environment = APIKeyStore::processEnvironment()] {
        return loadTranscriptionSettings(*preferences, environment);
    };
    // The engine and the local model as the settings file and environment say at each dictation.
    config.engineProvider = [preferences = standardPreferences(), environment = APIKeyStore::processEnvironment()] {
        return loadEngineSettings(*preferences, environment);
    };
    config.segmentModeProvider = [preferences = standardPreferences(), environment = APIKeyStore::processEnvironment()] {
        return loadSegmentSetting(*preferences, environment).mode;
    };
    config.handsFreeProvider = [preferences = standardPreferences()] {
        return preferences->boolean(kHandsFreeSettingKey);
    };
    return config;
}

}  // namespace murmurly
