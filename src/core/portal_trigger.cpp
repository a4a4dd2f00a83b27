#include "core/portal_trigger.h"

#include <algorithm>
#include <cctype>
#include <utility>

namespace murmurly {

namespace {

// Keys whose keysym is not the evdev name without its prefix. F13 to F18 carry no Fn keysym
// in the default XKB layout (F13 is XF86Tools): a trigger "F13" is shown "Disabled" by GNOME
// and never fires on KDE, so they are named by what they send.
constexpr std::pair<std::string_view, std::string_view> kKeysyms[] = {
    {"LEFTCTRL", "Control_L"},    {"RIGHTCTRL", "Control_R"},   {"LEFTSHIFT", "Shift_L"},
    {"RIGHTSHIFT", "Shift_R"},    {"LEFTALT", "Alt_L"},         {"RIGHTALT", "Alt_R"},
    {"LEFTMETA", "Super_L"},      {"RIGHTMETA", "Super_R"},     {"PAUSE", "Pause"},
    {"SCROLLLOCK", "Scroll_Lock"}, {"SYSRQ", "Print"},          {"INSERT", "Insert"},
    {"DELETE", "Delete"},         {"HOME", "Home"},             {"END", "End"},
    {"PAGEUP", "Prior"},          {"PAGEDOWN", "Next"},         {"UP", "Up"},
    {"DOWN", "Down"},             {"LEFT", "Left"},             {"RIGHT", "Right"},
    {"COMPOSE", "Menu"},          {"MENU", "Menu"},             {"SPACE", "space"},
    {"CAPSLOCK", "Caps_Lock"},    {"NUMLOCK", "Num_Lock"},      {"ESC", "Escape"},
    {"TAB", "Tab"},               {"ENTER", "Return"},          {"BACKSPACE", "BackSpace"},
    {"KPENTER", "KP_Enter"},      {"KPPLUS", "KP_Add"},         {"KPMINUS", "KP_Subtract"},
    {"KPASTERISK", "KP_Multiply"}, {"KPSLASH", "KP_Divide"},    {"KPDOT", "KP_Decimal"},
    {"F13", "XF86Tools"},         {"F14", "XF86Launch5"},       {"F15", "XF86Launch6"},
    {"F16", "XF86Launch7"},       {"F17", "XF86Launch8"},       {"F18", "XF86Launch9"},
    {"MICMUTE", "XF86AudioMicMute"}, {"PROG1", "XF86Launch1"},  {"PROG2", "XF86Launch2"},
};

constexpr std::string_view kModifiers[] = {"LEFTCTRL", "RIGHTCTRL", "LEFTSHIFT", "RIGHTSHIFT",
                                           "LEFTALT",  "RIGHTALT",  "LEFTMETA",  "RIGHTMETA"};

// The name without "KEY_", in capitals; empty for a name of another kind.
std::string bareName(std::string_view evdevName) {
    std::string name;
    for (char c : evdevName)
        if (!std::isspace(static_cast<unsigned char>(c))) name += char(std::toupper(static_cast<unsigned char>(c)));
    if (name.rfind("KEY_", 0) != 0) return {};
    return name.substr(4);
}

bool isDigits(std::string_view text) {
    return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

}  // namespace

std::optional<std::string> portalTriggerText(std::string_view evdevName) {
    const std::string name = bareName(evdevName);
    if (name.empty()) return std::nullopt;
    for (const auto& [key, keysym] : kKeysyms)
        if (name == key) return std::string(keysym);
    // F1 to F12 (F19 and above send nothing a desktop binds).
    if (name.size() >= 2 && name[0] == 'F' && isDigits(name.substr(1))) {
        const int n = std::stoi(name.substr(1));
        if (n >= 1 && n <= 12) return name;
        return std::nullopt;
    }
    // Letters and digits: their keysyms are the lowercase letter and the digit.
    if (name.size() == 1 && std::isalnum(static_cast<unsigned char>(name[0])))
        return std::string(1, char(std::tolower(static_cast<unsigned char>(name[0]))));
    // The keypad's digits.
    if (name.size() == 3 && name.rfind("KP", 0) == 0 && isDigits(name.substr(2))) return "KP_" + name.substr(2);
    return std::nullopt;
}

bool isLoneModifierKey(std::string_view evdevName) {
    const std::string name = bareName(evdevName);
    return std::find(std::begin(kModifiers), std::end(kModifiers), name) != std::end(kModifiers);
}

std::optional<FnKeyEvent> ShortcutHold::activated() {
    if (down_) return std::nullopt;  // the desktop's autorepeat
    down_ = true;
    return FnKeyEvent::pressed;
}

std::optional<FnKeyEvent> ShortcutHold::deactivated() {
    if (!down_) return std::nullopt;
    down_ = false;
    return FnKeyEvent::released;
}

std::optional<FnKeyEvent> ShortcutHold::lost() { return deactivated(); }

}  // namespace murmurly
