#pragma once
// The Whisper engine behind the local transcriber's SpeechModel port.
#include <filesystem>
#include <memory>

#include "core/local_transcription_client.h"

namespace murmurly {

// Loads the model in folder; throws the engine's error when it cannot.
std::unique_ptr<SpeechModel> loadWhisperSpeechModel(const std::filesystem::path& folder);

}  // namespace murmurly
