#include "system/notification_service.h"

#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <utility>

#include "system/app_identity.h"
#include "system/session_bus.h"

namespace murmurly {

namespace {

constexpr char kService[] = "org.freedesktop.Notifications";
constexpr char kPath[] = "/org/freedesktop/Notifications";
constexpr int kProbeTimeoutMs = 2000;
// A server started on demand by the bus gets longer to answer its first call.
constexpr int kNotifyTimeoutMs = 5000;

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
    bool available = false;
    bool escapeBody = false;

    std::mutex mutex;
    std::condition_variable wake;
    std::deque<std::pair<std::string, std::string>> queue;
    bool stopping = false;
    std::thread worker;

    // The worker's connection, opened on first use and again after the bus dropped it.
    std::unique_ptr<SessionBus> bus;

    void run() {
        std::unique_lock lock(mutex);
        for (;;) {
            wake.wait(lock, [&] { return stopping || !queue.empty(); });
            if (queue.empty()) return;  // stopping, and everything queued has been sent
            auto [title, body] = std::move(queue.front());
            queue.pop_front();
            lock.unlock();
            send(title, body);
            lock.lock();
        }
    }

    void send(const std::string& title, const std::string& body) {
        if (!bus || !bus->isConnected()) bus = SessionBus::connect(kProbeTimeoutMs);
        if (!bus) return;
        DBusMessage* m = notifyMessage(title, escapeBody ? escapeMarkup(body) : body);
        // The reply (the notification's id) is waited for only to keep the sends in order
        // and bounded; it is not used.
        DBusMessagePtr reply(bus->call(m, kNotifyTimeoutMs));
    }
};

NotificationService::NotificationService() : impl_(std::make_unique<Impl>()) {
    auto bus = SessionBus::connect(kProbeTimeoutMs);
    if (bus && (bus->nameHasOwner(kService, kProbeTimeoutMs) || bus->isActivatable(kService, kProbeTimeoutMs))) {
        impl_->available = true;
        // Asking the capabilities starts a server that is only activatable; worth it, as
        // the first notification would start it anyway.
        impl_->escapeBody = serverReadsMarkup(*bus);
        impl_->bus = std::move(bus);
        impl_->worker = std::thread([impl = impl_.get()] { impl->run(); });
    }
}

NotificationService::~NotificationService() {
    if (impl_->worker.joinable()) {
        {
            std::lock_guard guard(impl_->mutex);
            impl_->stopping = true;
        }
        impl_->wake.notify_all();
        impl_->worker.join();
    }
}

bool NotificationService::isAvailable() const { return impl_->available; }

asio::awaitable<void> NotificationService::requestAuthorization() { co_return; }

void NotificationService::notify(const std::string& title, const std::string& body) {
    if (!impl_->available) return;
    {
        std::lock_guard guard(impl_->mutex);
        impl_->queue.emplace_back(title, body);
    }
    impl_->wake.notify_one();
}

}  // namespace murmurly
