#include "core/audio_capturing.h"

namespace murmurly {

std::string AudioCaptureError::description() const {
    switch (kind) {
        case Kind::alreadyRecording: return "Audio recording is already in progress.";
        case Kind::notRecording: return "Audio recording is not active.";
        case Kind::failedToStart: return "Failed to start audio recording.";
        case Kind::interrupted: return "Audio recording was interrupted: the sound server stopped.";
    }
    return {};
}

}  // namespace murmurly
