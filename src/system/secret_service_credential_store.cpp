#include "system/secret_service_credential_store.h"

#include <libsecret/secret.h>

#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

#include "system/app_identity.h"

namespace murmurly {

namespace {

const SecretSchema* schema() {
    static const SecretSchema value = {
        kCredentialSchemaName,
        SECRET_SCHEMA_NONE,
        {
            {kCredentialNameAttribute, SECRET_SCHEMA_ATTRIBUTE_STRING},
            {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING},
        },
        0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
    };
    return &value;
}

// One call to the Secret Service on its own thread. The caller waits at most a bounded
// time; a call still running then is cancelled and left to finish on its own (it owns
// its share of this state).
struct Call {
    std::mutex mutex;
    std::condition_variable finished;
    bool done = false;
    std::string result;
    GCancellable* cancellable = g_cancellable_new();

    ~Call() { g_object_unref(cancellable); }
};

// Runs body(cancellable) on a worker thread; returns its result, or empty when it did not
// finish within timeout.
std::string runBounded(std::function<std::string(GCancellable*)> body, std::chrono::milliseconds timeout) {
    auto call = std::make_shared<Call>();
    try {
        std::thread([call, body = std::move(body)] {
            std::string result = body(call->cancellable);
            std::lock_guard guard(call->mutex);
            call->result = std::move(result);
            call->done = true;
            call->finished.notify_all();
        }).detach();
    } catch (const std::system_error&) {
        return {};  // no thread to run it on: counts as an unreachable store
    }
    std::unique_lock lock(call->mutex);
    if (call->finished.wait_for(lock, timeout, [&] { return call->done; })) return std::move(call->result);
    // Cancelling dismisses a pending unlock prompt; give the call a moment to wind down
    // so the next one does not meet it, but never wait on it for long.
    g_cancellable_cancel(call->cancellable);
    call->finished.wait_for(lock, std::chrono::milliseconds(500), [&] { return call->done; });
    // libsecret's shared connection to the service keeps stale state after a cancelled
    // prompt (items read as absent even once the keyring is unlocked): let the next call
    // make a fresh one.
    secret_service_disconnect();
    return {};
}

}  // namespace

struct SecretServiceCredentialStore::Impl {
    std::string label;
    std::chrono::milliseconds timeout;
};

SecretServiceCredentialStore::SecretServiceCredentialStore(std::string label, std::chrono::milliseconds timeout)
    : impl_(std::make_unique<Impl>(Impl{std::move(label), timeout})) {}

SecretServiceCredentialStore::~SecretServiceCredentialStore() = default;

std::string SecretServiceCredentialStore::read(const std::string& name) {
    return runBounded(
        [name](GCancellable* cancellable) {
            GError* error = nullptr;
            gchar* secret = secret_password_lookup_sync(schema(), cancellable, &error, kCredentialNameAttribute,
                                                        name.c_str(), nullptr);
            if (error) g_error_free(error);
            if (!secret) return std::string();
            std::string text(secret);
            secret_password_free(secret);  // wipes libsecret's copy
            return text;
        },
        impl_->timeout);
}

void SecretServiceCredentialStore::write(const std::string& name, const std::string& text) {
    runBounded(
        [name, text, label = impl_->label](GCancellable* cancellable) {
            GError* error = nullptr;
            if (text.empty()) {
                // An empty text empties the item: nothing of it stays in the keyring.
                secret_password_clear_sync(schema(), cancellable, &error, kCredentialNameAttribute, name.c_str(),
                                           nullptr);
            } else {
                secret_password_store_sync(schema(), SECRET_COLLECTION_DEFAULT, label.c_str(), text.c_str(),
                                           cancellable, &error, kCredentialNameAttribute, name.c_str(), nullptr);
            }
            if (error) g_error_free(error);
            return std::string();
        },
        impl_->timeout);
}

}  // namespace murmurly
