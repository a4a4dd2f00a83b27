// The settings targets each desktop gets, and the help page they end with.
#include "core/settings_links.h"

#include <gtest/gtest.h>

namespace murmurly {
namespace {

// Fixes both the content and the order of the links: a desktop's own settings program comes first
// and the help page is always last. A desktop or pane without such a program gets the help page
// alone, as with i3, an empty desktop name, or input monitoring on GNOME.
TEST(SettingsLinks, perDesktopThenTheHelpPage) {
    const std::string help = "file:///usr/share/doc/murmurly/README.md#permissions";
    // The unit separator stands between program and argument in an exec link;
    // xfce4-accessibility-settings takes no argument and so has none.
    const std::string us = "\x1f";
    struct Case {
        std::string desktops;
        SettingsPane pane;
        std::vector<std::string> links;
    };
    const std::vector<Case> cases = {
        {"GNOME", SettingsPane::microphone, {"exec:gnome-control-center" + us + "sound", help}},
        {"ubuntu:GNOME", SettingsPane::accessibility, {"exec:gnome-control-center" + us + "universal-access", help}},
        {"GNOME", SettingsPane::inputMonitoring, {help}},
        {"KDE", SettingsPane::microphone, {"exec:systemsettings" + us + "kcm_pulseaudio", help}},
        {"KDE", SettingsPane::accessibility, {"exec:systemsettings" + us + "kcm_access", help}},
        {"XFCE", SettingsPane::microphone, {"exec:pavucontrol" + us + "--tab=4", help}},
        {"XFCE", SettingsPane::accessibility, {"exec:xfce4-accessibility-settings", help}},
        {"i3", SettingsPane::microphone, {help}},
        {"", SettingsPane::accessibility, {help}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.desktops);
        EXPECT_EQ(settingsLinks(c.pane, c.desktops, help), c.links);
    }
    // Searching backwards from position 0 can only match at the start, so this is a prefix test.
    EXPECT_EQ(permissionsHelpPage().rfind("file:///", 0), 0u);
    EXPECT_NE(permissionsHelpPage().find("/README.md#permissions"), std::string::npos);
}

}  // namespace
}  // namespace murmurly
