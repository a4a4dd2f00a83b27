#pragma once
// The three permissions the program needs: microphone, accessibility, input monitoring.
#include <asio/awaitable.hpp>
#include <functional>
#include <memory>

#include "core/service_values.h"
#include "core/permission_providing.h"

namespace murmurly {

class PermissionProbes;

// The desktop meaning of the three permissions:
// - microphone: granted when the sound server (PulseAudio, or PipeWire's Pulse server)
//   accepts a connection, denied when it refuses one, notDetermined when none answers;
// - accessibility: granted when an X display with XTEST is reachable and AT-SPI is
//   enabled on the session bus (org.a11y.Status.IsEnabled);
// - input monitoring: granted when a keyboard event device can be opened for reading,
//   or an X display offers XInput 2 (the key monitor's X11 source).
// Long-lived watches on a thread of the service's own keep the state current: a sound
// server connection that follows the server, the IsEnabled property on the session bus,
// udev for input devices. snapshot() gives the last known state at once and never waits;
// the change handler hears of every change. Costs nothing while nothing changes.
class PermissionService : public PermissionProviding {
public:
    // Starts the watches and waits a moment (a fraction of a second at most) for their
    // first answers, so that the first snapshot is already true where the desktop answers.
    // The one-shot checks run on the probes' workers (the desktop's services own them).
    explicit PermissionService(std::shared_ptr<PermissionProbes> probes);
    ~PermissionService() override;
    PermissionService(const PermissionService&) = delete;
    PermissionService& operator=(const PermissionService&) = delete;

    PermissionSnapshot snapshot() override;
    // The accessibility state alone (what typing needs), last known.
    PermissionState accessibility();
    // Connects to the sound server now (which may start it) and resumes the caller on its
    // own executor with whether the server accepted, within five seconds.
    asio::awaitable<bool> requestMicrophoneAccess() override;
    // Turns AT-SPI on (IsEnabled, never ScreenReaderEnabled), then answers the state read
    // afresh. Blocks the caller for up to a few seconds: never call it on the GUI thread.
    bool requestAccessibilityAccess() override;
    // Nothing can prompt for device access: answers the state read afresh (as above).
    bool requestInputMonitoringAccess() override;
    void setChangeHandler(std::function<void()> handler) override;

private:
    struct Impl;
    std::shared_ptr<Impl> impl_;
};

}  // namespace murmurly
