#include "core/openai_transcription_client.h"

#include <cstdio>
#include <nlohmann/json.hpp>

namespace murmurly {
namespace {

// What a server's error reply says in words: the JSON error's "message" (OpenAI's
// {"error":{"message":...}}, or "error", "message" or "detail" as a string, as compatible
// servers send it), else the whole body as it came.
std::string serverMessage(const std::string& body) {
    const auto reply = nlohmann::json::parse(body, nullptr, /*allow_exceptions=*/false);
    if (!reply.is_object()) return body;
    auto text = [](const nlohmann::json& object, const char* name) -> const std::string* {
        const auto it = object.find(name);
        return it != object.end() && it->is_string() ? &it->get_ref<const std::string&>() : nullptr;
    };
    if (const auto error = reply.find("error"); error != reply.end()) {
        if (error->is_object())
            if (const std::string* message = text(*error, "message")) return *message;
        if (error->is_string()) return error->get<std::string>();
    }
    for (const char* name : {"message", "detail"})
        if (const std::string* message = text(reply, name)) return *message;
    return body;
}

// A size for people: "25 MB", "1.5 GB" (units of 1024, one decimal below 10).
std::string megabytes(std::uint64_t bytes) {
    const double mb = double(bytes) / (1024.0 * 1024.0);
    char text[32];
    if (mb >= 1024) std::snprintf(text, sizeof text, mb >= 10 * 1024 ? "%.0f GB" : "%.1f GB", mb / 1024);
    else std::snprintf(text, sizeof text, mb >= 10 ? "%.0f MB" : "%.1f MB", mb);
    return text;
}

}  // namespace

std::string OpenAITranscriptionError::description() const {
    switch (kind) {
        case Kind::httpError:
            // The server's words about a refused key are never shown: they may echo the key.
            if (statusCode == 401) return "The server refused the API key (401).";
            if (statusCode == 403) return "The server does not allow this API key to transcribe (403).";
            return "OpenAI transcription failed (" + std::to_string(statusCode) + "): " + serverMessage(message);
        case Kind::invalidAPIKey: return "OPENAI_API_KEY is not configured.";
        case Kind::invalidResponse: return "Received an invalid response from OpenAI.";
        case Kind::decodingFailed: return "Failed to decode OpenAI transcription response.";
        case Kind::emptyTranscript: return "OpenAI returned an empty transcript.";
        case Kind::redirected:
            return "The transcription server redirected the request (" + std::to_string(statusCode) + ") to " +
                   message +
                   ". Redirects are not followed, so the API key goes nowhere else: if that address is the "
                   "server's new one, set the server address (OPENAI_BASE_URL) to it.";
        case Kind::recordingTooLarge:
            return "The recording is too large to send (" + megabytes(recordingBytes) + "; the server takes at most " +
                   megabytes(limitBytes) + ").";
    }
    return {};
}

}  // namespace murmurly
