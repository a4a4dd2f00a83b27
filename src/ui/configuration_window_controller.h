#pragma once
// The configuration window: API key entry and permission status.
#include <memory>

#include "core/configuration_presenting.h"

namespace murmurly {

class MenuBarController;

// A 560 x 520 window titled "Murmurly Configuration" (taller only when its content needs
// it), created on the first show() and centred then; closing it hides it. Every show()
// puts a fresh view in it. Needs a QApplication.
class ConfigurationWindowController : public ConfigurationPresenting {
public:
    ConfigurationWindowController();
    ~ConfigurationWindowController() override;

    void show(MenuBarController& controller) override;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace murmurly
