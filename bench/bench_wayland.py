#!/usr/bin/python3
"""Code points per second of each Wayland delivery path, 2,000 mixed code points into a
native GTK 3 window (gedit) on headless sway, against `wtype` in the same run. Every run
is read back over AT-SPI and must be exact; the time is from the start of the delivery
until the whole text reads back.

Starts its own scripts/wayland-session when not already inside one (WAYLAND_DELIVER names
the helper that delivers through one path; run-bench sets MURMURLY_BIN beside it).
"""
import os
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
if not os.environ.get("MURMURLY_COMPOSITOR"):
    helper = os.environ.get("WAYLAND_DELIVER") or os.path.join(
        os.path.dirname(os.environ.get("MURMURLY_BIN", os.path.join(HERE, "../build/bin/murmurly"))), "wayland_deliver")
    os.environ["WAYLAND_DELIVER"] = os.path.abspath(helper)
    sys.exit(subprocess.call([os.path.join(HERE, "../scripts/wayland-session"), "--compositor", "sway", "--",
                              "/usr/bin/python3", os.path.abspath(__file__)]))

import gi  # noqa: E402

gi.require_version("Atspi", "2.0")
from gi.repository import Atspi  # noqa: E402

sys.path.insert(0, os.path.join(HERE, "..", "tests", "wayland"))
from wayland_delivery_test import GtkEditor, wait_until  # noqa: E402

HELPER = os.environ["WAYLAND_DELIVER"]
# 2,000 code points: words of Latin with accents, Cyrillic, CJK and emoji, spaces between.
WORDS = ["Grüße", "café", "naïve", "Привет", "мир", "世界", "你好", "🎉", "👍", "hello", "world", "ok"]


def mixed_text(count):
    out = []
    i = 0
    while len(out) < count:
        out.extend(WORDS[i % len(WORDS)])
        out.append(" ")
        i += 1
    return "".join(out[:count - 1]) + "."


def clear(editor):
    count = Atspi.Text.get_character_count(editor.element)
    if count:
        Atspi.EditableText.delete_text(editor.element, 0, count)
    wait_until(lambda: editor.text() == "", 5)


def timed(editor, command, text):
    clear(editor)
    start = time.monotonic()
    result = subprocess.run(command, input=text.encode(), capture_output=True, timeout=300)
    if result.returncode != 0:
        raise RuntimeError("%s failed: %s" % (command[0], result.stderr.decode()))
    if not wait_until(lambda: editor.text() == text, 60, 0.02):
        raise RuntimeError("%s: the text did not arrive exactly" % " ".join(command))
    return time.monotonic() - start


def main():
    text = mixed_text(2000)
    assert len(text) == 2000
    editor = GtkEditor(["gedit", "--standalone"])
    try:
        runs = [("wtype", ["wtype", "-"]),
                ("virtual keyboard", [HELPER, "keyboard"]),
                ("AT-SPI text insertion", [HELPER, "atspi"])]
        rates = {}
        for name, command in runs:
            rates[name] = len(text) / timed(editor, command, text)
        baseline = rates["wtype"]
        print("2,000 mixed code points into gedit (GTK 3, native Wayland) on headless sway")
        for name, rate in rates.items():
            print("  %-24s %10.0f cp/s   %6.2fx wtype" % (name, rate, rate / baseline))
    finally:
        editor.stop()


if __name__ == "__main__":
    main()
