#pragma once
// UTF-8 text as code points, and the lengths other encodings give it.
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace murmurly {

// The code points of UTF-8 text; a malformed sequence becomes U+FFFD, so nothing shifts.
std::vector<char32_t> decodeUTF8(std::string_view text);
std::string encodeUTF8(const std::vector<char32_t>& codePoints);
// How many UTF-16 code units the text takes (a code point above U+FFFF takes two).
size_t utf16Length(const std::vector<char32_t>& codePoints);

}  // namespace murmurly
