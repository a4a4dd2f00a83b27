// The trigger key as the desktop's shortcut portal names it, and the portal's signals folded
// into one press and one release.
#include "core/portal_trigger.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace murmurly {
namespace {

TEST(PortalTriggerText, namesKeysByTheKeysymTheDesktopBinds) {
    struct Case {
        const char* evdevName;
        std::optional<std::string> trigger;
    };
    const Case cases[] = {
        {"KEY_F8", "F8"},
        {"KEY_F12", "F12"},
        {"KEY_PAUSE", "Pause"},
        {"key_pause", "Pause"},           // as a user may write it
        {"  KEY_SCROLLLOCK ", "Scroll_Lock"},
        {"KEY_RIGHTCTRL", "Control_R"},
        {"KEY_LEFTMETA", "Super_L"},
        {"KEY_PAGEDOWN", "Next"},         // the keysym, not the legend
        {"KEY_SYSRQ", "Print"},
        {"KEY_A", "a"},                   // letters are lowercase keysyms
        {"KEY_7", "7"},
        {"KEY_KP7", "KP_7"},
        {"KEY_F13", "XF86Tools"},         // what the default layout makes of F13
        {"KEY_F18", "XF86Launch9"},
        {"KEY_FN", std::nullopt},         // never leaves the keyboard
        {"KEY_F19", std::nullopt},
        {"KEY_F0", std::nullopt},
        {"KEY_BRIGHTNESS_CYCLE", std::nullopt},
        {"F8", std::nullopt},             // not an evdev name
        {"", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(portalTriggerText(c.evdevName), c.trigger) << c.evdevName;
}

TEST(PortalTriggerText, everyKeyTheConfigurationWindowRecordsForAPortalHasATrigger) {
    // The keys the window proposes when the portal cannot hold the chosen one.
    for (const char* name : {"KEY_F8", "KEY_PAUSE"}) {
        EXPECT_TRUE(portalTriggerText(name)) << name;
        EXPECT_FALSE(isLoneModifierKey(name)) << name;
    }
}

TEST(PortalTriggerText, loneModifiersAreTold) {
    for (const char* name : {"KEY_LEFTCTRL", "KEY_RIGHTCTRL", "key_rightshift", "KEY_LEFTALT", "KEY_RIGHTMETA"})
        EXPECT_TRUE(isLoneModifierKey(name)) << name;
    for (const char* name : {"KEY_F8", "KEY_CAPSLOCK", "KEY_FN", "KEY_CTRL", ""})
        EXPECT_FALSE(isLoneModifierKey(name)) << name;
}

TEST(ShortcutHold, repeatsArePartOfOnePressAndStraySignalsAreNoEdge) {
    enum Signal { activated, deactivated, lost };
    struct Case {
        const char* what;
        std::vector<Signal> signals;
        std::vector<FnKeyEvent> edges;
    };
    using E = FnKeyEvent;
    const Case cases[] = {
        {"press and release", {activated, deactivated}, {E::pressed, E::released}},
        {"held: the desktop repeats Activated", {activated, activated, activated, deactivated},
         {E::pressed, E::released}},
        {"two presses", {activated, deactivated, activated, activated, deactivated},
         {E::pressed, E::released, E::pressed, E::released}},
        {"a release whose press came before we listened", {deactivated, activated, deactivated},
         {E::pressed, E::released}},
        {"released twice", {activated, deactivated, deactivated}, {E::pressed, E::released}},
        {"the session ends while held", {activated, lost, deactivated}, {E::pressed, E::released}},
        {"the session ends while up", {lost}, {}},
    };
    for (const auto& c : cases) {
        ShortcutHold hold;
        std::vector<FnKeyEvent> edges;
        for (Signal s : c.signals) {
            auto edge = s == activated ? hold.activated() : s == deactivated ? hold.deactivated() : hold.lost();
            if (edge) edges.push_back(*edge);
        }
        EXPECT_EQ(edges, c.edges) << c.what;
        EXPECT_FALSE(hold.isDown()) << c.what;
    }
}

}  // namespace
}  // namespace murmurly
