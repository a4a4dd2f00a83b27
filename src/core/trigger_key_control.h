#pragma once
// The push-to-talk key: starting the key monitor, changing the key, and the monitor's error
// as the views show it. Main thread only.
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "core/dictation_state.h"

namespace murmurly {

class ControllerState;
class FnKeyMonitoring;

class TriggerKeyControl {
public:
    // showState puts a state on display as the coordinator's reports are (the pill, the chime).
    TriggerKeyControl(ControllerState& state, std::shared_ptr<FnKeyMonitoring> monitor,
                      std::function<void(DictationState)> showState);

    struct StartFailure {
        std::string message;
        bool keyUnseen = false;  // no source can watch the key (not a fault of the sources)
    };
    // Starts the monitor. A failure is published as the monitor's error and shown as the
    // error state, and returned.
    std::optional<StartFailure> start();
    // The key stopped being watched after the monitor started (the desktop refused or ended
    // its binding): published and shown as a failed start; the description is returned.
    std::string lost(const std::string& why);
    void stop();
    // The key's evdev name ("KEY_RIGHTCTRL"), as the settings keep it.
    std::string keyName() const;
    // Saves and applies a new key; the error's description when it cannot be used. A
    // monitor that failed to start with the old key gets its chance with the new one.
    void change(const std::string& evdevName);

private:
    ControllerState& state_;
    std::shared_ptr<FnKeyMonitoring> monitor_;
    std::function<void(DictationState)> showState_;
};

}  // namespace murmurly
