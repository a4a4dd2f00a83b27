// A session bus that accepts the connection and then never answers: every call is
// abandoned after the store's bound instead of hanging the caller, and a dictation with
// the environment's key never waits on it.
#include <gtest/gtest.h>

#include "core/app_config.h"
#include "key_store_support.h"
#include "support/session_helpers.h"
#include "support/coordinator_rig.h"
#include "core/api_key_store.h"
#include "core/app_identity.h"
#include "core/ini_preferences_store.h"
#include "linux/dbus/secret_service_credential_store.h"
#include "core/openai_transcription_client.h"

namespace murmurly::testing {
namespace {

TEST(SecretServiceSilentBus, callsGiveUpAfterTheBound) {
    SilentSocket silent;
    ScopedEnv bus("DBUS_SESSION_BUS_ADDRESS", "unix:path=" + silent.path());
    SecretServiceCredentialStore store("Murmurly OpenAI API key", std::chrono::milliseconds(300));
    for (int i = 0; i < 2; ++i) {
        const auto start = std::chrono::steady_clock::now();
        EXPECT_EQ(store.read("Murmurly.OpenAIAPIKey"), "");
        EXPECT_EQ(store.tryRead("Murmurly.OpenAIAPIKey"), std::nullopt) << "no answer is not an empty item";
        EXPECT_FALSE(store.tryWrite("Murmurly.OpenAIAPIKey", "sk-lost"));
        // Three bounded calls of 0.3 s plus their grace of 0.5 s each, far from 25 s.
        EXPECT_LT(secondsSince(start), 6.0);
    }
}

// With OPENAI_API_KEY set, a press records at once and the upload goes out at once, as
// the app's store is made: reading the keyring in the background, each call bounded at 5 s.
TEST(SecretServiceSilentBus, aDictationWithTheEnvironmentsKeyNeverWaitsOnTheKeyring) {
    SilentSocket silent;
    ScopedEnv bus("DBUS_SESSION_BUS_ADDRESS", "unix:path=" + silent.path());
    TempDir config;
    ScopedEnv xdg("XDG_CONFIG_HOME", config.path().string());
    auto credentials = std::make_shared<CountingCredentials>(std::make_shared<SecretServiceCredentialStore>());
    auto keys = std::make_shared<APIKeyStore>(credentials, IniPreferencesStore::standard(), kAPIKeyDefaultsKey,
                                              kLegacyAPIKeyDefaultsKey, kBundleIdentifier, kLegacyBundleIdentifier,
                                              kFallbackEnvironmentKey,
                                              std::map<std::string, std::string>{{"OPENAI_API_KEY", "sk-env"}});
    keys->start();
    const AppConfig appConfig = AppConfig::load(keys);
    CoordinatorRig rig(appConfig, std::chrono::milliseconds(50),
                       std::make_shared<OpenAITranscriptionClient>(appConfig, std::make_shared<AnsweringSession>()));

    for (int dictation = 0; dictation < 2; ++dictation) {
        SCOPED_TRACE(dictation);
        const auto pressed = std::chrono::steady_clock::now();
        rig.press();
        // It took 27 s with a keyring that never answers.
        EXPECT_LT(secondsSince(pressed), 2.0) << "the press waited on the keyring";
        EXPECT_EQ(rig.current().kind(), DictationState::Kind::recording);
        rig.advance(std::chrono::seconds(3));
        const auto released = std::chrono::steady_clock::now();
        rig.release();
        EXPECT_LT(secondsSince(released), 2.0) << "the upload waited on the keyring";
        EXPECT_EQ(rig.log->count("insert:hello"), static_cast<size_t>(dictation + 1));
    }
    EXPECT_LE(credentials->reads, 1) << "the one read at start, never one per dictation";
    EXPECT_EQ(credentials->writes, 0);
    EXPECT_TRUE(rig.notifications().empty());
}

}  // namespace
}  // namespace murmurly::testing
