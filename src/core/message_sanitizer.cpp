#include "core/message_sanitizer.h"

#include "core/utf8.h"

#include <algorithm>

namespace murmurly {
namespace {

constexpr char32_t kZeroWidthJoiner = 0x200D;
constexpr char32_t kEllipsis = 0x2026;
// A key-shaped run after "sk-" this long or longer is hidden; real keys are far longer,
// and the bound keeps words such as "task-list" readable.
constexpr size_t kMinimumKeyRun = 16;
// A token after "Bearer " this long or longer is hidden.
constexpr size_t kMinimumBearerToken = 8;
// A configured key shorter than this is not searched for literally: it would hide
// ordinary words, and it is not a real key anyway (those are caught by their shape too).
constexpr size_t kMinimumLiteralKey = 4;

bool isLineOrTab(char32_t c) { return (c >= 0x09 && c <= 0x0D) || c == 0x85 || c == 0x2028 || c == 0x2029; }

bool isControl(char32_t c) {
    return c < 0x20 || (c >= 0x7F && c <= 0x9F) ||
           (c >= 0x202A && c <= 0x202E) ||  // bidirectional embeddings and overrides
           (c >= 0x2066 && c <= 0x2069);    // bidirectional isolates
}

// Controls removed; each run of line breaks and tabs becomes one space between words.
std::u32string withoutControls(const std::u32string& s) {
    std::u32string out;
    out.reserve(s.size());
    bool pendingSpace = false;
    for (const char32_t c : s) {
        if (isLineOrTab(c)) {
            pendingSpace = true;
            continue;
        }
        if (isControl(c)) continue;
        if (pendingSpace && !out.empty() && out.back() != U' ' && c != U' ') out += U' ';
        pendingSpace = false;
        out += c;
    }
    return out;
}

bool isAsciiAlnum(char32_t c) { return (c >= U'0' && c <= U'9') || (c >= U'a' && c <= U'z') || (c >= U'A' && c <= U'Z'); }
bool isKeyCharacter(char32_t c) { return isAsciiAlnum(c) || c == U'-' || c == U'_'; }
bool isTokenCharacter(char32_t c) {
    return isAsciiAlnum(c) || c == U'-' || c == U'.' || c == U'_' || c == U'~' || c == U'+' || c == U'/';
}
char32_t lower(char32_t c) { return c >= U'A' && c <= U'Z' ? c + (U'a' - U'A') : c; }

bool startsWithAt(const std::u32string& s, size_t at, std::u32string_view word, bool ignoreCase) {
    if (at + word.size() > s.size()) return false;
    for (size_t k = 0; k < word.size(); ++k)
        if ((ignoreCase ? lower(s[at + k]) : s[at + k]) != word[k]) return false;
    return true;
}

void hideLiteralKey(std::u32string& s, const std::u32string& key, const std::u32string& placeholder) {
    if (key.size() < kMinimumLiteralKey) return;
    for (size_t at = s.find(key); at != std::u32string::npos; at = s.find(key, at + placeholder.size()))
        s.replace(at, key.size(), placeholder);
}

// "sk-" at the start of a word, followed by a long run of key characters ("sk-proj-...").
void hideKeyShapes(std::u32string& s, const std::u32string& placeholder) {
    for (size_t at = 0; at + 3 <= s.size(); ++at) {
        if (!startsWithAt(s, at, U"sk-", false) || (at > 0 && isKeyCharacter(s[at - 1]))) continue;
        size_t end = at + 3;
        while (end < s.size() && isKeyCharacter(s[end])) ++end;
        if (end - (at + 3) < kMinimumKeyRun) continue;
        s.replace(at, end - at, placeholder);
        at += placeholder.size() - 1;
    }
}

// The credentials after the word "Bearer" and white space (RFC 6750's b64token).
void hideBearerTokens(std::u32string& s, const std::u32string& placeholder) {
    for (size_t at = 0; at + 6 < s.size(); ++at) {
        if (!startsWithAt(s, at, U"bearer", true) || (at > 0 && isAsciiAlnum(s[at - 1]))) continue;
        size_t begin = at + 6;
        if (s[begin] != U' ') continue;
        while (begin < s.size() && s[begin] == U' ') ++begin;
        size_t end = begin;
        while (end < s.size() && isTokenCharacter(s[end])) ++end;
        if (end - begin < kMinimumBearerToken) continue;
        while (end < s.size() && s[end] == U'=') ++end;
        s.replace(begin, end - begin, placeholder);
        at = begin + placeholder.size() - 1;
    }
}

// Marks that belong to the character before them: combining marks of the common blocks,
// joiners, variation selectors, emoji skin tones and tag characters.
bool extendsPrevious(char32_t c) {
    return (c >= 0x0300 && c <= 0x036F) || (c >= 0x0483 && c <= 0x0489) || (c >= 0x0591 && c <= 0x05BD) ||
           (c >= 0x0610 && c <= 0x061A) || (c >= 0x064B && c <= 0x065F) || c == 0x0670 ||
           (c >= 0x0900 && c <= 0x0903) || (c >= 0x093A && c <= 0x094F) || (c >= 0x1AB0 && c <= 0x1AFF) ||
           (c >= 0x1DC0 && c <= 0x1DFF) || c == 0x200C || c == kZeroWidthJoiner ||
           (c >= 0x20D0 && c <= 0x20FF) || (c >= 0xFE00 && c <= 0xFE0F) || (c >= 0xFE20 && c <= 0xFE2F) ||
           (c >= 0x1F3FB && c <= 0x1F3FF) || (c >= 0xE0020 && c <= 0xE007F) || (c >= 0xE0100 && c <= 0xE01EF);
}

bool isRegionalIndicator(char32_t c) { return c >= 0x1F1E6 && c <= 0x1F1FF; }

// Where to cut s so that at most `keep` characters stay and no character is split from
// its marks, no joined emoji sequence is cut open and no flag loses half of its pair.
size_t cutPosition(const std::u32string& s, size_t keep) {
    size_t cut = keep;
    while (cut > 0 && (extendsPrevious(s[cut]) || s[cut - 1] == kZeroWidthJoiner)) --cut;
    if (cut > 0 && isRegionalIndicator(s[cut])) {
        size_t run = 0;
        while (run < cut && isRegionalIndicator(s[cut - 1 - run])) ++run;
        if (run % 2 == 1) --cut;
    }
    while (cut > 0 && s[cut - 1] == U' ') --cut;
    return cut;
}

}  // namespace

std::string sanitizedMessage(std::string_view text, std::string_view apiKey, size_t limit) {
    std::u32string s = withoutControls(decodeUTF8(text));
    const std::u32string placeholder = decodeUTF8(kHiddenKeyPlaceholder);
    hideLiteralKey(s, decodeUTF8(apiKey), placeholder);
    hideKeyShapes(s, placeholder);
    hideBearerTokens(s, placeholder);
    if (s.size() > limit) {
        if (limit == 0) return {};
        s.resize(cutPosition(s, limit - 1));
        s += kEllipsis;
    }
    return encodeUTF8(s);
}

}  // namespace murmurly
