#!/usr/bin/env python3
"""Announces COUNT focus changes on the accessibility bus, each from a different element,
then leaves the bus: what a misbehaving or very busy application may send.

usage: focus_flood.py COUNT"""
import sys

from gi.repository import Gio, GLib


def main():
    count = int(sys.argv[1])
    session = Gio.bus_get_sync(Gio.BusType.SESSION, None)
    address = session.call_sync("org.a11y.Bus", "/org/a11y/bus", "org.a11y.Bus", "GetAddress", None,
                                GLib.VariantType("(s)"), Gio.DBusCallFlags.NONE, 5000, None).unpack()[0]
    bus = Gio.DBusConnection.new_for_address_sync(
        address, Gio.DBusConnectionFlags.AUTHENTICATION_CLIENT | Gio.DBusConnectionFlags.MESSAGE_BUS_CONNECTION,
        None, None)
    for i in range(count):
        bus.emit_signal(None, "/org/a11y/atspi/accessible/flood%d" % i, "org.a11y.atspi.Event.Object",
                        "StateChanged", GLib.Variant("(siiva{sv})", ("focused", 1, 0, GLib.Variant("i", 0), {})))
        if i % 1000 == 999:
            bus.flush_sync(None)
    bus.flush_sync(None)
    bus.close_sync(None)
    print("sent", flush=True)


if __name__ == "__main__":
    main()
