/*
 * Owns the connections and clients the program shares and takes them down in a fixed order. The
 * constructor creates them, config() builds an AppConfig over the key store, and quit() breaks off
 * bus waits and HTTP work, on request or as the first step of destruction.
 */
#include "app/desktop_services.h"

#include <cstdlib>

#include "core/engine_choice.h"
#include "core/transcription_settings.h"
#include "core/text.h"
#include "core/api_key_store.h"
#include "core/app_identity.h"
#include "core/ini_preferences_store.h"
#include "linux/atspi/focus_resolver.h"
#include "linux/dbus/permission_probes.h"
#include "linux/dbus/secret_service_credential_store.h"
#include "linux/dbus/session_bus_connections.h"
#include "linux/http/curl_http_session.h"
#include "linux/wayland/data_control_clipboard.h"

namespace murmurly {

std::shared_ptr<PreferencesStoring> standardPreferences() {
    static const std::shared_ptr<PreferencesStoring> store = IniPreferencesStore::standard();
    return store;
}

// probes_ is built from buses_, so the class must declare buses_ first: members are initialized in
// declaration order, whatever the order here.
DesktopServices::DesktopServices()
    : buses_(std::make_shared<SessionBusConnections>()),
      http_(std::make_shared<CurlHTTPSession>()),
      keys_(std::make_shared<APIKeyStore>(std::make_shared<SecretServiceCredentialStore>(), standardPreferences(),
                                          kAPIKeyDefaultsKey, kLegacyAPIKeyDefaultsKey, kBundleIdentifier,
                                          kLegacyBundleIdentifier, kFallbackEnvironmentKey,
                                          APIKeyStore::processEnvironment())),
      probes_(std::make_shared<PermissionProbes>(buses_)),
      accessibility_(std::make_shared<AccessibilityClient>()),
      dataControl_(std::make_shared<DataControlClipboard>()) {}

DesktopServices::~DesktopServices() {
    // In the order the header gives, with its causes.
    quit();
    // Comes after quit(), so bus waits and transfers have been told to end before anything is
    // stopped. The resets drop only this object's share; another holder keeps its object alive.
    accessibility_->stop();
    keys_.reset();
    probes_.reset();
    dataControl_->stop();
}

void DesktopServices::abandonBusWaits() { buses_->abandonAll(); }

// The destructor calls this as well, so after an earlier quit() both steps run a second time.
void DesktopServices::quit() {
    abandonBusWaits();
    http_->cancel();
}

AppConfig DesktopServices::config(KeyRead keyRead) const {
    // Only `now` and `inBackground` touch the store; withoutKeyring goes straight to loading.
    if (keyRead == KeyRead::now) {
        keys_->refresh();
    } else if (keyRead == KeyRead::inBackground) {
        keys_->start();
    }
    AppConfig config = AppConfig::load(keys_);
    if (const char* base = std::getenv("OPENAI_BASE_URL")) {
        // Trimmed before the slashes are removed, so "/v1/ " ends as "/v1"; a value of blanks or
        // slashes alone changes nothing.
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
