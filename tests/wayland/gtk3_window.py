#!/usr/bin/python3
"""A plain GTK 3 window with one multi-line text field, focused, natively on Wayland."""
import gi

gi.require_version("Gtk", "3.0")
from gi.repository import Gtk  # noqa: E402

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
Gtk.main()
