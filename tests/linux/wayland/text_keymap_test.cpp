// The keymaps made for a text: compiled with xkbcommon as the compositor compiles them,
// every key must type exactly its character of the text.
#include <gtest/gtest.h>
#include <xkbcommon/xkbcommon.h>

#include <string>
#include <vector>

#include "core/code_points.h"
#include "linux/wayland/text_keymap.h"

namespace murmurly {
namespace {

// What the keys of the keymaps type, read back through a compiled keymap each.
std::u32string typed(const std::vector<TextKeymap>& keymaps) {
    std::u32string out;
    xkb_context* context = xkb_context_new(XKB_CONTEXT_NO_FLAGS);
    for (const TextKeymap& part : keymaps) {
        xkb_keymap* keymap = xkb_keymap_new_from_string(context, part.keymap.c_str(), XKB_KEYMAP_FORMAT_TEXT_V1,
                                                        XKB_KEYMAP_COMPILE_NO_FLAGS);
        EXPECT_NE(keymap, nullptr) << part.keymap;
        if (!keymap) continue;
        xkb_state* state = xkb_state_new(keymap);
        for (uint32_t key : part.keys) {
            EXPECT_LE(key + 8, 255u);
            const xkb_keysym_t keysym = xkb_state_key_get_one_sym(state, key + 8);
            if (keysym == XKB_KEY_Return) out += U'\n';
            else if (keysym == XKB_KEY_Tab) out += U'\t';
            else out += char32_t(xkb_keysym_to_utf32(keysym));
        }
        xkb_state_unref(state);
        xkb_keymap_unref(keymap);
    }
    xkb_context_unref(context);
    return out;
}

TEST(TextKeymap, EveryCharacterTypesItself) {
    struct Case {
        const char* name;
        std::string text;
        std::string expected;  // what the keys type
    };
    const std::vector<Case> cases = {
        {"ascii with capitals and punctuation", "Hello, World! 42 (ok)?", "Hello, World! 42 (ok)?"},
        {"accents precomposed and combining", "Grüße café e\xCC\x81", "Grüße café e\xCC\x81"},
        {"cyrillic, CJK, emoji above U+FFFF", "Привет 世界 🎉👍", "Привет 世界 🎉👍"},
        {"line break and tab keep their keys", "a\nb\tc", "a\nb\tc"},
        {"control characters have no key", "a\x1b[31mb\x03", "a[31mb"},
        {"empty", "", ""},
    };
    for (const Case& c : cases) {
        const auto maps = keymapsForText(decodeUTF8(c.text));
        EXPECT_EQ(typed(maps), decodeUTF8(c.expected)) << c.name;
    }
}

TEST(TextKeymap, ManyDistinctCharactersSplitIntoSeveralKeymaps) {
    std::u32string text;
    for (char32_t cp = 0x4E00; cp < 0x4E00 + 500; ++cp) text.push_back(cp);
    text.push_back(0x4E00);  // repeated after the split: typed from the last keymap
    const auto maps = keymapsForText(text, 200);
    EXPECT_EQ(maps.size(), 3u);
    EXPECT_EQ(typed(maps), text);
}

TEST(TextKeymap, RepeatedCharactersShareOneKey) {
    const auto maps = keymapsForText(decodeUTF8("aaaa bbbb"));
    ASSERT_EQ(maps.size(), 1u);
    EXPECT_EQ(maps[0].keys, (std::vector<uint32_t>{1, 1, 1, 1, 2, 3, 3, 3, 3}));
}

}  // namespace
}  // namespace murmurly
