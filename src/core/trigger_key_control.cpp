/*
 * Passes start, stop and key changes to the monitor and reports its failures twice: as the monitor
 * error in state_ and as an error state through showState_. The stored error also steers later
 * calls. change() starts the monitor again only when one is recorded, so start() clears it on
 * success.
 */
#include "core/trigger_key_control.h"

#include <utility>

#include "core/controller_state.h"
#include "core/failure.h"
#include "core/fn_key_monitoring.h"

namespace murmurly {

TriggerKeyControl::TriggerKeyControl(ControllerState& state, std::shared_ptr<FnKeyMonitoring> monitor,
                                     std::function<void(DictationState)> showState)
    : state_(state), monitor_(std::move(monitor)), showState_(std::move(showState)) {}

std::optional<TriggerKeyControl::StartFailure> TriggerKeyControl::start() {
    std::optional<StartFailure> failure;
    try {
        monitor_->start();
    } catch (const Failure<FnKeyMonitorError>& refused) {
        // Only this kind of error sets keyUnseen; other failures leave it false.
        failure = StartFailure{refused.error().description(),
                               refused.error().kind == FnKeyMonitorError::Kind::eventTapCreationFailed};
    } catch (...) {
        failure = StartFailure{describe(std::current_exception())};
    }
    state_.setMonitorError(failure ? std::optional(failure->message) : std::nullopt);
    if (failure) showState_(DictationState::error(failure->message));
    return failure;
}

std::string TriggerKeyControl::lost(const std::string& why) {
    const std::string message = FnKeyMonitorError{FnKeyMonitorError::Kind::eventTapCreationFailed, why}.description();
    state_.setMonitorError(message);
    showState_(DictationState::error(message));
    return message;
}

void TriggerKeyControl::stop() { monitor_->stop(); }

std::string TriggerKeyControl::keyName() const { return monitor_->triggerKeyName(); }

void TriggerKeyControl::change(const std::string& evdevName) {
    // If this throws, the recorded error and the display stay untouched.
    monitor_->setTriggerKey(evdevName);
    // The monitor may have failed to start with the old key: give the new one its chance.
    if (!state_.monitorError()) return;
    // Copied before it is replaced or cleared, since the comparison at the end needs the old text
    // to recognise its own error on display.
    const std::string oldMessage = *state_.monitorError();
    try {
        monitor_->start();
    } catch (...) {
        state_.setMonitorError(describe(std::current_exception()));
        // Rethrown so the caller learns that the new key did not start the monitor either.
        throw;
    }
    state_.setMonitorError(std::nullopt);
    // Leave the error shown for the failed start, unless the coordinator reported since.
    if (state_.dictation() == DictationState::error(oldMessage)) showState_(DictationState::idle());
}

}  // namespace murmurly
