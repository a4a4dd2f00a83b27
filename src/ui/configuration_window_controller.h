#pragma once
// The configuration window: the frame (size, scrolling, placement) around a fresh configuration
// view at every show.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "core/configuration_presenting.h"

namespace murmurly {

class MenuBarController;

// A 560 x 520 window titled "Murmurly Configuration" (taller only when its content needs
// it), created on the first show() and centred then; closing it hides it. Every show()
// puts a fresh view in it. Needs a QApplication.
class ConfigurationWindowController : public ConfigurationPresenting {
public:
    // keyName names the key the user presses for the push-to-talk key (see KeyNaming).
    explicit ConfigurationWindowController(std::function<std::optional<std::string>(uint32_t)> keyName = nullptr);
    ~ConfigurationWindowController() override;

    void show(MenuBarController& controller) override;
    void showAskingForTriggerKey(MenuBarController& controller) override;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace murmurly
