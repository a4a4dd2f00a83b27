#pragma once
// Which engine turns speech into text: the OpenAI-compatible server, or a Whisper model on
// this computer; and which local model. Read from the settings file, the environment winning.
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace murmurly {

class PreferencesStoring;

enum class Engine { cloud, local, automatic };

namespace engine_setting {
inline constexpr const char* engineKey = "engine";
inline constexpr const char* localModelKey = "local_model";
inline constexpr const char* engineVariable = "MURMURLY_ENGINE";
inline constexpr const char* localModelVariable = "MURMURLY_LOCAL_MODEL";
inline constexpr const char* defaultLocalModel = "openai/whisper-base";
}  // namespace engine_setting

struct EngineSettings {
    Engine engine = Engine::automatic;
    // A model hub repository ("openai/whisper-base") or a folder holding config.json,
    // model.safetensors and the tokenizer files ("/home/me/models/whisper").
    std::string localModel = engine_setting::defaultLocalModel;

    bool operator==(const EngineSettings&) const = default;
};

// "cloud", "local" or "auto".
std::string engineName(Engine engine);
std::optional<Engine> engineFromName(std::string_view name);

// The engine a dictation uses: automatic means the cloud when a key is set, else the local one.
Engine resolvedEngine(Engine setting, bool hasAPIKey);

// What local_model names: a hub repository or a folder of this computer.
struct LocalModelSource {
    enum class Kind { hub, folder };
    Kind kind;
    std::string value;  // "org/name", or the folder's path with "~" expanded
};
// The source local_model names, or the reason it names none (what to write instead).
struct LocalModelReading {
    std::optional<LocalModelSource> source;
    std::string problem;
};
// A value starting with "/", "~/" or "./" names a folder; "org/name" (letters, digits,
// ".", "-", "_") a hub repository. home expands "~".
LocalModelReading readLocalModel(const std::string& value, const std::string& home);

// A model the configuration window offers, with what downloading it costs.
struct OfferedModel {
    std::string repository;
    std::string description;
    unsigned long long downloadBytes;
};
// The Whisper repositories offered by name (any other hub repository works too).
const std::vector<OfferedModel>& offeredLocalModels();

// Each value from its environment variable when that is set and not blank, else from the
// settings file, else the default. An unknown engine name reads as automatic.
EngineSettings loadEngineSettings(PreferencesStoring& preferences, const std::map<std::string, std::string>& environment);
void saveEngineSettings(PreferencesStoring& preferences, const EngineSettings& settings);

// "151.1 MB", "1.0 GB": a size as people read it (powers of 1000, as disks are sold).
std::string readableSize(unsigned long long bytes);

}  // namespace murmurly
