#pragma once
// System-wide detection of the push-to-talk key.
#include <functional>
#include <memory>
#include <string>

#include "core/failure.h"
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

class DescriptorWatching;
class KeyboardDeviceProviding;
class PreferencesStoring;
class SharedTriggerKey;

// Watches the trigger key without grabbing it: on every keyboard event device that reports
// the key, or, when no keyboard device is readable in an X11 session, through XInput 2 raw
// key events on the root window. Runs on the thread of the watcher's loop (the main thread).
class FnKeyMonitor : public FnKeyMonitoring {
public:
    // The preference naming the trigger key, and the environment variable overriding it.
    static constexpr const char* triggerKeyPreference = "trigger_key";
    static constexpr const char* triggerKeyVariable = "MURMURLY_TRIGGER_KEY";
    static constexpr const char* defaultTriggerKey = "KEY_FN";

    // devices: the keyboard device layer; nullptr means the real devices (UdevKeyboardDevices).
    // triggerKey, when given, learns the X keycode of the key at every start, so that the
    // typist sharing it never sends that key.
    FnKeyMonitor(std::shared_ptr<PreferencesStoring> preferences, std::shared_ptr<DescriptorWatching> watcher,
                 std::shared_ptr<KeyboardDeviceProviding> devices = nullptr,
                 std::shared_ptr<SharedTriggerKey> triggerKey = nullptr);
    ~FnKeyMonitor() override;
    FnKeyMonitor(const FnKeyMonitor&) = delete;
    FnKeyMonitor& operator=(const FnKeyMonitor&) = delete;

    void start() override;
    void stop() override;
    std::string triggerKeyName() const override;
    void setTriggerKey(const std::string& evdevName) override;

    // The last state reported through onEvent.
    bool isFnDown() const;
    // Whether monitoring runs, and on which source ("evdev", "x11"; empty when stopped).
    bool isMonitoring() const;
    std::string sourceName() const;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace murmurly
