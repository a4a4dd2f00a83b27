#pragma once
// User notifications.
#include <asio/awaitable.hpp>
#include <string>

#include <memory>

#include "core/notifying.h"

namespace murmurly {

class SessionBusConnections;

// Desktop notifications through org.freedesktop.Notifications on the session bus, over a
// private libdbus connection of its own, all of it on a worker thread: no caller, and not
// the constructor, ever waits on the bus or the server. Notifications are available when
// a session bus answers and a notification server owns the name or can be started by the
// bus; otherwise every call does nothing. Each notify() is a new notification (never
// replacing one) from "Murmurly" with the standard new-message sound hint, sent without
// waiting for the server's reply. The destructor waits at most half a second for what is
// still queued and drops the rest.
class NotificationService : public Notifying {
public:
    // The connection is made through buses (their owner's quit cuts its waits short).
    explicit NotificationService(std::shared_ptr<SessionBusConnections> buses);
    ~NotificationService() override;

    // Whether a notification server was found. Waits for the worker's first look at the
    // bus (a few seconds at most): not for the GUI thread.
    bool isAvailable() const;

    // Nothing to ask for on the desktop: returns at once.
    asio::awaitable<void> requestAuthorization() override;
    void notify(const std::string& title, const std::string& body) override;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace murmurly
