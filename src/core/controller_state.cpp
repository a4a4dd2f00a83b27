/*
 * Keeps the values the views show and calls the observers, in the order they were added, once a
 * setter has stored its value, so they read the new state. An assignment of an equal value tells
 * them too.
 */
#include "core/controller_state.h"

namespace murmurly {

bool ControllerState::hasRequiredPermissions() const {
    return permissions_.microphone == PermissionState::granted &&
           permissions_.accessibility == PermissionState::granted &&
           permissions_.inputMonitoring == PermissionState::granted && !monitorError_;
}

void ControllerState::setDictation(DictationState state) {
    dictation_ = std::move(state);
    notify();
}

void ControllerState::setPermissions(PermissionSnapshot snapshot) {
    permissions_ = snapshot;
    notify();
}

void ControllerState::setMonitorError(std::optional<std::string> message) {
    monitorError_ = std::move(message);
    notify();
}

void ControllerState::setAPIKeyConfigured(bool configured) {
    apiKeyConfigured_ = configured;
    notify();
}

ControllerState::ObserverToken ControllerState::addObserver(std::function<void()> observer) {
    // Tokens count up from 1 and are not handed out again, so removing one twice does nothing.
    const ObserverToken token = nextToken_++;
    observers_.emplace_back(token, std::move(observer));
    return token;
}

void ControllerState::removeObserver(ObserverToken token) {
    std::erase_if(observers_, [token](const auto& entry) { return entry.first == token; });
}

void ControllerState::notify() {
    // A copy: an observer may add or remove observers.
    const auto current = observers_;
    // An observer removed during this round is still called in it; one added is first called in
    // the next.
    for (const auto& [token, observer] : current) observer();
}

}  // namespace murmurly
