#pragma once
// The model's shape and its decoding tokens, from config.json and generation_config.json.
#include <filesystem>
#include <map>
#include <string>
#include <vector>

namespace murmurly::engine {

struct WhisperConfig {
    int dModel = 0;
    int encoderLayers = 0;
    int decoderLayers = 0;
    int encoderHeads = 0;
    int decoderHeads = 0;
    int encoderFfn = 0;
    int decoderFfn = 0;
    int melBins = 80;
    int vocabSize = 0;
    int maxSourcePositions = 1500;
    int maxTargetPositions = 448;
    int maxLength = 448;

    int endOfText = 50257;
    int startOfTranscript = 50258;
    int startOfPrevious = -1;  // -1: the vocabulary decides
    int noTimestamps = -1;
    int transcribe = -1;
    bool multilingual = true;
    std::map<std::string, int> languageTokens;  // "en" -> id of <|en|>
    std::vector<int> suppressTokens;
    std::vector<int> beginSuppressTokens;

    // Reads folder/config.json and, when present, folder/generation_config.json. Throws
    // EngineError with a sentence for the user.
    static WhisperConfig read(const std::filesystem::path& folder);
};

}  // namespace murmurly::engine
