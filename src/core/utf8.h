#pragma once
// UTF-8 decoding and encoding for outside text (transcripts, server replies, settings).
#include <optional>
#include <string>
#include <string_view>

namespace murmurly {

// The code point at s[i], advancing i past it. A byte that does not start a well-formed
// sequence (overlong forms, surrogates and values above U+10FFFF included) gives nothing
// and advances i by one byte.
std::optional<char32_t> nextCodePoint(std::string_view s, size_t& i);

// Every code point of s; a malformed byte becomes U+FFFD, so nothing shifts or vanishes.
std::u32string decodeUTF8(std::string_view s);

void appendUTF8(std::string& out, char32_t c);
std::string encodeUTF8(std::u32string_view s);

// Whether s is well-formed UTF-8 throughout.
bool isValidUTF8(std::string_view s);

}  // namespace murmurly
