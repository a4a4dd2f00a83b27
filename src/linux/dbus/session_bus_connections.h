#pragma once
// Where the session-bus connections of one owner are made, so that a quit can cut every
// wait on them short. Free of libdbus types (the composition root holds it); the
// connections themselves are SessionBus (session_bus.h).
#include <memory>
#include <string>

namespace murmurly {

class SessionBus;

// Every connection the owner's adapters open to the session bus. abandonAll() ends every
// wait on them, in any thread, as if the bus had gone, and no new connection is made from
// then on. Any thread. A connection may outlive its maker (a thread past its owner's
// bound): what it needs stays with it.
class SessionBusConnections {
public:
    SessionBusConnections();
    ~SessionBusConnections();
    SessionBusConnections(const SessionBusConnections&) = delete;
    SessionBusConnections& operator=(const SessionBusConnections&) = delete;

    // A new registered connection, or nullptr when no bus answers within timeoutMs (the
    // whole of it: connecting, authenticating and registering) or after abandonAll().
    std::unique_ptr<SessionBus> connect(int timeoutMs = 2000);
    // The same at a given address (read from the environment earlier, on another thread).
    std::unique_ptr<SessionBus> connect(const std::string& address, int timeoutMs);
    // connect() in two steps, so that another thread may interrupt() the second: a
    // connection that is not registered yet (nullptr when nothing listens there or after
    // abandonAll()), and its registration, SessionBus::hello().
    std::unique_ptr<SessionBus> open(const std::string& address);

    // The owner is quitting: every wait on every connection made here ends now.
    void abandonAll();

    struct Registry;  // session_bus.cpp

private:
    std::shared_ptr<Registry> registry_;
};

}  // namespace murmurly
