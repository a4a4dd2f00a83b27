#pragma once
// Recording the microphone, as the coordinator asks for it: start, stop with the finished
// file, and the live levels for the pill.
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "core/recorded_segment.h"

namespace murmurly {

struct AudioCaptureError {
    // interrupted: the sound server or the source went away while recording.
    // soundServerUnavailable: no sound server answered (none runs, it refused, or it hangs).
    // noMicrophone: the sound server answered and has no input source to record.
    enum class Kind { alreadyRecording, notRecording, failedToStart, interrupted, soundServerUnavailable,
                      noMicrophone };
    Kind kind;

    std::string description() const;
    bool operator==(const AudioCaptureError&) const = default;
};

class AudioCapturing {
public:
    virtual ~AudioCapturing() = default;
    // Starts a new recording to a fresh temporary file. Throws Failure<AudioCaptureError>, or
    // std::system_error (generic category) when the file cannot be created or written.
    virtual void start() = 0;
    // Stops and returns the complete, closed file; the caller owns it from now on.
    // Throws Failure<AudioCaptureError>.
    virtual std::filesystem::path stop() = 0;
    // 0...1; 0 when nothing records. Main thread, cheap.
    virtual float currentLevel() = 0;
    // The latest band levels (each 0...1), or none before the first result and after stop().
    virtual std::optional<std::vector<float>> currentBands() = 0;
    // Why the recording the last stop() returned ended before it was stopped (the sound
    // server went away, the disk filled up), as a sentence for the user: the file holds what
    // was recorded until then. Empty when it ran until stopped. Asked right after stop().
    virtual std::string cutShortReason() { return {}; }
    // Each later recording is also handed out in parts cut at its pauses, each its own file,
    // while the whole recording's file is written as always; handler is called on any thread
    // and must return at once. An empty handler: no parts. A capture that cannot cut gives
    // no parts (the default).
    virtual void setSegmentHandler(SegmentHandler) {}
};

}  // namespace murmurly
