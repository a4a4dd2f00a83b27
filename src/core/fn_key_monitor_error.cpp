/*
 * Builds the user-facing text of a monitor error: one fixed sentence chosen by kind, then any
 * detail.
 */
#include "core/fn_key_monitoring.h"

namespace murmurly {

std::string FnKeyMonitorError::description() const {
    std::string text;
    switch (kind) {
        case Kind::inputMonitoringPermissionMissing:
            text = "Input Monitoring permission is required for Fn key detection.";
            break;
        case Kind::eventTapCreationFailed:
            text = "Unable to listen to the keyboard for the trigger key.";
            break;
        case Kind::runLoopSourceCreationFailed:
            text = "Unable to add the keyboard to the main event loop for the trigger key.";
            break;
    }
    // The separating space is added here, so detail needs no leading blank and an empty one leaves
    // no trailing space.
    if (!detail.empty()) text += " " + detail;
    return text;
}

}  // namespace murmurly
