#pragma once
// The compositor's own answer to "which window is in front": the application id of the
// activated toplevel, through wlroots' foreign-toplevel protocol
// (zwlr_foreign_toplevel_manager_v1: sway, Hyprland, river, labwc). It names windows the
// accessibility bus never shows (native terminals such as foot and Alacritty).
#include <optional>
#include <string>

namespace murmurly::wayland {

// The application id of the one activated toplevel; nullopt where the compositor offers no
// such list, none or several are activated, or it did not answer within timeoutMs.
std::optional<std::string> activeToplevelAppId(int timeoutMs = 500);

}  // namespace murmurly::wayland
