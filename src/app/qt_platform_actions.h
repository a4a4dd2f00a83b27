#pragma once
// The controller's two platform actions over Qt: opening a settings target and quitting.
#include "core/controller_ports.h"

namespace murmurly {

// "exec:" targets start the program directly (no shell); other targets are URLs opened
// with the desktop's handler.
class QtSettingsOpener : public SettingsOpening {
public:
    bool open(const std::string& target) override;
};

// Ends the Qt event loop.
class QtApplicationTerminator : public ApplicationTerminating {
public:
    void terminate() override;
};

}  // namespace murmurly
