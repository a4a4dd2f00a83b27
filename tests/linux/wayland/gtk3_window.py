#!/usr/bin/python3
"""A plain GTK 3 window with one multi-line text field, focused, natively on Wayland. Each
line "text" on standard input answers with the field's text as hexadecimal UTF-8 (for a
window started off the accessibility bus)."""
import sys

import gi

gi.require_version("Gtk", "3.0")
from gi.repository import GLib, Gtk  # noqa: E402

window = Gtk.Window(title="GTK 3 text")
window.set_default_size(800, 600)
scrolled = Gtk.ScrolledWindow()
view = Gtk.TextView()
view.set_wrap_mode(Gtk.WrapMode.CHAR)
scrolled.add(view)
window.add(scrolled)
window.connect("destroy", Gtk.main_quit)
window.show_all()
view.grab_focus()


def answer(channel, condition):
    line = sys.stdin.readline()
    if not line:
        Gtk.main_quit()
        return False
    if line.strip() == "text":
        buffer = view.get_buffer()
        text = buffer.get_text(buffer.get_start_iter(), buffer.get_end_iter(), True)
        sys.stdout.write(text.encode("utf-8").hex() + "\n")
        sys.stdout.flush()
    return True


GLib.io_add_watch(GLib.IOChannel.unix_new(sys.stdin.fileno()), GLib.IO_IN | GLib.IO_HUP, answer)
Gtk.main()
