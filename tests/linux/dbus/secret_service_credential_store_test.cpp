// The key item in the session's real, unlocked GNOME Keyring, and the key store's whole
// lookup order over real preference files and the real keyring.
#include "linux/dbus/secret_service_credential_store.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <sstream>
#include <thread>

#include "core/app_config.h"
#include "key_store_support.h"
#include "support/session_helpers.h"
#include "support/coordinator_rig.h"
#include "core/openai_transcription_client.h"
#include "core/api_key_store.h"
#include "core/app_identity.h"
#include "core/ini_preferences_store.h"
#include "core/owned_thread.h"

namespace murmurly::testing {
namespace {

// What the keyring holds, read by its own tool rather than through our code.
std::string keyringSecret(const std::string& name) {
    return output("secret-tool lookup xdg:schema app.murmurly.Credential key '" + name + "' 2>/dev/null");
}
int keyringItemCount(const std::string& name) {
    const auto text = output("secret-tool search --all xdg:schema app.murmurly.Credential key '" + name + "' 2>&1");
    int count = 0;
    for (size_t at = text.find("label = "); at != std::string::npos; at = text.find("label = ", at + 1)) ++count;
    return count;
}

std::string contentsOf(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

TEST(SecretServiceCredentialStore, storesReadsReplacesAndClearsAnItemInTheKeyring) {
    SecretServiceCredentialStore store;
    const std::string name = "Murmurly.TestItem";
    store.write(name, "");
    EXPECT_EQ(store.read(name), "");

    store.write(name, "sk-first");
    EXPECT_EQ(store.read(name), "sk-first");
    EXPECT_EQ(keyringSecret(name), "sk-first");
    const auto listing = output("secret-tool search --all key '" + name + "' 2>&1");
    EXPECT_NE(listing.find("label = Murmurly OpenAI API key"), std::string::npos) << listing;

    store.write(name, "sk-second");
    EXPECT_EQ(store.read(name), "sk-second");
    EXPECT_EQ(keyringItemCount(name), 1);  // replaced, not added

    // Items of other names are separate.
    store.write(name + ".other", "sk-other");
    EXPECT_EQ(store.read(name), "sk-second");

    store.write(name, "");
    EXPECT_EQ(store.read(name), "");
    EXPECT_EQ(keyringItemCount(name), 0);  // emptied means gone
    EXPECT_EQ(SecretServiceCredentialStore().read(name + ".other"), "sk-other");
    store.write(name + ".other", "");
}

// Real files under a private XDG_CONFIG_HOME and the real keyring.
class KeyStoreEndToEnd : public ::testing::Test {
public:
    TempDir config;
    ScopedEnv xdg{"XDG_CONFIG_HOME", config.path().string()};
    std::filesystem::path folder = config.path() / "murmurly";
    std::shared_ptr<SecretServiceCredentialStore> credentials = std::make_shared<SecretServiceCredentialStore>();

    void SetUp() override { credentials->write(kAPIKeyDefaultsKey, ""); }
    void TearDown() override { credentials->write(kAPIKeyDefaultsKey, ""); }

    std::shared_ptr<APIKeyStore> keyStore(std::map<std::string, std::string> environment = {},
                                          std::shared_ptr<CredentialItemStoring> store = nullptr) {
        return std::make_shared<APIKeyStore>(store ? store : credentials, IniPreferencesStore::standard(), kAPIKeyDefaultsKey,
                                             kLegacyAPIKeyDefaultsKey, kBundleIdentifier, kLegacyBundleIdentifier,
                                             kFallbackEnvironmentKey, std::move(environment));
    }
    void put(const std::string& file, const std::string& key, const std::string& value) {
        IniPreferencesStore(folder / file).set(key, value);
    }
};

// Its worker and the thread that follows the keyring's signals end with the store, with a
// change on its way to the handler.
TEST(SecretServiceCredentialStore, leavesNoThreadRunningOnceGone) {
    const int threads = OwnedThread::running();
    {
        std::atomic<int> changes{0};
        SecretServiceCredentialStore store;
        const std::string name = "Murmurly.TestThreads";
        store.watchChanges([&] { ++changes; });
        store.write(name, "sk-watched");
        EXPECT_EQ(store.read(name), "sk-watched");
        store.write(name, "");
    }
    EXPECT_EQ(OwnedThread::running(), threads);
}

TEST_F(KeyStoreEndToEnd, findsAndImportsTheKeyInTheDocumentedOrder) {
    const std::string standard = "murmurly.conf";
    const std::string legacySuite = std::string(kLegacyBundleIdentifier) + ".conf";
    const std::string ownSuite = std::string(kBundleIdentifier) + ".conf";
    struct Place {
        const char* name;
        std::function<void(KeyStoreEndToEnd&, const std::string&)> put;
        bool imported;
    };
    const std::vector<Place> order = {
        {"keyring", [](KeyStoreEndToEnd& t, const std::string& v) { t.credentials->write(kAPIKeyDefaultsKey, v); }, false},
        {"standard, current key", [&](KeyStoreEndToEnd& t, const std::string& v) { t.put(standard, kAPIKeyDefaultsKey, v); }, true},
        {"standard, legacy key", [&](KeyStoreEndToEnd& t, const std::string& v) { t.put(standard, kLegacyAPIKeyDefaultsKey, v); }, true},
        {"legacy suite, legacy key", [&](KeyStoreEndToEnd& t, const std::string& v) { t.put(legacySuite, kLegacyAPIKeyDefaultsKey, v); }, true},
        {"legacy suite, current key", [&](KeyStoreEndToEnd& t, const std::string& v) { t.put(legacySuite, kAPIKeyDefaultsKey, v); }, true},
        {"own suite, legacy key", [&](KeyStoreEndToEnd& t, const std::string& v) { t.put(ownSuite, kLegacyAPIKeyDefaultsKey, v); }, true},
        {"own suite, current key", [&](KeyStoreEndToEnd& t, const std::string& v) { t.put(ownSuite, kAPIKeyDefaultsKey, v); }, true},
    };
    for (size_t winner = 0; winner <= order.size(); ++winner) {
        SCOPED_TRACE(winner < order.size() ? order[winner].name : "environment");
        std::filesystem::remove_all(folder);
        credentials->write(kAPIKeyDefaultsKey, "");
        for (size_t i = 0; i < winner; ++i) order[i].put(*this, "  \n");
        if (winner < order.size()) order[winner].put(*this, " sk-winner\n");
        for (size_t i = winner + 1; i < order.size(); ++i) order[i].put(*this, "sk-loser-" + std::to_string(i));
        const auto legacyBefore = contentsOf(folder / legacySuite);
        const auto ownBefore = contentsOf(folder / ownSuite);

        auto store = keyStore({{"OPENAI_API_KEY", "sk-from-environment\n"}});
        store->refresh();
        const std::string expected = winner < order.size() ? "sk-winner" : "sk-from-environment";
        EXPECT_EQ(store->currentAPIKey(), expected);
        EXPECT_EQ(store->currentAPIKey(), expected);  // the second read finds the same

        auto defaults = IniPreferencesStore::standard();
        if (winner < order.size() && order[winner].imported) {
            EXPECT_EQ(keyringSecret(kAPIKeyDefaultsKey), "sk-winner");
            EXPECT_EQ(defaults->object(kAPIKeyDefaultsKey), std::optional<std::string>(""));
            EXPECT_EQ(defaults->object(kLegacyAPIKeyDefaultsKey), std::optional<std::string>(""));
        }
        if (winner == order.size()) {
            EXPECT_EQ(keyringSecret(kAPIKeyDefaultsKey).find("sk-"), std::string::npos);  // the environment is never written
        }
        // The named suites are only read.
        EXPECT_EQ(contentsOf(folder / legacySuite), legacyBefore);
        EXPECT_EQ(contentsOf(folder / ownSuite), ownBefore);
    }
}

// As the app reads the key: once at start, then again only when the keyring reports a
// change or the user saves; a dictation asks the keyring nothing.
TEST_F(KeyStoreEndToEnd, readsOnceAtStartThenFollowsTheKeyringsChangesAndSaves) {
    credentials->write(kAPIKeyDefaultsKey, "sk-first");
    auto counting = std::make_shared<CountingCredentials>(credentials);
    auto store = keyStore({{"OPENAI_API_KEY", "sk-env"}}, counting);
    const auto waitForKey = [&](const std::string& key) {
        const auto start = std::chrono::steady_clock::now();
        while (store->currentAPIKey() != key && secondsSince(start) < 10)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        return store->currentAPIKey() == key;
    };
    store->start();
    ASSERT_TRUE(waitForKey("sk-first")) << "the stored key wins over the environment's once read";
    EXPECT_EQ(counting->reads, 1);

    const AppConfig appConfig = AppConfig::load(store);
    CoordinatorRig rig(appConfig, std::chrono::milliseconds(50),
                       std::make_shared<OpenAITranscriptionClient>(appConfig, std::make_shared<AnsweringSession>()));
    rig.press();
    rig.advance(std::chrono::seconds(1));
    rig.release();
    EXPECT_EQ(rig.log->count("insert:hello"), 1u);
    EXPECT_EQ(counting->reads, 1) << "a dictation used to read the keyring ten times";

    // Another program changes the item: the keyring's signal brings the new key.
    ASSERT_EQ(std::system("printf %s sk-from-outside | secret-tool store --label=outside xdg:schema "
                          "app.murmurly.Credential key Murmurly.OpenAIAPIKey"),
              0);
    EXPECT_TRUE(waitForKey("sk-from-outside")) << store->currentAPIKey();

    store->saveAPIKey("sk-saved");
    EXPECT_EQ(appConfig.apiKey(), "sk-saved");
    EXPECT_EQ(keyringSecret(kAPIKeyDefaultsKey), "sk-saved");
}

TEST_F(KeyStoreEndToEnd, savesOnlyIntoTheKeyringAndEmptiesTheOldEntries) {
    put("murmurly.conf", kAPIKeyDefaultsKey, "sk-old");
    put("murmurly.conf", kLegacyAPIKeyDefaultsKey, "sk-older");
    auto store = keyStore();
    store->saveAPIKey("  sk-typed-by-user \n");
    EXPECT_EQ(keyringSecret(kAPIKeyDefaultsKey), "sk-typed-by-user");
    EXPECT_EQ(store->currentAPIKey(), "sk-typed-by-user");
    // No file anywhere in the configuration folder holds the key.
    for (const auto& entry : std::filesystem::recursive_directory_iterator(config.path())) {
        if (entry.is_regular_file()) {
            EXPECT_EQ(contentsOf(entry.path()).find("sk-typed-by-user"), std::string::npos) << entry.path();
        }
    }
    EXPECT_EQ(IniPreferencesStore::standard()->string(kAPIKeyDefaultsKey), "");
    EXPECT_EQ(IniPreferencesStore::standard()->string(kLegacyAPIKeyDefaultsKey), "");

    // Saving nothing empties the item; the next read imports from a suite again.
    store->saveAPIKey(" ");
    EXPECT_EQ(keyringItemCount(kAPIKeyDefaultsKey), 0);
    EXPECT_EQ(store->currentAPIKey(), "");
    put(std::string(kLegacyBundleIdentifier) + ".conf", kAPIKeyDefaultsKey, "sk-in-legacy-suite");
    store->refresh();
    EXPECT_EQ(store->currentAPIKey(), "sk-in-legacy-suite");
    EXPECT_EQ(keyringSecret(kAPIKeyDefaultsKey), "sk-in-legacy-suite");
}

}  // namespace
}  // namespace murmurly::testing
