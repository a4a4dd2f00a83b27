#pragma once
// The local engine as this program builds it: the model found in the hub's cache or in the
// folder the user chose (never fetched here), recordings decoded with FFmpeg, and the
// Whisper engine running the model.
#include <filesystem>

#include "core/engine_choice.h"
#include "core/local_transcription_client.h"

namespace murmurly {

struct HubPlace;

// False when this program was built without the Whisper engine.
bool localEngineBuilt();

// The folder of the model the settings name, from the disk alone; throws
// Failure<LocalEngineError> saying what to do when there is none.
std::filesystem::path locateLocalModel(const EngineSettings& settings, const HubPlace& place);

LocalEngineParts desktopLocalEngineParts();

}  // namespace murmurly
