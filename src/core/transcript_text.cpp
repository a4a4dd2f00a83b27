#include "core/transcript_text.h"

#include "core/utf8.h"

#include <vector>

namespace murmurly {
namespace {

bool isLineBreak(char32_t c) { return c == U'\n' || c == U'\r' || c == 0x0B || c == 0x0C || c == 0x85 || c == 0x2028 || c == 0x2029; }
bool isControl(char32_t c) { return c <= 0x1F || (c >= 0x7F && c <= 0x9F); }

}  // namespace

bool isWhiteSpace(char32_t c) {
    return c == U' ' || (c >= 0x09 && c <= 0x0D) || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

bool isLetterOrDigit(char32_t c) {
    if (c < 0x80) return (c >= U'0' && c <= U'9') || (c >= U'a' && c <= U'z') || (c >= U'A' && c <= U'Z');
    struct Range {
        char32_t first, last;
    };
    // Blocks that hold no letters or digits (or only a handful).
    static constexpr Range notLetters[] = {
        {0x80, 0xBF},       // Latin-1 controls, punctuation and symbols
        {0xD7, 0xD7},       // multiplication sign
        {0xF7, 0xF7},       // division sign
        {0x2B9, 0x36F},     // modifier letters, combining marks
        {0x2000, 0x2BFF},   // punctuation, super/subscripts, currency, letterlike, arrows, maths, pictographs
        {0x2E00, 0x2E7F},   // supplemental punctuation
        {0x3000, 0x303F},   // CJK symbols and punctuation
        {0xD800, 0xF8FF},   // surrogates, private use
        {0xFE00, 0xFE6F},   // variation selectors, presentation and small forms
        {0xFF00, 0xFF0F},   // full-width punctuation
        {0xFF1A, 0xFF20},
        {0xFF3B, 0xFF40},
        {0xFF5B, 0xFF65},
        {0xFFF0, 0xFFFF},   // specials (U+FFFC object replacement, U+FFFD)
        {0x1F000, 0x1FBFF}, // emoji, symbols and pictographs
        {0xE0000, 0xE007F}, // tags
    };
    for (const auto& range : notLetters)
        if (c >= range.first && c <= range.last) return false;
    return true;
}

std::string transcriptForField(std::string_view transcript, const FieldFacts& field) {
    const bool breaksAllowed = field.multiLine && !field.terminal;
    std::string out;
    out.reserve(transcript.size() + 1);
    std::optional<char32_t> first;
    for (size_t i = 0; i < transcript.size();) {
        auto c = nextCodePoint(transcript, i);
        if (!c) continue;
        if (*c == U'\r' && i < transcript.size() && transcript[i] == '\n') continue;  // CRLF: the LF follows
        if (isLineBreak(*c)) {
            c = breaksAllowed ? U'\n' : U' ';
        } else if (*c == U'\t') {
            c = breaksAllowed ? U'\t' : U' ';
        } else if (isControl(*c)) {
            continue;
        }
        if (!first) first = *c;
        appendUTF8(out, *c);
    }
    if (first && isLetterOrDigit(*first) && field.characterBeforeCaret && !isWhiteSpace(*field.characterBeforeCaret))
        out.insert(out.begin(), ' ');
    return out;
}

std::string transcriptAsPlainText(std::string_view transcript) {
    FieldFacts anyField;
    anyField.multiLine = true;
    return transcriptForField(transcript, anyField);
}

}  // namespace murmurly
