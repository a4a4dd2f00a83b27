#pragma once
// Whether a folder holds a Whisper model the local engine can load: config.json naming the
// Whisper architecture, model.safetensors, and the tokenizer (tokenizer.json, or vocab.json
// with merges.txt).
#include <filesystem>
#include <optional>
#include <string>

namespace murmurly {

struct ModelFolderProblem {
    enum class Kind { missing, notWhisper };
    Kind kind;
    std::string message;  // what is wrong and what to do
};

// What is wrong with a model's config.json (unreadable, or not the Whisper architecture), or none.
std::optional<ModelFolderProblem> modelConfigProblem(const std::filesystem::path& configJson);
// None when the folder can be used.
std::optional<ModelFolderProblem> modelFolderProblem(const std::filesystem::path& folder);

}  // namespace murmurly
