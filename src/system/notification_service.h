#pragma once
// User notifications.
#include <asio/awaitable.hpp>
#include <string>

namespace murmurly {

class Notifying {
public:
    virtual ~Notifying() = default;
    // Asks for permission to show alerts; failures are the caller's to ignore.
    virtual asio::awaitable<void> requestAuthorization() = 0;
    // Fire and forget; silent when notifications are unavailable. Any thread.
    virtual void notify(const std::string& title, const std::string& body) = 0;
};

}  // namespace murmurly

#include <memory>

namespace murmurly {

// Desktop notifications through org.freedesktop.Notifications on the session bus, over a
// private libdbus connection of its own (so any thread may call it). Notifications are
// available when, at construction, a session bus answers and a notification server owns
// the name or can be started by the bus; otherwise every call does nothing. Each
// notify() is a new notification (never replacing one) from "Murmurly" with the
// standard new-message sound hint; it is queued and sent by a worker thread, so the
// caller never waits on the bus.
class NotificationService : public Notifying {
public:
    NotificationService();
    ~NotificationService() override;

    // Whether a notification server was found at construction.
    bool isAvailable() const;

    // Nothing to ask for on the desktop: returns at once.
    asio::awaitable<void> requestAuthorization() override;
    void notify(const std::string& title, const std::string& body) override;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace murmurly
