#!/usr/bin/python3
"""Code points per second of each Wayland delivery path, 2,000 mixed code points into a
native GTK 3 window (gedit): on headless sway against `wtype` in the same run; on headless
mutter, which offers no virtual keyboard (so no wtype), the portal's paste against AT-SPI
insertion in the same run. Every run is read back over AT-SPI and must be exact; the time
is from the start of the delivering process (for the portal: from the moment the desktop's
question was answered) until the whole text reads back.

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
    status = 0
    for compositor in ("sway", "mutter"):
        status |= subprocess.call([os.path.join(HERE, "../scripts/wayland-session"), "--compositor", compositor,
                                   "--", "/usr/bin/python3", os.path.abspath(__file__)])
    sys.exit(status)

import gi  # noqa: E402

gi.require_version("Atspi", "2.0")
from gi.repository import Atspi  # noqa: E402

sys.path.insert(0, os.path.join(HERE, "..", "tests", "linux", "wayland"))
from wayland_delivery_test import GtkEditor, answer_the_portal, wait_until  # noqa: E402

HELPER = os.environ["WAYLAND_DELIVER"]
COMPOSITOR = os.environ["MURMURLY_COMPOSITOR"]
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
    """Seconds from the start (for the portal: from its "ready") until the text reads back."""
    clear(editor)
    start = time.monotonic()
    process = subprocess.Popen(command, stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    process.stdin.write(text.encode())
    process.stdin.close()
    if command[-1] == "portal":
        # The desktop's question is the user's time, not the path's.
        if process.stdout.readline().strip() != b"ready":
            process.wait(60)
            raise RuntimeError("%s: %s" % (" ".join(command), process.stderr.read().decode()))
        start = time.monotonic()
    if not wait_until(lambda: editor.text() == text, 60, 0.02):
        process.kill()
        raise RuntimeError("%s: the text did not arrive exactly" % " ".join(command))
    elapsed = time.monotonic() - start
    if process.wait(60) != 0:
        raise RuntimeError("%s failed: %s" % (command[0], process.stderr.read().decode()))
    return elapsed


def main():
    text = mixed_text(2000)
    assert len(text) == 2000
    editor = GtkEditor(["gedit", "--standalone"])
    try:
        if COMPOSITOR == "sway":
            runs = [("wtype", ["wtype", "-"]),
                    ("virtual keyboard", [HELPER, "keyboard"]),
                    ("AT-SPI text insertion", [HELPER, "atspi"])]
        else:
            runs = [("AT-SPI text insertion", [HELPER, "atspi"]),
                    ("portal paste", [HELPER, "portal"])]
        rates = {}
        for name, command in runs:
            consent = answer_the_portal("share") if name == "portal paste" else None
            rates[name] = len(text) / timed(editor, command, text)
            if consent:
                consent.communicate(timeout=60)
        baseline_name = runs[0][0]
        baseline = rates[baseline_name]
        print("2,000 mixed code points into gedit (GTK 3, native Wayland) on headless %s" % COMPOSITOR)
        for name, rate in rates.items():
            print("  %-24s %10.0f cp/s   %6.2fx %s" % (name, rate, rate / baseline, baseline_name))
    finally:
        editor.stop()


if __name__ == "__main__":
    main()
