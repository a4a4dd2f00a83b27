#pragma once
// The name a user knows a key by ("Right Ctrl" for KEY_RIGHTCTRL), for every place that
// names the trigger key to the user. Settings and the environment keep the evdev name.
#include <string>
#include <string_view>

namespace murmurly {

// The key's human name for an evdev key name (letter case and surrounding spaces do not
// matter): the keyboard's legend where it has one ("Fn", "Caps Lock", "F13", "A"), the
// evdev name's words otherwise ("Media Repeat" for KEY_MEDIA_REPEAT), "Key 250" for a bare
// code, and a name of another kind as it is given.
std::string keyDisplayName(std::string_view evdevName);

}  // namespace murmurly
