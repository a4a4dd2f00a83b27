#pragma once
// Where the OpenAI API key lives: the credential store, imports of keys left in older
// preferences, and the OPENAI_API_KEY environment variable as a fallback.
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "core/owned_thread.h"

namespace murmurly {

class CredentialItemStoring;
class PreferencesStoring;

class APIKeyProviding {
public:
    virtual ~APIKeyProviding() = default;
    // Trimmed; empty when no key is known. Any thread; never waits on another process.
    virtual std::string currentAPIKey() = 0;
    // True when no key is known only because the credential store has not answered (yet):
    // a stored key may still turn up. Never waits.
    virtual bool awaitingStore() { return false; }
};

class APIKeyStoring : public APIKeyProviding {
public:
    // Stores the trimmed text (possibly empty). May wait on the credential store: never
    // on the GUI thread.
    virtual void saveAPIKey(const std::string& key) = 0;
    // Saves off the caller's thread: the key is in effect at once, and done (when given)
    // runs on another thread with true when the credential store kept it. A save goes on
    // after its caller has gone.
    virtual void saveAPIKeyInBackground(const std::string& key, std::function<void(bool)> done) {
        saveAPIKey(key);
        if (done) done(true);
    }
    // Run, on any thread, whenever the key in effect or awaitingStore() may have changed.
    virtual void setChangeHandler(std::function<void()> handler) { (void)handler; }
};

// The key is read from the credential store once, on a thread of the store's, and kept in
// memory: currentAPIKey() never waits. It is read again after a save and whenever the
// credential store reports a change. The stored key wins over the environment's; while the
// store has not answered, the environment's key is used at once.
class APIKeyStore : public APIKeyStoring {
public:
    APIKeyStore(std::shared_ptr<CredentialItemStoring> credentials, std::shared_ptr<PreferencesStoring> defaults,
                std::string defaultsKey, std::string legacyDefaultsKey, std::string currentBundleIdentifier,
                std::string legacyBundleIdentifier, std::string fallbackEnvironmentKey,
                std::map<std::string, std::string> fallbackEnvironment);
    // Finishes the saves still queued (each bounded by the credential store), then joins its thread.
    ~APIKeyStore() override;

    std::string currentAPIKey() override;
    bool awaitingStore() override;
    void saveAPIKey(const std::string& key) override;
    void saveAPIKeyInBackground(const std::string& key, std::function<void(bool)> done) override;
    void setChangeHandler(std::function<void()> handler) override;

    // Reads the credential store now (importing a key left in older preferences) and keeps
    // the answer. Waits on the store: never on the GUI thread.
    void refresh();
    // Queues a refresh on the store's thread unless one is queued already. Returns at once.
    void refreshInBackground();
    // Starts following the credential store's changes and reads the key in the background
    // (once; later calls do nothing).
    void start();

    // A copy of the process environment, for fallbackEnvironment.
    static std::map<std::string, std::string> processEnvironment();

private:
    enum class StoreAnswer { none, answered, silent };

    // Returns whether the credential store kept the value.
    bool store(const std::string& value);
    // The stored key (after any import), or nothing when the store did not answer.
    std::optional<std::string> readStoredKey();
    void clearDefaultsEntries();
    void keep(std::optional<std::string> stored);
    void post(std::function<void()> job);
    void runJobs();
    void changed();

    const std::shared_ptr<CredentialItemStoring> credentials_;
    const std::shared_ptr<PreferencesStoring> defaults_;
    const std::string defaultsKey_;
    const std::string legacyDefaultsKey_;
    const std::string currentBundleIdentifier_;
    const std::string legacyBundleIdentifier_;
    const std::string environmentKey_;  // trimmed OPENAI_API_KEY, possibly empty

    // Store calls take turns (a save never overlaps a read).
    std::mutex storeLock_;

    // The key as last read; guarded by stateLock_.
    std::mutex stateLock_;
    std::string storedKey_;
    StoreAnswer answer_ = StoreAnswer::none;
    uint64_t saves_ = 0;  // a read that began before a save does not undo it
    std::function<void()> onChange_;
    std::once_flag started_;

    // The store's thread: jobs in order, drained before it ends.
    std::mutex jobsLock_;
    std::condition_variable jobsWake_;
    std::deque<std::function<void()>> jobs_;
    bool refreshQueued_ = false;
    bool stopping_ = false;
    OwnedThread thread_;
};

}  // namespace murmurly
