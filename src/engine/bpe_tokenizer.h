#pragma once
// The byte-level BPE tokenizer of Whisper models, read from tokenizer.json or from
// vocab.json + merges.txt (+ added_tokens.json): encode for the prompt, decode for the text.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace murmurly::engine {

class BpeTokenizer {
public:
    // Throws EngineError when the folder holds neither form of the tokenizer.
    static BpeTokenizer read(const std::filesystem::path& folder);
    BpeTokenizer(std::unordered_map<std::string, int> vocabulary, const std::vector<std::string>& merges,
                 std::unordered_map<std::string, int> addedTokens);

    // The ids of text, every part of it as plain text (an added token's spelling included).
    std::vector<int> encode(std::string_view text) const;
    // The text of ids; added (special) tokens are left out. Invalid UTF-8 from a cut
    // multi-byte character is replaced by U+FFFD.
    std::string decode(const std::vector<int>& ids) const;
    // The id of a token such as "<|en|>", if the vocabulary has it.
    std::optional<int> tokenId(const std::string& token) const;
    // The vocabulary's spelling of id (empty for an unknown id).
    const std::string& spelling(int id) const;
    std::size_t size() const { return idToToken_.size(); }

private:
    std::vector<int> encodeWord(const std::string& word) const;

    std::unordered_map<std::string, int> tokenToId_;
    std::vector<std::string> idToToken_;
    std::vector<bool> isAdded_;
    std::unordered_map<std::string, int> mergeRank_;
    std::string byteToSymbol_[256];
    std::unordered_map<std::uint32_t, std::uint8_t> symbolToByte_;
};

// Splits text as GPT-2's pretokenizer does: contractions, an optional space before a run of
// letters, of digits or of other signs, and runs of white space.
std::vector<std::string> splitWords(std::string_view text);

}  // namespace murmurly::engine
