#pragma once
// The configuration window, as the controller opens it.

namespace murmurly {

class MenuBarController;

class ConfigurationPresenting {
public:
    virtual ~ConfigurationPresenting() = default;
    // Brings the window to the front for controller (creating it on first use). Main thread.
    virtual void show(MenuBarController& controller) = 0;
    // The same, with the trigger key's "Change…" already waiting for a key: at a first start
    // where the default key cannot be watched.
    virtual void showAskingForTriggerKey(MenuBarController& controller) { show(controller); }
};

}  // namespace murmurly
