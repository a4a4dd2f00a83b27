#include "core/message_sanitizer.h"

#include "core/utf8.h"

#include <algorithm>
#include <cstdint>
#include <vector>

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
// A key shorter than this is not looked for in encoded forms (base64, hexadecimal), where
// a short one would match by chance.
constexpr size_t kMinimumEncodedKey = 8;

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

// The ASCII character a reader takes c for, lower-cased: full-width forms, mathematical
// and circled letters and digits, Cyrillic and Greek look-alikes, Unicode dashes. One code
// point for one, so that a place in the folded text is the same place in the text.
char32_t folded(char32_t c) {
    if (c < 0x80) return lower(c);
    if (c >= 0xFF01 && c <= 0xFF5E) return lower(c - 0xFEE0);              // full-width forms
    if (c >= 0x1D400 && c <= 0x1D6A3) {                                    // mathematical letters
        const char32_t i = (c - 0x1D400) % 52;
        return i < 26 ? U'a' + i : U'a' + (i - 26);
    }
    if (c >= 0x1D7CE && c <= 0x1D7FF) return U'0' + (c - 0x1D7CE) % 10;    // mathematical digits
    if (c >= 0x24B6 && c <= 0x24CF) return U'a' + (c - 0x24B6);            // circled capitals
    if (c >= 0x24D0 && c <= 0x24E9) return U'a' + (c - 0x24D0);            // circled small letters
    if (c >= 0x249C && c <= 0x24B5) return U'a' + (c - 0x249C);            // parenthesised letters
    if ((c >= 0x2010 && c <= 0x2015) || c == 0x2212 || c == 0xFE58 || c == 0xFE63) return U'-';
    switch (c) {
        // Cyrillic
        case 0x0430: case 0x0410: return U'a';
        case 0x0412: case 0x0432: return U'b';
        case 0x0441: case 0x0421: return U'c';
        case 0x0501: return U'd';
        case 0x0435: case 0x0415: case 0x0451: case 0x0401: return U'e';
        case 0x041D: case 0x043D: case 0x04BB: case 0x04BA: return U'h';
        case 0x0456: case 0x0406: case 0x04CF: return U'i';
        case 0x0458: case 0x0408: return U'j';
        case 0x043A: case 0x041A: return U'k';
        case 0x041C: case 0x043C: return U'm';
        case 0x043E: case 0x041E: return U'o';
        case 0x0440: case 0x0420: return U'p';
        case 0x051B: case 0x051A: return U'q';
        case 0x0455: case 0x0405: return U's';
        case 0x0422: case 0x0442: return U't';
        case 0x0443: case 0x0423: case 0x04AF: return U'y';
        case 0x051D: case 0x051C: return U'w';
        case 0x0445: case 0x0425: return U'x';
        // Greek
        case 0x0391: case 0x03B1: return U'a';
        case 0x0392: case 0x03B2: return U'b';
        case 0x0395: case 0x03B5: return U'e';
        case 0x0396: return U'z';
        case 0x0397: return U'h';
        case 0x0399: case 0x03B9: return U'i';
        case 0x039A: case 0x03BA: return U'k';
        case 0x039C: return U'm';
        case 0x039D: case 0x03BD: return U'n';
        case 0x039F: case 0x03BF: return U'o';
        case 0x03A1: case 0x03C1: return U'p';
        case 0x03A4: case 0x03C4: return U't';
        case 0x03A5: case 0x03C5: return U'y';
        case 0x03A7: case 0x03C7: return U'x';
        // Latin look-alikes
        case 0x0131: return U'i';  // dotless i
        case 0x0261: return U'g';  // script g
        case 0x01C0: case 0x2223: return U'l';
        default: return c;
    }
}

bool startsWithAt(const std::u32string& s, size_t at, std::u32string_view word, bool ignoreCase) {
    if (at + word.size() > s.size()) return false;
    for (size_t k = 0; k < word.size(); ++k)
        if ((ignoreCase ? folded(s[at + k]) : s[at + k]) != word[k]) return false;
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

// One character as a reader of the text sees it: a JSON escape ("\u002d", "\/"), a percent
// escape ("%2D") or an HTML character reference ("&#45;", "&#x2d;") stands for the
// character it encodes; a JSON line-break escape ("\n") is a separator like the line break
// itself.
struct ReadCharacter {
    char32_t value;
    size_t length;  // in s
    bool separator;
};

ReadCharacter decoded(char32_t value, size_t length) {
    return {value, length, isInvisibleSeparator(value) || isLineOrTab(value)};
}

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
            if (hex) return decoded(static_cast<char32_t>(value), 6);
        }
        if (next == U'n' || next == U'r' || next == U't') return {U' ', 2, true};
        if (next == U'/' || next == U'\\' || next == U'"') return {next, 2, false};
    }
    if (c == U'%' && at + 3 <= s.size() && hexValue(s[at + 1]) >= 0 && hexValue(s[at + 2]) >= 0)
        return decoded(static_cast<char32_t>(hexValue(s[at + 1]) * 16 + hexValue(s[at + 2])), 3);
    if (c == U'&' && at + 3 < s.size() && s[at + 1] == U'#') {
        const bool hex = s[at + 2] == U'x' || s[at + 2] == U'X';
        size_t k = at + (hex ? 3 : 2);
        std::uint32_t value = 0;
        const size_t digits = k;
        while (k < s.size() && k - digits < 7) {
            const int digit = hex ? hexValue(s[k]) : (s[k] >= U'0' && s[k] <= U'9' ? int(s[k] - U'0') : -1);
            if (digit < 0) break;
            value = value * (hex ? 16 : 10) + std::uint32_t(digit);
            ++k;
        }
        if (k > digits && k < s.size() && s[k] == U';' && value <= 0x10FFFF)
            return decoded(static_cast<char32_t>(value), k + 1 - at);
    }
    return {c, 1, isInvisibleSeparator(c)};
}

// The end (in s) of the key read from `at` on, or npos: the key's characters in order,
// compared as a reader sees them (case and look-alikes folded), each possibly escaped, with
// separators between them.
size_t keyEndAt(const std::u32string& s, size_t at, const std::u32string& key) {
    size_t k = 0;
    while (at < s.size()) {
        if (folded(s[at]) == key[k]) {  // as it stands (a key may hold '%' or '\\' itself)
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
        if (folded(r.value) != key[k]) return std::u32string::npos;
        at += r.length;
        if (++k == key.size()) return at;
    }
    return std::u32string::npos;
}

// A part of the text to hide, and what stands in its place.
struct Hidden {
    size_t begin, end;
    std::u32string_view placeholder;
};

const std::u32string kKeyPlaceholder = decodeUTF8(kHiddenKeyPlaceholder);
const std::u32string kCredentialsPlaceholder = decodeUTF8(kHiddenCredentialsPlaceholder);

std::u32string rot13(const std::u32string& key) {
    std::u32string out = key;
    for (char32_t& c : out)
        if (c >= U'a' && c <= U'z') c = U'a' + (c - U'a' + 13) % 26;
    return out;
}

// The configured key wherever it shows, also as a server may echo it transformed: upper-
// or lower-cased, in look-alike or full-width letters, escaped, broken across lines or
// spaced out, reversed, or rotated by 13 letters.
void findLiteralKey(const std::u32string& s, const std::u32string& key, std::vector<Hidden>& hidden) {
    std::u32string forward = key;
    std::u32string backward(key.rbegin(), key.rend());
    for (const std::u32string& needle : {forward, backward, rot13(forward), rot13(backward)}) {
        for (size_t at = 0; at < s.size(); ++at) {
            const size_t end = keyEndAt(s, at, needle);
            if (end == std::u32string::npos) continue;
            hidden.push_back({at, end, kKeyPlaceholder});
            at = end - 1;
        }
    }
}

// The text reduced to the characters of one encoding, each with its place in the text:
// the ones `keep` takes (it returns the character to keep, 0 to pass over, or -1 for one
// that ends a run: a '\0' goes in its place so that no needle spans it).
struct Projection {
    std::string text;
    std::vector<size_t> origin;
};

template <class Keep>
Projection project(const std::u32string& s, Keep keep) {
    Projection p;
    p.text.reserve(s.size());
    p.origin.reserve(s.size());
    for (size_t at = 0; at < s.size();) {
        size_t length = 1;
        const int c = keep(s, at, length);
        if (c != 0) {
            p.text += c < 0 ? '\0' : static_cast<char>(c);
            p.origin.push_back(at);
        }
        at += length;
    }
    return p;
}

bool isBase64Character(char32_t c) { return isAsciiAlnum(c) || c == U'+' || c == U'/' || c == U'-' || c == U'_'; }

// Base64 (standard or URL-safe) as it may be echoed: wrapped over lines, with "\/" or
// percent escapes for its symbols.
int base64Character(const std::u32string& s, size_t at, size_t& length) {
    const char32_t c = s[at];
    if (c == U'-') return '+';
    if (c == U'_') return '/';
    if (isBase64Character(c)) return static_cast<int>(c);
    if (c == U' ') return 0;
    if (c == U'\\' && at + 1 < s.size() && s[at + 1] == U'/') {
        length = 2;
        return '/';
    }
    if (c == U'%' && at + 2 < s.size() && s[at + 1] == U'2' && (s[at + 2] == U'B' || s[at + 2] == U'b' || s[at + 2] == U'F' || s[at + 2] == U'f')) {
        length = 3;
        return s[at + 2] == U'B' || s[at + 2] == U'b' ? '+' : '/';
    }
    return -1;
}

// Hexadecimal digits (lower-cased) as a dump may show them: in pairs apart, or after "\x"
// or "0x", with colons, commas or dashes between them.
int hexCharacter(const std::u32string& s, size_t at, size_t& length) {
    const char32_t c = s[at];
    if ((c == U'\\' || c == U'0') && at + 2 < s.size() && (s[at + 1] == U'x' || s[at + 1] == U'X') &&
        hexValue(s[at + 2]) >= 0) {
        length = 2;
        return 0;
    }
    if (hexValue(c) >= 0) return static_cast<int>(lower(c));
    if (c == U' ' || c == U':' || c == U',' || c == U'-') return 0;
    return -1;
}

std::string base64(const std::string& bytes) {
    static constexpr char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    for (size_t i = 0; i < bytes.size(); i += 3) {
        std::uint32_t group = 0;
        for (size_t k = 0; k < 3; ++k)
            group = group << 8 | (i + k < bytes.size() ? static_cast<unsigned char>(bytes[i + k]) : 0u);
        for (size_t k = 0; k < 4; ++k) out += alphabet[(group >> (18 - 6 * k)) & 0x3F];
    }
    return out;
}

// What the key's base64 shows whatever comes before and after it in the encoded bytes:
// for each of the three alignments, the characters that depend on the key's bytes alone.
std::vector<std::string> base64Needles(const std::string& key) {
    std::vector<std::string> needles;
    for (size_t offset = 0; offset < 3; ++offset) {
        const std::string encoded = base64(std::string(offset, '\0') + key);
        const size_t n = offset + key.size();
        const size_t first = offset == 0 ? 0 : offset == 1 ? 2 : 3;
        const size_t last = 4 * (n / 3) + (n % 3);  // one more character per byte left over
        if (last > first) needles.push_back(encoded.substr(first, last - first));
    }
    return needles;
}

std::string hexOf(const std::string& bytes) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string out;
    for (const char b : bytes) {
        out += digits[static_cast<unsigned char>(b) >> 4];
        out += digits[static_cast<unsigned char>(b) & 0xF];
    }
    return out;
}

// Every place of needle in the projection, widened in the text over `widen` characters.
template <class Widen>
void findProjected(const std::u32string& s, const Projection& p, const std::string& needle, Widen widen,
                   std::vector<Hidden>& hidden) {
    if (needle.empty()) return;
    for (size_t at = p.text.find(needle); at != std::string::npos; at = p.text.find(needle, at + needle.size())) {
        size_t begin = p.origin[at];
        size_t end = p.origin[at + needle.size() - 1] + 1;
        while (begin > 0 && widen(s[begin - 1])) --begin;
        while (end < s.size() && widen(s[end])) ++end;
        hidden.push_back({begin, end, kKeyPlaceholder});
    }
}

// The configured key encoded: as base64 (alone or inside more encoded bytes) and as
// hexadecimal digits of its bytes.
void findEncodedKey(const std::u32string& s, const std::string& key, std::vector<Hidden>& hidden) {
    const Projection inBase64 = project(s, base64Character);
    for (const std::string& needle : base64Needles(key))
        findProjected(
            s, inBase64, needle, [](char32_t c) { return isBase64Character(c) || c == U'=' || c == U'\\' || c == U'%'; },
            hidden);
    const Projection inHex = project(s, hexCharacter);
    findProjected(
        s, inHex, hexOf(key), [](char32_t c) { return hexValue(c) >= 0 || c == U'x' || c == U'X' || c == U'\\'; }, hidden);
}

// "sk-" at the start of a word, followed by a long run of key characters ("sk-proj-...");
// read through look-alikes.
void findKeyShapes(const std::u32string& s, std::vector<Hidden>& hidden) {
    for (size_t at = 0; at + 3 <= s.size(); ++at) {
        if (!startsWithAt(s, at, U"sk-", true) || (at > 0 && isKeyCharacter(folded(s[at - 1])))) continue;
        size_t end = at + 3;
        while (end < s.size() && isKeyCharacter(folded(s[end]))) ++end;
        if (end - (at + 3) < kMinimumKeyRun) continue;
        hidden.push_back({at, end, kKeyPlaceholder});
        at = end - 1;
    }
}

// The credentials after the word "Bearer" and white space (RFC 6750's b64token).
void findBearerTokens(const std::u32string& s, std::vector<Hidden>& hidden) {
    for (size_t at = 0; at + 6 < s.size(); ++at) {
        if (!startsWithAt(s, at, U"bearer", true) || (at > 0 && isAsciiAlnum(s[at - 1]))) continue;
        size_t begin = at + 6;
        if (s[begin] != U' ') continue;
        while (begin < s.size() && s[begin] == U' ') ++begin;
        size_t end = begin;
        while (end < s.size() && isTokenCharacter(s[end])) ++end;
        if (end - begin < kMinimumBearerToken) continue;
        while (end < s.size() && s[end] == U'=') ++end;
        hidden.push_back({begin, end, kKeyPlaceholder});
        at = end - 1;
    }
}

bool endsAddressPart(char32_t c) { return c == U'/' || c == U'?' || c == U'#' || c == U' ' || c == U'"' || c == U'\'' || c == U'<' || c == U'>'; }

// What an address carries for whoever reads it: the user and password before "@"
// ("https://user:secret@host"), and the values of query parameters named like a secret
// ("?api_key=...", "&token=...").
void findAddressCredentials(const std::u32string& s, std::vector<Hidden>& hidden) {
    for (size_t at = s.find(U"://"); at != std::u32string::npos; at = s.find(U"://", at + 3)) {
        const size_t begin = at + 3;
        size_t end = begin;
        while (end < s.size() && !endsAddressPart(s[end]) && s[end] != U'@') ++end;
        if (end < s.size() && s[end] == U'@' && end > begin) hidden.push_back({begin, end, kCredentialsPlaceholder});
    }
    // Names holding one of these words, or one of the exact names below.
    static constexpr std::u32string_view secretWords[] = {U"key", U"token", U"secret", U"password", U"passwd",
                                                          U"signature"};
    static constexpr std::u32string_view secretNames[] = {U"auth", U"authorization", U"sig", U"pw", U"pass"};
    for (size_t at = 0; at < s.size(); ++at) {
        if (s[at] != U'?' && s[at] != U'&') continue;
        size_t equals = at + 1;
        while (equals < s.size() && (isKeyCharacter(s[equals]) || s[equals] == U'.')) ++equals;
        if (equals >= s.size() || s[equals] != U'=' || equals == at + 1) continue;
        std::u32string name;
        for (size_t k = at + 1; k < equals; ++k) name += folded(s[k]);
        bool secret = false;
        for (const auto word : secretWords) secret = secret || name.find(word) != std::u32string::npos;
        for (const auto exact : secretNames) secret = secret || name == exact;
        size_t end = equals + 1;
        while (end < s.size() && !endsAddressPart(s[end]) && s[end] != U'&') ++end;
        if (secret && end > equals + 1) hidden.push_back({equals + 1, end, kCredentialsPlaceholder});
    }
}

// Every part found replaced by its placeholder; parts that overlap become one.
void hide(std::u32string& s, std::vector<Hidden> hidden) {
    std::stable_sort(hidden.begin(), hidden.end(), [](const Hidden& a, const Hidden& b) { return a.begin < b.begin; });
    std::u32string out;
    out.reserve(s.size());
    size_t at = 0;
    for (size_t i = 0; i < hidden.size();) {
        Hidden part = hidden[i++];
        while (i < hidden.size() && hidden[i].begin < part.end) part.end = std::max(part.end, hidden[i++].end);
        if (part.begin < at) continue;
        out.append(s, at, part.begin - at);
        out += part.placeholder;
        at = part.end;
    }
    out.append(s, at, std::u32string::npos);
    s = std::move(out);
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

// The key's bytes as it is sent: without white space around it.
std::string trimmedKeyBytes(std::string_view key) {
    const auto blank = [](char c) { return c == ' ' || (c >= '\t' && c <= '\r'); };
    while (!key.empty() && blank(key.front())) key.remove_prefix(1);
    while (!key.empty() && blank(key.back())) key.remove_suffix(1);
    return std::string(key);
}

}  // namespace

namespace {

// Every secret in s hidden: apiKey in any of its forms, key shapes, bearer tokens, an
// address's credentials.
void hideSecrets(std::u32string& s, std::string_view apiKey) {
    std::vector<Hidden> hidden;
    std::u32string key;
    for (const char32_t c : decodeUTF8(apiKey))
        if (!isInvisibleSeparator(c) && !isLineOrTab(c)) key += folded(c);
    if (key.size() >= kMinimumLiteralKey) findLiteralKey(s, key, hidden);
    if (const std::string bytes = trimmedKeyBytes(apiKey); bytes.size() >= kMinimumEncodedKey)
        findEncodedKey(s, bytes, hidden);
    findKeyShapes(s, hidden);
    findBearerTokens(s, hidden);
    findAddressCredentials(s, hidden);
    hide(s, std::move(hidden));
}

}  // namespace

std::string sanitizedMessage(std::string_view text, std::string_view apiKey, size_t limit) {
    std::u32string s = withoutControls(decodeUTF8(text));
    hideSecrets(s, apiKey);
    if (s.size() > limit) {
        if (limit == 0) return {};
        s.resize(cutPosition(s, limit - 1));
        s += kEllipsis;
    }
    return encodeUTF8(s);
}

std::string withSecretsHidden(std::string_view text, std::string_view apiKey) {
    std::u32string s = decodeUTF8(text);
    hideSecrets(s, apiKey);
    return encodeUTF8(s);
}

}  // namespace murmurly
