#pragma once
// What a transcript becomes before it is typed into a field: the server's text is outside
// input, so it must never act as a key the user did not mean (Return in a shell, a
// submitted form, a control byte in a terminal).
#include <optional>
#include <string>
#include <string_view>

namespace murmurly {

// What is known about the field the text goes into.
struct FieldFacts {
    bool multiLine = false;  // a line break or tab may be typed as such
    bool terminal = false;   // a terminal: never multi-line, whatever it says
    // The character just before the caret, when the field tells it; none at the start of
    // the field or when unknown.
    std::optional<char32_t> characterBeforeCaret;
};

// The text to type for transcript (UTF-8) into that field:
// - control characters (U+0000..U+001F, U+007F..U+009F other than line breaks and tabs)
//   are dropped;
// - a line break (LF, CR, CRLF, NEL, U+2028, U+2029) is typed as "\n" and a tab as "\t"
//   only into a multi-line field that is not a terminal, else each becomes one space;
// - one space goes first when the character before the caret is not white space and the
//   text starts with a letter or digit, so consecutive dictations read as sentences.
// Malformed UTF-8 bytes are dropped.
std::string transcriptForField(std::string_view transcript, const FieldFacts& field);

// The transcript as plain text, for the clipboard and the transcript history (which the
// menu copies and a terminal prints): as into a multi-line field with nothing known before
// the caret. No control or escape character is left to act on a terminal (ESC sequences,
// BEL, backspace); line breaks are "\n" and tabs stay, so a pasted paragraph keeps its
// shape.
std::string transcriptAsPlainText(std::string_view transcript);

// Whether a code point is white space (Unicode White_Space).
bool isWhiteSpace(char32_t c);
// Whether a code point counts as a letter or digit for the leading space: ASCII letters and
// digits, and every code point above U+007F outside the punctuation, symbol, mark, space and
// emoji blocks.
bool isLetterOrDigit(char32_t c);

}  // namespace murmurly
