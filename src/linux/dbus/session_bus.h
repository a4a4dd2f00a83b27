#pragma once
// A private libdbus connection to the session bus, used by one thread at a time, with every
// call bounded in time and every wait cut short from any thread when its maker quits
// (session_bus_connections.h makes them). Internal to the system services (it exposes
// libdbus types).
#include <dbus/dbus.h>

#include <memory>
#include <optional>
#include <string>

#include "linux/dbus/session_bus_connections.h"

namespace murmurly {

class SessionBus {
public:
    // The session bus address: DBUS_SESSION_BUS_ADDRESS, else $XDG_RUNTIME_DIR/bus when
    // that socket exists. Never autolaunches a bus.
    static std::optional<std::string> address();
    // The registration of a connection made by SessionBusConnections::open(), at most timeoutMs.
    bool hello(int timeoutMs);

    ~SessionBus();
    SessionBus(const SessionBus&) = delete;
    SessionBus& operator=(const SessionBus&) = delete;

    bool isConnected() const;
    // Ends this connection's wait under way, and every later one, at once (any thread): the
    // connection is cut as if the bus had gone.
    void interrupt();
    // This connection's unique name on the bus (":1.42").
    const std::string& uniqueName() const { return uniqueName_; }
    // Sends message and waits at most timeoutMs for the reply; nullptr on any error.
    // Takes ownership of message; the caller owns the reply.
    DBusMessage* call(DBusMessage* message, int timeoutMs);
    // The same, and on failure the error's name and text (DBUS_ERROR_NO_REPLY when no reply
    // came in time, the peer's own error when it answered with one).
    struct CallError {
        std::string name;
        std::string message;
    };
    DBusMessage* call(DBusMessage* message, int timeoutMs, CallError& error);
    // Sends message asking for no reply, waiting for nobody but the bus to take it. Takes
    // ownership of message.
    bool send(DBusMessage* message);

    // For a main loop of the caller's that watches the connection: the socket to poll for
    // input, and the next message that has come in (reading what the socket holds, never
    // waiting); nullptr when none. The caller owns the message. A connection that ended
    // gives the local Disconnected signal.
    int fileDescriptor() const { return socket_; }
    DBusMessage* popMessage();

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
    // With `peer` named, the wait also ends (nullptr, `vanished` set) as soon as that name
    // loses its owner: a service that died will never answer. The caller owns the signal.
    DBusMessage* waitForSignal(const char* interface, const char* member, const std::string& path, int timeoutMs);
    DBusMessage* waitForSignal(const char* interface, const char* member, const std::string& path, int timeoutMs,
                               const std::string& peer, bool& vanished);
    // Routes the bus's notices that `name` changed owner to this connection, for the wait
    // above; the caller asks before it starts what it will wait for.
    bool watchOwner(const std::string& name, int timeoutMs);

private:
    friend class SessionBusConnections;
    SessionBus(std::shared_ptr<SessionBusConnections::Registry> registry, DBusConnection* connection, int socket);
    std::shared_ptr<SessionBusConnections::Registry> registry_;
    DBusConnection* connection_;
    int socket_;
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
