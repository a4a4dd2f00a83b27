/*
 * Counts UTF-16 units without encoding: "a" plus U+1F600 gives 1 + 2 = 3.
 */
#include "core/code_points.h"

namespace murmurly {

size_t utf16Length(std::u32string_view codePoints) {
    size_t units = 0;
    for (char32_t cp : codePoints) units += cp > 0xFFFF ? 2 : 1;
    return units;
}

}  // namespace murmurly
