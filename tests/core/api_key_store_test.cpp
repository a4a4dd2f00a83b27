/*
 * Checks where the API key comes from, how it is kept and how the configuration object sees it,
 * with in-memory fakes for credentials and preferences. A test plants values straight into the
 * fakes, builds a store on top, triggers a refresh, a save or a start, then compares the key with
 * what the fakes hold and with their read and write counters. Background work is waited for with a
 * condition variable or a future, for ten seconds at most.
 */
#include "core/api_key_store.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <future>

#include "core/app_config.h"
#include "support/fake_services.h"

namespace murmurly::testing {
namespace {

const std::string kKey = "Murmurly.OpenAIAPIKey";
const std::string kLegacyKey = "Quillwave.OpenAIAPIKey";
const std::string kBundle = "app.murmurly.Murmurly";
const std::string kLegacyBundle = "app.quillwave.Quillwave";

// The fakes are shared pointers, so the test and the store work on the same objects. The tests
// fill environment before they call store().
struct Stores {
    std::shared_ptr<InMemoryCredentials> credentials = std::make_shared<InMemoryCredentials>();
    std::shared_ptr<InMemoryPreferences> defaults = std::make_shared<InMemoryPreferences>();
    std::shared_ptr<InMemoryPreferences> legacySuite = std::make_shared<InMemoryPreferences>();
    std::shared_ptr<InMemoryPreferences> ownSuite = std::make_shared<InMemoryPreferences>();
    std::map<std::string, std::string> environment;

    // Both suites are registered under their bundle names, since a suite can be opened only while
    // it stands in this map; unopenableSuitesAreSkipped empties the map for that reason.
    Stores() {
        defaults->suites[kLegacyBundle] = legacySuite;
        defaults->suites[kBundle] = ownSuite;
    }
    std::shared_ptr<APIKeyStore> store() {
        return std::make_shared<APIKeyStore>(credentials, defaults, kKey, kLegacyKey, kBundle, kLegacyBundle, "OPENAI_API_KEY",
                           environment);
    }
};

TEST(APIKeyStore, findsTheKeyInTheDocumentedOrder) {
    // Each source, with every source before it empty (or blank), gives the key; the
    // sources after it hold other keys that must lose.
    struct Source {
        const char* name;
        std::function<void(Stores&, const std::string&)> put;
        bool imported;  // written into the credential item
    };
    // The position in this list is the priority under test, so a new source must go in at its real
    // rank. The defaults are searched for the current key first, both suites for the legacy key
    // first.
    const std::vector<Source> order = {
        {"credential item", [](Stores& s, const std::string& v) { s.credentials->items[kKey] = v; }, false},
        {"defaults, current key", [](Stores& s, const std::string& v) { s.defaults->values[kKey] = v; }, true},
        {"defaults, legacy key", [](Stores& s, const std::string& v) { s.defaults->values[kLegacyKey] = v; }, true},
        {"legacy suite, legacy key", [](Stores& s, const std::string& v) { s.legacySuite->values[kLegacyKey] = v; }, true},
        {"legacy suite, current key", [](Stores& s, const std::string& v) { s.legacySuite->values[kKey] = v; }, true},
        {"own suite, legacy key", [](Stores& s, const std::string& v) { s.ownSuite->values[kLegacyKey] = v; }, true},
        {"own suite, current key", [](Stores& s, const std::string& v) { s.ownSuite->values[kKey] = v; }, true},
        {"environment", [](Stores& s, const std::string& v) { s.environment["OPENAI_API_KEY"] = v; }, false},
    };
    // With winner 2, entries 0 and 1 hold only blanks, the legacy defaults entry holds the key,
    // and entries 3 to 7 hold losers numbered by their index, so a wrong answer names the source
    // it came from.
    for (size_t winner = 0; winner < order.size(); ++winner) {
        SCOPED_TRACE(order[winner].name);
        Stores s;
        for (size_t i = 0; i < winner; ++i) order[i].put(s, " \n ");  // blank counts as nothing
        order[winner].put(s, "  sk-winner\n");
        for (size_t i = winner + 1; i < order.size(); ++i) order[i].put(s, "sk-loser-" + std::to_string(i));
        const auto legacyBefore = s.legacySuite->values;
        const auto ownBefore = s.ownSuite->values;

        auto store = s.store();
        // Needed before the key is asked for: until the store has been read, the environment
        // answers, so with winner 0 the result would be loser 7.
        store->refresh();
        EXPECT_EQ(store->currentAPIKey(), "sk-winner");
        // Import is for the six preference sources alone: a key already in the credential item has
        // nowhere to move, and one from the environment is used without being stored.
        if (order[winner].imported) {
            EXPECT_EQ(s.credentials->items[kKey], "sk-winner");
            EXPECT_EQ(s.defaults->values[kKey], "");
            EXPECT_EQ(s.defaults->values[kLegacyKey], "");
        } else {
            EXPECT_EQ(s.defaults->writes, 0) << "nothing is written when nothing is imported";
        }
        EXPECT_EQ(s.legacySuite->values, legacyBefore) << "named suites are never written";
        EXPECT_EQ(s.ownSuite->values, ownBefore);
        EXPECT_EQ(store->currentAPIKey(), "sk-winner") << "a second read gives the same key";
    }
}

TEST(APIKeyStore, environmentValueIsTrimmedAndNeverWritten) {
    Stores s;
    s.environment["OPENAI_API_KEY"] = "sk-env\n";
    auto store = s.store();
    store->refresh();
    EXPECT_EQ(store->currentAPIKey(), "sk-env");
    EXPECT_EQ(s.credentials->writes, 0);
    EXPECT_EQ(s.defaults->writes, 0);
}

TEST(APIKeyStore, unopenableSuitesAreSkipped) {
    Stores s;
    s.defaults->suites.clear();
    s.environment["OPENAI_API_KEY"] = "sk-env";
    auto store = s.store();
    store->refresh();
    EXPECT_EQ(store->currentAPIKey(), "sk-env");
}

TEST(APIKeyStore, savingTrimsAndClearsTheDefaultsEntries) {
    Stores s;
    // Left in place, this entry would be imported as the key as soon as the credential item became
    // blank, so a save has to clear it too.
    s.defaults->values[kKey] = "old";
    auto store = s.store();
    store->saveAPIKey("  sk-new \n");
    EXPECT_EQ(s.credentials->items[kKey], "sk-new");
    EXPECT_EQ(s.defaults->values[kKey], "");
    EXPECT_EQ(s.defaults->values[kLegacyKey], "");
    EXPECT_EQ(store->currentAPIKey(), "sk-new");
}

TEST(APIKeyStore, savingEmptyFallsBackToSuitesThenEnvironment) {
    Stores s;
    s.legacySuite->values[kKey] = "sk-suite";
    s.environment["OPENAI_API_KEY"] = "sk-env";
    auto store = s.store();
    store->saveAPIKey("sk-typed");
    // Trims to nothing, so it removes the saved key and the search goes on behind the credential
    // item. The suite ranks before the environment, so its key is imported.
    store->saveAPIKey("   ");
    EXPECT_EQ(store->currentAPIKey(), "sk-suite") << "imported again from the suite";
    EXPECT_EQ(s.credentials->items[kKey], "sk-suite");
    s.legacySuite->values.clear();
    store->saveAPIKey("");
    EXPECT_EQ(s.credentials->items[kKey], "");
    EXPECT_EQ(store->currentAPIKey(), "sk-env");
}

TEST(AppConfig, readsTheProviderAfreshAndTrims) {
    std::string value = "  sk-1 ";
    AppConfig config;
    config.keyProvider = [&] { return value; };
    EXPECT_EQ(config.model, "whisper-1");
    EXPECT_EQ(config.language, "en");
    EXPECT_EQ(config.apiKey(), "sk-1");
    EXPECT_TRUE(config.hasAPIKey());
    // The last entry is the UTF-8 form of the no-break space, which a trim that knows only ASCII
    // whitespace would leave in place and report as a key.
    for (const char* blank : {"", " ", "\n\t ", "\xC2\xA0"}) {
        value = blank;
        EXPECT_FALSE(config.hasAPIKey()) << blank;
    }
    value = "x";
    EXPECT_TRUE(config.hasAPIKey());
}

TEST(AppConfig, theKeyIsReadOnceAndKeptUntilARefreshOrASave) {
    Stores s;
    s.credentials->items[kKey] = "sk-stored";
    auto store = s.store();
    auto config = AppConfig::load(store);
    store->refresh();
    EXPECT_EQ(s.credentials->reads, 1);
    // What one dictation asks: the press, the early connection, the request, an error text.
    for (int i = 0; i < 5; ++i) {
        EXPECT_TRUE(config.hasAPIKey());
        EXPECT_EQ(config.apiKey(), "sk-stored");
        EXPECT_FALSE(config.apiKeyPending());
    }
    EXPECT_EQ(s.credentials->reads, 1) << "answered from memory";

    // Changes the fake behind the store's back, with no signal, so the remembered key must stay
    // until refresh makes the second read.
    s.credentials->items[kKey] = "sk-changed";  // by another program
    EXPECT_EQ(config.apiKey(), "sk-stored");
    store->refresh();  // as on the keyring's change signal
    EXPECT_EQ(config.apiKey(), "sk-changed");
    store->saveAPIKey("sk-saved");
    EXPECT_EQ(config.apiKey(), "sk-saved");
    EXPECT_EQ(s.credentials->reads, 2) << "a save that stores a key needs no read";
}

TEST(APIKeyStore, theEnvironmentAnswersAtOnceAndTheStoredKeyWinsOnceRead) {
    struct Case {
        const char* name;
        std::optional<std::string> stored;  // nothing: the store never answers
        std::optional<std::string> environment;
        std::string before, after;          // the key before and after the store's first answer
        bool pendingBefore, pendingAfter;
    };
    // Awaiting is true only while there is no key to give and the store has not answered. An
    // environment key keeps it false even with a silent store; with neither source it turns false
    // once the store has answered, which tells no key from not known yet.
    const std::vector<Case> cases = {
        {"stored and environment", "sk-s", "sk-e", "sk-e", "sk-s", false, false},
        {"environment only", "", "sk-e", "sk-e", "sk-e", false, false},
        {"stored only", "sk-s", std::nullopt, "", "sk-s", true, false},
        {"neither", "", std::nullopt, "", "", true, false},
        {"silent store, environment", std::nullopt, "sk-e", "sk-e", "sk-e", false, false},
        {"silent store only", std::nullopt, std::nullopt, "", "", true, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Stores s;
        if (c.stored) s.credentials->items[kKey] = *c.stored;
        s.credentials->silent = !c.stored;
        if (c.environment) s.environment["OPENAI_API_KEY"] = *c.environment;
        auto store = s.store();
        EXPECT_EQ(store->currentAPIKey(), c.before);
        EXPECT_EQ(store->awaitingStore(), c.pendingBefore);
        EXPECT_EQ(s.credentials->reads, 0) << "no store call before the read";
        store->refresh();
        EXPECT_EQ(store->currentAPIKey(), c.after);
        EXPECT_EQ(store->awaitingStore(), c.pendingAfter);
    }
}

TEST(APIKeyStore, readsInTheBackgroundAndAsksASilentStoreAgainWhenAsked) {
    // Declared before the stores, so they are destroyed after them: the change handlers hold
    // references to all three.
    std::mutex m;
    std::condition_variable cv;
    int changes = 0;
    Stores s;
    s.credentials->items[kKey] = "sk-stored";
    auto store = s.store();
    store->setChangeHandler([&] {
        std::lock_guard g(m);
        ++changes;
        cv.notify_all();
    });
    // The predicate is checked before waiting, so a change that came before the call is not
    // missed. The count covers both stores and only grows: 1 for the start, 2 for the silent
    // refresh, 3 and 4 for the two background reads that awaitingStore sets off.
    const auto waitForChanges = [&](int n) {
        std::unique_lock g(m);
        return cv.wait_for(g, std::chrono::seconds(10), [&] { return changes >= n; });
    };
    store->start();
    store->start();  // once only
    ASSERT_TRUE(waitForChanges(1));
    EXPECT_EQ(store->currentAPIKey(), "sk-stored");
    EXPECT_EQ(s.credentials->reads, 1);

    Stores silent;
    silent.credentials->silent = true;
    auto unanswered = silent.store();
    unanswered->setChangeHandler([&] {
        std::lock_guard g(m);
        ++changes;
        cv.notify_all();
    });
    unanswered->refresh();
    EXPECT_TRUE(unanswered->awaitingStore());  // and asks again, in the background
    ASSERT_TRUE(waitForChanges(3));
    EXPECT_EQ(silent.credentials->reads, 2);
    silent.credentials->silent = false;
    silent.credentials->items[kKey] = "sk-late";
    // Still true, because this call only sets off the read; its answer comes in the background and
    // is announced by the fourth change.
    EXPECT_TRUE(unanswered->awaitingStore());
    ASSERT_TRUE(waitForChanges(4));
    EXPECT_EQ(unanswered->currentAPIKey(), "sk-late");
    EXPECT_FALSE(unanswered->awaitingStore());
}

TEST(APIKeyStore, aBackgroundSaveIsInEffectAtOnceAndSaysWhetherTheStoreKeptIt) {
    for (bool silent : {false, true}) {
        SCOPED_TRACE(silent ? "silent store" : "answering store");
        Stores s;
        s.credentials->silent = silent;
        auto store = s.store();
        std::promise<bool> kept;
        store->saveAPIKeyInBackground("  sk-new\n", [&](bool k) { kept.set_value(k); });
        EXPECT_EQ(store->currentAPIKey(), "sk-new") << "before the store has answered";
        auto answer = kept.get_future();
        // get would block for as long as the callback stays away, so the bounded wait comes first
        // and ASSERT ends the test if it fails.
        ASSERT_EQ(answer.wait_for(std::chrono::seconds(10)), std::future_status::ready);
        EXPECT_EQ(answer.get(), !silent);
        EXPECT_EQ(store->currentAPIKey(), "sk-new") << "kept in memory either way";
        if (!silent) {
            EXPECT_EQ(s.credentials->read(kKey), "sk-new");
        }
    }
}

TEST(PreferencesBoolean, readsCommonSpellings) {
    InMemoryPreferences p;
    // A number other than 0, such as 2, reads as true. An unrecognised word reads as false, and so
    // does a key that was never set.
    const std::vector<std::pair<std::string, bool>> cases = {
        {"true", true}, {"TRUE", true}, {"yes", true}, {"1", true}, {"2", true},
        {"false", false}, {"0", false}, {"no", false}, {"", false}, {"garbage", false}};
    for (auto& [v, expected] : cases) {
        p.set("k", v);
        EXPECT_EQ(p.boolean("k"), expected) << v;
    }
    EXPECT_FALSE(p.boolean("absent"));
}

}  // namespace
}  // namespace murmurly::testing
