/*
 * Answers whether this is the first launch from one stored boolean, after copying an older flag
 * into its key if needed.
 */
#include "core/first_launch_flag.h"

#include <utility>

#include "core/preferences_storing.h"

namespace murmurly {

FirstLaunchFlag::FirstLaunchFlag(std::shared_ptr<PreferencesStoring> defaults, std::string key, std::string legacyKey,
                                 std::string legacySuite)
    : defaults_(std::move(defaults)), key_(std::move(key)), legacyKey_(std::move(legacyKey)),
      legacySuite_(std::move(legacySuite)) {}

bool FirstLaunchFlag::claim() {
    migrateIfNeeded();
    if (defaults_->boolean(key_)) return false;
    defaults_->setBool(key_, true);
    return true;
}

void FirstLaunchFlag::migrateIfNeeded() {
    // A stored false also counts as present, so the legacy flags are consulted only while the key
    // is absent.
    if (defaults_->object(key_)) return;
    if (defaults_->object(legacyKey_)) {
        defaults_->setBool(key_, defaults_->boolean(legacyKey_));
        return;
    }
    // Reached only when this store holds neither key; a suite that cannot be opened leaves the
    // flag unset.
    auto legacy = defaults_->openSuite(legacySuite_);
    if (legacy && legacy->object(legacyKey_)) defaults_->setBool(key_, legacy->boolean(legacyKey_));
}

}  // namespace murmurly
