#pragma once
// The pieces every entry point shares: the one API key store, the configuration with
// the endpoint, and where the installed files are.
#include <filesystem>
#include <memory>

#include "core/app_config.h"

namespace murmurly {

class APIKeyStore;
class PreferencesStoring;

// The process's one key store: the desktop's secret store, the standard preferences as
// import sources, the OPENAI_API_KEY fallback. Created on first use; it reads nothing until
// applicationConfig() or refresh() asks it to.
std::shared_ptr<APIKeyStore> sharedAPIKeyStore();
// The standard preferences store ($XDG_CONFIG_HOME/murmurly/murmurly.conf).
std::shared_ptr<PreferencesStoring> standardPreferences();
// How applicationConfig() gets the key: now (waiting on the keyring, for the commands that
// run once), or in the background, following the keyring's changes (for the application,
// whose GUI thread must never wait on another process), or not from the keyring at all (the
// environment's key only, where the session bus does not answer).
enum class KeyRead { now, inBackground, withoutKeyring };
// The configuration over the shared key store; OPENAI_BASE_URL, when set, names the endpoint;
// model, language and prompt come from the standard preferences and MURMURLY_MODEL,
// MURMURLY_LANGUAGE and MURMURLY_PROMPT at each request, the engine and the local model from
// the settings and MURMURLY_ENGINE and MURMURLY_LOCAL_MODEL, and hands-free from the settings.
AppConfig applicationConfig(KeyRead keyRead = KeyRead::inBackground);

}  // namespace murmurly
