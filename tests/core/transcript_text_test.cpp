/*
 * Checks how a transcript is adapted to the field that will receive it. The facts about the field
 * decide two things: whether line breaks and tabs stay or turn into spaces, and whether a space is
 * put in front to part the text from what is already there. Control characters and malformed UTF-8
 * are dropped for every kind of field. The helpers build those facts, and one table runs each
 * transcript through transcriptForField.
 */
#include "core/transcript_text.h"

#include <gtest/gtest.h>

namespace murmurly {
namespace {

// Without a character before the insertion point, as at the start of a field, no leading space is
// added.
FieldFacts field(bool multiLine, bool terminal, std::optional<char32_t> before = std::nullopt) {
    return FieldFacts{multiLine, terminal, before};
}
const FieldFacts oneLine = field(false, false);
const FieldFacts multiLine = field(true, false);
const FieldFacts terminal = field(false, true);
// A terminal that also reads multi-line (VTE does) still gets no line breaks.
const FieldFacts multiLineTerminal = field(true, true);
// Always a field that is not a terminal; the terminal case that needs a preceding character calls
// field directly.
FieldFacts after(char32_t c, bool multi = false) { return field(multi, false, c); }

struct Case {
    const char* name;
    std::string transcript;
    FieldFacts field;
    std::string expected;
};

TEST(TranscriptForField, Cases) {
    // Some rows worth tracing: in CR CR LF the first CR stands alone and the other two form one
    // break, giving two. Dropping ESC leaves the rest of its sequence, so "[2J" stays as ordinary
    // text. In the malformed row, C3 lacks its continuation byte and goes, but the "(" after it is
    // kept. "\nHi" after x becomes " Hi": the break has already turned into a space, so no second
    // one is added. The NUL is appended separately with a count, because a plain literal would end
    // there.
    const Case cases[] = {
        {"plain text is unchanged", "Hello world.", oneLine, "Hello world."},
        {"accents, CJK, Cyrillic, emoji are kept", "Café 你好 Привет 🎉", oneLine, "Café 你好 Привет 🎉"},
        {"empty stays empty", "", after(U'x'), ""},
        {"line break into a one-line field is a space", "rm -rf x\nls", oneLine, "rm -rf x ls"},
        {"line break into a terminal is a space", "make\n", terminal, "make "},
        {"multi-line terminal still gets a space", "a\nb\tc", multiLineTerminal, "a b c"},
        {"line break into a multi-line field stays", "one\ntwo", multiLine, "one\ntwo"},
        {"CRLF is one line break", "one\r\ntwo", multiLine, "one\ntwo"},
        {"CRLF is one space elsewhere", "one\r\ntwo", oneLine, "one two"},
        {"lone CR is a line break", "one\rtwo", multiLine, "one\ntwo"},
        {"CR CR LF is two line breaks", "a\r\r\nb", multiLine, "a\n\nb"},
        {"Unicode line and paragraph separators", "a\u2028b\u2029c\u0085d", multiLine, "a\nb\nc\nd"},
        {"separators become spaces in one line", "a\u2028b", oneLine, "a b"},
        {"tab stays in a multi-line field", "a\tb", multiLine, "a\tb"},
        {"tab is a space in a one-line field", "a\tb", oneLine, "a b"},
        {"ESC, ^C, ^D, BEL, NUL, DEL dropped", std::string("a\x1b[2Jb\x03\x04\x07", 9) + std::string(1, '\0') + "c\x7f",
         terminal, "a[2Jbc"},
        {"C1 controls dropped", "a\u0080\u009b\u009fb", oneLine, "ab"},
        {"malformed UTF-8 dropped", "a\xff\xc3(b\xed\xa0\x80", oneLine, "a(b"},
        {"leading space after a letter", "Second sentence.", after(U'.'), " Second sentence."},
        {"leading space after a CJK character", "Привет", after(U'界'), " Привет"},
        {"leading space before a digit", "42 apples", after(U'x'), " 42 apples"},
        {"leading space before an accented capital", "Éric", after(U'a'), " Éric"},
        {"no leading space after white space", "Second", after(U' '), "Second"},
        {"no leading space after a line break", "Second", after(U'\n', true), "Second"},
        {"no leading space after NBSP", "Second", after(0xA0), "Second"},
        {"no leading space at the start of a field", "First", oneLine, "First"},
        {"no leading space before punctuation", ", then", after(U'x'), ", then"},
        {"no leading space before an emoji", "🎉 yes", after(U'x'), "🎉 yes"},
        {"leading space counts the text after dropping controls", "\x1b" "Hi", after(U'x'), " Hi"},
        {"transcript that starts with a line break gets no extra space", "\nHi", after(U'x'), " Hi"},
        {"only control characters give nothing", "\x1b\x03", after(U'x'), ""},
        {"leading space in a terminal", "ls", field(false, true, U'$'), " ls"},
    };
    // The row's name is printed on failure, since the strings may differ only in characters that
    // cannot be seen.
    for (const auto& c : cases) EXPECT_EQ(transcriptForField(c.transcript, c.field), c.expected) << c.name;
}

}  // namespace
}  // namespace murmurly
