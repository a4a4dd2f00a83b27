#pragma once
// The tray item: an icon that follows the dictation state, a small status window opened
// by activating it, and a menu with "Configure" and "Quit" (and "Retry" while a failed
// recording is kept) for hosts that only show menus.
#include <memory>
#include <string>
#include <vector>

#include "core/dictation_state.h"

namespace murmurly {

class MenuBarController;

class TrayItem {
public:
    // Shows the icon at once. Needs a QApplication. Main thread.
    explicit TrayItem(std::shared_ptr<MenuBarController> controller);
    ~TrayItem();

    // Whether the desktop shows tray icons at all (no tray host: the icon is never seen,
    // and the user should be told once).
    static bool isSystemTrayAvailable();

    // What activating the icon does: refreshes the status and opens the status window
    // next to the icon (near the pointer when the host does not tell where the icon is).
    void openStatusWindow();

    // Where the host shows the icon, when it tells (an empty rectangle otherwise).
    struct Rect {
        int x = 0, y = 0, width = 0, height = 0;
    };
    Rect iconRect() const;

    // The menu's entries as they stand, the hidden ones left out.
    std::vector<std::string> menuEntries() const;

    // The state whose symbol the icon shows.
    DictationState::Kind shownIcon() const;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace murmurly
