#pragma once
// The text side of a dictation sent in parts: what each part's request carries as its
// prompt, and how the parts' transcripts join into the dictation's one text.
#include <cstddef>
#include <string>
#include <string_view>

#include "core/transcription_settings.h"

namespace murmurly {

// The prompt for the next part: the user's vocabulary prompt, then a space and as much of
// the end of the text transcribed so far as fits within limit bytes, starting at a word
// (or, in text without spaces, at a character). Line breaks and tabs of the text become
// spaces and control characters are dropped, so the prompt is a valid prompt setting.
// The vocabulary alone when there is no text before, or no room for it.
std::string segmentPrompt(std::string_view vocabulary, std::string_view textBefore,
                          std::size_t limit = transcription_setting::maxPromptBytes);

// The text so far followed by the next part's transcript, spaced as consecutive dictations
// are: one space between them when the text so far does not end in white space and the
// next part starts with a letter or digit, none otherwise (a part may start with the comma
// or full stop of a sentence that ran across the cut). When the next part starts by
// repeating the last words of the text so far (at least repeatedRunWords of them, compared
// without case and surrounding punctuation), it repeated its prompt: those words go once.
std::string joinSegmentTexts(std::string_view before, std::string_view next);

// The shortest run of words at a cut that counts as the prompt repeated, not as speech.
inline constexpr std::size_t repeatedRunWords = 4;

}  // namespace murmurly
