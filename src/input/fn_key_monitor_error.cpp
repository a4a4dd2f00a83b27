#include "input/fn_key_monitor.h"

namespace murmurly {

std::string FnKeyMonitorError::description() const {
    std::string text;
    switch (kind) {
        case Kind::inputMonitoringPermissionMissing:
            text = "Input Monitoring permission is required for Fn key detection.";
            break;
        case Kind::eventTapCreationFailed:
            text = "Unable to create a global keyboard event tap for Fn key monitoring.";
            break;
        case Kind::runLoopSourceCreationFailed:
            text = "Unable to create run loop source for Fn key monitoring.";
            break;
    }
    if (!detail.empty()) text += " " + detail;
    return text;
}

}  // namespace murmurly
