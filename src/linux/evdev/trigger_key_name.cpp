/*
 * Settles which key is the trigger key and converts between evdev names, evdev codes and X11
 * keycodes. configuredTriggerKey() takes the first source that is not blank and passes its text to
 * keyCodeFromName(); an unknown name leaves the code empty but keeps the text. No state is held
 * here.
 */
#include "linux/evdev/trigger_key_name.h"

#include <libevdev/libevdev.h>

#include <cctype>
#include <cstdlib>

namespace murmurly {

namespace {

std::string trimmed(std::string_view text) {
    const char* space = " \t\r\n";
    const auto first = text.find_first_not_of(space);
    // Blank text must return here, since substr() throws when it starts at npos.
    if (first == std::string_view::npos) return {};
    return std::string(text.substr(first, text.find_last_not_of(space) - first + 1));
}

}  // namespace

std::string ConfiguredTriggerKey::name() const { return code ? keyNameFromCode(*code) : written; }

ConfiguredTriggerKey configuredTriggerKey(const char* environment, const std::optional<std::string>& stored) {
    ConfiguredTriggerKey key;
    // A variable that is set but names no key still wins; the stored setting is not tried after
    // it.
    if (environment && !trimmed(environment).empty()) {
        key.written = trimmed(environment);
        key.origin = trigger_key::variable;
    } else if (stored && !trimmed(*stored).empty()) {
        key.written = trimmed(*stored);
        key.origin = std::string("the ") + trigger_key::preference + " setting";
    } else {
        key.written = trigger_key::defaultName;
        key.origin = "the default";
    }
    key.code = keyCodeFromName(key.written);
    return key;
}

ConfiguredTriggerKey configuredTriggerKey(const std::optional<std::string>& stored) {
    return configuredTriggerKey(std::getenv(trigger_key::variable), stored);
}

std::optional<int> keyCodeFromName(std::string_view name) {
    std::string upper;
    // White space inside the name goes too: "key_ rightctrl" becomes "KEY_RIGHTCTRL". The casts
    // matter because these functions are undefined for negative char values.
    for (char c : name)
        if (!std::isspace(static_cast<unsigned char>(c))) upper += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    // Only whole key names: "KEY_..." and "BTN_...".
    if (upper.size() < 5 || (upper.rfind("KEY_", 0) != 0 && upper.rfind("BTN_", 0) != 0)) return std::nullopt;
    int code = libevdev_event_code_from_name(EV_KEY, upper.c_str());
    if (code < 0) return std::nullopt;
    return code;
}

std::string keyNameFromCode(int keyCode) {
    const char* name = keyCode >= 0 ? libevdev_event_code_get_name(EV_KEY, static_cast<unsigned>(keyCode)) : nullptr;
    return name ? name : std::to_string(keyCode);
}

// KEY_RIGHTCTRL, 97, gives 105; 247 is the last code that fits; KEY_FN, 464, gives none.
std::optional<int> x11KeycodeFromKeyCode(int keyCode) {
    // The X server's evdev mapping: keycode = evdev code + 8, and X keycodes end at 255.
    if (keyCode < 0 || keyCode + 8 > 255) return std::nullopt;
    return keyCode + 8;
}

std::optional<std::string> keyNameFromX11Keycode(uint32_t x11Keycode) {
    // Code 0 is KEY_RESERVED, no key at all.
    if (x11Keycode <= 8) return std::nullopt;
    // The check above also keeps this unsigned subtraction from wrapping round.
    const char* name = libevdev_event_code_get_name(EV_KEY, x11Keycode - 8);
    if (!name) return std::nullopt;
    return std::string(name);
}

}  // namespace murmurly
