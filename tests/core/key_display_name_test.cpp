// The names the configuration window and `murmurly check` show for the trigger key.
#include "core/key_display_name.h"

#include <gtest/gtest.h>

namespace murmurly {
namespace {

TEST(KeyDisplayName, namesKeysAsTheKeyboardDoes) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        // The keys a trigger is usually chosen from.
        {"KEY_FN", "Fn"},
        {"KEY_RIGHTCTRL", "Right Ctrl"},
        {"KEY_LEFTCTRL", "Left Ctrl"},
        {"KEY_RIGHTALT", "Right Alt"},
        {"KEY_RIGHTMETA", "Right Super"},
        {"KEY_CAPSLOCK", "Caps Lock"},
        {"KEY_SCROLLLOCK", "Scroll Lock"},
        {"KEY_COMPOSE", "Menu"},
        {"KEY_PAUSE", "Pause"},
        {"KEY_F13", "F13"},
        {"KEY_F1", "F1"},
        {"KEY_A", "A"},
        {"KEY_1", "1"},
        {"KEY_KP5", "Keypad 5"},
        {"KEY_SYSRQ", "Print Screen"},
        // Without a legend of their own: the evdev name's words.
        {"KEY_INSERT", "Insert"},
        {"KEY_MEDIA_REPEAT", "Media Repeat"},
        {"KEY_PROG1", "Prog1"},
        // As a setting may spell it.
        {"key_rightctrl", "Right Ctrl"},
        {"  KEY_F13 \n", "F13"},
        // A code without a name, and names that are not key names.
        {"250", "Key 250"},
        {"BTN_LEFT", "BTN_LEFT"},
        {"KEY_", "KEY_"},
        {"", ""},
    };
    for (const auto& [evdev, shown] : cases) EXPECT_EQ(keyDisplayName(evdev), shown) << evdev;
}

}  // namespace
}  // namespace murmurly
