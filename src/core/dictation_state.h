#pragma once
// The coordinator's state and side events, as seen by its owner.
#include <chrono>
#include <cstddef>
#include <string>

namespace murmurly {

using WallClock = std::chrono::system_clock;

class DictationState {
public:
    enum class Kind { idle, recording, transcribing, inserting, error };

    DictationState() = default;  // idle
    static DictationState idle() { return DictationState(Kind::idle); }
    static DictationState recording(WallClock::time_point startedAt, std::size_t waiting = 0) {
        DictationState s(Kind::recording, waiting);
        s.startedAt_ = startedAt;
        return s;
    }
    static DictationState transcribing(std::size_t waiting = 0) { return DictationState(Kind::transcribing, waiting); }
    static DictationState inserting(std::size_t waiting = 0) { return DictationState(Kind::inserting, waiting); }
    static DictationState error(std::string message, std::size_t waiting = 0) {
        DictationState s(Kind::error, waiting);
        s.message_ = std::move(message);
        return s;
    }

    Kind kind() const { return kind_; }
    // The recording's start time (only meaningful for `recording`).
    WallClock::time_point startedAt() const { return startedAt_; }
    // The error text (only meaningful for `error`).
    const std::string& message() const { return message_; }
    // Earlier dictations recorded and still on their way to their field (being transcribed or
    // waiting for their turn), besides the one this state is about.
    std::size_t waiting() const { return waiting_; }

    bool operator==(const DictationState&) const = default;

private:
    explicit DictationState(Kind kind, std::size_t waiting = 0) : kind_(kind), waiting_(waiting) {}
    Kind kind_ = Kind::idle;
    std::size_t waiting_ = 0;
    WallClock::time_point startedAt_{};
    std::string message_;
};

// Side events that are not states.
struct DictationEvent {
    // recordingLocked: a double tap locked the recording on; it runs until the next tap.
    // notice: a short text for the pill that is no failure (a press not recorded because
    // too many dictations wait, a recording nearing or reaching its length bound).
    // textSoFar: the dictation's words transcribed so far, while it is sent in parts.
    enum class Kind { clipboardFallbackNotice, recordingLocked, notice, textSoFar };

    static DictationEvent clipboardFallbackNotice(std::string text) {
        return DictationEvent{Kind::clipboardFallbackNotice, std::move(text)};
    }
    static DictationEvent recordingLocked() { return DictationEvent{Kind::recordingLocked, {}}; }
    static DictationEvent notice(std::string text) { return DictationEvent{Kind::notice, std::move(text)}; }
    static DictationEvent textSoFar(std::string text) { return DictationEvent{Kind::textSoFar, std::move(text)}; }

    Kind kind;
    std::string text;

    bool operator==(const DictationEvent&) const = default;
};

// A readable name of the state's case, for tests and diagnostics.
const char* toString(DictationState::Kind kind);

}  // namespace murmurly
