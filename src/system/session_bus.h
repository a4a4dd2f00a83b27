#pragma once
// A private libdbus connection to the session bus, usable from any thread, with every
// call bounded in time. Internal to the system services (it exposes libdbus types).
#include <dbus/dbus.h>

#include <memory>
#include <optional>
#include <string>

namespace murmurly {

class SessionBus {
public:
    // The session bus address: DBUS_SESSION_BUS_ADDRESS, else $XDG_RUNTIME_DIR/bus when
    // that socket exists. Never autolaunches a bus.
    static std::optional<std::string> address();
    // A new registered connection, or nullptr when no bus answers within timeoutMs.
    static std::unique_ptr<SessionBus> connect(int timeoutMs = 2000);

    ~SessionBus();
    SessionBus(const SessionBus&) = delete;
    SessionBus& operator=(const SessionBus&) = delete;

    bool isConnected() const;
    // This connection's unique name on the bus (":1.42").
    const std::string& uniqueName() const { return uniqueName_; }
    // Sends message and waits at most timeoutMs for the reply; nullptr on any error.
    // Takes ownership of message; the caller owns the reply.
    DBusMessage* call(DBusMessage* message, int timeoutMs);

    bool nameHasOwner(const std::string& name, int timeoutMs);
    bool isActivatable(const std::string& name, int timeoutMs);
    std::optional<bool> booleanProperty(const char* destination, const char* path, const char* interface,
                                        const char* property, int timeoutMs);
    bool setBooleanProperty(const char* destination, const char* path, const char* interface, const char* property,
                            bool value, int timeoutMs);

    // Asks the bus to route the signals that `rule` matches to this connection.
    bool addMatch(const std::string& rule, int timeoutMs);
    // The next signal `member` of `interface` sent on object `path`, waiting at most
    // timeoutMs; nullptr when none came. Other messages that arrive meanwhile are dropped.
    // The caller owns the signal.
    DBusMessage* waitForSignal(const char* interface, const char* member, const std::string& path, int timeoutMs);

private:
    explicit SessionBus(DBusConnection* connection) : connection_(connection) {}
    DBusConnection* connection_;
    std::string uniqueName_;
};

// Unrefs a DBusMessage at scope end.
struct DBusMessageDeleter {
    void operator()(DBusMessage* m) const {
        if (m) dbus_message_unref(m);
    }
};
using DBusMessagePtr = std::unique_ptr<DBusMessage, DBusMessageDeleter>;

}  // namespace murmurly
