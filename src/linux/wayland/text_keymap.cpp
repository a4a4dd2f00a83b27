/*
 * Turns a text into xkb keymaps plus the key presses that type it. Each character becomes a
 * keysym, each new keysym takes the next free key, and a full keymap is closed before the next one
 * starts. Key numbers mean something only within their own keymap, so a part's keys must be sent
 * while that part's keymap is the uploaded one.
 */
#include "linux/wayland/text_keymap.h"

#include <xkbcommon/xkbcommon-keysyms.h>
#include <xkbcommon/xkbcommon.h>

#include <unordered_map>

namespace murmurly {
namespace {

// xkb key codes are evdev codes plus 8; the first one we hand out is 9 (evdev 1).
constexpr uint32_t firstKeycode = 9;

xkb_keysym_t keysymFor(char32_t cp) {
    if (cp == U'\n' || cp == U'\r') return XKB_KEY_Return;
    if (cp == U'\t') return XKB_KEY_Tab;
    // Has to come before the conversion: xkbcommon maps some control characters to keys that act,
    // such as U+0008 to BackSpace.
    if (cp < 0x20 || (cp >= 0x7F && cp <= 0x9F)) return XKB_KEY_NoSymbol;
    return xkb_utf32_to_keysym(cp);
}

std::string keysymText(xkb_keysym_t keysym) {
    char name[64];
    if (xkb_keysym_get_name(keysym, name, sizeof name) < 0) return {};
    return name;
}

TextKeymap finish(const std::vector<std::string>& symbols, std::vector<uint32_t> keys) {
    std::string keycodes, lines;
    for (size_t i = 0; i < symbols.size(); ++i) {
        const std::string id = "<K" + std::to_string(i + 1) + ">";
        // Symbol i gets xkb code 9 + i, which must stay 8 above the evdev code that keymapsForText
        // hands out for it.
        keycodes += "    " + id + " = " + std::to_string(firstKeycode + i) + ";\n";
        // One symbol per key, so "a" and "A" sit on separate keys and neither needs Shift.
        lines += "    key " + id + " { [ " + symbols[i] + " ] };\n";
    }
    TextKeymap result;
    result.keymap = "xkb_keymap {\n"
                    "xkb_keycodes \"murmurly\" {\n    minimum = 8;\n    maximum = 255;\n" +
                    keycodes +
                    "};\n"
                    "xkb_types \"murmurly\" { include \"complete\" };\n"
                    "xkb_compatibility \"murmurly\" { include \"complete\" };\n"
                    "xkb_symbols \"murmurly\" {\n" +
                    lines + "};\n};\n";
    result.keys = std::move(keys);
    return result;
}

}  // namespace

std::vector<TextKeymap> keymapsForText(std::u32string_view text, size_t maxKeys) {
    // Zero means the ceiling too; taken literally it would never match a filled keymap again, and
    // the codes would run past 254.
    if (maxKeys == 0 || maxKeys > 255 - firstKeycode) maxKeys = 255 - firstKeycode;
    std::vector<TextKeymap> result;
    std::vector<std::string> symbols;
    std::unordered_map<xkb_keysym_t, uint32_t> keyOf;  // keysym -> evdev code in the current keymap
    std::vector<uint32_t> keys;
    for (char32_t cp : text) {
        const xkb_keysym_t keysym = keysymFor(cp);
        if (keysym == XKB_KEY_NoSymbol) continue;
        auto found = keyOf.find(keysym);
        if (found == keyOf.end()) {
            // Checked only for a keysym without a key, so repeats still fit a full keymap. With
            // maxKeys 2, "abca" gives keys {1, 2} for "ab", then {1, 2} again for "ca".
            if (symbols.size() == maxKeys) {
                result.push_back(finish(symbols, std::move(keys)));
                symbols.clear();
                keyOf.clear();
                keys.clear();
            }
            const std::string name = keysymText(keysym);
            if (name.empty()) continue;
            symbols.push_back(name);
            // The symbol is already in the list: the first has size 1 and gets 9 - 8 + 1 - 1 = 1.
            found = keyOf.emplace(keysym, uint32_t(firstKeycode - 8 + symbols.size() - 1)).first;
        }
        keys.push_back(found->second);
    }
    if (!keys.empty()) result.push_back(finish(symbols, std::move(keys)));
    return result;
}

}  // namespace murmurly
