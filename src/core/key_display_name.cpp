/*
 * Turns an evdev key name into display text in a fixed order of attempts. The input is trimmed and
 * upper-cased, then tried as a bare number, then as a prefixed name looked up in a legend table,
 * and last split into capitalised words. A name that fits none of these forms comes back trimmed
 * but with its own letter case. Nothing is stored between calls.
 */
#include "core/key_display_name.h"

#include <algorithm>
#include <cctype>
#include <utility>

namespace murmurly {

namespace {

// The keys whose legend is not simply the evdev name without its prefix.
constexpr std::pair<std::string_view, std::string_view> kLegends[] = {
    {"FN", "Fn"},
    {"LEFTCTRL", "Left Ctrl"},
    {"RIGHTCTRL", "Right Ctrl"},
    {"LEFTALT", "Left Alt"},
    {"RIGHTALT", "Right Alt"},
    {"LEFTSHIFT", "Left Shift"},
    {"RIGHTSHIFT", "Right Shift"},
    {"LEFTMETA", "Left Super"},
    {"RIGHTMETA", "Right Super"},
    {"COMPOSE", "Menu"},
    {"CAPSLOCK", "Caps Lock"},
    {"NUMLOCK", "Num Lock"},
    {"SCROLLLOCK", "Scroll Lock"},
    {"SYSRQ", "Print Screen"},
    {"ESC", "Esc"},
    {"BACKSPACE", "Backspace"},
    {"PAGEUP", "Page Up"},
    {"PAGEDOWN", "Page Down"},
    {"UP", "Up Arrow"},
    {"DOWN", "Down Arrow"},
    {"LEFT", "Left Arrow"},
    {"RIGHT", "Right Arrow"},
    {"MINUS", "-"},
    {"EQUAL", "="},
    {"LEFTBRACE", "["},
    {"RIGHTBRACE", "]"},
    {"SEMICOLON", ";"},
    {"APOSTROPHE", "'"},
    {"GRAVE", "`"},
    {"BACKSLASH", "\\"},
    {"COMMA", ","},
    {"DOT", "."},
    {"SLASH", "/"},
    {"102ND", "< >"},
    {"KPENTER", "Keypad Enter"},
    {"KPPLUS", "Keypad +"},
    {"KPMINUS", "Keypad -"},
    {"KPASTERISK", "Keypad *"},
    {"KPSLASH", "Keypad /"},
    {"KPDOT", "Keypad ."},
    {"KPCOMMA", "Keypad ,"},
    {"KPEQUAL", "Keypad ="},
    {"KP0", "Keypad 0"},
    {"KP1", "Keypad 1"},
    {"KP2", "Keypad 2"},
    {"KP3", "Keypad 3"},
    {"KP4", "Keypad 4"},
    {"KP5", "Keypad 5"},
    {"KP6", "Keypad 6"},
    {"KP7", "Keypad 7"},
    {"KP8", "Keypad 8"},
    {"KP9", "Keypad 9"},
    {"VOLUMEUP", "Volume Up"},
    {"VOLUMEDOWN", "Volume Down"},
    {"MICMUTE", "Mic Mute"},
    {"PLAYPAUSE", "Play/Pause"},
    {"NEXTSONG", "Next Track"},
    {"PREVIOUSSONG", "Previous Track"},
    {"STOPCD", "Stop"},
    {"BRIGHTNESSUP", "Brightness Up"},
    {"BRIGHTNESSDOWN", "Brightness Down"},
    {"CALC", "Calculator"},
    {"HANGEUL", "Hangul"},
    {"KATAKANAHIRAGANA", "Katakana/Hiragana"},
    {"ZENKAKUHANKAKU", "Zenkaku/Hankaku"},
};

constexpr std::string_view kPrefix = "KEY_";

// The empty check matters because std::all_of is true for an empty range, which would make an
// empty text count as a number.
bool allDigits(std::string_view text) {
    return !text.empty() &&
           std::all_of(text.begin(), text.end(), [](unsigned char c) { return std::isdigit(c) != 0; });
}

// "MEDIA_REPEAT" -> "Media Repeat"; single letters, digits and F-keys stay as they are.
std::string words(std::string_view name) {
    if (name.size() == 1 || (name.size() > 1 && name[0] == 'F' && allDigits(name.substr(1)))) return std::string(name);
    std::string text;
    // Starts true so that the first letter is a capital; after that only an underscore sets it
    // again.
    bool wordStart = true;
    for (char c : name) {
        if (c == '_') {
            text += ' ';
            wordStart = true;
            continue;
        }
        // The character functions are undefined for negative values, which a plain char can hold,
        // hence the cast.
        const unsigned char u = static_cast<unsigned char>(c);
        text += static_cast<char>(wordStart ? std::toupper(u) : std::tolower(u));
        wordStart = false;
    }
    return text;
}

}  // namespace

std::string keyDisplayName(std::string_view evdevName) {
    const char* space = " \t\r\n";
    const size_t first = evdevName.find_first_not_of(space);
    if (first == std::string_view::npos) return {};
    // For " key_leftctrl " first is 1 and the last non-blank is at 12, so the length is 12 - 1 + 1
    // = 12.
    const std::string_view given = evdevName.substr(first, evdevName.find_last_not_of(space) - first + 1);
    std::string name(given);
    std::transform(name.begin(), name.end(), name.begin(),
                   [](unsigned char c) { return static_cast<char>(std::toupper(c)); });

    if (allDigits(name)) return "Key " + name;
    // Names without the prefix return in the caller's spelling, not the upper-cased copy. The size
    // test also sends a bare "KEY_" this way, so the key below has at least one character.
    if (name.size() <= kPrefix.size() || name.compare(0, kPrefix.size(), kPrefix) != 0) return std::string(given);
    // This view points into the local name, so results must be copied into a string before
    // returning.
    const std::string_view key = std::string_view(name).substr(kPrefix.size());
    // The match is exact against upper-case text without the prefix, so a new table entry must be
    // written that way to be found.
    for (const auto& [evdev, legend] : kLegends) {
        if (evdev == key) return std::string(legend);
    }
    return words(key);
}

}  // namespace murmurly
