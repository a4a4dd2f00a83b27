/*
 * Reads a stored string as a Boolean, by word or by number.
 */
#include <cstdlib>

#include "core/text.h"
#include "core/preferences_storing.h"

namespace murmurly {

bool PreferencesStoring::boolean(const std::string& key) {
    auto value = object(key);
    if (!value) return false;
    const std::string v = asciiLowercase(*value);
    if (v == "true" || v == "yes") return true;
    char* end = nullptr;
    const double number = std::strtod(v.c_str(), &end);
    // "2 apples" gives true; "on" holds no number and gives false.
    return end != v.c_str() && number != 0.0;
}

}  // namespace murmurly
