#pragma once
// Small text helpers shared by the whole program.
#include <string>
#include <string_view>

namespace murmurly {

// Leading and trailing whitespace and newline characters removed (ASCII and the
// Unicode spaces a paste can carry: NBSP, U+2028/2029, U+200B..U+200D, U+3000 and friends).
std::string trimmed(std::string_view text);

// ASCII letters made lower case; every other byte as it is (names of programs, toolkits,
// settings values).
std::string asciiLowercase(std::string_view text);

// A fresh random UUID in canonical upper-case form (8-4-4-4-12, 36 characters).
std::string makeUUID();

}  // namespace murmurly
