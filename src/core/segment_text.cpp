#include "core/segment_text.h"

#include <algorithm>
#include <optional>
#include <vector>

#include "core/transcript_text.h"
#include "core/utf8.h"

namespace murmurly {
namespace {

// The code point that ends s, or none.
std::optional<char32_t> lastCodePoint(std::string_view s) {
    std::size_t start = s.size();
    while (start > 0 && (static_cast<unsigned char>(s[start - 1]) & 0xC0) == 0x80) --start;
    if (start == 0) return std::nullopt;
    --start;
    std::size_t i = start;
    return nextCodePoint(s, i);
}

std::optional<char32_t> firstCodePoint(std::string_view s) {
    std::size_t i = 0;
    while (i < s.size())
        if (auto c = nextCodePoint(s, i)) return c;
    return std::nullopt;
}

struct Word {
    std::size_t begin, end;  // bytes of the word in its text
    std::u32string key;      // its letters and digits, lower case
};

// The words of s (runs without white space) with the key they are compared by.
std::vector<Word> wordsOf(std::string_view s) {
    std::vector<Word> words;
    std::size_t i = 0;
    while (i < s.size()) {
        const std::size_t at = i;
        const auto c = nextCodePoint(s, i);
        if (!c || isWhiteSpace(*c)) continue;
        if (words.empty() || words.back().end != at) words.push_back({at, at, {}});
        words.back().end = i;
        if (isLetterOrDigit(*c)) words.back().key += (*c >= U'A' && *c <= U'Z') ? *c + 32 : *c;
    }
    return words;
}

}  // namespace

std::string segmentPrompt(std::string_view vocabulary, std::string_view textBefore, std::size_t limit) {
    std::string prompt(vocabulary);
    // One line of clean text, as a prompt setting must be.
    std::string text = transcriptForField(textBefore, FieldFacts{});
    const std::size_t used = prompt.empty() ? 0 : prompt.size() + 1;
    if (used >= limit) return prompt;
    const std::size_t room = limit - used;
    std::size_t from = 0;
    if (text.size() > room) {
        from = text.size() - room;
        // Start at a word when one starts within the room; text written without spaces
        // starts at a character; a piece of a word alone would mislead.
        const std::size_t space = text.find(' ', from - 1);
        if (space != std::string::npos) {
            from = space + 1;
        } else if (text.find(' ') == std::string::npos) {
            while (from < text.size() && (static_cast<unsigned char>(text[from]) & 0xC0) == 0x80) ++from;
        } else {
            from = text.size();
        }
    }
    std::string_view tail = std::string_view(text).substr(from);
    while (!tail.empty() && tail.front() == ' ') tail.remove_prefix(1);
    while (!tail.empty() && tail.back() == ' ') tail.remove_suffix(1);
    if (tail.empty()) return prompt;
    if (!prompt.empty()) prompt += ' ';
    prompt += tail;
    return prompt;
}

std::string joinSegmentTexts(std::string_view before, std::string_view next) {
    // Words the next part repeats from the end of the text so far go once.
    const std::vector<Word> last = wordsOf(before), first = wordsOf(next);
    std::size_t repeated = 0;
    for (std::size_t n = std::min(last.size(), first.size()); n >= repeatedRunWords; --n) {
        bool same = true;
        for (std::size_t k = 0; k < n && same; ++k)
            same = !first[k].key.empty() && first[k].key == last[last.size() - n + k].key;
        if (same) {
            repeated = n;
            break;
        }
    }
    if (repeated > 0) {
        next.remove_prefix(repeated < first.size() ? first[repeated].begin : next.size());
    }
    if (next.empty()) return std::string(before);
    if (before.empty()) return std::string(next);

    std::string joined(before);
    const auto end = lastCodePoint(before);
    const auto start = firstCodePoint(next);
    if (end && start && !isWhiteSpace(*end) && isLetterOrDigit(*start)) joined += ' ';
    joined += next;
    return joined;
}

}  // namespace murmurly
