// Which key the environment and the settings name, and the key names both ways.
#include "linux/evdev/trigger_key_name.h"

#include <gtest/gtest.h>
#include <linux/input-event-codes.h>

#include <optional>
#include <string>

namespace murmurly {
namespace {

// The variable outranks the setting, which outranks KEY_FN. What was typed is kept apart from what
// it means: written only loses the blanks around it, while the lookup also ignores letter case and
// inner spaces. So "KEY_RIGHT CTRL" keeps its space in written, yet its code is KEY_RIGHTCTRL.
TEST(ConfiguredTriggerKey, takesTheVariableThenTheSettingThenFn) {
    struct Case {
        const char* name;
        // nullptr stands for an unset variable; the rows below expect an empty or blank one to
        // count the same.
        const char* environment;
        std::optional<std::string> stored;
        const char* written;
        const char* origin;
        // Empty when the name is unknown. An unknown name in the variable still wins: KEY_NOPE
        // over a stored KEY_RIGHTALT gives no code, not the setting's key.
        std::optional<int> code;
        // The canonical name when there is a code, otherwise the written text unchanged, as with
        // "key_nope".
        const char* keyName;
    };
    const Case cases[] = {
        {"nothing set", nullptr, std::nullopt, "KEY_FN", "the default", KEY_FN, "KEY_FN"},
        {"the setting", nullptr, "KEY_RIGHTALT", "KEY_RIGHTALT", "the trigger_key setting", KEY_RIGHTALT,
         "KEY_RIGHTALT"},
        {"the variable wins", "KEY_RIGHTCTRL", "KEY_RIGHTALT", "KEY_RIGHTCTRL", "MURMURLY_TRIGGER_KEY",
         KEY_RIGHTCTRL, "KEY_RIGHTCTRL"},
        {"letter case and spaces around the name", " key_rightctrl\t", std::nullopt, "key_rightctrl",
         "MURMURLY_TRIGGER_KEY", KEY_RIGHTCTRL, "KEY_RIGHTCTRL"},
        {"a space inside the name", "KEY_RIGHT CTRL", std::nullopt, "KEY_RIGHT CTRL", "MURMURLY_TRIGGER_KEY",
         KEY_RIGHTCTRL, "KEY_RIGHTCTRL"},
        {"a blank variable leaves the setting", "  \t", " KEY_F13 ", "KEY_F13", "the trigger_key setting", KEY_F13,
         "KEY_F13"},
        {"an empty variable leaves the setting", "", "KEY_F13", "KEY_F13", "the trigger_key setting", KEY_F13,
         "KEY_F13"},
        {"a blank variable and setting: Fn", " ", " \n", "KEY_FN", "the default", KEY_FN, "KEY_FN"},
        {"a button", "btn_left", std::nullopt, "btn_left", "MURMURLY_TRIGGER_KEY", BTN_LEFT, "BTN_LEFT"},
        {"an unknown name", "KEY_NOPE", "KEY_RIGHTALT", "KEY_NOPE", "MURMURLY_TRIGGER_KEY", std::nullopt,
         "KEY_NOPE"},
        {"an unknown name in the setting", nullptr, " key_nope ", "key_nope", "the trigger_key setting",
         std::nullopt, "key_nope"},
        {"a name without its prefix", "RIGHTCTRL", std::nullopt, "RIGHTCTRL", "MURMURLY_TRIGGER_KEY", std::nullopt,
         "RIGHTCTRL"},
        {"another kind of event code", "EV_KEY", std::nullopt, "EV_KEY", "MURMURLY_TRIGGER_KEY", std::nullopt,
         "EV_KEY"},
        {"the prefix alone", "KEY_", std::nullopt, "KEY_", "MURMURLY_TRIGGER_KEY", std::nullopt, "KEY_"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const ConfiguredTriggerKey key = configuredTriggerKey(c.environment, c.stored);
        EXPECT_EQ(key.written, c.written);
        EXPECT_EQ(key.origin, c.origin);
        EXPECT_EQ(key.code, c.code);
        EXPECT_EQ(key.name(), c.keyName);
    }
}

// A key pressed in the configuration window arrives as its X keycode (the evdev code plus 8).
TEST(KeyNameFromX11Keycode, namesTheEvdevKeyOrNothing) {
    // 135 - 8 = 127 is KEY_COMPOSE. Keycode 8 would be code 0, which names no key, and 0 and 7 lie
    // below the offset, where an unsigned subtraction would wrap round.
    const std::pair<uint32_t, std::optional<std::string>> cases[] = {
        {37, "KEY_LEFTCTRL"}, {105, "KEY_RIGHTCTRL"}, {38, "KEY_A"},   {66, "KEY_CAPSLOCK"},
        {135, "KEY_COMPOSE"}, {8, std::nullopt},      {0, std::nullopt}, {7, std::nullopt},
    };
    for (auto& [code, name] : cases) {
        EXPECT_EQ(keyNameFromX11Keycode(code), name) << code;
        // And back: the monitor watches the same key under X11.
        if (name) EXPECT_EQ(x11KeycodeFromKeyCode(*keyCodeFromName(*name)), static_cast<int>(code)) << code;
    }
}

TEST(KeyCodeFromName, keyNamesMapToEvdevCodes) {
    EXPECT_EQ(keyCodeFromName("KEY_FN"), KEY_FN);
    EXPECT_EQ(keyCodeFromName("  key_rightctrl\n"), KEY_RIGHTCTRL);
    EXPECT_EQ(keyCodeFromName("BTN_SIDE"), BTN_SIDE);
    EXPECT_EQ(keyCodeFromName(""), std::nullopt);
    EXPECT_EQ(keyCodeFromName("KEY_"), std::nullopt);
    // A real event code name, but a relative axis: only the KEY_ and BTN_ names here give a code.
    EXPECT_EQ(keyCodeFromName("REL_X"), std::nullopt);
    EXPECT_EQ(keyNameFromCode(KEY_RIGHTCTRL), "KEY_RIGHTCTRL");
    EXPECT_EQ(x11KeycodeFromKeyCode(KEY_RIGHTCTRL), KEY_RIGHTCTRL + 8);
    // KEY_FN is 464, and 464 + 8 = 472 is past 255, the highest X keycode, so there is no keycode
    // to return.
    EXPECT_EQ(x11KeycodeFromKeyCode(KEY_FN), std::nullopt);
}

}  // namespace
}  // namespace murmurly
