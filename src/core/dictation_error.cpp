/*
 * Builds the user-facing text of an error from a fixed prefix chosen by its kind, followed by its
 * message.
 */
#include "core/dictation_error.h"

namespace murmurly {

std::string DictationError::description() const {
    switch (kind) {
        case Kind::permissionDenied: return "Permission denied: " + message;
        case Kind::audioFailure: return "Audio error: " + message;
        case Kind::apiFailure: return "Transcription error: " + message;
        case Kind::insertionFailure: return "Insertion error: " + message;
        // apiKeyNotYetRead() shares this kind but brings its own text, so the fixed one serves
        // only an empty message.
        case Kind::missingAPIKey: return message.empty() ? "OPENAI_API_KEY is missing." : message;
        case Kind::recordingFileFailure: return "Recording file error: " + message;
    }
    return message;
}

}  // namespace murmurly
