#pragma once
// User preferences: string values by key, and named suites (other stores) that may
// fail to open.
#include <memory>
#include <optional>
#include <string>

namespace murmurly {

class PreferencesStoring {
public:
    virtual ~PreferencesStoring() = default;
    // The stored value, or none when the key is absent.
    virtual std::optional<std::string> object(const std::string& key) = 0;
    virtual void set(const std::string& key, const std::string& value) = 0;
    // Another store by name, or nullptr when it cannot be opened.
    virtual std::shared_ptr<PreferencesStoring> openSuite(const std::string& name) = 0;

    // The value as text; absent reads as empty.
    std::string string(const std::string& key) { return object(key).value_or(std::string()); }
    // The value read as a Boolean ("true", "yes" or a non-zero number); absent reads as false.
    bool boolean(const std::string& key);
    void setBool(const std::string& key, bool value) { set(key, value ? "true" : "false"); }
};

}  // namespace murmurly
