/*
 * Turns the JSON files of a model folder into a WhisperConfig and refuses, with EngineError,
 * shapes and options the engine does not run. read checks the architecture first, then takes the
 * mandatory dimensions, then lays the optional token settings over the struct's defaults.
 * positiveInt throws on a missing or unusable value, whereas readId and readIds leave the
 * destination as it was.
 */
#include "whisper_config.h"

#include "engine_error.h"

#include <fstream>
#include <nlohmann/json.hpp>

namespace murmurly::engine {

namespace {

// A missing optional file becomes an empty object, so later lookups simply find nothing and the
// defaults stand.
nlohmann::json readJson(const std::filesystem::path& path, bool required) {
    std::ifstream in(path);
    if (!in) {
        if (required) throw EngineError("The model folder has no " + path.filename().string() + ".");
        return nlohmann::json::object();
    }
    // With exceptions off, a syntax error yields a discarded value, which is not an object. The
    // check below therefore covers both broken JSON and a valid document of another kind, such as
    // a top-level array.
    auto json = nlohmann::json::parse(in, nullptr, false);
    if (!json.is_object()) throw EngineError("The model's " + path.filename().string() + " is not valid JSON.");
    return json;
}

int positiveInt(const nlohmann::json& json, const char* key) {
    // contains comes first because operator[] on a const object requires the key to exist.
    if (!json.contains(key) || !json[key].is_number_integer() || json[key].get<int>() <= 0)
        throw EngineError(std::string("This model's architecture is not supported: config.json gives no ") + key +
                          ".");
    return json[key].get<int>();
}

// A list found replaces the previous one instead of extending it, so an empty array clears it;
// entries that are not integers are dropped.
void readIds(const nlohmann::json& json, const char* key, std::vector<int>& out) {
    if (!json.contains(key) || !json[key].is_array()) return;
    out.clear();
    for (const auto& id : json[key])
        if (id.is_number_integer()) out.push_back(id.get<int>());
}

// A null or non-integer value counts as absent.
void readId(const nlohmann::json& json, const char* key, int& out) {
    if (json.contains(key) && json[key].is_number_integer()) out = json[key].get<int>();
}

}  // namespace

WhisperConfig WhisperConfig::read(const std::filesystem::path& folder) {
    const auto config = readJson(folder / "config.json", true);
    const auto generation = readJson(folder / "generation_config.json", false);
    const auto modelType = config.value("model_type", std::string());
    if (modelType != "whisper")
        throw EngineError("This model's architecture is not supported: " +
                          (modelType.empty() ? std::string("config.json names none") : modelType) + ".");
    const auto activation = config.value("activation_function", std::string("gelu"));
    if (activation != "gelu")
        throw EngineError("This model's architecture is not supported: activation " + activation + ".");

    WhisperConfig result;
    result.dModel = positiveInt(config, "d_model");
    result.encoderLayers = positiveInt(config, "encoder_layers");
    result.decoderLayers = positiveInt(config, "decoder_layers");
    result.encoderHeads = positiveInt(config, "encoder_attention_heads");
    result.decoderHeads = positiveInt(config, "decoder_attention_heads");
    result.encoderFfn = positiveInt(config, "encoder_ffn_dim");
    result.decoderFfn = positiveInt(config, "decoder_ffn_dim");
    result.melBins = positiveInt(config, "num_mel_bins");
    result.vocabSize = positiveInt(config, "vocab_size");
    result.maxSourcePositions = positiveInt(config, "max_source_positions");
    result.maxTargetPositions = positiveInt(config, "max_target_positions");
    // Attention cuts each row into equal slices, one per head: 384 with 6 heads gives 64 values
    // each, with no remainder allowed.
    if (result.dModel % result.encoderHeads != 0 || result.dModel % result.decoderHeads != 0)
        throw EngineError("This model's architecture is not supported: d_model is not a multiple of the heads.");
    if (result.melBins != 80 && result.melBins != 128)
        throw EngineError("This model's architecture is not supported: " + std::to_string(result.melBins) +
                          " mel bins.");
    if (config.value("scale_embedding", false))
        throw EngineError("This model's architecture is not supported: scaled embeddings.");

    // The order matters: generation_config.json comes second, so its values win where both files
    // give one.
    for (const auto* json : {&config, &generation}) {
        readId(*json, "eos_token_id", result.endOfText);
        readId(*json, "decoder_start_token_id", result.startOfTranscript);
        readId(*json, "no_timestamps_token_id", result.noTimestamps);
        readId(*json, "prev_sot_token_id", result.startOfPrevious);
        readId(*json, "max_length", result.maxLength);
        readIds(*json, "suppress_tokens", result.suppressTokens);
        readIds(*json, "begin_suppress_tokens", result.beginSuppressTokens);
    }
    // Positions index a table of maxTargetPositions rows, so a max_length of 500 with 448
    // positions is cut to 448.
    result.maxLength = std::min(result.maxLength, result.maxTargetPositions);
    // Without an explicit flag the vocabulary size decides: 51865 entries count as multilingual,
    // 51864 do not.
    if (generation.contains("is_multilingual") && generation["is_multilingual"].is_boolean())
        result.multilingual = generation["is_multilingual"].get<bool>();
    else
        result.multilingual = result.vocabSize >= 51865;
    if (generation.contains("lang_to_id") && generation["lang_to_id"].is_object()) {
        for (const auto& [token, id] : generation["lang_to_id"].items()) {
            // The delimiters take four characters, so a shorter key has no code inside. "<|en|>"
            // has six: substr(2, 2) gives "en".
            if (!id.is_number_integer() || token.size() < 5) continue;
            result.languageTokens[token.substr(2, token.size() - 4)] = id.get<int>();
        }
    }
    // contains returns false on anything but an object, so task_to_id needs no type check of its
    // own.
    if (generation.contains("task_to_id") && generation["task_to_id"].contains("transcribe"))
        readId(generation["task_to_id"], "transcribe", result.transcribe);
    return result;
}

}  // namespace murmurly::engine
