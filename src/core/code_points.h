#pragma once
// UTF-8 text as code points, and the lengths other encodings give it.
#include <cstddef>
#include <string_view>

#include "core/utf8.h"

namespace murmurly {

// How many UTF-16 code units the text takes (a code point above U+FFFF takes two).
size_t utf16Length(std::u32string_view codePoints);

}  // namespace murmurly
