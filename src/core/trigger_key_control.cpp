#include "core/trigger_key_control.h"

#include <utility>

#include "core/controller_state.h"
#include "core/failure.h"
#include "core/fn_key_monitoring.h"

namespace murmurly {

namespace {

// What the monitor's call threw, as the user reads it; none when it returned.
template <class Call>
std::optional<std::string> monitorFailure(Call&& call) {
    try {
        call();
        return std::nullopt;
    } catch (const Failure<FnKeyMonitorError>& failure) {
        return failure.error().description();
    } catch (...) {
        return describe(std::current_exception());
    }
}

}  // namespace

TriggerKeyControl::TriggerKeyControl(ControllerState& state, std::shared_ptr<FnKeyMonitoring> monitor,
                                     std::function<void(DictationState)> showState)
    : state_(state), monitor_(std::move(monitor)), showState_(std::move(showState)) {}

std::optional<std::string> TriggerKeyControl::start() {
    auto failure = monitorFailure([this] { monitor_->start(); });
    state_.setMonitorError(failure);
    if (failure) showState_(DictationState::error(*failure));
    return failure;
}

void TriggerKeyControl::stop() { monitor_->stop(); }

std::string TriggerKeyControl::keyName() const { return monitor_->triggerKeyName(); }

std::optional<std::string> TriggerKeyControl::change(const std::string& evdevName) {
    if (auto failure = monitorFailure([&] { monitor_->setTriggerKey(evdevName); })) return failure;
    if (!state_.monitorError()) return std::nullopt;
    const std::string oldMessage = *state_.monitorError();
    if (auto failure = monitorFailure([this] { monitor_->start(); })) {
        state_.setMonitorError(failure);
        return failure;
    }
    state_.setMonitorError(std::nullopt);
    // Leave the error shown for the failed start, unless the coordinator reported since.
    if (state_.dictation() == DictationState::error(oldMessage)) showState_(DictationState::idle());
    return std::nullopt;
}

}  // namespace murmurly
