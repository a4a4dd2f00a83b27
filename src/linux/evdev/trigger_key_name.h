#pragma once
// The trigger key by name: which key the environment or the settings name, and how evdev
// names, evdev codes and X keycodes map onto each other. Every place that works out or
// changes the trigger key goes through these (the key monitor, `check`, the configuration
// window's key capture).
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace murmurly {

namespace trigger_key {
// The preference naming the trigger key, the environment variable overriding it, and the
// key when neither names one.
inline constexpr const char* preference = "trigger_key";
inline constexpr const char* variable = "MURMURLY_TRIGGER_KEY";
inline constexpr const char* defaultName = "KEY_FN";
}  // namespace trigger_key

struct ConfiguredTriggerKey {
    std::string written;      // as given, without surrounding white space
    std::string origin;       // "MURMURLY_TRIGGER_KEY", "the trigger_key setting" or "the default"
    std::optional<int> code;  // its EV_KEY code; none when the name names no key

    // The evdev name ("KEY_RIGHTCTRL" for " key_rightctrl "), or written for an unknown name.
    std::string name() const;
};

// The environment variable's value when it is set and not blank, else the stored setting when
// it is not blank, else Fn.
ConfiguredTriggerKey configuredTriggerKey(const char* environment, const std::optional<std::string>& stored);
// The same from this process's environment and the value stored under trigger_key::preference.
ConfiguredTriggerKey configuredTriggerKey(const std::optional<std::string>& stored);

// The EV_KEY code of an evdev key name ("KEY_RIGHTCTRL"; letter case and white space do not
// matter), or none for an unknown name.
std::optional<int> keyCodeFromName(std::string_view name);
// The evdev name of an EV_KEY code ("KEY_FN"), or the number in decimal when it has none.
std::string keyNameFromCode(int keyCode);
// The X11 keycode of an evdev key code, or none when X11 cannot express it (Fn, above 255).
std::optional<int> x11KeycodeFromKeyCode(int keyCode);
// The evdev name ("KEY_RIGHTCTRL") of the key an X11 or XKB keycode (the evdev code plus 8;
// a Qt key event's native scan code) stands for; none when it names no key.
std::optional<std::string> keyNameFromX11Keycode(uint32_t x11Keycode);

}  // namespace murmurly
