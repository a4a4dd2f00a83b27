#pragma once
// The two platform actions the controller asks for: opening a settings target and ending
// the application.
#include <string>

namespace murmurly {

// Opens one settings target; false when it could not be opened.
class SettingsOpening {
public:
    virtual ~SettingsOpening() = default;
    virtual bool open(const std::string& target) = 0;
};

// Ends the application.
class ApplicationTerminating {
public:
    virtual ~ApplicationTerminating() = default;
    virtual void terminate() = 0;
};

}  // namespace murmurly
