#pragma once
// The coordinator's own error: its description is the text of the `error` state
// and of the error notification.
#include <string>

#include "core/failure.h"

namespace murmurly {

struct DictationError {
    // recordingFileFailure: the recording could not be written or read back (a full or
    // unwritable TMPDIR), which is neither the sound nor the transcription failing.
    enum class Kind { permissionDenied, audioFailure, apiFailure, insertionFailure, missingAPIKey, recordingFileFailure };

    static DictationError permissionDenied(std::string m) { return {Kind::permissionDenied, std::move(m)}; }
    static DictationError audioFailure(std::string m) { return {Kind::audioFailure, std::move(m)}; }
    static DictationError apiFailure(std::string m) { return {Kind::apiFailure, std::move(m)}; }
    static DictationError insertionFailure(std::string m) { return {Kind::insertionFailure, std::move(m)}; }
    static DictationError missingAPIKey() { return {Kind::missingAPIKey, {}}; }
    // No key yet because the keyring has not answered: no reason to tell the user to configure one.
    static DictationError apiKeyNotYetRead() {
        return {Kind::missingAPIKey,
                "The keyring has not answered yet, so the API key is not known. Try again in a moment, or set "
                "OPENAI_API_KEY."};
    }
    static DictationError recordingFileFailure(std::string m) { return {Kind::recordingFileFailure, std::move(m)}; }

    Kind kind;
    std::string message;
    // A sentence of Murmurly's own told after the description, outside its bound (which
    // is for outside text such as a server's reply), so a long reply never cuts it off.
    std::string note{};

    std::string description() const;
    bool operator==(const DictationError&) const = default;
};

}  // namespace murmurly
