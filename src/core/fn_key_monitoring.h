#pragma once
// System-wide detection of the push-to-talk key, as the controller follows it.
#include <functional>
#include <string>

#include "core/service_values.h"

namespace murmurly {

struct FnKeyMonitorError {
    enum class Kind { inputMonitoringPermissionMissing, eventTapCreationFailed, runLoopSourceCreationFailed };
    Kind kind;
    // Extra advice appended to the description (e.g. why the chosen key cannot be watched).
    std::string detail{};

    std::string description() const;
    bool operator==(const FnKeyMonitorError&) const = default;
};

class FnKeyMonitoring {
public:
    virtual ~FnKeyMonitoring() = default;
    // Called on the main thread, once per edge, strictly alternating, pressed first.
    std::function<void(FnKeyEvent)> onEvent;
    // Called on the main thread when the key cannot be watched after all, after start()
    // returned (the desktop refused to bind it, or ended the binding): why, for the user.
    std::function<void(const std::string&)> onLost;
    // Throws Failure<FnKeyMonitorError>; a second call while running does nothing.
    virtual void start() = 0;
    // Idempotent; no events after it and the down state is cleared.
    virtual void stop() = 0;

    // The trigger key's evdev name (e.g. "KEY_FN", "KEY_RIGHTCTRL").
    virtual std::string triggerKeyName() const = 0;
    // Saves a new trigger key and, when running, restarts with it. Throws
    // Failure<FnKeyMonitorError> for a name the monitor cannot watch.
    virtual void setTriggerKey(const std::string& evdevName) = 0;
};

}  // namespace murmurly
