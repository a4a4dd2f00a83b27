#pragma once
// The small values that cross the service interfaces.
#include <string>

namespace murmurly {

// The two edges of the trigger key.
enum class FnKeyEvent { pressed, released };

enum class PermissionState { granted, denied, notDetermined };

// A point-in-time reading of the three permissions.
struct PermissionSnapshot {
    PermissionState microphone = PermissionState::notDetermined;
    PermissionState accessibility = PermissionState::notDetermined;
    PermissionState inputMonitoring = PermissionState::notDetermined;

    bool operator==(const PermissionSnapshot&) const = default;
};

// What the floating recording pill shows.
struct RecordingHUDMode {
    enum class Kind { recording, transcribing, message };

    // locked: a double tap keeps the recording on until the next tap.
    static RecordingHUDMode recording(bool locked = false) { return {Kind::recording, {}, locked, {}}; }
    static RecordingHUDMode transcribing() { return {Kind::transcribing, {}, false, {}}; }
    static RecordingHUDMode message(std::string text) { return {Kind::message, std::move(text), false, {}}; }

    // The same mode with the dictation's words received so far beside the meter, or in
    // place of "Transcribing".
    RecordingHUDMode withWords(std::string text) const {
        RecordingHUDMode mode = *this;
        if (kind != Kind::message) mode.words = std::move(text);
        return mode;
    }

    Kind kind;
    std::string text;     // only for `message`
    bool locked = false;  // only for `recording`
    std::string words;    // recording and transcribing: the words so far, or empty

    bool operator==(const RecordingHUDMode&) const = default;
};

}  // namespace murmurly
