/*
 * Turns text into token ids and back with byte-level BPE. read builds the lookup tables from the
 * model folder, and the const methods only look things up in them, keeping nothing between calls.
 * Encoding runs from splitWords to encodeWord, which maps each byte to a printable symbol, joins
 * symbols by merge rank and looks the results up in tokenToId_. Decoding goes the other way: ids
 * to spellings, spellings through symbolToByte_ to bytes. Only when the bytes of all tokens are
 * joined are they checked as UTF-8, since a character may be spread over several tokens.
 */
#include "bpe_tokenizer.h"

#include "engine_error.h"

#include <algorithm>
#include <climits>
#include <fstream>
#include <nlohmann/json.hpp>

namespace murmurly::engine {

namespace {

// The lead byte carries the length and each later byte six bits. U+0120 becomes c4 a0: 0x120 >> 6
// is 4 and the low six bits are 0x20. The constructor, its one caller, passes at most 323.
std::string utf8(std::uint32_t cp) {
    std::string out;
    if (cp < 0x80) {
        out += char(cp);
    } else if (cp < 0x800) {
        out += char(0xc0 | (cp >> 6));
        out += char(0x80 | (cp & 0x3f));
    } else if (cp < 0x10000) {
        out += char(0xe0 | (cp >> 12));
        out += char(0x80 | ((cp >> 6) & 0x3f));
        out += char(0x80 | (cp & 0x3f));
    } else {
        out += char(0xf0 | (cp >> 18));
        out += char(0x80 | ((cp >> 12) & 0x3f));
        out += char(0x80 | ((cp >> 6) & 0x3f));
        out += char(0x80 | (cp & 0x3f));
    }
    return out;
}

// Decodes one code point at text[i], advancing i; a malformed byte yields U+FFFD.
std::uint32_t nextCodePoint(std::string_view text, std::size_t& i) {
    // i must be below text.size(); the calling loops test that first.
    const auto lead = std::uint8_t(text[i]);
    // The leading one bits tell how many bytes follow: 0xe2 >> 4 is 0xe, so two more. A stray
    // continuation byte, or 0xf8 and above, fits no pattern and gives -1.
    int extra = lead < 0x80 ? 0 : (lead >> 5) == 0x6 ? 1 : (lead >> 4) == 0xe ? 2 : (lead >> 3) == 0x1e ? 3 : -1;
    // The last byte of the sequence must lie inside text. For e2 82 alone, 0 + 2 >= 2 holds, so
    // the cut sequence yields U+FFFD.
    if (extra < 0 || i + std::size_t(extra) >= text.size() + (extra == 0 ? 1 : 0)) {
        ++i;
        return extra == 0 ? lead : 0xfffd;
    }
    // Keeps the payload bits of the lead byte, 0x0f for a three-byte form. For e2 82 ac, cp goes
    // 0x2, 0x82, 0x20ac.
    std::uint32_t cp = extra == 0 ? lead : lead & (0x3f >> extra);
    for (int k = 1; k <= extra; ++k) {
        const auto next = std::uint8_t(text[i + std::size_t(k)]);
        if ((next & 0xc0) != 0x80) {
            // Only the lead byte is consumed, so the byte that broke the sequence is read again as
            // a possible start of its own.
            ++i;
            return 0xfffd;
        }
        cp = (cp << 6) | (next & 0x3f);
    }
    i += std::size_t(extra) + 1;
    return cp;
}

bool isSpace(std::uint32_t cp) {
    return cp == ' ' || (cp >= 0x09 && cp <= 0x0d) || cp == 0x85 || cp == 0xa0 || cp == 0x1680 ||
           (cp >= 0x2000 && cp <= 0x200a) || cp == 0x2028 || cp == 0x2029 || cp == 0x202f || cp == 0x205f ||
           cp == 0x3000;
}

bool isNumber(std::uint32_t cp) {
    return (cp >= '0' && cp <= '9') || cp == 0xb2 || cp == 0xb3 || cp == 0xb9 || (cp >= 0xbc && cp <= 0xbe) ||
           (cp >= 0x660 && cp <= 0x669) || (cp >= 0x6f0 && cp <= 0x6f9) || (cp >= 0x966 && cp <= 0x96f) ||
           (cp >= 0xff10 && cp <= 0xff19);
}

// Letters: ASCII letters, and beyond ASCII everything but the common punctuation, symbol and
// space blocks (a close approximation of Unicode's letter class for prompts).
bool isLetter(std::uint32_t cp) {
    if (cp < 0x80) return (cp >= 'a' && cp <= 'z') || (cp >= 'A' && cp <= 'Z');
    // Must come before the block tests: the final return accepts whatever nothing has refused, and
    // kindOf asks isLetter before isNumber, so a digit such as U+0660 would otherwise count as a
    // letter.
    if (isSpace(cp) || isNumber(cp)) return false;
    if (cp < 0xc0) return cp == 0xaa || cp == 0xb5 || cp == 0xba;
    if (cp == 0xd7 || cp == 0xf7) return false;
    if (cp >= 0x2000 && cp <= 0x2bff) return false;  // punctuation, symbols, arrows, shapes
    if (cp >= 0x3000 && cp <= 0x303f) return false;  // CJK punctuation
    if (cp >= 0xfe30 && cp <= 0xfe6f) return false;
    if (cp >= 0xff00 && cp <= 0xff20) return false;
    if (cp >= 0x1f000 && cp <= 0x1faff) return false;  // emoji
    return true;
}

enum class Kind { Letter, Number, Space, Other };

Kind kindOf(std::uint32_t cp) {
    if (isSpace(cp)) return Kind::Space;
    if (isLetter(cp)) return Kind::Letter;
    if (isNumber(cp)) return Kind::Number;
    return Kind::Other;
}

// A file that cannot be opened gives JSON null, not an error, which lets read fall back to the
// other form and treat added_tokens.json as optional. Parsing runs with exceptions off, so bad
// JSON comes back as a discarded value and is turned into an EngineError here.
nlohmann::json readJsonFile(const std::filesystem::path& path) {
    std::ifstream in(path);
    if (!in) return nullptr;
    auto json = nlohmann::json::parse(in, nullptr, false);
    if (json.is_discarded()) throw EngineError("The model's " + path.filename().string() + " is not valid JSON.");
    return json;
}

}  // namespace

std::vector<std::string> splitWords(std::string_view text) {
    std::vector<std::uint32_t> cps;
    std::vector<std::size_t> offsets;
    for (std::size_t i = 0; i < text.size();) {
        offsets.push_back(i);
        cps.push_back(nextCodePoint(text, i));
    }
    // One extra offset marks the end, so take needs no special case for the last code point.
    offsets.push_back(text.size());
    const std::size_t n = cps.size();
    std::vector<std::string> words;
    auto take = [&](std::size_t from, std::size_t to) {
        words.emplace_back(text.substr(offsets[from], offsets[to] - offsets[from]));
    };
    std::size_t i = 0;
    while (i < n) {
        // Tested only where a piece starts, in lower case, and with no look at what follows:
        // "'test" becomes "'t" and "est".
        if (cps[i] == '\'' && i + 1 < n) {
            const auto a = cps[i + 1];
            const auto b = i + 2 < n ? cps[i + 2] : 0u;
            if (a == 's' || a == 't' || a == 'm' || a == 'd') {
                take(i, i + 2);
                i += 2;
                continue;
            }
            if ((a == 'r' && b == 'e') || (a == 'v' && b == 'e') || (a == 'l' && b == 'l')) {
                take(i, i + 3);
                i += 3;
                continue;
            }
        }
        std::size_t start = i;
        std::size_t j = i;
        // Only U+0020 joins the run after it; a tab or newline in front of a word stays apart. The
        // kind is then taken from the character after the space.
        if (cps[j] == ' ' && j + 1 < n && kindOf(cps[j + 1]) != Kind::Space) ++j;
        const Kind kind = kindOf(cps[j]);
        if (kind != Kind::Space) {
            while (j < n && kindOf(cps[j]) == kind) ++j;
            take(start, j);
            i = j;
            continue;
        }
        // A run of white space: all of it at the end of the text; otherwise all but its last
        // character, which goes with the word after it (a lone one stands by itself).
        while (j < n && kindOf(cps[j]) == Kind::Space) ++j;
        if (j < n && j - i >= 2) --j;
        take(i, j);
        i = j;
    }
    return words;
}

// tokenizer.json wins when it holds a model vocabulary; otherwise vocab.json and merges.txt must
// both be there. The order of the merges has to survive loading, because a merge's position
// becomes its rank.
BpeTokenizer BpeTokenizer::read(const std::filesystem::path& folder) {
    std::unordered_map<std::string, int> vocabulary;
    std::vector<std::string> merges;
    std::unordered_map<std::string, int> added;
    const auto tokenizer = readJsonFile(folder / "tokenizer.json");
    if (tokenizer.is_object() && tokenizer.contains("model") && tokenizer["model"].contains("vocab")) {
        const auto& model = tokenizer["model"];
        if (model.value("type", std::string("BPE")) != "BPE")
            throw EngineError("This model's architecture is not supported: its tokenizer is not byte-level BPE.");
        for (const auto& [token, id] : model["vocab"].items()) vocabulary[token] = id.get<int>();
        // Merges come as "a b" strings or as ["a", "b"] pairs. Both end up as the space-joined key
        // that encodeWord looks up; entries of another shape are skipped and take no rank.
        for (const auto& merge : model.value("merges", nlohmann::json::array())) {
            if (merge.is_string())
                merges.push_back(merge.get<std::string>());
            else if (merge.is_array() && merge.size() == 2)
                merges.push_back(merge[0].get<std::string>() + " " + merge[1].get<std::string>());
        }
        for (const auto& token : tokenizer.value("added_tokens", nlohmann::json::array()))
            added[token["content"].get<std::string>()] = token["id"].get<int>();
    } else {
        const auto vocab = readJsonFile(folder / "vocab.json");
        std::ifstream mergeFile(folder / "merges.txt");
        if (!vocab.is_object() || !mergeFile)
            throw EngineError("The model folder has no tokenizer.json, nor vocab.json and merges.txt.");
        for (const auto& [token, id] : vocab.items()) vocabulary[token] = id.get<int>();
        for (std::string line; std::getline(mergeFile, line);) {
            // Skips only the version header, not every line with a #, since # can itself be the
            // first symbol of a merge. Skipped lines take no rank.
            if (line.starts_with("#version") || line.empty()) continue;
            merges.push_back(line);
        }
        const auto addedJson = readJsonFile(folder / "added_tokens.json");
        if (addedJson.is_object())
            for (const auto& [token, id] : addedJson.items()) added[token] = id.get<int>();
    }
    return BpeTokenizer(std::move(vocabulary), merges, std::move(added));
}

// Added tokens are entered after the vocabulary, so they win where both use the same id or
// spelling.
BpeTokenizer::BpeTokenizer(std::unordered_map<std::string, int> vocabulary, const std::vector<std::string>& merges,
                           std::unordered_map<std::string, int> addedTokens)
    : tokenToId_(std::move(vocabulary)) {
    // GPT-2's reversible map of bytes to printable code points.
    int shifted = 0;
    for (int b = 0; b < 256; ++b) {
        // Bytes outside the printable ranges take code points from 256 up, in byte order: 0 to 32
        // become 256 to 288, so a space is U+0120. No symbol therefore contains a real space,
        // which leaves it free to separate the two halves of a merge key.
        const bool printable = (b >= 33 && b <= 126) || (b >= 161 && b <= 172) || (b >= 174 && b <= 255);
        const std::uint32_t cp = printable ? std::uint32_t(b) : std::uint32_t(256 + shifted++);
        byteToSymbol_[b] = utf8(cp);
        symbolToByte_[cp] = std::uint8_t(b);
    }
    // Starting at -1 gives empty tables when both maps are empty. Gaps between ids keep an empty
    // spelling, which decodes to nothing.
    int largest = -1;
    for (const auto& [token, id] : tokenToId_) largest = std::max(largest, id);
    for (const auto& [token, id] : addedTokens) largest = std::max(largest, id);
    idToToken_.resize(std::size_t(largest + 1));
    isAdded_.assign(std::size_t(largest + 1), false);
    for (const auto& [token, id] : tokenToId_)
        if (id >= 0) idToToken_[std::size_t(id)] = token;
    for (const auto& [token, id] : addedTokens) {
        if (id < 0) continue;
        idToToken_[std::size_t(id)] = token;
        isAdded_[std::size_t(id)] = true;
        tokenToId_[token] = id;
    }
    // emplace keeps the first, and so the lowest, rank of a merge listed twice.
    for (std::size_t rank = 0; rank < merges.size(); ++rank) mergeRank_.emplace(merges[rank], int(rank));
}

std::optional<int> BpeTokenizer::tokenId(const std::string& token) const {
    const auto found = tokenToId_.find(token);
    if (found == tokenToId_.end()) return std::nullopt;
    return found->second;
}

const std::string& BpeTokenizer::spelling(int id) const {
    // The result is a reference, so unknown ids need a string that outlives the call.
    static const std::string none;
    if (id < 0 || std::size_t(id) >= idToToken_.size()) return none;
    return idToToken_[std::size_t(id)];
}

// Starts with one symbol per byte and keeps joining the adjacent pair of lowest rank until no pair
// has a rank. With "l o" at rank 0 and "lo w" at rank 1, "low" goes from l, o, w to lo, w and then
// to low. A single byte skips the loop, and an empty word gives no ids.
std::vector<int> BpeTokenizer::encodeWord(const std::string& word) const {
    std::vector<std::string> symbols;
    for (const char c : word) symbols.push_back(byteToSymbol_[std::uint8_t(c)]);
    while (symbols.size() > 1) {
        int bestRank = INT_MAX;
        std::size_t best = 0;
        for (std::size_t i = 0; i + 1 < symbols.size(); ++i) {
            const auto found = mergeRank_.find(symbols[i] + " " + symbols[i + 1]);
            if (found != mergeRank_.end() && found->second < bestRank) {
                bestRank = found->second;
                best = i;
            }
        }
        if (bestRank == INT_MAX) break;
        // Merge every occurrence of the best pair, left to right.
        const std::string left = symbols[best];
        const std::string right = symbols[best + 1];
        std::vector<std::string> merged;
        for (std::size_t i = 0; i < symbols.size();) {
            // A match consumes both symbols, so pairs never overlap: a, a, a with the pair a a
            // becomes aa, a.
            if (i + 1 < symbols.size() && symbols[i] == left && symbols[i + 1] == right) {
                merged.push_back(left + right);
                i += 2;
            } else {
                merged.push_back(symbols[i]);
                ++i;
            }
        }
        symbols = std::move(merged);
    }
    std::vector<int> ids;
    for (const auto& symbol : symbols) {
        const auto found = tokenToId_.find(symbol);
        if (found != tokenToId_.end()) {
            ids.push_back(found->second);
        } else {  // not in the vocabulary: fall back to its single bytes
            // The symbol is UTF-8 text in which each code point stands for one byte of the word,
            // so it is walked by code point, not by char. One without a vocabulary entry adds no
            // id.
            std::size_t i = 0;
            while (i < symbol.size()) {
                const std::size_t from = i;
                nextCodePoint(symbol, i);
                const auto single = tokenToId_.find(symbol.substr(from, i - from));
                if (single != tokenToId_.end()) ids.push_back(single->second);
            }
        }
    }
    return ids;
}

// Each word is encoded by itself, so a merge never reaches across a word boundary.
std::vector<int> BpeTokenizer::encode(std::string_view text) const {
    std::vector<int> ids;
    for (const auto& word : splitWords(text)) {
        const auto wordIds = encodeWord(word);
        ids.insert(ids.end(), wordIds.begin(), wordIds.end());
    }
    return ids;
}

std::string BpeTokenizer::decode(const std::vector<int>& ids) const {
    std::string bytes;
    for (const int id : ids) {
        // The range tests must come before isAdded_, which they guard.
        if (id < 0 || std::size_t(id) >= idToToken_.size() || isAdded_[std::size_t(id)]) continue;
        const auto& token = idToToken_[std::size_t(id)];
        for (std::size_t i = 0; i < token.size();) {
            const auto cp = nextCodePoint(token, i);
            const auto found = symbolToByte_.find(cp);
            if (found != symbolToByte_.end()) bytes += char(found->second);
        }
    }
    // Keep the result valid UTF-8: a character cut between tokens becomes U+FFFD.
    std::string text;
    for (std::size_t i = 0; i < bytes.size();) {
        const std::size_t from = i;
        const auto cp = nextCodePoint(bytes, i);
        // U+FFFD can also be a genuine character of the text. That one consumes three bytes, ef bf
        // bd, and is copied as it stands; a bad byte consumes one and is replaced.
        if (cp == 0xfffd && !(i - from == 3 && bytes.compare(from, 3, "\xef\xbf\xbd") == 0))
            text += "\xef\xbf\xbd";
        else
            text.append(bytes, from, i - from);
    }
    return text;
}

}  // namespace murmurly::engine
