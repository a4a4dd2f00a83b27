#pragma once
// The trigger key as the desktop's shortcut portal names it, and how the portal's
// Activated / Deactivated signals become one press and one release.
#include <optional>
#include <string>
#include <string_view>

#include "core/service_values.h"

namespace murmurly {

// The portal's trigger text (an XKB keysym name: "F8", "Pause", "Control_R") for an evdev
// key name ("KEY_F8"; letter case and surrounding spaces do not matter), or none where the
// key has no keysym a desktop binds (Fn, which never leaves the keyboard).
std::optional<std::string> portalTriggerText(std::string_view evdevName);

// Whether the key is a modifier pressed on its own (Ctrl, Shift, Alt, Super). The portal
// cannot report such a key held: GNOME never says it was let go, KDE says both at the release.
bool isLoneModifierKey(std::string_view evdevName);

// Keys the portal reports held from press to release, offered where the chosen one cannot be.
inline constexpr const char* portalFriendlyKeys = "F8 or Pause";

// Folds the portal's signals for one shortcut into edges: the first Activated presses (the
// desktop repeats it while the key is held), Deactivated releases; anything else is no edge.
class ShortcutHold {
public:
    std::optional<FnKeyEvent> activated();
    std::optional<FnKeyEvent> deactivated();
    // The shortcut went away (the session closed, the portal left the bus): a held key is let go.
    std::optional<FnKeyEvent> lost();
    bool isDown() const { return down_; }

private:
    bool down_ = false;
};

}  // namespace murmurly
