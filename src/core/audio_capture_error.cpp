/*
 * Turns each kind of capture failure into a sentence for the user.
 */
#include "core/audio_capturing.h"

namespace murmurly {

std::string AudioCaptureError::description() const {
    switch (kind) {
        case Kind::alreadyRecording: return "Audio recording is already in progress.";
        case Kind::notRecording: return "Audio recording is not active.";
        case Kind::failedToStart: return "Failed to start audio recording.";
        case Kind::interrupted: return "Audio recording was interrupted: the sound server stopped.";
        case Kind::soundServerUnavailable:
            return "The sound server (PulseAudio or PipeWire) is not running or does not answer.";
        case Kind::noMicrophone: return "There is no microphone: the sound server has no input source.";
    }
    // Reached only by a value outside the enumerators; having no default case lets compilers warn
    // when a new kind lacks its sentence.
    return {};
}

}  // namespace murmurly
