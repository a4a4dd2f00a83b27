#pragma once
// Where the privacy settings a user may need can be opened: the desktop's own panels and
// our installed help page.
#include <string>
#include <string_view>
#include <vector>

namespace murmurly {

// The privacy settings a user may need to open, each with its targets in the order tried.
enum class SettingsPane { microphone, accessibility, inputMonitoring };

// Targets: a desktop settings panel (a command line, "exec:" + program and arguments
// separated by U+001F) or a URL (a help page of ours).
// For the desktop named by XDG_CURRENT_DESKTOP and our installed help page.
std::vector<std::string> settingsLinks(SettingsPane pane);
// For the given desktop list (as in XDG_CURRENT_DESKTOP, colon-separated) and help page:
// the desktop's own panel where it has one, then the help page.
std::vector<std::string> settingsLinks(SettingsPane pane, std::string_view desktops, std::string_view helpPage);
// The help page that explains how to grant the three permissions (the installed README).
std::string permissionsHelpPage();

}  // namespace murmurly
