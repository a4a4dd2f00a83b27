#pragma once
// The ways a transcript reaches the focused field on this desktop, in the order they are
// tried.
#include <memory>
#include <vector>

#include "core/delivery_path.h"
#include "core/preferences_storing.h"
#include "core/text_inserting.h"

namespace murmurly {

class DesktopServices;

// X windows: AT-SPI insertion into GTK's and Qt's own text fields (a long text arrives at
// once; one that does not arrive is typed instead), then XTEST typing. Native Wayland windows: AT-SPI insertion into toolkit fields
// (GTK, Qt: it sends no key events and changes no keymap, which a flood of keymap changes
// has made clients drop their connection over), the compositor's virtual keyboard, AT-SPI
// insertion into browser fields where no virtual keyboard is offered, then a paste with the
// RemoteDesktop portal's keys. `resolver` answers where the focus is when a path needs to
// know again (after the portal's question); `grants` keeps the portal's permission for the
// next run (none: asked in every run). The pastes into native windows lend the desktop's
// data-control clipboard and reach the portal through its bus connections.
std::vector<std::shared_ptr<DeliveryPath>> desktopDeliveryPaths(std::shared_ptr<FocusAnswering> resolver,
                                                                std::shared_ptr<TextInserting> x11Typist,
                                                                const DesktopServices& desktop,
                                                                std::shared_ptr<PreferencesStoring> grants = nullptr);

}  // namespace murmurly
