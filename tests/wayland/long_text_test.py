"""A long dictation typed through the virtual keyboard into native GTK 3 windows (gedit and a
plain text view) on headless sway: one paragraph of 5,000 mixed characters. A GTK view takes
longer for each key as its paragraph grows, and the compositor drops a client whose unread
keys fill its send buffer: the application must stay alive and hold the text exactly.

Runs inside scripts/wayland-session --compositor sway (MURMURLY_BIN names the program;
CTest sets it). About a minute.
"""
import os
import subprocess
import sys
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


def first_difference(got, wanted):
    at = next((k for k, (a, b) in enumerate(zip(got, wanted)) if a != b), min(len(got), len(wanted)))
    return "%d of %d characters; first difference at %d: %r against %r" % (
        len(got), len(wanted), at, got[at:at + 20], wanted[at:at + 20])


class LongParagraph(unittest.TestCase):
    def test_5000_mixed_characters_into_gtk3_windows(self):
        text = dictation(5000)
        self.assertGreater(len(set(text)), 2000)
        for name, command in (("gedit", ["gedit", "--standalone"]),
                              ("GTK 3 text view", ["/usr/bin/python3", GTK3_WINDOW])):
            with self.subTest(window=name):
                editor = GtkEditor(command)
                try:
                    result = subprocess.run([MURMURLY, "type", "-"], input=text, capture_output=True, text=True,
                                            timeout=240)
                    # The window may still be working through its last keys (or be dropped then).
                    wait_until(lambda: editor.process.poll() is not None or editor.text() == text, 30, 0.2)
                    self.assertIsNone(editor.process.poll(), "%s lost its connection to the compositor" % name)
                    self.assertEqual(result.returncode, 0, result.stderr)
                    self.assertTrue(editor.text() == text, first_difference(editor.text(), text))
                finally:
                    editor.stop()


if __name__ == "__main__":
    if os.environ.get("MURMURLY_COMPOSITOR") != "sway":
        sys.exit("long_text_test.py runs inside scripts/wayland-session --compositor sway")
    unittest.main(verbosity=2)
