#pragma once
// System-wide detection of the push-to-talk key.
#include <functional>
#include <memory>
#include <string>

#include "core/failure.h"
#include "core/service_values.h"
#include "core/fn_key_monitoring.h"
#include "linux/evdev/trigger_key_name.h"

namespace murmurly {

class SessionBusConnections;

class DescriptorWatching;
class KeyboardDeviceProviding;
class PreferencesStoring;
class SharedTriggerKey;

// Watches the trigger key without grabbing it: on every keyboard event device that reports
// the key; else through the desktop's GlobalShortcuts portal where it has one (GNOME 48,
// KDE Plasma); else, in an X11 session, through XInput 2 raw key events on the root window. Runs on the thread of the watcher's loop (the main thread).
class FnKeyMonitor : public FnKeyMonitoring {
public:
    // The preference naming the trigger key, the environment variable overriding it, and the
    // key when neither names one (worked out by configuredTriggerKey()).
    static constexpr const char* triggerKeyPreference = trigger_key::preference;
    static constexpr const char* triggerKeyVariable = trigger_key::variable;
    static constexpr const char* defaultTriggerKey = trigger_key::defaultName;

    // devices: the keyboard device layer; nullptr means the real devices (UdevKeyboardDevices).
    // triggerKey, when given, learns the X keycode of the key at every start, so that the
    // typist sharing it never sends that key.
    FnKeyMonitor(std::shared_ptr<PreferencesStoring> preferences, std::shared_ptr<DescriptorWatching> watcher,
                 std::shared_ptr<KeyboardDeviceProviding> devices = nullptr,
                 std::shared_ptr<SharedTriggerKey> triggerKey = nullptr,
                 std::shared_ptr<SessionBusConnections> buses = nullptr);
    ~FnKeyMonitor() override;
    FnKeyMonitor(const FnKeyMonitor&) = delete;
    FnKeyMonitor& operator=(const FnKeyMonitor&) = delete;

    void start() override;
    void stop() override;
    std::string triggerKeyName() const override;
    void setTriggerKey(const std::string& evdevName) override;

    // The last state reported through onEvent.
    bool isFnDown() const;
    // Whether monitoring runs, and on which source ("evdev", "portal", "x11"; empty when stopped).
    bool isMonitoring() const;
    std::string sourceName() const;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace murmurly
