#include "linux/dbus/notification_service.h"

#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <utility>

#include "core/app_identity.h"
#include "core/owned_thread.h"
#include "linux/dbus/session_bus.h"

namespace murmurly {

namespace {

constexpr char kService[] = "org.freedesktop.Notifications";
constexpr char kPath[] = "/org/freedesktop/Notifications";
constexpr int kProbeTimeoutMs = 2000;
// How long quitting waits for the worker to write what is queued.
constexpr auto kStopGrace = std::chrono::milliseconds(500);

// Servers that announce "body-markup" read the body as markup: escape it so the text
// shows as written.
std::string escapeMarkup(const std::string& text) {
    std::string out;
    out.reserve(text.size());
    for (const char c : text) {
        switch (c) {
            case '&': out += "&amp;"; break;
            case '<': out += "&lt;"; break;
            case '>': out += "&gt;"; break;
            default: out += c; break;
        }
    }
    return out;
}

bool serverReadsMarkup(SessionBus& bus) {
    DBusMessagePtr reply(bus.call(dbus_message_new_method_call(kService, kPath, kService, "GetCapabilities"),
                                  kProbeTimeoutMs));
    if (!reply) return false;
    char** capabilities = nullptr;
    int count = 0;
    if (!dbus_message_get_args(reply.get(), nullptr, DBUS_TYPE_ARRAY, DBUS_TYPE_STRING, &capabilities, &count,
                               DBUS_TYPE_INVALID))
        return false;
    bool markup = false;
    for (int i = 0; i < count; ++i) markup = markup || std::string(capabilities[i]) == "body-markup";
    dbus_free_string_array(capabilities);
    return markup;
}

bool appendEntry(DBusMessageIter* dict, const char* key, const char* signature, int type, const void* value) {
    DBusMessageIter entry, variant;
    if (!dbus_message_iter_open_container(dict, DBUS_TYPE_DICT_ENTRY, nullptr, &entry)) return false;
    bool ok = dbus_message_iter_append_basic(&entry, DBUS_TYPE_STRING, &key) &&
              dbus_message_iter_open_container(&entry, DBUS_TYPE_VARIANT, signature, &variant);
    if (ok) {
        ok = dbus_message_iter_append_basic(&variant, type, value);
        ok = dbus_message_iter_close_container(&entry, &variant) && ok;
    }
    return dbus_message_iter_close_container(dict, &entry) && ok;
}

// Notify(app_name, replaces_id, app_icon, summary, body, actions, hints, expire_timeout).
DBusMessage* notifyMessage(const std::string& title, const std::string& body) {
    DBusMessage* m = dbus_message_new_method_call(kService, kPath, kService, "Notify");
    if (!m) return nullptr;
    const char* appName = kApplicationName;
    const dbus_uint32_t replacesId = 0;  // always a new notification
    const char* icon = "";
    const char* summary = title.c_str();
    const char* text = body.c_str();
    const dbus_int32_t expireTimeout = -1;  // the server's default
    const char* soundName = "message-new-instant";
    const char* desktopEntry = kBundleIdentifier;

    DBusMessageIter iter, actions, hints;
    dbus_message_iter_init_append(m, &iter);
    bool ok = dbus_message_iter_append_basic(&iter, DBUS_TYPE_STRING, &appName) &&
              dbus_message_iter_append_basic(&iter, DBUS_TYPE_UINT32, &replacesId) &&
              dbus_message_iter_append_basic(&iter, DBUS_TYPE_STRING, &icon) &&
              dbus_message_iter_append_basic(&iter, DBUS_TYPE_STRING, &summary) &&
              dbus_message_iter_append_basic(&iter, DBUS_TYPE_STRING, &text);
    ok = ok && dbus_message_iter_open_container(&iter, DBUS_TYPE_ARRAY, DBUS_TYPE_STRING_AS_STRING, &actions) &&
         dbus_message_iter_close_container(&iter, &actions);
    ok = ok && dbus_message_iter_open_container(&iter, DBUS_TYPE_ARRAY, "{sv}", &hints);
    if (ok) {
        ok = appendEntry(&hints, "sound-name", DBUS_TYPE_STRING_AS_STRING, DBUS_TYPE_STRING, &soundName) &&
             appendEntry(&hints, "desktop-entry", DBUS_TYPE_STRING_AS_STRING, DBUS_TYPE_STRING, &desktopEntry);
        ok = dbus_message_iter_close_container(&iter, &hints) && ok;
    }
    ok = ok && dbus_message_iter_append_basic(&iter, DBUS_TYPE_INT32, &expireTimeout);
    if (!ok) {
        dbus_message_unref(m);
        return nullptr;
    }
    return m;
}

}  // namespace

struct NotificationService::Impl {
    std::optional<std::string> address;  // read on the constructing thread
    std::shared_ptr<SessionBusConnections> buses;

    std::mutex mutex;
    std::condition_variable wake;
    bool probed = false;  // the worker has looked for a server
    bool available = false;
    std::deque<std::pair<std::string, std::string>> queue;
    bool stopping = false;
    bool cut = false;       // the owner stopped waiting for the worker: it makes no new connection
    bool finished = false;  // the worker is done
    OwnedThread worker;

    // The worker's connection (opened on first use and again after the bus dropped it),
    // reached under the mutex by the owner only to interrupt it.
    std::unique_ptr<SessionBus> bus;
    bool escapeBody = false;

    void run() {
        probe();
        std::unique_lock lock(mutex);
        for (;;) {
            wake.wait(lock, [&] { return stopping || !queue.empty(); });
            if (queue.empty() || cut) break;  // stopping: everything queued has been sent, or is dropped
            auto [title, body] = std::move(queue.front());
            queue.pop_front();
            lock.unlock();
            send(title, body);
            lock.lock();
        }
        finished = true;
        wake.notify_all();
    }

    // A connection of the worker's, published so that the owner can interrupt its waits.
    bool connect() {
        auto fresh = buses->open(*address);
        {
            std::lock_guard lock(mutex);
            if (cut) return false;
            bus = std::move(fresh);
        }
        if (bus && bus->hello(kProbeTimeoutMs)) return true;
        std::lock_guard lock(mutex);
        bus.reset();
        return false;
    }

    void probe() {
        const bool found = address && connect() &&
                           (bus->nameHasOwner(kService, kProbeTimeoutMs) || bus->isActivatable(kService, kProbeTimeoutMs));
        // Asking the capabilities starts a server that is only activatable; worth it, as the
        // first notification would start it anyway.
        escapeBody = found && serverReadsMarkup(*bus);
        std::lock_guard lock(mutex);
        probed = true;
        available = found;
        if (!found) queue.clear();
        wake.notify_all();
    }

    void send(const std::string& title, const std::string& body) {
        {
            std::lock_guard lock(mutex);
            if (!available) return;
        }
        if ((!bus || !bus->isConnected()) && !connect()) return;
        // Sent without waiting for the server's reply (the notification's id, never used):
        // a server that does not answer costs nothing, and the bus keeps the order.
        bus->send(notifyMessage(title, escapeBody ? escapeMarkup(body) : body));
    }
};

NotificationService::NotificationService(std::shared_ptr<SessionBusConnections> buses)
    : impl_(std::make_unique<Impl>()) {
    impl_->buses = std::move(buses);
    impl_->address = SessionBus::address();
    if (!impl_->address) {
        impl_->probed = true;
        return;
    }
    impl_->worker = OwnedThread("notifications", [impl = impl_.get()] { impl->run(); });
}

NotificationService::~NotificationService() {
    if (!impl_->worker.joinable()) return;
    std::unique_lock lock(impl_->mutex);
    impl_->stopping = true;
    impl_->wake.notify_all();
    // What is queued is written to the bus, which takes it without waiting for the server;
    // a bus or server that keeps the worker waiting beyond the grace loses it.
    if (!impl_->wake.wait_for(lock, kStopGrace, [&] { return impl_->finished; })) {
        impl_->cut = true;
        impl_->queue.clear();
        if (impl_->bus) impl_->bus->interrupt();
        impl_->wake.notify_all();
    }
    lock.unlock();
    impl_->worker.join();
}

bool NotificationService::isAvailable() const {
    std::unique_lock lock(impl_->mutex);
    impl_->wake.wait(lock, [&] { return impl_->probed; });
    return impl_->available;
}

asio::awaitable<void> NotificationService::requestAuthorization() { co_return; }

void NotificationService::notify(const std::string& title, const std::string& body) {
    {
        std::lock_guard guard(impl_->mutex);
        // Queued until the worker knows whether a server is there.
        if ((impl_->probed && !impl_->available) || impl_->stopping) return;
        impl_->queue.emplace_back(title, body);
    }
    impl_->wake.notify_all();
}

}  // namespace murmurly
