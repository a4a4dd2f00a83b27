#pragma once
// User notifications, as the coordinator sends them.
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
