#pragma once
// What `murmurly check` says about delivery into native Wayland windows.
#include <optional>
#include <string>

namespace murmurly {

class AccessibilityClient;
class SessionBusConnections;

struct WaylandDeliveryCheck {
    bool works = false;
    std::string what;  // the path that delivers into Wayland windows here, or why none does
};

// Nothing outside a Wayland session. Otherwise the first path that works for native
// Wayland windows of this compositor: the virtual keyboard where it is offered, else AT-SPI
// text insertion (which needs accessibility on and a field offering EditableText), with a
// paste through the RemoteDesktop portal for the other fields where a portal offers it.
// The accessibility bus is asked on accessibility's thread, the portal through buses.
std::optional<WaylandDeliveryCheck> waylandDeliveryCheck(AccessibilityClient& accessibility,
                                                         SessionBusConnections& buses);

}  // namespace murmurly
