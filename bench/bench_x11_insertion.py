#!/usr/bin/python3
"""Time to the last character visible in a real GTK 3 text view and in the Qt target window's
text edit on X11, for a short text (about a second of speech) and about 900 mixed code points
(a minute of speech): AT-SPI insertion against typed keys (XTEST), in the same run. The clock
starts when the delivering helper knows the focused field and stops when the window's own
text (asked of the window itself) equals the text. Figures are ratios against the short
AT-SPI insertion and against typed keys of the same text.

Run inside scripts/test-session (run-bench does); X11_DELIVER names the helper (run-bench sets
MURMURLY_BIN beside it).
"""
import os
import statistics
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
BIN = os.path.dirname(os.environ.get("MURMURLY_BIN", os.path.join(HERE, "../build/bin/murmurly")))
HELPER = os.environ.get("X11_DELIVER") or os.path.join(BIN, "x11_deliver")
TARGET = os.environ.get("TARGET_WINDOW") or os.path.join(BIN, "insertion_target_window")
ROUNDS = int(os.environ.get("BENCH_ROUNDS", "3"))

WORDS = ["Grüße", "café", "naïve", "Привет", "мир", "世界", "你好", "🎉", "hello", "world,", "déjà", "vu", "ok."]


def mixed_text(count):
    out, i = [], 0
    while len(out) < count:
        out.extend(WORDS[i % len(WORDS)])
        out.append(" ")
        i += 1
    return "".join(out[:count - 1]) + "."


# A GTK 3 window with one text view, answering on standard input as the Qt target window does:
# "text" (its text as hexadecimal UTF-8), "clear"; "ready" once the view has the focus.
GTK_WINDOW = r'''
import sys, gi
gi.require_version("Gtk", "3.0")
from gi.repository import Gtk, GLib
window = Gtk.Window(title="bench GTK field")
view = Gtk.TextView()
window.add(view)
window.resize(600, 400)
window.show_all()
def focused():
    if window.is_active() and view.has_focus():
        print("ready", flush=True)
        return False
    window.present()
    view.grab_focus()
    return True
GLib.timeout_add(50, focused)
def command(source, condition):
    line = sys.stdin.readline()
    if not line:
        Gtk.main_quit()
        return False
    buffer = view.get_buffer()
    if line.strip() == "text":
        print("text " + buffer.get_text(buffer.get_start_iter(), buffer.get_end_iter(), True).encode().hex(), flush=True)
    elif line.strip() == "clear":
        buffer.set_text("")
        print("ok", flush=True)
    return True
GLib.io_add_watch(sys.stdin, GLib.IO_IN, command)
Gtk.main()
'''


class Window:
    def __init__(self, args, env=None, widget=None):
        self.process = subprocess.Popen(args, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                        stderr=subprocess.DEVNULL, text=True, env=env)
        self.widget = widget
        if self.process.stdout.readline().strip() != "ready":
            raise RuntimeError("window did not start: %s" % args)
        if widget and self.ask("focus " + widget) != "ok":
            raise RuntimeError("no focus for " + widget)

    def ask(self, line):
        self.process.stdin.write(line + "\n")
        self.process.stdin.flush()
        return self.process.stdout.readline().strip()

    def text(self):
        answer = self.ask("text " + self.widget if self.widget else "text")
        return bytes.fromhex(answer[len("text "):]).decode("utf-8")

    def clear(self):
        self.ask("clear")
        if self.widget:
            self.ask("focus " + self.widget)

    def stop(self):
        self.process.stdin.close()
        try:
            self.process.wait(10)
        except subprocess.TimeoutExpired:
            self.process.kill()
            self.process.wait()


def timed(window, how, text):
    """Seconds from the helper's "ready" until the window shows the whole text."""
    window.clear()
    helper = subprocess.Popen([HELPER, how], stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
    helper.stdin.write(text)
    helper.stdin.close()
    if helper.stdout.readline().strip() != "ready":
        helper.wait()
        raise RuntimeError("%s did not reach the field" % how)
    start = time.monotonic()
    while window.text() != text:
        if time.monotonic() - start > 120:
            helper.kill()
            helper.wait()
            raise RuntimeError("%s: the text never showed whole" % how)
        time.sleep(0.005)
    elapsed = time.monotonic() - start
    helper.wait()
    return elapsed


def main():
    short, long = mixed_text(15), mixed_text(900)
    windows = {
        "GTK 3 text view": lambda: Window(["/usr/bin/python3", "-c", GTK_WINDOW]),
        "Qt 6 plain text edit": lambda: Window([TARGET], dict(os.environ, QT_LINUX_ACCESSIBILITY_ALWAYS_ON="1"),
                                               "plain"),
    }
    for name, make in windows.items():
        window = make()
        try:
            times = {}
            for how in ("atspi", "keys"):
                for label, text in (("short", short), ("long", long)):
                    times[how, label] = statistics.median(timed(window, how, text) for _ in range(ROUNDS))
        finally:
            window.stop()
        base = times["atspi", "short"]
        print("%s (%d rounds, medians; %d and %d code points):" % (name, ROUNDS, len(short), len(long)))
        for how in ("atspi", "keys"):
            for label in ("short", "long"):
                print("  %-5s %-5s x%.1f of the short insertion" % (how, label, times[how, label] / base))
        print("  long text: typed keys take x%.1f of the insertion's time" % (times["keys", "long"] / times["atspi", "long"]))
        print("  insertion: 900 code points take x%.2f of 15" % (times["atspi", "long"] / base))
        print("  typed keys: 900 code points take x%.1f of 15" % (times["keys", "long"] / times["keys", "short"]))
    return 0


if __name__ == "__main__":
    sys.exit(main())
