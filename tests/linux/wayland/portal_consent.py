#!/usr/bin/python3
"""Answers the desktop portal's question about remote interaction the way a user would,
over AT-SPI (GNOME's "Remote Desktop", KDE's "Remote control requested"): `share` ticks
"Allow Remote Interaction" where there is one and presses Share, `cancel` presses Cancel. Waits for the
question up to TIMEOUT seconds (default 60) and prints "answered" once it pressed the button;
exits 1 when no question came.

A process of its own: libatspi must not share a main loop with the caller's."""
import sys
import time

import gi

gi.require_version("Atspi", "2.0")
from gi.repository import Atspi, GLib  # noqa: E402

PORTALS = ("xdg-desktop-portal-gnome", "xdg-desktop-portal-kde")


def elements(root):
    stack = [root]
    while stack:
        element = stack.pop()
        yield element
        try:
            stack.extend(c for c in (element.get_child_at_index(i) for i in range(element.get_child_count()))
                         if c is not None)
        except GLib.Error:
            continue


def question():
    """The check box and the two buttons of the portal's open dialog, or None."""
    desktop = Atspi.get_desktop(0)
    for i in range(desktop.get_child_count()):
        app = desktop.get_child_at_index(i)
        try:
            if app is None or app.get_name() not in PORTALS:
                continue
            found = {}
            boxes = []
            for element in elements(app):
                role, name = element.get_role(), element.get_name() or ""
                if role == Atspi.Role.CHECK_BOX:
                    boxes.append(element)
                    # GNOME 48 has more boxes ("Remember This Selection", "Allow Clipboard
                    # Access"); GNOME 43 one, without a name.
                    if "Remote Interaction" in name or (len(boxes) == 1 and "allow" not in found):
                        found["allow"] = element
                elif role == Atspi.Role.PUSH_BUTTON and "Share" in name:
                    found["share"] = element
                elif role == Atspi.Role.PUSH_BUTTON and "Cancel" in name:
                    found["cancel"] = element
            if len(found) == 3:
                return found
        except GLib.Error:
            continue
    return None


def main():
    answer = sys.argv[1]
    timeout = float(sys.argv[2]) if len(sys.argv) > 2 else 60
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        dialog = question()
        if dialog:
            if answer == "share":
                # Share stays insensitive until remote interaction is allowed.
                if not dialog["allow"].get_state_set().contains(Atspi.StateType.CHECKED):
                    dialog["allow"].do_action(0)
                for _ in range(50):
                    if dialog["share"].get_state_set().contains(Atspi.StateType.SENSITIVE):
                        break
                    time.sleep(0.1)
                pressed = dialog["share"].do_action(0)
            else:
                pressed = dialog["cancel"].do_action(0)
            if pressed:
                print("answered", flush=True)
                return 0
        time.sleep(0.1)
    print("no question", flush=True)
    return 1


if __name__ == "__main__":
    sys.exit(main())
