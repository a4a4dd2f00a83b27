#include "system/secret_service_credential_store.h"

#include <libsecret/secret.h>

#include <functional>
#include <memory>

#include "system/app_identity.h"
#include "system/bounded_worker.h"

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

// Runs body(cancellable) on the store's worker; returns its result, or empty when it did
// not finish within timeout.
std::string runBounded(BoundedWorker& worker, std::function<std::string(GCancellable*)> body,
                       std::chrono::milliseconds timeout) {
    std::shared_ptr<GCancellable> cancellable(g_cancellable_new(), g_object_unref);
    auto result = worker.run<std::string>(
        timeout, [cancellable, body = std::move(body)] { return body(cancellable.get()); },
        // Cancelling dismisses a pending unlock prompt; give the call a moment to wind
        // down so the next one does not meet it, but never wait on it for long.
        [cancellable] { g_cancellable_cancel(cancellable.get()); }, std::chrono::milliseconds(500));
    if (result) return std::move(*result);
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
    // Calls take turns on one thread: a keyring that hangs holds up the calls behind it
    // (each for its own bound), never more threads.
    BoundedWorker worker;
};

SecretServiceCredentialStore::SecretServiceCredentialStore(std::string label, std::chrono::milliseconds timeout)
    : impl_(std::make_unique<Impl>()) {
    impl_->label = std::move(label);
    impl_->timeout = timeout;
}

SecretServiceCredentialStore::~SecretServiceCredentialStore() = default;

std::string SecretServiceCredentialStore::read(const std::string& name) {
    return runBounded(
        impl_->worker, [name](GCancellable* cancellable) {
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
        impl_->worker, [name, text, label = impl_->label](GCancellable* cancellable) {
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
