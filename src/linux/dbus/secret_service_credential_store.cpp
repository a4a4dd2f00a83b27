#include "linux/dbus/secret_service_credential_store.h"

#include <libsecret/secret.h>

#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "core/app_identity.h"
#include "core/bounded_worker.h"
#include "core/owned_thread.h"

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

// Runs body(cancellable) on the store's worker; returns its result, or nothing when it did
// not finish within timeout.
template <class T>
std::optional<T> runBounded(BoundedWorker& worker, std::function<T(GCancellable*)> body,
                            std::chrono::milliseconds timeout) {
    std::shared_ptr<GCancellable> cancellable(g_cancellable_new(), g_object_unref);
    auto result = worker.run<T>(
        timeout, [cancellable, body = std::move(body)] { return body(cancellable.get()); },
        // Cancelling dismisses a pending unlock prompt; give the call a moment to wind
        // down so the next one does not meet it, but never wait on it for long.
        [cancellable] { g_cancellable_cancel(cancellable.get()); }, std::chrono::milliseconds(500));
    if (result) return result;
    // libsecret's shared connection to the service keeps stale state after a cancelled
    // prompt (items read as absent even once the keyring is unlocked): let the next call
    // make a fresh one.
    secret_service_disconnect();
    return std::nullopt;
}

// The Secret Service's signals about items and collections, followed on a thread with a
// GLib main context of its own (nothing else iterates it, so no other thread takes our
// signals), calling handler for each.
class ChangeWatcher {
public:
    explicit ChangeWatcher(std::function<void()> handler) : handler_(std::move(handler)) {
        context_ = g_main_context_new();
        loop_ = g_main_loop_new(context_, FALSE);
        cancellable_ = g_cancellable_new();
        thread_ = OwnedThread("keyring signals", [this] { run(); });
    }

    ~ChangeWatcher() {
        g_cancellable_cancel(cancellable_);
        // Through the context, so a loop that has not started yet still sees it.
        GSource* quit = g_idle_source_new();
        g_source_set_callback(
            quit, [](gpointer loop) { g_main_loop_quit(static_cast<GMainLoop*>(loop)); return G_SOURCE_REMOVE; },
            loop_, nullptr);
        g_source_attach(quit, context_);
        g_source_unref(quit);
        thread_.join();
        g_object_unref(cancellable_);
        g_main_loop_unref(loop_);
        g_main_context_unref(context_);
    }

    void setHandler(std::function<void()> handler) {
        std::lock_guard guard(lock_);
        handler_ = std::move(handler);
    }

private:
    void run() {
        g_main_context_push_thread_default(context_);
        // Asynchronous, so a bus that never answers cannot hold the thread past the quit.
        g_bus_get(G_BUS_TYPE_SESSION, cancellable_, &ChangeWatcher::connected, this);
        g_main_loop_run(loop_);
        if (connection_) {
            for (guint id : subscriptions_) g_dbus_connection_signal_unsubscribe(connection_, id);
            g_object_unref(connection_);
        }
        g_main_context_pop_thread_default(context_);
    }

    static void connected(GObject*, GAsyncResult* result, gpointer self) {
        auto* watcher = static_cast<ChangeWatcher*>(self);
        GError* error = nullptr;
        GDBusConnection* connection = g_bus_get_finish(result, &error);
        if (error) g_error_free(error);
        if (!connection) return;
        watcher->connection_ = connection;
        // Items created, changed or deleted in a collection; a collection locked, unlocked,
        // created or removed.
        for (const char* interface : {"org.freedesktop.Secret.Collection", "org.freedesktop.Secret.Service"}) {
            watcher->subscriptions_.push_back(g_dbus_connection_signal_subscribe(
                connection, nullptr, interface, nullptr, nullptr, nullptr, G_DBUS_SIGNAL_FLAGS_NONE,
                &ChangeWatcher::signalled, watcher, nullptr));
        }
    }

    static void signalled(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant*,
                          gpointer self) {
        auto* watcher = static_cast<ChangeWatcher*>(self);
        std::lock_guard guard(watcher->lock_);
        if (watcher->handler_) watcher->handler_();
    }

    std::mutex lock_;
    std::function<void()> handler_;
    GMainContext* context_ = nullptr;
    GMainLoop* loop_ = nullptr;
    GCancellable* cancellable_ = nullptr;
    GDBusConnection* connection_ = nullptr;  // the watcher's thread only
    std::vector<guint> subscriptions_;
    OwnedThread thread_;
};

}  // namespace

struct SecretServiceCredentialStore::Impl {
    std::string label;
    std::chrono::milliseconds timeout;
    // Calls take turns on one thread: a keyring that hangs holds up the calls behind it
    // (each for its own bound), never more threads.
    BoundedWorker worker{std::chrono::seconds(2), "keyring"};
    std::mutex watchLock;
    std::unique_ptr<ChangeWatcher> watcher;
};

SecretServiceCredentialStore::SecretServiceCredentialStore(std::string label, std::chrono::milliseconds timeout)
    : impl_(std::make_unique<Impl>()) {
    impl_->label = std::move(label);
    impl_->timeout = timeout;
}

SecretServiceCredentialStore::~SecretServiceCredentialStore() = default;

std::string SecretServiceCredentialStore::read(const std::string& name) { return tryRead(name).value_or(""); }

void SecretServiceCredentialStore::write(const std::string& name, const std::string& text) { tryWrite(name, text); }

std::optional<std::string> SecretServiceCredentialStore::tryRead(const std::string& name) {
    return runBounded<std::string>(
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

bool SecretServiceCredentialStore::tryWrite(const std::string& name, const std::string& text) {
    const auto kept = runBounded<bool>(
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
            const bool ok = !error;
            if (error) g_error_free(error);
            return ok;
        },
        impl_->timeout);
    return kept.value_or(false);
}

void SecretServiceCredentialStore::watchChanges(std::function<void()> onChange) {
    std::lock_guard guard(impl_->watchLock);
    if (impl_->watcher) {
        impl_->watcher->setHandler(std::move(onChange));
    } else if (onChange) {
        impl_->watcher = std::make_unique<ChangeWatcher>(std::move(onChange));
    }
}

}  // namespace murmurly
