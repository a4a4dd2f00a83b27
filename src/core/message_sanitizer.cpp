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

// Characters a server may put between the characters of an echoed key without changing
// what it reads as: white space (a line break is a space by now), zero-width and
// invisible format characters, the soft hyphen.
bool isInvisibleSeparator(char32_t c) {
    return c == U' ' || c == 0x00A0 || c == 0x00AD || c == 0x034F || c == 0x180E || (c >= 0x2000 && c <= 0x200F) ||
           c == 0x202F || c == 0x205F || (c >= 0x2060 && c <= 0x2064) || c == 0x3000 || c == 0xFEFF;
}

int hexValue(char32_t c) {
    if (c >= U'0' && c <= U'9') return static_cast<int>(c - U'0');
    if (c >= U'a' && c <= U'f') return static_cast<int>(c - U'a' + 10);
    if (c >= U'A' && c <= U'F') return static_cast<int>(c - U'A' + 10);
    return -1;
}

// One character as a reader of the text sees it: a JSON escape ("\u002d", "\/") or a
// percent escape ("%2D") stands for the character it encodes; a JSON line-break escape
// ("\n") is a separator like the line break itself.
struct ReadCharacter {
    char32_t value;
    size_t length;  // in s
    bool separator;
};

ReadCharacter readAt(const std::u32string& s, size_t at) {
    const char32_t c = s[at];
    if (c == U'\\' && at + 1 < s.size()) {
        const char32_t next = s[at + 1];
        if (next == U'u' && at + 6 <= s.size()) {
            int value = 0;
            bool hex = true;
            for (size_t k = at + 2; k < at + 6 && hex; ++k) {
                const int digit = hexValue(s[k]);
                hex = digit >= 0;
                value = value * 16 + digit;
            }
            if (hex) {
                const auto decoded = static_cast<char32_t>(value);
                return {decoded, 6, isInvisibleSeparator(decoded) || isLineOrTab(decoded)};
            }
        }
        if (next == U'n' || next == U'r' || next == U't') return {U' ', 2, true};
        if (next == U'/' || next == U'\\' || next == U'"') return {next, 2, false};
    }
    if (c == U'%' && at + 3 <= s.size() && hexValue(s[at + 1]) >= 0 && hexValue(s[at + 2]) >= 0) {
        const auto decoded = static_cast<char32_t>(hexValue(s[at + 1]) * 16 + hexValue(s[at + 2]));
        return {decoded, 3, isInvisibleSeparator(decoded) || isLineOrTab(decoded)};
    }
    return {c, 1, isInvisibleSeparator(c)};
}

// The end (in s) of the key read from `at` on, or npos: the key's characters in order,
// compared without regard to ASCII case, each possibly escaped, with separators between
// them.
size_t keyEndAt(const std::u32string& s, size_t at, const std::u32string& key) {
    size_t k = 0;
    while (at < s.size()) {
        if (lower(s[at]) == lower(key[k])) {  // as it stands (a key may hold '%' or '\\' itself)
            ++at;
            if (++k == key.size()) return at;
            continue;
        }
        const ReadCharacter r = readAt(s, at);
        if (r.separator) {
            if (k == 0) return std::u32string::npos;  // a match starts on a character of the key
            at += r.length;
            continue;
        }
        if (lower(r.value) != lower(key[k])) return std::u32string::npos;
        at += r.length;
        if (++k == key.size()) return at;
    }
    return std::u32string::npos;
}

// The configured key wherever it shows, also as a server may echo it transformed:
// upper- or lower-cased, escaped, broken across lines or spaced out.
void hideLiteralKey(std::u32string& s, const std::u32string& configuredKey, const std::u32string& placeholder) {
    std::u32string key;
    for (const char32_t c : configuredKey)
        if (!isInvisibleSeparator(c) && !isLineOrTab(c)) key += c;
    if (key.size() < kMinimumLiteralKey) return;
    for (size_t at = 0; at < s.size(); ++at) {
        const size_t end = keyEndAt(s, at, key);
        if (end == std::u32string::npos) continue;
        s.replace(at, end - at, placeholder);
        at += placeholder.size() - 1;
    }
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
