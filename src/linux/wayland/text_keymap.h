#pragma once
// Keymaps made for one text: every distinct character of the text on a key of its own, so
// a virtual keyboard types any character with one press, whatever the user's layout.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace murmurly {

struct TextKeymap {
    std::string keymap;          // an xkb keymap in text form
    std::vector<uint32_t> keys;  // the text's characters in order, as evdev key codes of this keymap
};

// The keymaps that type text, in order. Each holds at most maxKeys keys, 246 at most (key
// codes 9 to 254: X clients take none above 255); a text with more distinct characters is
// split into consecutive parts, as few as the key codes allow, since every client of the
// compositor compiles each new keymap. A line break types Return and a tab Tab; other
// control characters have no key and are left out.
std::vector<TextKeymap> keymapsForText(std::u32string_view text, size_t maxKeys = 246);

}  // namespace murmurly
