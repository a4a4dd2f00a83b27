"""Delivery on KDE Plasma's compositor (KWin, headless): KWrite natively on Wayland gets the
dictation and the user's clipboard is theirs afterwards. On Qt 5 (Debian 12) its field offers
Text but no EditableText: the text comes as a paste from the compositor's own clipboard with
the RemoteDesktop portal's keys (KDE's portal asks nothing, it notifies), and the user's
clipboard is given back. On Qt 6 (Debian 13) it takes AT-SPI insertion and the clipboard is
never touched. A native Qt 6 window gets AT-SPI insertion.

Runs inside scripts/wayland-session --compositor kwin (the portal paste needs a whole
Plasma session: PipeWire and KDE 6's version 2 portal; skipped elsewhere). MURMURLY_BIN and TARGET_WINDOW name
the two programs (CTest sets them).
"""
import os
import shutil
import subprocess
import tempfile
import time
import unittest

from wayland_delivery_test import (TEXT, App, Dictations, QtWindow, ReadBack, describe_tree, dictate, focused_element,
                                   install_desktop_entry, paste_in_a_later_run, remote_desktop_version, rig,
                                   wait_until)

MURMURLY = rig.MURMURLY


def qt_major_of(program):
    """The major version of the Qt a program runs on (5 or 6), from the libraries it links."""
    libraries = subprocess.run(["ldd", shutil.which(program)], capture_output=True, text=True).stdout
    return 6 if "libQt6Core" in libraries else 5


def paste(mime=None):
    """The compositor's clipboard in one format, or None. wl-paste waits forever on an empty
    clipboard here (KWin announces no selection then), hence the timeout."""
    try:
        result = subprocess.run(["wl-paste", "--no-newline"] + (["--type", mime] if mime else []),
                                capture_output=True, timeout=3)
    except subprocess.TimeoutExpired:
        return None
    return result.stdout.decode("utf-8", "replace") if result.returncode == 0 else None


def copy(case, mime, text):
    """The user's own clipboard, served by wl-copy until something replaces it (then it ends);
    an empty one where mime is None."""
    if mime is None:
        subprocess.run(["wl-copy", "--clear"], check=True, timeout=10)
        return None
    owner = subprocess.Popen(["wl-copy", "--foreground", "--type", mime], stdin=subprocess.PIPE,
                             stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    case.addCleanup(rig.end_process, owner)
    owner.stdin.write(text.encode())
    owner.stdin.close()
    if not wait_until(lambda: paste(mime) == text, 10):
        raise AssertionError("the user's clipboard was not set: %r" % paste(mime))
    return owner


WINDOWS_SCRIPT = """
var active = workspace.activeClient;
print("%(mark)s active: " + (active ? "'" + active.caption + "' pid " + active.pid : "none"));
var list = workspace.clientList();
for (var i = 0; i < list.length; i++) {
    var c = list[i];
    print("%(mark)s '" + c.caption + "' pid " + c.pid + " " + c.resourceClass + (c.x11 ? " x11" : " wayland") +
          " active=" + c.active + " minimized=" + c.minimized + " normal=" + c.normalWindow + " dialog=" + c.dialog);
}
"""


def kwin_windows():
    """KWin's own list of windows and which one is active, from a script it runs (its print()
    goes to the compositor's output, the session log)."""
    mark = "murmurly-windows-%d-%d" % (os.getpid(), time.monotonic_ns())
    script = os.path.join(os.environ.get("TMPDIR", "/tmp"), mark + ".js")
    with open(script, "w") as f:
        f.write(WINDOWS_SCRIPT % {"mark": mark})
    for method, args in [("loadScript", ["string:" + script, "string:" + mark]), ("start", []),
                         ("unloadScript", ["string:" + mark])]:
        subprocess.run(["dbus-send", "--session", "--print-reply", "--dest=org.kde.KWin", "/Scripting",
                        "org.kde.kwin.Scripting." + method] + args, capture_output=True, timeout=20)
    log = os.path.join(os.environ.get("MURMURLY_SESSION_DIR", ""), "session.log")
    def lines():
        try:
            with open(log, errors="replace") as f:
                return [l.rstrip().split(mark, 1)[1] for l in f if mark in l]
        except OSError:
            return []
    return wait_until(lines, 5) or ["(KWin ran no script)"]


class KWrite(ReadBack):
    """KWrite natively on Wayland with accessibility on, its document read back over AT-SPI.
    Given a new file, so it opens on the document rather than its welcome page."""

    def __init__(self, path):
        env = dict(os.environ, QT_QPA_PLATFORM="wayland", QT_LINUX_ACCESSIBILITY_ALWAYS_ON="1")
        self.log = tempfile.TemporaryFile("w+")
        self.process = subprocess.Popen(["kwrite", path], env=env, stdout=self.log, stderr=subprocess.STDOUT)
        # A KWrite that ended (it aborts at once without Qt 5's Wayland plugin) is not waited for.
        found = wait_until(lambda: focused_element(self.process.pid) or self.process.poll() is not None, 40, 0.2)
        self.element = found if found is not True else None
        if self.element is None:
            evidence = self.evidence()
            self.stop()
            raise AssertionError("KWrite showed no focused text field\n" + evidence)

    def evidence(self):
        """What KWrite printed, whether it still runs, what AT-SPI shows of it and KWin's windows."""
        status = self.process.poll()
        self.log.seek(0)
        lines = ["KWrite " + ("is running" if status is None else "exited with %s" % status),
                 "its output:", self.log.read()[-4000:], "over AT-SPI:"]
        lines += describe_tree(self.process.pid)
        lines += ["KWin's windows:"] + kwin_windows()
        return "\n".join(lines)


@unittest.skipUnless(shutil.which("kwrite"), "KWrite is not installed")
class Kwin(Dictations):
    folder = "kwin-dictations"

    def test_kwrite_gets_the_text_and_the_users_clipboard_stays_theirs(self):
        pasted = qt_major_of("kwrite") == 5
        editor = KWrite(os.path.join(self.dir, "note.txt"))
        self.addCleanup(editor.stop)
        expected = ""
        # What the user had copied, in a format other than text too: each comes back as it was,
        # and an empty clipboard stays empty rather than keep the transcript.
        for mime, users, text in [("text/plain;charset=utf-8", "the user's own: naïve ✓", TEXT),
                                  ("text/html", "<b>bold</b> – ünïcode", "Zweite Zeile 🎈 done"),
                                  (None, None, "drittens")]:
            with self.subTest(mime=mime):
                owner = copy(self, mime, users)
                states = dictate(self, self.app, self.server, text)
                self.assertNotIn("error", states)
                expected = text if not expected else expected + " " + text
                self.assertTrue(wait_until(lambda: editor.text() == expected, 10),
                                (repr(editor.text()), rig.notifications()[-3:]))
                # Lent for a paste (its owner lost it), then given back; or never lent.
                if owner:
                    self.assertEqual(owner.poll() is not None, pasted)
                self.assertTrue(wait_until(lambda: paste(mime) == users, 10), repr(paste(mime)))

    def test_native_qt6_field_still_gets_atspi_insertion(self):
        window = QtWindow("wayland")
        self.addCleanup(window.stop)
        window.focus("plain")
        owner = copy(self, "text/plain;charset=utf-8", "left alone")
        states = dictate(self, self.app, self.server, TEXT)
        self.assertNotIn("error", states)
        self.assertTrue(wait_until(lambda: window.text("plain") == TEXT, 10), repr(window.text("plain")))
        # Inserted, not pasted: the clipboard was never lent, its owner still has it.
        self.assertIsNone(owner.poll())
        self.assertEqual(paste(), "left alone")

    def test_check_names_the_path_for_qt5_fields(self):
        out = subprocess.run([MURMURLY, "check"], capture_output=True, text=True, timeout=60).stdout
        line = next((l for l in out.splitlines() if "typing into Wayland windows" in l), "")
        self.assertIn("[ok]", line, out)
        self.assertIn("AT-SPI text insertion", line, out)
        self.assertIn("Qt 5", line, out)
        self.assertIn("compositor's clipboard (data control) with the RemoteDesktop portal's keys", line, out)


def setUpModule():
    install_desktop_entry()


def session_runs(program):
    """Whether this session (by its mark in the environment) runs a process named program."""
    mark = ("MURMURLY_SESSION_MARK=%s" % os.environ.get("MURMURLY_SESSION_MARK", "")).encode()
    for pid in filter(str.isdigit, os.listdir("/proc")):
        try:
            with open("/proc/%s/comm" % pid) as f:
                if f.read().strip() != program:
                    continue
            with open("/proc/%s/environ" % pid, "rb") as f:
                if mark in f.read().split(b"\0"):
                    return True
        except OSError:
            continue
    return False


def kde_portal_keyboard():
    """Whether KDE's RemoteDesktop portal can send keys here (it needs PipeWire and KWin's
    grant of its fake input: a whole Plasma session has both), and why not."""
    version = remote_desktop_version()
    if version < 2:
        # Plasma 5.27's portal asks nothing: it notifies, and nothing is remembered.
        return False, "the RemoteDesktop portal is version %d: it neither asks nor remembers" % version
    if not session_runs("pipewire"):
        return False, "no PipeWire in this session: KDE's portal starts no session without it"
    return True, ""


class KdePortalPaste(unittest.TestCase):
    """Plasma 6: a terminal takes text only as a paste (data control plus the portal's keys);
    KDE asks once ("Remote control requested"), and a later start asks nothing."""

    def setUp(self):
        usable, why = kde_portal_keyboard()
        if not usable:
            self.skipTest(why)
        self.dir = os.path.join(os.environ.get("TMPDIR", "/tmp"), "kde-portal-dictations")
        os.makedirs(self.dir, exist_ok=True)
        self.server = rig.TranscriptionServer()
        self.app = App(self.server.url, self.dir)
        self.addCleanup(self.server.stop)
        self.addCleanup(lambda: self.app.stop())

    def test_a_later_run_pastes_without_asking(self):
        paste_in_a_later_run(self, True)


if __name__ == "__main__":
    unittest.main(verbosity=2)
