#include "insertion/wayland_delivery_check.h"

#include "insertion/accessibility_bus.h"
#include "insertion/virtual_keyboard_path.h"
#include "insertion/wayland_display.h"

namespace murmurly {

std::optional<WaylandDeliveryCheck> waylandDeliveryCheck() {
    if (!wayland::isWaylandSession()) return std::nullopt;
    VirtualKeyboardPath keyboard;
    std::string why;
    if (keyboard.reachesFocus(why)) return WaylandDeliveryCheck{true, keyboard.name() + " (the compositor offers it)"};
    // Without a virtual keyboard, fields that offer AT-SPI EditableText (GTK, Qt) are
    // reached when the accessibility bus answers.
    if (a11y::Bus::connect(1000))
        return WaylandDeliveryCheck{
            true, "AT-SPI text insertion (" + why + "; GTK and Qt fields are reached, others get the clipboard)"};
    return WaylandDeliveryCheck{false, "none: " + why + ", and the accessibility bus does not answer"};
}

}  // namespace murmurly
