/*
 * Supplies the three steps of local transcription: finding the model's folder, loading the model
 * and decoding the recording. locateLocalModel turns the setting into a folder that has passed
 * modelFolderProblem, or throws a LocalEngineError. The other steps are thin wrappers, and the one
 * that loads depends on whether the engine was compiled in.
 */
#include "app/local_engine.h"

#include <cstdlib>

#include "core/failure.h"
#include "core/model_folder.h"
#include "linux/http/model_hub.h"
#include "linux/pulse/audio_file_decoder.h"
#ifdef MURMURLY_HAS_LOCAL_ENGINE
#include "app/whisper_speech_model.h"
#endif

namespace murmurly {

bool localEngineBuilt() {
#ifdef MURMURLY_HAS_LOCAL_ENGINE
    return true;
#else
    return false;
#endif
}

std::filesystem::path locateLocalModel(const EngineSettings& settings, const HubPlace& place) {
    const char* home = std::getenv("HOME");
    const LocalModelReading reading = readLocalModel(settings.localModel, home ? home : "");
    // A setting that can't be read counts as unusable, not missing, so callers don't offer a
    // download for it.
    if (!reading.source) fail(LocalEngineError{LocalEngineError::Kind::modelUnusable, reading.problem});
    std::filesystem::path folder;
    // A folder is taken as given, while a hub name must have a complete snapshot in the cache; a
    // partial download therefore counts as missing.
    if (reading.source->kind == LocalModelSource::Kind::folder) {
        folder = reading.source->value;
    } else {
        const auto snapshot = HubCache(place.cache).completeSnapshot(reading.source->value);
        if (!snapshot)
            fail(LocalEngineError{LocalEngineError::Kind::modelMissing,
                                  "The model " + reading.source->value +
                                      " is not downloaded yet: download it in the configuration window (murmurly "
                                      "configure) or with: murmurly model download " + reading.source->value});
        folder = *snapshot;
    }
    // Both kinds of source pass through this check, so even a complete snapshot is refused if its
    // files don't make a usable model. The missing kind is kept apart from the rest because
    // engineCheckLines picks its remedy by it.
    if (const auto problem = modelFolderProblem(folder)) {
        fail(LocalEngineError{problem->kind == ModelFolderProblem::Kind::missing ? LocalEngineError::Kind::modelMissing
                                                                                : LocalEngineError::Kind::modelUnusable,
                              problem->message});
    }
    return folder;
}

LocalEngineParts desktopLocalEngineParts() {
    LocalEngineParts parts;
    // The hub place is read once, when the parts are made, and copied into the closure; later
    // changes to the environment don't reach it.
    parts.locateModel = [place = HubPlace::fromProcess()](const EngineSettings& settings) {
        return locateLocalModel(settings, place);
    };
    // A build without the engine still provides this function, so the lack shows up as a
    // LocalEngineError when a model is loaded, not when the parts are made.
    parts.loadModel = [](const std::filesystem::path& folder) -> std::unique_ptr<SpeechModel> {
#ifdef MURMURLY_HAS_LOCAL_ENGINE
        return loadWhisperSpeechModel(folder);
#else
        (void)folder;
        fail(LocalEngineError{LocalEngineError::Kind::engineFailed,
                              "This Murmurly was built without the local engine: choose the cloud engine (engine=cloud) "
                              "with an API key."});
#endif
    };
    parts.decodeAudio = [](const std::filesystem::path& file) { return decodeAudioFile16kMono(file); };
    return parts;
}

}  // namespace murmurly
