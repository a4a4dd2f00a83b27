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

void TriggerKeyControl::change(const std::string& evdevName) {
    monitor_->setTriggerKey(evdevName);
    // The monitor may have failed to start with the old key: give the new one its chance.
    if (!state_.monitorError()) return;
    const std::string oldMessage = *state_.monitorError();
    try {
        monitor_->start();
    } catch (...) {
        state_.setMonitorError(describe(std::current_exception()));
        throw;
    }
    state_.setMonitorError(std::nullopt);
    // Leave the error shown for the failed start, unless the coordinator reported since.
    if (state_.dictation() == DictationState::error(oldMessage)) showState_(DictationState::idle());
}

}  // namespace murmurly
