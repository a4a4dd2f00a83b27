#pragma once
// Tells the desktop portal which installed application a bus connection belongs to
// (org.freedesktop.host.portal.Registry), for a program that the desktop did not start in a
// sandbox or a systemd unit of its own. What a portal grants (a restored RemoteDesktop
// session, bound global shortcuts) is kept under that application id, so it must be the same
// at every start: the base name of the installed .desktop file. Call it on a connection
// before its first other call to the portal.
#include <string>

namespace murmurly {

class SessionBus;

enum class PortalRegistration {
    registered,
    // The portal has no registry (xdg-desktop-portal before 1.19, Debian 12): it takes the
    // id from elsewhere and grants nothing lasting by it; callers go on as before.
    unsupported,
    // The portal refused (no such .desktop file installed, the connection already has an id)
    // or did not answer; the reason is in `why`.
    failed,
};

PortalRegistration registerWithPortal(SessionBus& bus, const std::string& appId, int timeoutMs, std::string& why);

}  // namespace murmurly
