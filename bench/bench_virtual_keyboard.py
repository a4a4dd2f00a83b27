#!/usr/bin/python3
"""Code points per second through sway's virtual keyboard into gedit (GTK 3, native Wayland):
this build's path against `wtype`, and against another build's path when one is named
(`--before HELPER`, the wayland_deliver of that build), all in the same run. Two texts: 2,000
mixed code points, and the 5,000-code-point paragraph of tests/linux/wayland/long_text_test.py
(over 2,000 distinct characters). Each run gets a fresh gedit; the time is from the start
of the delivering process until the whole text reads back over AT-SPI, and a run counts only
when gedit is still alive and the text exact.

  bench/bench_virtual_keyboard.py [--before HELPER]

Starts its own scripts/wayland-session --compositor sway when not already inside one
(WAYLAND_DELIVER names this build's helper; run-bench sets MURMURLY_BIN beside it).
"""
import argparse
import os
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
parser = argparse.ArgumentParser()
parser.add_argument("--before", help="another build's wayland_deliver, to compare with")
arguments = parser.parse_args()

if os.environ.get("MURMURLY_COMPOSITOR") != "sway":
    helper = os.environ.get("WAYLAND_DELIVER") or os.path.join(
        os.path.dirname(os.environ.get("MURMURLY_BIN", os.path.join(HERE, "../build/bin/murmurly"))), "wayland_deliver")
    os.environ["WAYLAND_DELIVER"] = os.path.abspath(helper)
    command = ["/usr/bin/python3", os.path.abspath(__file__)]
    if arguments.before:
        command += ["--before", os.path.abspath(arguments.before)]
    sys.exit(subprocess.call([os.path.join(HERE, "../scripts/wayland-session"), "--compositor", "sway", "--"] + command))

import gi  # noqa: E402

gi.require_version("Atspi", "2.0")
from gi.repository import Atspi  # noqa: E402

sys.path.insert(0, os.path.join(HERE, "..", "tests", "linux", "wayland"))
from bench_wayland import mixed_text  # noqa: E402
from long_text_test import dictation  # noqa: E402
from wayland_delivery_test import GtkEditor  # noqa: E402

# Whatever a run does, it ends within this.
RUN_LIMIT = 180


def one_run(command, text):
    """Code points per second into a fresh gedit, or why the run does not count."""
    editor = GtkEditor(["gedit", "--standalone"])
    try:
        start = time.monotonic()
        process = subprocess.Popen(command, stdin=subprocess.PIPE, stdout=subprocess.DEVNULL,
                                   stderr=subprocess.PIPE)
        process.stdin.write(text.encode())
        process.stdin.close()
        count = 0
        # The character count is cheap to ask for; the whole text only once it is complete.
        while time.monotonic() - start < RUN_LIMIT:
            if editor.process.poll() is not None:
                process.kill()
                process.wait(10)
                return "gedit lost its connection after about %d code points" % count
            try:
                count = Atspi.Text.get_character_count(editor.element)
            except gi.repository.GLib.Error:
                pass
            if count >= len(text) and editor.text() == text:
                elapsed = time.monotonic() - start
                if process.wait(RUN_LIMIT) != 0:
                    return "failed: %s" % process.stderr.read().decode().strip()
                return len(text) / elapsed
            if count >= len(text) or (process.poll() is not None and process.returncode != 0):
                time.sleep(0.5)
                if editor.text() != text:
                    return "text not exact (%d of %d code points; delivery: %s)" % (
                        count, len(text), process.stderr.read().decode().strip() or "no error")
            time.sleep(0.05)
        process.kill()
        process.wait(10)
        return "not done within %d s (%d of %d code points)" % (RUN_LIMIT, count, len(text))
    finally:
        editor.stop()


def main():
    paths = []
    if arguments.before:
        paths.append(("before", [arguments.before, "keyboard"]))
    paths.append(("this build", [os.environ["WAYLAND_DELIVER"], "keyboard"]))
    paths.append(("wtype", ["wtype", "-"]))
    texts = [("2,000 mixed code points", mixed_text(2000)),
             ("5,000 in one paragraph, %d distinct" % len(set(dictation(5000))), dictation(5000))]
    print("Virtual keyboard into gedit (GTK 3, native Wayland) on headless sway; code points per second")
    for label, text in texts:
        results = {name: one_run(command, text) for name, command in paths}
        mine = results["this build"]
        print("  %s:" % label)
        for name, result in results.items():
            if isinstance(result, str):
                print("    %-12s %s" % (name, result))
            elif name == "this build" or isinstance(mine, str):
                print("    %-12s %8.0f cp/s" % (name, result))
            else:
                print("    %-12s %8.0f cp/s   this build: %.2fx" % (name, result, mine / result))


if __name__ == "__main__":
    main()
