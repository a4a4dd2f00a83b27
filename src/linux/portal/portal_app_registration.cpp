/*
 * Makes one blocking Register call to the portal and sorts the result into registered, unsupported
 * or failed, with the reason in why for the last two.
 */
#include "linux/portal/portal_app_registration.h"

#include <dbus/dbus.h>

#include "linux/dbus/session_bus.h"
#include "linux/portal/portal_messages.h"

namespace murmurly {

PortalRegistration registerWithPortal(SessionBus& bus, const std::string& appId, int timeoutMs, std::string& why) {
    DBusMessage* m = dbus_message_new_method_call(portal::service, portal::path,
                                                  "org.freedesktop.host.portal.Registry", "Register");
    if (!m) {
        why = "out of memory";
        return PortalRegistration::failed;
    }
    DBusMessageIter args, options;
    const char* id = appId.c_str();
    dbus_message_iter_init_append(m, &args);
    // The options dictionary is opened and closed empty: the method's signature requires it even
    // when there are no options to give.
    if (!dbus_message_iter_append_basic(&args, DBUS_TYPE_STRING, &id) ||
        !dbus_message_iter_open_container(&args, DBUS_TYPE_ARRAY, "{sv}", &options) ||
        !dbus_message_iter_close_container(&args, &options)) {
        dbus_message_unref(m);
        why = "out of memory";
        return PortalRegistration::failed;
    }
    SessionBus::CallError error;
    DBusMessagePtr reply(bus.call(m, timeoutMs, error));
    // Any reply that is not an error counts as success; its content is not read, and why stays as
    // the caller passed it.
    if (reply) return PortalRegistration::registered;
    // A portal without the registry answers that it knows no such interface or method.
    if (error.name == DBUS_ERROR_UNKNOWN_INTERFACE || error.name == DBUS_ERROR_UNKNOWN_METHOD) {
        why = "the portal has no application registry";
        return PortalRegistration::unsupported;
    }
    // Uses the error's name when it came without a message, so the parentheses always hold what
    // the error offers.
    why = "the portal did not register " + appId + " (" + (error.message.empty() ? error.name : error.message) +
          "; is " + appId + ".desktop installed in an applications folder?)";
    return PortalRegistration::failed;
}

}  // namespace murmurly
