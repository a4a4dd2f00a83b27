#!/usr/bin/python3
"""A stand-in desktop service on the session bus (DBUS_SESSION_BUS_ADDRESS), for tests of
how Murmurly reacts to a peer, not of the peer itself. Prints "ready" once it owns its name.

  silent NAME   owns NAME and never answers a call made to it; prints "called MEMBER" for each
  portal        the RemoteDesktop portal up to its question: it offers a keyboard, creates a
                session, selects devices, and on Start prints "asked" and never answers
                (the question stays open until the test ends it)
  portal VERSION CODE TOKEN
                a RemoteDesktop portal of that version that answers Start with CODE (0
                granted, 1 refused), the keyboard and restore_token TOKEN; prints "selected"
                with the persist_mode and restore_token SelectDevices got ("-" for none)
"""
import sys

from gi.repository import Gio, GLib

PORTAL = "org.freedesktop.portal.Desktop"
PORTAL_PATH = "/org/freedesktop/portal/desktop"
PORTAL_XML = """
<node>
  <interface name="org.freedesktop.portal.RemoteDesktop">
    <method name="CreateSession"><arg type="a{sv}" direction="in"/><arg type="o" direction="out"/></method>
    <method name="SelectDevices"><arg type="o" direction="in"/><arg type="a{sv}" direction="in"/>
      <arg type="o" direction="out"/></method>
    <method name="Start"><arg type="o" direction="in"/><arg type="s" direction="in"/><arg type="a{sv}" direction="in"/>
      <arg type="o" direction="out"/></method>
    <method name="NotifyKeyboardKeycode"><arg type="o" direction="in"/><arg type="a{sv}" direction="in"/>
      <arg type="i" direction="in"/><arg type="u" direction="in"/></method>
    <property name="AvailableDeviceTypes" type="u" access="read"/>
    <property name="version" type="u" access="read"/>
  </interface>
</node>
"""

held = []  # calls left unanswered, kept so that nothing answers them when they are freed
answers = None  # (version, code, token) when the portal answers Start


def request_path(sender, options):
    token = options["handle_token"]
    return "%s/request/%s/%s" % (PORTAL_PATH, sender[1:].replace(".", "_"), token)


def respond(connection, path, results, code=0):
    connection.emit_signal(None, path, "org.freedesktop.portal.Request", "Response",
                           GLib.Variant("(ua{sv})", (code, results)))


def portal_call(connection, sender, path, interface, method, parameters, invocation):
    if method == "CreateSession":
        options = parameters.unpack()[0]
        request = request_path(sender, options)
        session = "%s/session/%s/%s" % (PORTAL_PATH, sender[1:].replace(".", "_"), options["session_handle_token"])
        invocation.return_value(GLib.Variant("(o)", (request,)))
        respond(connection, request, {"session_handle": GLib.Variant("s", session)})
    elif method == "SelectDevices":
        options = parameters.unpack()[1]
        if answers:
            print("selected persist_mode=%s restore_token=%s" % (options.get("persist_mode", "-"),
                                                                  options.get("restore_token", "-")), flush=True)
        request = request_path(sender, options)
        invocation.return_value(GLib.Variant("(o)", (request,)))
        respond(connection, request, {})
    elif method == "Start":
        request = request_path(sender, parameters.unpack()[2])
        invocation.return_value(GLib.Variant("(o)", (request,)))
        print("asked", flush=True)
        if answers:
            _, code, token = answers
            respond(connection, request, {"devices": GLib.Variant("u", 1), "restore_token": GLib.Variant("s", token)},
                    code)
    elif method == "NotifyKeyboardKeycode":
        invocation.return_value(None)
    else:
        held.append(invocation)


def portal_property(connection, sender, path, interface, name):
    return GLib.Variant("u", answers[0] if answers and name == "version" else 1)


def main():
    global answers
    mode = sys.argv[1]
    if mode == "portal" and len(sys.argv) > 2:
        answers = (int(sys.argv[2]), int(sys.argv[3]), sys.argv[4])
    connection = Gio.bus_get_sync(Gio.BusType.SESSION, None)
    loop = GLib.MainLoop()
    if mode == "portal":
        name = PORTAL
        info = Gio.DBusNodeInfo.new_for_xml(PORTAL_XML).interfaces[0]
        connection.register_object(PORTAL_PATH, info, portal_call, portal_property, None)
    else:
        name = sys.argv[2]

        # Every call addressed to us is swallowed before GDBus could answer it.
        def swallow(connection, message, incoming):
            if incoming and message.get_message_type() == Gio.DBusMessageType.METHOD_CALL and \
                    message.get_destination() in (name, connection.get_unique_name()):
                print("called " + message.get_member(), flush=True)
                return None
            return message
        connection.add_filter(swallow)

    def acquired(*_):
        print("ready", flush=True)

    Gio.bus_own_name_on_connection(connection, name, Gio.BusNameOwnerFlags.NONE, acquired, lambda *_: loop.quit())
    loop.run()


if __name__ == "__main__":
    main()
