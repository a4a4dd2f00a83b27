/*
 * Turns the configuration into the report lines about the transcription engine, each with a pass
 * flag and a remedy. The engine line comes first and always passes; with the cloud engine it is
 * the only one. For the local engine, locateLocalModel decides whether the model line passes, and
 * its Failure is turned into a failed line instead of leaving the function. The check looks at
 * files on disk and never loads the model.
 */
#include "app/engine_check.h"

#include <cstdlib>
#include <system_error>

#include "app/local_engine.h"
#include "core/failure.h"
#include "linux/http/model_hub.h"

namespace murmurly {
namespace {

// What the files of folder take on disk (links followed).
std::uintmax_t folderBytes(const std::filesystem::path& folder) {
    // Counts only the regular files directly in the folder, not those in subfolders.
    std::uintmax_t bytes = 0;
    std::error_code error;
    // With the error_code overload a folder that can't be opened gives an empty range, so the
    // total is 0 and nothing is thrown here.
    for (const auto& item : std::filesystem::directory_iterator(folder, error)) {
        std::error_code ignored;
        if (item.is_regular_file(ignored)) bytes += std::filesystem::file_size(item.path(), ignored);
    }
    return bytes;
}

}  // namespace

std::vector<EngineCheckLine> engineCheckLines(const AppConfig& config, const HubPlace& place) {
    const EngineSettings settings = config.engineSettings();
    const bool local = config.usesLocalEngine();
    // The reason is given only when the engine was picked automatically; an explicit choice leaves
    // it empty.
    std::string why = settings.engine == Engine::automatic
                          ? (local ? " (engine=auto and no API key)" : " (engine=auto and an API key is set)")
                          : "";
    std::vector<EngineCheckLine> lines;
    lines.push_back({true, true,
                     std::string("engine: ") + (local ? "local, on this computer: audio never leaves it"
                                                      : "cloud: recordings are sent to the transcription server") +
                         why,
                     ""});
    if (!local) return lines;
    try {
        const std::filesystem::path folder = locateLocalModel(settings, place);
        lines.push_back({true, true,
                         "local model: " + settings.localModel + ", on this computer (" +
                             readableSize(folderBytes(folder)) + ", " + folder.string() + ")",
                         ""});
    } catch (const Failure<LocalEngineError>& e) {
        const bool missing = e.error().kind == LocalEngineError::Kind::modelMissing;
        // The setting is read again because the source found inside locateLocalModel is lost when
        // it throws. Only a hub model that is missing gets the download command as its remedy: an
        // unusable one, or a missing folder, needs a different local_model.
        const LocalModelReading reading = readLocalModel(settings.localModel, "");
        const bool hub = reading.source && reading.source->kind == LocalModelSource::Kind::hub;
        lines.push_back({false, true, "local model: " + e.error().message,
                         missing && hub ? "murmurly model download " + settings.localModel
                                        : "set local_model to a Whisper model (murmurly model list shows those "
                                          "downloaded), or to a folder holding one"});
    }
    // Tested apart from the model, so a missing model and a missing engine are both reported in
    // one run.
    if (!localEngineBuilt())
        lines.push_back({false, true, "local engine: not built into this program",
                         "build Murmurly with its engine (src/engine), or set engine=cloud and an API key"});
    return lines;
}

}  // namespace murmurly
