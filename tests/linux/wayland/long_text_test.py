"""A long dictation into native GTK 3 windows on headless sway: one paragraph of 5,000 mixed
characters. A plain text view started off the accessibility bus gets it through the virtual
keyboard: a GTK view takes longer for each key as its paragraph grows, and the compositor
drops a client whose unread keys fill its send buffer, so the application must stay alive
and hold the text exactly. gedit, on the bus, gets it through AT-SPI insertion.

Runs inside scripts/wayland-session --compositor sway (MURMURLY_BIN names the program;
CTest sets it). About a minute.
"""
import os
import subprocess
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from wayland_delivery_test import MURMURLY, GtkEditor, wait_until  # noqa: E402

GTK3_WINDOW = os.path.join(os.path.dirname(os.path.abspath(__file__)), "gtk3_window.py")
LATIN = ["the", "quick", "brown", "fox", "jumps", "over", "lazy", "dogs", "42", "(ok)", "well,", "so?"]
ACCENTED = ["Grüße", "café", "naïve", "façade", "Ærøskøbing", "mañana", "déjà", "smörgåsbord"]


def dictation(count):
    """count code points in one paragraph, as a dictation comes: words of ASCII, accented
    Latin and Cyrillic, runs of CJK ideographs and emoji that hardly repeat (over 2,000
    distinct characters: nine keymaps)."""
    words = []
    ideograph, emoji = 0x4E00, 0x1F300
    i = 0
    while sum(len(w) + 1 for w in words) < count:
        kind = i % 5
        if kind == 0:
            words.append(LATIN[i % len(LATIN)])
        elif kind == 1:
            words.append(ACCENTED[i % len(ACCENTED)])
        elif kind == 2:
            words.append("".join(chr(0x410 + (i * 7 + k) % 64) for k in range(6)))
        elif kind == 3:
            words.append("".join(chr(ideograph + k) for k in range(16)))
            ideograph += 16
        else:
            words.append(chr(emoji + i % 512) + LATIN[i % len(LATIN)])
        i += 1
    text = " ".join(words)[:count - 1] + "."
    assert "\n" not in text and len(text) == count
    return text


class PlainView:
    """tests/linux/wayland/gtk3_window.py off the accessibility bus (so only the virtual keyboard
    reaches it), natively on Wayland; reads its own text back."""

    def __init__(self):
        env = dict(os.environ, GDK_BACKEND="wayland", NO_AT_BRIDGE="1", GTK_A11Y="none")
        self.process = subprocess.Popen(["/usr/bin/python3", GTK3_WINDOW], env=env, stdin=subprocess.PIPE,
                                        stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
        if self.text() is None:
            self.stop()
            raise AssertionError("the GTK 3 window did not start")
        time.sleep(1)  # mapped and given the keyboard focus by sway

    def text(self):
        try:
            self.process.stdin.write("text\n")
            self.process.stdin.flush()
            line = self.process.stdout.readline().strip()
        except (BrokenPipeError, OSError):
            return None
        return bytes.fromhex(line).decode("utf-8") if line or self.process.poll() is None else None

    def stop(self):
        if self.process.poll() is None:
            self.process.terminate()
            self.process.wait(10)


def first_difference(got, wanted):
    at = next((k for k, (a, b) in enumerate(zip(got, wanted)) if a != b), min(len(got), len(wanted)))
    return "%d of %d characters; first difference at %d: %r against %r" % (
        len(got), len(wanted), at, got[at:at + 20], wanted[at:at + 20])


class LongParagraph(unittest.TestCase):
    def test_5000_mixed_characters_into_gtk3_windows(self):
        text = dictation(5000)
        self.assertGreater(len(set(text)), 2000)
        for name, start in (("GTK 3 text view, virtual keyboard", PlainView),
                            ("gedit, AT-SPI insertion", lambda: GtkEditor(["gedit", "--standalone"]))):
            with self.subTest(window=name):
                editor = start()
                try:
                    result = subprocess.run([MURMURLY, "type", "-"], input=text, capture_output=True, text=True,
                                            timeout=240)
                    # The window may still be working through its last keys (or be dropped then).
                    wait_until(lambda: editor.process.poll() is not None or editor.text() == text, 30, 0.2)
                    self.assertIsNone(editor.process.poll(), "%s lost its connection to the compositor" % name)
                    self.assertEqual(result.returncode, 0, result.stderr)
                    self.assertTrue(editor.text() == text, first_difference(editor.text() or "", text))
                finally:
                    editor.stop()


if __name__ == "__main__":
    if os.environ.get("MURMURLY_COMPOSITOR") != "sway":
        sys.exit("long_text_test.py runs inside scripts/wayland-session --compositor sway")
    unittest.main(verbosity=2)
