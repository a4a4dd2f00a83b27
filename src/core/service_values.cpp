/*
 * Converts permission states to raw strings and back, comparing against rawValue() so that both
 * directions share one spelling.
 */
#include "core/service_values.h"

namespace murmurly {

const char* rawValue(PermissionState state) {
    switch (state) {
        case PermissionState::granted: return "granted";
        case PermissionState::denied: return "denied";
        case PermissionState::notDetermined: return "notDetermined";
    }
    return "notDetermined";
}

std::optional<PermissionState> permissionStateFromRaw(std::string_view raw) {
    // A new state must be listed here too, or its string parses to nullopt.
    for (auto s : {PermissionState::granted, PermissionState::denied, PermissionState::notDetermined}) {
        if (raw == rawValue(s)) return s;
    }
    return std::nullopt;
}

}  // namespace murmurly
