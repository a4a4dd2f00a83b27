#pragma once
// The three permissions the program needs: microphone, accessibility, input monitoring.
#include <asio/awaitable.hpp>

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
};

}  // namespace murmurly
