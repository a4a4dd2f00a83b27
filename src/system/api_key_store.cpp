/*
 * Finds the API key in the credential store first, then in older preferences, then in a copy of
 * the environment. Reading can also write: a key found in preferences is moved into the credential
 * store before the lookup goes on. Both public instance methods hold lock_ for their whole run, so
 * an import and a save never interleave.
 */
#include "system/api_key_store.h"

#include <unistd.h>

#include "core/text.h"
#include "system/ini_preferences_store.h"
#include "system/secret_service_credential_store.h"

extern char** environ;

namespace murmurly {

APIKeyStore::APIKeyStore(std::shared_ptr<CredentialItemStoring> credentials,
                         std::shared_ptr<PreferencesStoring> defaults, std::string defaultsKey,
                         std::string legacyDefaultsKey, std::string currentBundleIdentifier,
                         std::string legacyBundleIdentifier, std::string fallbackEnvironmentKey,
                         std::map<std::string, std::string> fallbackEnvironment)
    : credentials_(std::move(credentials)),
      defaults_(std::move(defaults)),
      defaultsKey_(std::move(defaultsKey)),
      legacyDefaultsKey_(std::move(legacyDefaultsKey)),
      currentBundleIdentifier_(std::move(currentBundleIdentifier)),
      legacyBundleIdentifier_(std::move(legacyBundleIdentifier)),
      fallbackEnvironmentKey_(std::move(fallbackEnvironmentKey)),
      fallbackEnvironment_(std::move(fallbackEnvironment)) {}

std::map<std::string, std::string> APIKeyStore::processEnvironment() {
    std::map<std::string, std::string> copy;
    for (char** e = environ; e && *e; ++e) {
        std::string entry(*e);
        const auto eq = entry.find('=');
        // Splits at the first '=' only, so "A=b=c" gives "A" with value "b=c"; an entry without
        // '=' is skipped, and emplace keeps the first of duplicate names.
        if (eq != std::string::npos) copy.emplace(entry.substr(0, eq), entry.substr(eq + 1));
    }
    return copy;
}

std::string APIKeyStore::currentAPIKey() {
    std::lock_guard guard(lock_);
    migrateStoredAPIKeyIfNeededLocked();
    std::string key = trimmed(credentials_->read(defaultsKey_));
    // The environment's key is returned but never stored, so a key saved later takes over.
    if (key.empty()) {
        const auto it = fallbackEnvironment_.find(fallbackEnvironmentKey_);
        if (it != fallbackEnvironment_.end()) key = trimmed(it->second);
    }
    return key;
}

void APIKeyStore::saveAPIKey(const std::string& key) {
    const std::string value = trimmed(key);
    std::lock_guard guard(lock_);
    credentials_->write(defaultsKey_, value);
    clearDefaultsEntriesLocked();
}

// Caller holds lock_, which is not recursive: locking here again would deadlock.
void APIKeyStore::clearDefaultsEntriesLocked() {
    defaults_->set(defaultsKey_, "");
    defaults_->set(legacyDefaultsKey_, "");
}

void APIKeyStore::migrateStoredAPIKeyIfNeededLocked() {
    // A stored key wins over older ones; one of only whitespace counts as missing.
    if (!trimmed(credentials_->read(defaultsKey_)).empty()) return;

    std::string found = trimmed(defaults_->string(defaultsKey_));
    if (found.empty()) found = trimmed(defaults_->string(legacyDefaultsKey_));
    // The two named suites: the legacy application's first, then our own bundle's;
    // in each the legacy key before the current one. They are only read.
    for (const auto* suiteName : {&legacyBundleIdentifier_, &currentBundleIdentifier_}) {
        // The first key found ends the search, so an entry in defaults_ beats both suites.
        if (!found.empty()) break;
        auto suite = defaults_->openSuite(*suiteName);
        if (!suite) continue;
        found = trimmed(suite->string(legacyDefaultsKey_));
        if (found.empty()) found = trimmed(suite->string(defaultsKey_));
    }
    if (found.empty()) return;

    // Written before the old entries are cleared, so a write that throws leaves them in place.
    credentials_->write(defaultsKey_, found);
    clearDefaultsEntriesLocked();
}

}  // namespace murmurly
