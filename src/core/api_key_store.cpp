/*
 * Keeps one API key in memory and leaves the slow exchange with the credential store to a
 * background thread. Reads go from readStoredKey through refresh into keep, which updates the
 * cached key and tells the change handler; writes go through store, on the caller's thread or as a
 * queued job. storeLock_ orders the store calls, stateLock_ guards the cached key and its counter,
 * and jobsLock_ guards the queue. store takes stateLock_ while it holds storeLock_, so nesting
 * them the other way round could deadlock. The cached key stays empty until start, a refresh or a
 * save fills it.
 */
#include "core/api_key_store.h"

#include <unistd.h>

#include "core/text.h"
#include "core/preferences_storing.h"
#include "core/credential_item_storing.h"

extern char** environ;

namespace murmurly {

namespace {

std::string environmentValue(const std::map<std::string, std::string>& environment, const std::string& name) {
    const auto it = environment.find(name);
    return it == environment.end() ? std::string() : trimmed(it->second);
}

}  // namespace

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
      environmentKey_(environmentValue(fallbackEnvironment, fallbackEnvironmentKey)) {}

APIKeyStore::~APIKeyStore() {
    // Once this returns, no change report calls into this object.
    credentials_->watchChanges(nullptr);
    {
        std::lock_guard guard(jobsLock_);
        // Set under the lock, so the worker cannot miss it between testing its condition and going
        // to sleep.
        stopping_ = true;
        jobsWake_.notify_all();
    }
    // Without any posted job there is no thread to join.
    if (thread_.joinable()) thread_.join();
}

std::map<std::string, std::string> APIKeyStore::processEnvironment() {
    std::map<std::string, std::string> copy;
    for (char** e = environ; e && *e; ++e) {
        std::string entry(*e);
        // Splits at the first '=' only, so "A=b=c" gives the name A and the value "b=c".
        const auto eq = entry.find('=');
        if (eq != std::string::npos) copy.emplace(entry.substr(0, eq), entry.substr(eq + 1));
    }
    return copy;
}

std::string APIKeyStore::currentAPIKey() {
    std::lock_guard guard(stateLock_);
    return storedKey_.empty() ? environmentKey_ : storedKey_;
}

bool APIKeyStore::awaitingStore() {
    StoreAnswer answer;
    {
        std::lock_guard guard(stateLock_);
        if (!storedKey_.empty() || !environmentKey_.empty()) return false;
        answer = answer_;
    }
    // An answer without a key is final, so callers need not wait for one any longer.
    if (answer == StoreAnswer::answered) return false;
    // A store that did not answer is asked again, in the background, so a later look finds the key.
    if (answer == StoreAnswer::silent) refreshInBackground();
    return true;
}

void APIKeyStore::start() {
    std::call_once(started_, [this] {
        // Watching begins before the first read, so a change reported during that read queues
        // another one.
        credentials_->watchChanges([this] { refreshInBackground(); });
        refreshInBackground();
    });
}

void APIKeyStore::refresh() {
    uint64_t savesBefore;
    {
        std::lock_guard guard(stateLock_);
        // Taken before the read: if saves_ is 3 here and store raises it to 4 meanwhile, the
        // comparison below fails and the older answer is dropped.
        savesBefore = saves_;
    }
    std::optional<std::string> stored;
    {
        std::lock_guard guard(storeLock_);
        stored = readStoredKey();
    }
    {
        std::lock_guard guard(stateLock_);
        if (saves_ != savesBefore) return;  // a save since then has the last word
    }
    keep(std::move(stored));
}

void APIKeyStore::refreshInBackground() {
    {
        std::lock_guard guard(jobsLock_);
        // A burst of change reports collapses into one queued read.
        if (refreshQueued_ || stopping_) return;
        refreshQueued_ = true;
    }
    post([this] {
        {
            std::lock_guard guard(jobsLock_);
            // Lowered before the read, not after it: a change reported while the read runs then
            // queues a new one instead of being lost.
            refreshQueued_ = false;
        }
        refresh();
    });
}

void APIKeyStore::saveAPIKey(const std::string& key) { store(trimmed(key)); }

void APIKeyStore::saveAPIKeyInBackground(const std::string& key, std::function<void(bool)> done) {
    const std::string value = trimmed(key);
    {
        // In effect at once: the next dictation uses it while the credential store takes its time.
        std::lock_guard guard(stateLock_);
        ++saves_;
        storedKey_ = value;
        // Emptying the key leaves answer_ alone, since store has yet to find out whether a named
        // suite still holds one.
        if (!value.empty()) answer_ = StoreAnswer::answered;
    }
    changed();
    post([this, value, done = std::move(done)] {
        const bool kept = store(value);
        if (done) done(kept);
    });
}

void APIKeyStore::setChangeHandler(std::function<void()> handler) {
    std::lock_guard guard(stateLock_);
    onChange_ = std::move(handler);
}

bool APIKeyStore::store(const std::string& value) {
    std::optional<std::string> stored;
    bool kept;
    {
        std::lock_guard guard(storeLock_);
        {
            std::lock_guard state(stateLock_);
            ++saves_;
        }
        // A failed write shows only in the return value; a non-empty key still takes effect in
        // memory.
        kept = credentials_->tryWrite(defaultsKey_, value);
        clearDefaultsEntries();
        // An empty key falls back to what older preferences hold, then to the environment.
        stored = value.empty() ? readStoredKey() : std::optional<std::string>(value);
    }
    if (!stored) {
        // Emptied, and the store did not say what is left: the environment's key, if any.
        std::lock_guard guard(stateLock_);
        // keep leaves the cached key as it is when given nothing, so without this the removed key
        // would stay in effect.
        storedKey_.clear();
    }
    keep(std::move(stored));
    return kept;
}

std::optional<std::string> APIKeyStore::readStoredKey() {
    const std::optional<std::string> answer = credentials_->tryRead(defaultsKey_);
    // Nothing is imported without an answer, because the write below could replace a key the store
    // does hold.
    if (!answer) return std::nullopt;
    const std::string key = trimmed(*answer);
    if (!key.empty()) return key;

    std::string found = trimmed(defaults_->string(defaultsKey_));
    if (found.empty()) found = trimmed(defaults_->string(legacyDefaultsKey_));
    // The two named suites: the legacy application's first, then our own bundle's;
    // in each the legacy key before the current one. They are only read.
    for (const auto* suiteName : {&legacyBundleIdentifier_, &currentBundleIdentifier_}) {
        if (!found.empty()) break;
        auto suite = defaults_->openSuite(*suiteName);
        if (!suite) continue;
        found = trimmed(suite->string(legacyDefaultsKey_));
        if (found.empty()) found = trimmed(suite->string(defaultsKey_));
    }
    // An empty string, unlike nullopt, tells keep that the store answered and there is no key.
    if (found.empty()) return std::string();

    credentials_->write(defaultsKey_, found);
    clearDefaultsEntries();
    return found;
}

// Touches only the standard preferences; the named suites stay as they are, so an emptied key can
// be found there again.
void APIKeyStore::clearDefaultsEntries() {
    defaults_->set(defaultsKey_, "");
    defaults_->set(legacyDefaultsKey_, "");
}

void APIKeyStore::keep(std::optional<std::string> stored) {
    {
        std::lock_guard guard(stateLock_);
        if (stored) {
            storedKey_ = std::move(*stored);
            // answer_ never leaves this state, so a later silence does not make awaitingStore true
            // again.
            answer_ = StoreAnswer::answered;
        } else if (answer_ != StoreAnswer::answered) {
            answer_ = StoreAnswer::silent;
        }
        // A store that stops answering keeps the key it gave last.
    }
    changed();
}

void APIKeyStore::changed() {
    std::function<void()> handler;
    {
        std::lock_guard guard(stateLock_);
        // Copied so that it runs without stateLock_: a handler may then call currentAPIKey or
        // setChangeHandler without deadlocking.
        handler = onChange_;
    }
    if (handler) handler();
}

void APIKeyStore::post(std::function<void()> job) {
    std::lock_guard guard(jobsLock_);
    if (stopping_) return;
    jobs_.push_back(std::move(job));
    if (!thread_.joinable()) {
        thread_ = OwnedThread("key store", [this] { runJobs(); });
    }
    jobsWake_.notify_one();
}

void APIKeyStore::runJobs() {
    std::unique_lock lock(jobsLock_);
    for (;;) {
        jobsWake_.wait(lock, [&] { return stopping_ || !jobs_.empty(); });
        // The queue is tested rather than stopping_, so jobs queued before the stop still run.
        if (jobs_.empty()) return;  // stopping, and nothing left to finish
        auto job = std::move(jobs_.front());
        jobs_.pop_front();
        // Jobs run unlocked, because a refresh job takes jobsLock_ itself and callers must be able
        // to post meanwhile.
        lock.unlock();
        job();
        lock.lock();
    }
}

}  // namespace murmurly
