// Without a Secret Service the key item reads as empty, writes vanish, and nothing
// waits long. Each case needs the process's first bus connection of its kind, so the
// cases run in this file's order (a bus that answers nothing comes in its own program).
#include <gtest/gtest.h>

#include "support/session_helpers.h"
#include "core/api_key_store.h"
#include "core/app_identity.h"
#include "core/ini_preferences_store.h"
#include "linux/dbus/secret_service_credential_store.h"

namespace murmurly::testing {
namespace {

// Far below the D-Bus call timeout (25 s) and the store's own bound (5 s).
constexpr double kQuickly = 3.0;

void expectAbsentAndQuick() {
    SecretServiceCredentialStore store;
    const auto start = std::chrono::steady_clock::now();
    store.write(kAPIKeyDefaultsKey, "sk-nowhere");
    EXPECT_EQ(store.read(kAPIKeyDefaultsKey), "");
    EXPECT_LT(secondsSince(start), kQuickly);

    EXPECT_EQ(store.tryRead(kAPIKeyDefaultsKey), std::optional<std::string>("")) << "answered: no item";
    EXPECT_FALSE(store.tryWrite(kAPIKeyDefaultsKey, "sk-nowhere"));

    // The key store reads the environment's key; a saved key lasts until the process ends
    // and is written nowhere else.
    TempDir config;
    ScopedEnv xdg("XDG_CONFIG_HOME", config.path().string());
    auto keys = std::make_shared<APIKeyStore>(std::make_shared<SecretServiceCredentialStore>(),
                                              IniPreferencesStore::standard(), kAPIKeyDefaultsKey,
                                              kLegacyAPIKeyDefaultsKey, kBundleIdentifier, kLegacyBundleIdentifier,
                                              kFallbackEnvironmentKey,
                                              std::map<std::string, std::string>{{"OPENAI_API_KEY", " sk-env "}});
    keys->refresh();
    EXPECT_EQ(keys->currentAPIKey(), "sk-env");
    EXPECT_FALSE(keys->awaitingStore());
    keys->saveAPIKey("sk-typed");
    EXPECT_EQ(keys->currentAPIKey(), "sk-typed");
    EXPECT_EQ(IniPreferencesStore::standard()->string(kAPIKeyDefaultsKey), "");
}

TEST(SecretServiceAbsent, noBusAtAll) {
    ScopedEnv bus("DBUS_SESSION_BUS_ADDRESS", deadSocketAddress());
    expectAbsentAndQuick();
}

TEST(SecretServiceAbsent, aBusWithoutASecretService) {
    EmptyBus empty;
    ScopedEnv bus("DBUS_SESSION_BUS_ADDRESS", empty.address());
    expectAbsentAndQuick();
}

}  // namespace
}  // namespace murmurly::testing
