/*
 * Turns an error's kind into one English sentence; only httpError uses the other two fields, so
 * status 429 with message "slow down" reads "OpenAI transcription failed (429): slow down".
 */
#include "transcription/openai_transcription_client.h"

namespace murmurly {

std::string OpenAITranscriptionError::description() const {
    switch (kind) {
        case Kind::httpError:
            return "OpenAI transcription failed (" + std::to_string(statusCode) + "): " + message;
        case Kind::invalidAPIKey: return "OPENAI_API_KEY is not configured.";
        case Kind::invalidResponse: return "Received an invalid response from OpenAI.";
        case Kind::decodingFailed: return "Failed to decode OpenAI transcription response.";
        case Kind::emptyTranscript: return "OpenAI returned an empty transcript.";
    }
    return {};
}

}  // namespace murmurly
