#include "linux/wayland/wayland_delivery_check.h"

#include "core/app_identity.h"
#include "linux/atspi/accessibility_thread.h"
#include "linux/wayland/data_control_clipboard.h"
#include "linux/portal/remote_desktop_portal.h"
#include "linux/wayland/virtual_keyboard_path.h"
#include "linux/wayland/wayland_display.h"

namespace murmurly {

std::optional<WaylandDeliveryCheck> waylandDeliveryCheck(AccessibilityClient& accessibility,
                                                         SessionBusConnections& buses) {
    if (!wayland::isWaylandSession()) return std::nullopt;
    VirtualKeyboardPath keyboard;
    std::string why;
    if (keyboard.compositorOffers(why)) return WaylandDeliveryCheck{true, keyboard.name() + " (the compositor offers it)"};
    // Without a virtual keyboard, fields that offer AT-SPI EditableText (GTK, Qt) are
    // reached when the accessibility bus answers, and the others through a paste with the
    // RemoteDesktop portal's keys where a portal offers them (the running application asks
    // the user once).
    std::string portalWhy;
    const auto portal = RemoteDesktopPortal::connect(buses, 1000, kBundleIdentifier);
    const bool pastes = portal && portal->offersKeyboard(3000, portalWhy);
    if (!portal) portalWhy = "the session bus does not answer";
    // Where the compositor keeps its own clipboard (KDE Plasma), that one is lent for the paste.
    const bool dataControl = DataControlClipboard::offered();
    const std::string others =
        !pastes ? "fields without EditableText (Qt 5 and others) get the clipboard (" + portalWhy + ")"
        : dataControl
            ? "fields without EditableText (Qt 5 and others) by a paste from the compositor's clipboard (data control) "
              "with the RemoteDesktop portal's keys, which " + portal->remembering() + ", and gives the user's clipboard back"
            : "other fields by a paste through the RemoteDesktop portal, which " + portal->remembering();
    if (atspi::accessibilityBusAnswers(accessibility))
        return WaylandDeliveryCheck{true, "AT-SPI text insertion (" + why + "; GTK and Qt fields are reached, " +
                                              others + ")"};
    if (pastes)
        return WaylandDeliveryCheck{true, "paste through the RemoteDesktop portal (" + why +
                                              ", and the accessibility bus does not answer; it " +
                                              portal->remembering() + ")"};
    return WaylandDeliveryCheck{false, "none: " + why + ", the accessibility bus does not answer, and " + portalWhy};
}

}  // namespace murmurly
