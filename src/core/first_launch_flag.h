#pragma once
// The flag that the configuration window has opened once. Before it exists, the earlier
// program's flag (in the same defaults, else in its own suite) is taken over, so an upgrade
// does not open the window again.
#include <memory>
#include <string>

namespace murmurly {

class PreferencesStoring;

class FirstLaunchFlag {
public:
    FirstLaunchFlag(std::shared_ptr<PreferencesStoring> defaults, std::string key, std::string legacyKey,
                    std::string legacySuite);

    // True once: at the first launch, which it records.
    bool claim();

private:
    void migrateIfNeeded();

    std::shared_ptr<PreferencesStoring> defaults_;
    std::string key_;
    std::string legacyKey_;
    std::string legacySuite_;
};

}  // namespace murmurly
