#pragma once
// The state the views show, and who is told when it changes: the dictation's state, the
// permissions, the key monitor's error and whether an API key is set. Main thread only.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/dictation_state.h"
#include "core/service_values.h"

namespace murmurly {

class ControllerState {
public:
    using ObserverToken = uint64_t;

    const DictationState& dictation() const { return dictation_; }
    const PermissionSnapshot& permissions() const { return permissions_; }
    const std::optional<std::string>& monitorError() const { return monitorError_; }
    bool apiKeyConfigured() const { return apiKeyConfigured_; }
    // All three permissions granted and the key monitor running.
    bool hasRequiredPermissions() const;

    // Every assignment tells the observers.
    void setDictation(DictationState state);
    void setPermissions(PermissionSnapshot snapshot);
    void setMonitorError(std::optional<std::string> message);
    void setAPIKeyConfigured(bool configured);

    ObserverToken addObserver(std::function<void()> observer);
    void removeObserver(ObserverToken token);
    // For what the views show beyond these fields (the engine's status, a download, the history).
    void notify();

private:
    DictationState dictation_;
    PermissionSnapshot permissions_;
    std::optional<std::string> monitorError_;
    bool apiKeyConfigured_ = false;
    std::vector<std::pair<ObserverToken, std::function<void()>>> observers_;
    ObserverToken nextToken_ = 1;
};

}  // namespace murmurly
