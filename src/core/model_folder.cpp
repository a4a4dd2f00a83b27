#include "core/model_folder.h"

#include <fstream>
#include <nlohmann/json.hpp>

namespace murmurly {

std::optional<ModelFolderProblem> modelConfigProblem(const std::filesystem::path& configJson) {
    using Kind = ModelFolderProblem::Kind;
    const std::string folder = configJson.parent_path().string();
    std::ifstream in(configJson);
    const auto config = nlohmann::json::parse(in, nullptr, /*allow_exceptions=*/false);
    const auto type = config.is_object() ? config.find("model_type") : config.end();
    if (!config.is_object() || type == config.end() || !type->is_string())
        return ModelFolderProblem{Kind::notWhisper, "The config.json in " + folder +
                                                        " does not say which model it is (no model_type)."};
    if (*type != "whisper")
        return ModelFolderProblem{Kind::notWhisper, "The model in " + folder + " is a \"" +
                                                        type->get<std::string>() +
                                                        "\" model; the local engine runs Whisper models only. "
                                                        "Choose a Whisper model, such as openai/whisper-base."};
    return std::nullopt;
}

std::optional<ModelFolderProblem> modelFolderProblem(const std::filesystem::path& folder) {
    using Kind = ModelFolderProblem::Kind;
    std::error_code error;
    const auto has = [&](const char* name) { return std::filesystem::is_regular_file(folder / name, error); };
    if (!std::filesystem::is_directory(folder, error))
        return ModelFolderProblem{Kind::missing, "The model folder " + folder.string() + " does not exist."};
    std::string missing;
    for (const char* name : {"config.json", "model.safetensors"})
        if (!has(name)) missing += std::string(missing.empty() ? "" : ", ") + name;
    if (!has("tokenizer.json") && !(has("vocab.json") && has("merges.txt")))
        missing += std::string(missing.empty() ? "" : ", ") + "tokenizer.json (or vocab.json and merges.txt)";
    if (!missing.empty())
        return ModelFolderProblem{Kind::missing, "The model folder " + folder.string() + " lacks " + missing +
                                                     ": choose a folder holding a whole Whisper model, or download "
                                                     "one (murmurly model download openai/whisper-base)."};
    return modelConfigProblem(folder / "config.json");
    return std::nullopt;
}

}  // namespace murmurly
