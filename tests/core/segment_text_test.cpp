// The prompt each part of a dictation is sent with, and how the parts' texts join.
#include <gtest/gtest.h>

#include <string>

#include "core/segment_text.h"
#include "core/transcription_settings.h"
#include "core/utf8.h"

namespace murmurly {
namespace {

// The limit counts bytes, not characters, and includes the space between vocabulary and text. The
// vocabulary is kept whole and the text before gets what room is left.
TEST(SegmentPrompt, TheVocabularyThenTheEndOfTheTextBeforeWithinTheLimit) {
    struct Case {
        const char* name;
        std::string vocabulary, before;
        std::size_t limit;
        std::string expected;
    };
    // With limit 24, Kubernetes and a space take 11 and leave 13 bytes. The last 13 of the text
    // begin inside "three", so the prompt starts at "four". With limit 12, "ab" and a space leave
    // 9, just what "two three" needs. Text with no space at all is cut between characters instead:
    // 7 bytes hold two of three bytes each.
    const Case cases[] = {
        {"the first part: the vocabulary alone", "Murmurly, PulseAudio", "", 896, "Murmurly, PulseAudio"},
        {"no vocabulary: the text before alone", "", "We met at noon.", 896, "We met at noon."},
        {"both fit", "Murmurly", "We met at noon.", 896, "Murmurly We met at noon."},
        {"the text's end, from a word", "Kubernetes", "one two three four five", 24, "Kubernetes four five"},
        {"a word boundary exactly at the room", "ab", "one two three", 12, "ab two three"},
        {"no room left for the text", std::string(890, 'v'), "some words", 892, std::string(890, 'v')},
        {"room for a piece of a word only", "Vocab", "one extraordinarily", 16, "Vocab"},
        {"line breaks, tabs and controls of the text", "", "line one\nline\ttwo\x07 end", 896, "line one line two end"},
        {"text without spaces: from a whole character", "", "\xE6\x97\xA5\xE6\x9C\xAC\xE8\xAA\x9E", 7, "\xE6\x9C\xAC\xE8\xAA\x9E"},
        {"only blanks before", "Vocab", "   \n ", 896, "Vocab"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string prompt = segmentPrompt(c.vocabulary, c.before, c.limit);
        EXPECT_EQ(prompt, c.expected);
        EXPECT_LE(prompt.size(), c.limit);
    }
}

TEST(SegmentPrompt, ALongDictationKeepsEveryPromptAValidSetting) {
    std::string before;
    // The two-byte letter makes byte and character counts differ, and each seventh word ends a
    // line. Word 399 is one of these, so the prompt must end in its period with the line break
    // gone.
    for (int i = 0; i < 400; ++i) before += "w\xC3\xB6rd" + std::to_string(i) + (i % 7 ? " " : ".\n");
    TranscriptionSettings settings;
    settings.prompt = segmentPrompt("Names: Ada, Grace", before);
    EXPECT_EQ(settingsProblem(settings), std::nullopt);
    EXPECT_LE(settings.prompt.size(), transcription_setting::maxPromptBytes);
    EXPECT_TRUE(settings.prompt.starts_with("Names: Ada, Grace "));
    EXPECT_TRUE(settings.prompt.ends_with("w\xC3\xB6rd399."));  // the nearest words kept
    // A word with its digits, period and space takes at most ten bytes, so stopping at a whole
    // word leaves fewer than twelve unused.
    EXPECT_GT(settings.prompt.size(), transcription_setting::maxPromptBytes - 12);
}

TEST(JoinSegmentTexts, SpacedAsConsecutiveDictationsWithNoWordLostOrDoubled) {
    struct Case {
        const char* name;
        std::string before, next, expected;
    };
    // A space goes between the parts unless one is there already or the next begins with a comma.
    // Words repeated across the cut are dropped in the cases with four or five, compared without
    // regard to capitals or punctuation; one or three stay, as people do say things twice. The
    // copy already in the text is the one kept, hence the small "we met".
    const Case cases[] = {
        {"the first part", "", "Hello there.", "Hello there."},
        {"a sentence after a sentence", "Hello there.", "How are you?", "Hello there. How are you?"},
        {"a sentence running on across the cut", "we went to the", "market and back", "we went to the market and back"},
        {"a comma that begins the next part", "After lunch", ", we left.", "After lunch, we left."},
        {"the text so far ends in a space", "Done. ", "Next one", "Done. Next one"},
        {"an accented first letter", "Voil\xC3\xA0", "\xC3\xA9t\xC3\xA9", "Voil\xC3\xA0 \xC3\xA9t\xC3\xA9"},
        {"an empty part adds nothing", "Some text.", "", "Some text."},
        {"a word said twice across the cut stays twice", "it was very", "very good", "it was very very good"},
        {"three words said again stay", "let us go", "let us go, she said", "let us go let us go, she said"},
        {"the prompt's end repeated is dropped", "and then we met at the station.", "We met at the station. It was late.",
         "and then we met at the station. It was late."},
        {"a part that is only the repeated prompt", "the quick brown fox jumps", "quick brown fox jumps", "the quick brown fox jumps"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(joinSegmentTexts(c.before, c.next), c.expected);
    }
}

}  // namespace
}  // namespace murmurly
