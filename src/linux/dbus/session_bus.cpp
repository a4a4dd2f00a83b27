/*
 * Opens private libdbus connections and runs blocking calls, signal waits and non-blocking reads
 * on them. A connection goes through two stages: open() creates and registers it in a shared
 * registry, then hello() authenticates and obtains its bus name, after which the other methods can
 * talk to peers. Method calls funnel through call(), which consumes the request and turns an error
 * into a null reply. The registry's mutex covers the set of live connections and the quit flag, so
 * another thread can shut sockets down while their owner is blocked in libdbus.
 */
#include "linux/dbus/session_bus.h"

#include <sys/socket.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <mutex>
#include <set>

namespace murmurly {

namespace {

constexpr char kBusService[] = "org.freedesktop.DBus";
constexpr char kBusPath[] = "/org/freedesktop/DBus";
constexpr char kProperties[] = "org.freedesktop.DBus.Properties";

void initThreads() {
    // A function-local static runs its initialiser once, even when several threads arrive
    // together. open() calls this first because libdbus needs its locks set up before connections
    // are used from different threads.
    static const bool ready = dbus_threads_init_default();
    (void)ready;
}

}  // namespace

// Every open connection of one maker, so that quitting can cut all their waits short. The
// mutex also keeps a connection's socket open while another thread shuts it down. Shared
// by the maker and its connections: one that outlives the maker still finds it.
struct SessionBusConnections::Registry {
    std::mutex mutex;
    // Raw pointers that own nothing: the SessionBus constructor inserts itself and the destructor
    // erases itself, both under the mutex, so an entry found while holding it is still alive.
    std::set<SessionBus*> open;
    // Goes from false to true once and is never reset, so a maker that has quit stays unusable.
    bool abandoned = false;
};

SessionBusConnections::SessionBusConnections() : registry_(std::make_shared<Registry>()) {}

SessionBusConnections::~SessionBusConnections() = default;

std::optional<std::string> SessionBus::address() {
    // An empty variable counts as unset and falls through to the runtime directory.
    if (const char* env = std::getenv("DBUS_SESSION_BUS_ADDRESS"); env && *env) return std::string(env);
    if (const char* runtime = std::getenv("XDG_RUNTIME_DIR"); runtime && *runtime) {
        const std::string path = std::string(runtime) + "/bus";
        struct stat info {};
        // With XDG_RUNTIME_DIR=/run/user/1000 the result is unix:path=/run/user/1000/bus, provided
        // that path is a socket; a regular file or a missing entry gives nullopt.
        if (::stat(path.c_str(), &info) == 0 && S_ISSOCK(info.st_mode)) return "unix:path=" + path;
    }
    return std::nullopt;
}

std::unique_ptr<SessionBus> SessionBusConnections::connect(int timeoutMs) {
    const auto where = SessionBus::address();
    if (!where) return nullptr;
    return connect(*where, timeoutMs);
}

std::unique_ptr<SessionBus> SessionBusConnections::connect(const std::string& address, int timeoutMs) {
    auto bus = open(address);
    // If registration fails, leaving the scope destroys the bus, which unregisters and closes the
    // half-made connection.
    if (!bus || !bus->hello(timeoutMs)) return nullptr;
    return bus;
}

std::unique_ptr<SessionBus> SessionBusConnections::open(const std::string& address) {
    initThreads();
    {
        std::lock_guard lock(registry_->mutex);
        // An early way out that spares a pointless connection. The lock is released before
        // connecting, so the flag may still change; the SessionBus constructor checks it again.
        if (registry_->abandoned) return nullptr;
    }
    DBusError error;
    dbus_error_init(&error);
    DBusConnection* connection = dbus_connection_open_private(address.c_str(), &error);
    dbus_error_free(&error);
    if (!connection) return nullptr;
    // With this flag on, libdbus would exit the whole process when the bus goes away; here a lost
    // bus must surface as failed calls instead.
    dbus_connection_set_exit_on_disconnect(connection, FALSE);
    int socket = -1;
    // The value -1 means no usable descriptor, and both places that shut a socket down test for
    // it.
    if (!dbus_connection_get_socket(connection, &socket)) socket = -1;
    std::unique_ptr<SessionBus> bus(new SessionBus(registry_, connection, socket));
    if (!bus->connection_) return nullptr;  // the maker is quitting
    return bus;
}

bool SessionBus::hello(int timeoutMs) {
    // Authentication first, in short slices: a call made before it would wait for it without
    // any limit on a bus that accepted the connection and never answers.
    using Clock = std::chrono::steady_clock;
    // One deadline covers both authentication and the Hello call, so time spent on the first is
    // taken from the second.
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    while (!dbus_connection_get_is_authenticated(connection_)) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        // With 250 ms left the slices are at most 100, 100 and 50 ms. The read returns false once
        // the connection is cut, so an interrupt ends the loop without waiting for the deadline.
        if (left <= 0 || !dbus_connection_read_write(connection_, int(std::min<long long>(left, 100)))) return false;
    }
    // Measured again after the loop: with a 2000 ms budget and 300 ms spent authenticating, Hello
    // gets about 1700 ms.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return false;
    timeoutMs = int(left);
    // Hello by hand rather than dbus_bus_register(), which would wait up to 25 s on a bus
    // that does not answer.
    DBusMessagePtr reply(call(dbus_message_new_method_call(kBusService, kBusPath, kBusService, "Hello"), timeoutMs));
    if (!reply) return false;
    // The string belongs to the reply, so it is copied into uniqueName_ before the reply is
    // released.
    const char* name = nullptr;
    if (dbus_message_get_args(reply.get(), nullptr, DBUS_TYPE_STRING, &name, DBUS_TYPE_INVALID) && name)
        uniqueName_ = name;
    return true;
}

SessionBus::SessionBus(std::shared_ptr<SessionBusConnections::Registry> registry, DBusConnection* connection,
                       int socket)
    : registry_(std::move(registry)), connection_(connection), socket_(socket) {
    // Checking the flag and inserting happen under one lock. Either abandonAll() finds this
    // connection in the set, or this constructor sees the flag; no connection can slip between the
    // two.
    std::lock_guard lock(registry_->mutex);
    if (registry_->abandoned) {
        // A private connection must be closed before its last reference is dropped. The null
        // pointer left behind tells open() to give up and the destructor to do nothing.
        dbus_connection_close(connection_);
        dbus_connection_unref(connection_);
        connection_ = nullptr;
        return;
    }
    registry_->open.insert(this);
}

SessionBus::~SessionBus() {
    if (!connection_) return;
    {
        std::lock_guard lock(registry_->mutex);
        // Unregistering comes before closing: once the descriptor is closed its number can be
        // reused, and abandonAll() would then shut down an unrelated socket.
        registry_->open.erase(this);
    }
    dbus_connection_close(connection_);
    dbus_connection_unref(connection_);
}

void SessionBus::interrupt() {
    std::lock_guard lock(registry_->mutex);
    // Shutting the socket down wakes a poll on it in another thread at once, which closing
    // it would not; libdbus then sees the bus gone and fails the wait.
    if (connection_ && socket_ >= 0) ::shutdown(socket_, SHUT_RDWR);
}

void SessionBusConnections::abandonAll() {
    std::lock_guard lock(registry_->mutex);
    // Set under the same lock as the loop, so a connection being constructed meanwhile is refused
    // afterwards. The sockets are shut down but not closed; each owner still closes its own.
    registry_->abandoned = true;
    for (SessionBus* bus : registry_->open)
        if (bus->socket_ >= 0) ::shutdown(bus->socket_, SHUT_RDWR);
}

bool SessionBus::isConnected() const { return dbus_connection_get_is_connected(connection_); }

DBusMessage* SessionBus::call(DBusMessage* message, int timeoutMs) {
    CallError ignored;
    return call(message, timeoutMs, ignored);
}

DBusMessage* SessionBus::call(DBusMessage* message, int timeoutMs, CallError& failure) {
    // Null is what libdbus returns when it cannot allocate a message, so callers can pass a
    // freshly built message straight in.
    if (!message) return nullptr;
    // Drops the caller's reference on every path; libdbus takes its own while it needs the
    // message.
    DBusMessagePtr owned(message);
    DBusError error;
    dbus_error_init(&error);
    DBusMessage* reply = dbus_connection_send_with_reply_and_block(connection_, message, timeoutMs, &error);
    // The caller's failure is written only here, so it keeps its earlier contents on success. The
    // text is copied because freeing the error releases it.
    if (!reply && dbus_error_is_set(&error)) {
        failure.name = error.name ? error.name : "";
        failure.message = error.message ? error.message : "";
    }
    dbus_error_free(&error);
    return reply;
}

bool SessionBus::send(DBusMessage* message) {
    if (!message) return false;
    DBusMessagePtr owned(message);
    dbus_message_set_no_reply(message, TRUE);
    if (!dbus_connection_send(connection_, message, nullptr)) return false;
    dbus_connection_flush(connection_);
    // Sending merely queues the message and flushing reports nothing, so a connection lost while
    // writing is detected here.
    return dbus_connection_get_is_connected(connection_);
}

DBusMessage* SessionBus::popMessage() {
    if (DBusMessage* message = dbus_connection_pop_message(connection_)) return message;
    // A zero timeout reads what is ready without blocking. One read can bring in several messages,
    // so a main loop should keep popping until null, or queued ones wait although the socket is no
    // longer readable.
    dbus_connection_read_write(connection_, 0);
    return dbus_connection_pop_message(connection_);
}

bool SessionBus::nameHasOwner(const std::string& name, int timeoutMs) {
    DBusMessage* m = dbus_message_new_method_call(kBusService, kBusPath, kBusService, "NameHasOwner");
    const char* n = name.c_str();
    if (!m || !dbus_message_append_args(m, DBUS_TYPE_STRING, &n, DBUS_TYPE_INVALID)) {
        // The message has not reached call() yet, so it must be released by hand; after call() it
        // must not be touched.
        if (m) dbus_message_unref(m);
        return false;
    }
    DBusMessagePtr reply(call(m, timeoutMs));
    dbus_bool_t owned = FALSE;
    // False also covers a timeout or a bus error, so it does not prove that the name is unowned.
    return reply && dbus_message_get_args(reply.get(), nullptr, DBUS_TYPE_BOOLEAN, &owned, DBUS_TYPE_INVALID) && owned;
}

bool SessionBus::isActivatable(const std::string& name, int timeoutMs) {
    DBusMessagePtr reply(
        call(dbus_message_new_method_call(kBusService, kBusPath, kBusService, "ListActivatableNames"), timeoutMs));
    if (!reply) return false;
    char** names = nullptr;
    int count = 0;
    if (!dbus_message_get_args(reply.get(), nullptr, DBUS_TYPE_ARRAY, DBUS_TYPE_STRING, &names, &count,
                               DBUS_TYPE_INVALID))
        return false;
    bool found = false;
    for (int i = 0; i < count; ++i) found = found || name == names[i];
    // Unlike a single string argument, an array of strings is allocated for the caller and must be
    // freed.
    dbus_free_string_array(names);
    return found;
}

std::optional<bool> SessionBus::booleanProperty(const char* destination, const char* path, const char* interface,
                                                const char* property, int timeoutMs) {
    DBusMessage* m = dbus_message_new_method_call(destination, path, kProperties, "Get");
    if (!m || !dbus_message_append_args(m, DBUS_TYPE_STRING, &interface, DBUS_TYPE_STRING, &property,
                                        DBUS_TYPE_INVALID)) {
        if (m) dbus_message_unref(m);
        return std::nullopt;
    }
    DBusMessagePtr reply(call(m, timeoutMs));
    if (!reply) return std::nullopt;
    DBusMessageIter iter, variant;
    // Get wraps its value in a variant, which has to be entered with a second iterator. The
    // nullopt results keep "no usable answer" apart from a property that is false.
    if (!dbus_message_iter_init(reply.get(), &iter) || dbus_message_iter_get_arg_type(&iter) != DBUS_TYPE_VARIANT)
        return std::nullopt;
    dbus_message_iter_recurse(&iter, &variant);
    // Checked before reading because get_basic writes whatever type it finds, and value has room
    // for a boolean only.
    if (dbus_message_iter_get_arg_type(&variant) != DBUS_TYPE_BOOLEAN) return std::nullopt;
    dbus_bool_t value = FALSE;
    dbus_message_iter_get_basic(&variant, &value);
    return value != FALSE;
}

bool SessionBus::setBooleanProperty(const char* destination, const char* path, const char* interface,
                                    const char* property, bool value, int timeoutMs) {
    DBusMessage* m = dbus_message_new_method_call(destination, path, kProperties, "Set");
    if (!m) return false;
    DBusMessagePtr owned(m);
    DBusMessageIter iter, variant;
    // libdbus reads a dbus_bool_t through the pointer, which is wider than a C++ bool, so the
    // value is converted first.
    dbus_bool_t v = value ? TRUE : FALSE;
    dbus_message_iter_init_append(m, &iter);
    if (!dbus_message_iter_append_basic(&iter, DBUS_TYPE_STRING, &interface) ||
        !dbus_message_iter_append_basic(&iter, DBUS_TYPE_STRING, &property) ||
        !dbus_message_iter_open_container(&iter, DBUS_TYPE_VARIANT, DBUS_TYPE_BOOLEAN_AS_STRING, &variant))
        return false;
    if (!dbus_message_iter_append_basic(&variant, DBUS_TYPE_BOOLEAN, &v)) {
        // An opened container must be closed or abandoned before the message is let go.
        dbus_message_iter_abandon_container(&iter, &variant);
        return false;
    }
    if (!dbus_message_iter_close_container(&iter, &variant)) return false;
    // Ownership passes to call() here; keeping it in owned as well would unref the message twice.
    DBusMessagePtr reply(call(owned.release(), timeoutMs));
    return reply != nullptr;
}

bool SessionBus::addMatch(const std::string& rule, int timeoutMs) {
    DBusMessage* m = dbus_message_new_method_call(kBusService, kBusPath, kBusService, "AddMatch");
    const char* r = rule.c_str();
    if (!m || !dbus_message_append_args(m, DBUS_TYPE_STRING, &r, DBUS_TYPE_INVALID)) {
        if (m) dbus_message_unref(m);
        return false;
    }
    DBusMessagePtr reply(call(m, timeoutMs));
    // Waiting for the reply means the rule is already in force on return, so a signal triggered
    // afterwards is not missed.
    return reply != nullptr;
}

bool SessionBus::watchOwner(const std::string& name, int timeoutMs) {
    return addMatch(std::string("type='signal',sender='") + kBusService + "',interface='" + kBusService +
                        "',member='NameOwnerChanged',arg0='" + name + "'",
                    timeoutMs);
}

DBusMessage* SessionBus::waitForSignal(const char* interface, const char* member, const std::string& path,
                                       int timeoutMs) {
    bool vanished = false;
    return waitForSignal(interface, member, path, timeoutMs, {}, vanished);
}

DBusMessage* SessionBus::waitForSignal(const char* interface, const char* member, const std::string& path,
                                       int timeoutMs, const std::string& peer, bool& vanished) {
    using Clock = std::chrono::steady_clock;
    // Reset first, so a timeout or lost connection is not mistaken for a vanished peer.
    vanished = false;
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
        // Replies to earlier calls are never waiting here: every call blocks for its own.
        while (DBusMessage* message = dbus_connection_pop_message(connection_)) {
            if (dbus_message_is_signal(message, interface, member) && dbus_message_has_path(message, path.c_str()))
                return message;
            // The sender check accepts the notice from the bus itself, not a like-named signal
            // from another client.
            if (!peer.empty() && dbus_message_is_signal(message, kBusService, "NameOwnerChanged") &&
                dbus_message_has_sender(message, kBusService)) {
                const char *name = nullptr, *oldOwner = nullptr, *newOwner = nullptr;
                // An empty new owner means the name was given up. A handover from :1.42 to :1.57
                // has a non-empty one, so the wait goes on. The strings live in the message, hence
                // the comparison before the unref.
                if (dbus_message_get_args(message, nullptr, DBUS_TYPE_STRING, &name, DBUS_TYPE_STRING, &oldOwner,
                                          DBUS_TYPE_STRING, &newOwner, DBUS_TYPE_INVALID) &&
                    peer == name && (!newOwner || !*newOwner)) {
                    dbus_message_unref(message);
                    vanished = true;
                    return nullptr;
                }
            }
            dbus_message_unref(message);
        }
        // The deadline is tested after the queue is drained, so a signal already received is
        // returned even with a timeout of zero.
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left <= 0 || !dbus_connection_get_is_connected(connection_)) return nullptr;
        if (!dbus_connection_read_write(connection_, int(std::min<long long>(left, 100)))) return nullptr;
    }
}

}  // namespace murmurly
