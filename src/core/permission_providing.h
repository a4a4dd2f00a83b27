#pragma once
// The three permissions the program needs (microphone, accessibility, input monitoring),
// as the coordinator and the controller ask for them.
#include <asio/awaitable.hpp>
#include <functional>

#include "core/service_values.h"

namespace murmurly {

class PermissionProviding {
public:
    virtual ~PermissionProviding() = default;
    // Never prompts. Any thread.
    virtual PermissionSnapshot snapshot() = 0;
    // True when recording may start; suspends without blocking a thread.
    virtual asio::awaitable<bool> requestMicrophoneAccess() = 0;
    // Asks for accessibility where that is possible; the answer is the state now.
    virtual bool requestAccessibilityAccess() = 0;
    virtual bool requestInputMonitoringAccess() = 0;
    // Called, on any thread, whenever what snapshot() reports may have changed without
    // anyone asking (the sound server went away, accessibility was turned on). Replaces
    // the handler given before. Providers that only change when asked never call it.
    virtual void setChangeHandler(std::function<void()> handler) { (void)handler; }
};

}  // namespace murmurly
