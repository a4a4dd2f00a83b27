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

namespace murmurly {

// The desktop meaning of the three permissions, read afresh on every call:
// - microphone: granted when the sound server (PulseAudio, or PipeWire's Pulse server)
//   accepts a connection, denied when it refuses one, notDetermined when none answers;
// - accessibility: granted when an X display with XTEST is reachable and AT-SPI is
//   enabled on the session bus (org.a11y.Status.IsEnabled);
// - input monitoring: granted when a keyboard event device can be opened for reading,
//   or an X display offers XInput 2 (the key monitor's X11 source).
// Every check is bounded in time; every call may come from any thread.
class PermissionService : public PermissionProviding {
public:
    PermissionSnapshot snapshot() override;
    // The accessibility state alone (what typing needs), without the other two checks.
    PermissionState accessibility();
    // Connects to the sound server (which may start it) on a worker thread and resumes
    // the caller on its own executor with whether the server accepted.
    asio::awaitable<bool> requestMicrophoneAccess() override;
    // Turns AT-SPI on (IsEnabled, never ScreenReaderEnabled), then answers the state.
    bool requestAccessibilityAccess() override;
    // Nothing can prompt for device access: answers the current state.
    bool requestInputMonitoringAccess() override;
};

}  // namespace murmurly
