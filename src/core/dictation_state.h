#pragma once
// The coordinator's state and side events, as seen by its owner.
#include <chrono>
#include <string>

namespace murmurly {

using WallClock = std::chrono::system_clock;

class DictationState {
public:
    enum class Kind { idle, recording, transcribing, inserting, error };

    DictationState() = default;  // idle
    static DictationState idle() { return DictationState(Kind::idle); }
    static DictationState recording(WallClock::time_point startedAt) {
        DictationState s(Kind::recording);
        s.startedAt_ = startedAt;
        return s;
    }
    static DictationState transcribing() { return DictationState(Kind::transcribing); }
    static DictationState inserting() { return DictationState(Kind::inserting); }
    static DictationState error(std::string message) {
        DictationState s(Kind::error);
        s.message_ = std::move(message);
        return s;
    }

    Kind kind() const { return kind_; }
    // The recording's start time (only meaningful for `recording`).
    WallClock::time_point startedAt() const { return startedAt_; }
    // The error text (only meaningful for `error`).
    const std::string& message() const { return message_; }

    bool operator==(const DictationState&) const = default;

private:
    explicit DictationState(Kind kind) : kind_(kind) {}
    Kind kind_ = Kind::idle;
    WallClock::time_point startedAt_{};
    std::string message_;
};

// Side events that are not states.
struct DictationEvent {
    // recordingLocked: a double tap locked the recording on; it runs until the next tap.
    enum class Kind { clipboardFallbackNotice, recordingLocked };

    static DictationEvent clipboardFallbackNotice(std::string text) {
        return DictationEvent{Kind::clipboardFallbackNotice, std::move(text)};
    }
    static DictationEvent recordingLocked() { return DictationEvent{Kind::recordingLocked, {}}; }

    Kind kind;
    std::string text;

    bool operator==(const DictationEvent&) const = default;
};

// A readable name of the state's case, for tests and diagnostics.
const char* toString(DictationState::Kind kind);

}  // namespace murmurly
