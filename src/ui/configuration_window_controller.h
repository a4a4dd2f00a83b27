#pragma once
// The configuration window: API key entry and permission status.
#include <map>
#include <memory>
#include <string>

#include "core/configuration_presenting.h"

namespace murmurly {

class MenuBarController;
class PreferencesStoring;

// A 560 x 520 window titled "Murmurly Configuration" (taller only when its content needs
// it), created on the first show() and centred then; closing it hides it. Every show()
// puts a fresh view in it. Needs a QApplication.
class ConfigurationWindowController : public ConfigurationPresenting {
public:
    ConfigurationWindowController();
    ~ConfigurationWindowController() override;

    void show(MenuBarController& controller) override;
    void showAskingForTriggerKey(MenuBarController& controller) override;

    // Shows the transcription settings kept in preferences (the variables of environment
    // winning) from the next show() on; without this the window leaves them out.
    void useTranscriptionSettings(std::shared_ptr<PreferencesStoring> preferences,
                                  std::map<std::string, std::string> environment);

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace murmurly
