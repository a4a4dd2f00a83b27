#include "core/openai_transcription_client.h"

namespace murmurly {

std::string OpenAITranscriptionError::description() const {
    switch (kind) {
        case Kind::httpError:
            return "OpenAI transcription failed (" + std::to_string(statusCode) + "): " + message;
        case Kind::invalidAPIKey: return "OPENAI_API_KEY is not configured.";
        case Kind::invalidResponse: return "Received an invalid response from OpenAI.";
        case Kind::decodingFailed: return "Failed to decode OpenAI transcription response.";
        case Kind::emptyTranscript: return "OpenAI returned an empty transcript.";
        case Kind::redirected:
            return "The transcription server redirected the request (" + std::to_string(statusCode) + ") to " +
                   message +
                   ". Redirects are not followed, so the API key goes nowhere else: if that address is the "
                   "server's new one, set the server address (OPENAI_BASE_URL) to it.";
    }
    return {};
}

}  // namespace murmurly
