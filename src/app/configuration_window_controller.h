#pragma once
// The configuration window: API key entry and permission status.
namespace murmurly {

class MenuBarController;

class ConfigurationPresenting {
public:
    virtual ~ConfigurationPresenting() = default;
    // Brings the window to the front for controller (creating it on first use). Main thread.
    virtual void show(MenuBarController& controller) = 0;
};

}  // namespace murmurly
