"""Delivery into real windows on a real headless compositor: native GTK 3 (gedit), GTK 4
(gnome-text-editor) and Qt 6 windows, and an XWayland window; `murmurly type`, whole
dictations through the running application, and the clipboard fallback read back with
wl-paste.

Runs inside scripts/wayland-session (MURMURLY_COMPOSITOR names the compositor).
MURMURLY_BIN and TARGET_WINDOW name the two programs (CTest sets them).
"""
import json
import os
import re
import stat
import subprocess
import sys
import time
import unittest

import gi

gi.require_version("Atspi", "2.0")
from gi.repository import Atspi  # noqa: E402

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "e2e"))
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "e2e", "real_applications"))
import rig  # noqa: E402
from real_applications_test import PAGE, UNSAFE, UNSAFE_ONE_LINE, chromium_command  # noqa: E402

MURMURLY = rig.MURMURLY
TARGET = rig.TARGET
COMPOSITOR = os.environ.get("MURMURLY_COMPOSITOR", "")
# Accents, Cyrillic, CJK and an emoji outside the basic plane.
TEXT = "Grüße, Привет 世界 🎉 ok"
# The same kinds, starting with a character outside ASCII: a virtual keyboard's first key of
# a run has been lost (sway 1.10), and with it the keymap made for that character.
NON_ASCII_FIRST = "Östlich: héllo ж 東 😀"


def install_desktop_entry():
    """Murmurly's desktop entry in this session's applications, as `make install` puts it
    (with Exec naming the program under test: the desktop ignores an entry whose program it
    cannot find). The desktop portal grants lasting permissions only to an installed id."""
    source = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "..", "packaging",
                          "app.murmurly.Murmurly.desktop")
    folder = os.path.join(os.environ.get("XDG_DATA_HOME", os.path.expanduser("~/.local/share")), "applications")
    os.makedirs(folder, exist_ok=True)
    with open(source, encoding="utf-8") as f:
        entry = re.sub(r"^Exec=.*$", "Exec=" + MURMURLY, f.read(), flags=re.M)
    with open(os.path.join(folder, "app.murmurly.Murmurly.desktop"), "w", encoding="utf-8") as f:
        f.write(entry)


def setUpModule():
    install_desktop_entry()


def wait_until(predicate, timeout, interval=0.05):
    return rig.wait_until(predicate, timeout, interval)


def applications_of(pid):
    """The AT-SPI applications of process pid."""
    desktop = Atspi.get_desktop(0)
    for i in range(desktop.get_child_count()):
        app = desktop.get_child_at_index(i)
        try:
            if app is not None and app.get_process_id() == pid:
                yield app
        except gi.repository.GLib.Error:
            continue


def find_element(pid, wanted):
    """The first element of process pid over AT-SPI for which wanted(element) holds, or None."""
    for app in applications_of(pid):
        stack = [app]
        seen = 0
        while stack and seen < 3000:
            element = stack.pop()
            seen += 1
            try:
                if wanted(element):
                    return element
                stack.extend(c for c in (element.get_child_at_index(k) for k in range(element.get_child_count()))
                             if c is not None)
            except gi.repository.GLib.Error:
                continue
    return None


def focused_element(pid):
    """The focused editable element of process pid over AT-SPI, or None."""
    def wanted(element):
        states = element.get_state_set()
        return states.contains(Atspi.StateType.FOCUSED) and states.contains(Atspi.StateType.EDITABLE)
    return find_element(pid, wanted)


def describe_tree(pid, limit=300):
    """Process pid's AT-SPI applications as indented lines of role, name and states, for a
    failure message: what the process showed when the expected element was not there."""
    lines = []
    for app in applications_of(pid):
        stack = [(app, 0)]
        while stack and len(lines) < limit:
            element, depth = stack.pop()
            try:
                states = ",".join(Atspi.StateType(s).value_nick for s in element.get_state_set().get_states())
                lines.append("%s%s %r [%s]" % ("  " * depth, element.get_role_name(), element.get_name(), states))
                children = [element.get_child_at_index(k) for k in range(element.get_child_count())]
                stack.extend((c, depth + 1) for c in reversed(children) if c is not None)
            except gi.repository.GLib.Error as error:
                lines.append("%s(%s)" % ("  " * depth, error.message))
    return lines or ["(no application of process %d on the bus)" % pid]


def element_text(element):
    return Atspi.Text.get_text(element, 0, Atspi.Text.get_character_count(element))


class ReadBack:
    """A program of its own whose text is read back from an AT-SPI element (self.element)."""

    def text(self):
        return element_text(self.element)

    def stop(self):
        rig.end_process(self.process)


class GtkEditor(ReadBack):
    """A GTK editor as its own process, natively on Wayland, read back over AT-SPI."""

    def __init__(self, command):
        self.process = subprocess.Popen(command, env=dict(os.environ, GDK_BACKEND="wayland"),
                                        stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self.element = wait_until(lambda: focused_element(self.process.pid), 40, 0.2)
        if self.element is None:
            self.stop()
            raise AssertionError("%s showed no focused text field" % command[0])


class QtWindow(rig.Target):
    """tests/linux/x11/target_window on the given Qt platform; reads its own fields back. The
    rig's driver, started without looking for X windows (a native Wayland window has none)."""

    def __init__(self, platform):
        env = dict(os.environ, QT_QPA_PLATFORM=platform)
        self.process = subprocess.Popen([TARGET], stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True, env=env)
        if self.process.stdout.readline().strip() != "ready":
            raise AssertionError("the Qt window did not start")

    def focus(self, name):
        answer = self.ask("focus " + name)
        if answer != "ok":
            raise AssertionError("the Qt window could not focus %s: %s" % (name, answer))
        # The field must also read focused over AT-SPI, where the dictation looks for it.
        if name in ("line", "plain") and wait_until(lambda: focused_element(self.process.pid), 10) is None:
            raise AssertionError("the Qt window's field never read focused over AT-SPI")

    def text(self, name="plain"):
        return super().text(name)


def murmurly_type(text):
    return subprocess.run([MURMURLY, "type", text], capture_output=True, text=True, timeout=60)


def clipboard():
    result = subprocess.run(["wl-paste", "--no-newline"], capture_output=True, timeout=10)
    return result.stdout.decode("utf-8", "replace") if result.returncode == 0 else None


class App(rig.App):
    """The application as the e2e rig starts it. A headless seat has no keyboard device
    Murmurly may read, and XWayland shows keys only to X windows, so the trigger is what a
    Wayland user binds in the compositor: `murmurly press` and `release`. The key monitor
    reports that it has no key source, so the app comes up in its error state, not idle."""

    def __init__(self, server_url, directory, keep_settings=False):
        self.ready_states = ("idle", "error")
        original = rig.current_state
        rig.current_state = lambda: "idle" if original() in self.ready_states else None
        try:
            # Generous: a busy machine.
            super().__init__(server_url, directory, idle_timeout_ms=15000, keep_settings=keep_settings)
        finally:
            rig.current_state = original
        wait_until(lambda: rig.current_state() == "idle", 5)


class TypeIntoRealWindows(unittest.TestCase):
    """`murmurly type` into each kind of window, the text read back by the window's own means."""

    def check_gtk(self, command):
        editor = GtkEditor(command)
        try:
            result = murmurly_type(TEXT)
            self.assertEqual(result.returncode, 0, result.stderr)
            self.assertTrue(wait_until(lambda: editor.text() == TEXT, 10), repr(editor.text()))
        finally:
            editor.stop()

    def test_gtk3_native(self):
        self.check_gtk(["gedit", "--standalone"])

    def test_gtk4_native(self):
        self.check_gtk(["gnome-text-editor", "--standalone"])

    def test_qt6_native_and_xwayland(self):
        for platform in ("wayland", "xcb"):
            with self.subTest(platform=platform):
                window = QtWindow(platform)
                try:
                    for field in ("line", "plain"):
                        window.focus(field)
                        result = murmurly_type(TEXT)
                        self.assertEqual(result.returncode, 0, result.stderr)
                        self.assertTrue(wait_until(lambda: window.text(field) == TEXT, 10), repr(window.text(field)))
                finally:
                    window.stop()

    def test_check_names_the_wayland_path(self):
        out = subprocess.run([MURMURLY, "check"], capture_output=True, text=True, timeout=60).stdout
        line = next((l for l in out.splitlines() if "typing into Wayland windows" in l), "")
        expected = "Wayland virtual keyboard" if COMPOSITOR == "sway" else "AT-SPI text insertion"
        self.assertIn("[ok]", line, out)
        self.assertIn(expected, line, out)
        if COMPOSITOR == "mutter":
            self.assertIn("paste through the RemoteDesktop portal", line, out)
            # The session installed Murmurly's desktop entry: a version 2 portal remembers.
            self.assertIn("asks once and remembers the answer" if remote_desktop_version() >= 2
                          else "asks once per run", line, out)


def dictate(case, app, server, text):
    """One dictation through the running application, triggered as a compositor key binding
    would; the states it went through."""
    server.answer(text=text)
    watcher = rig.StateWatcher()
    try:
        mark = watcher.mark()
        case.assertEqual(app.remote("press"), 0)
        case.assertIsNotNone(watcher.wait_for("recording", mark, 10), watcher.states(mark))
        # The pill is an X window on XWayland, out of the compositor's hands (no tiling,
        # no focus): centred near the bottom of the 1280x800 output.
        pills = wait_until(lambda: rig.pill_windows(), 5)
        case.assertTrue(pills, "no pill on XWayland")
        window, (x, y, width, height) = pills[0]
        case.assertAlmostEqual(x + width / 2, 640, delta=2)
        case.assertGreater(y, 600)
        info = subprocess.run(["xwininfo", "-id", str(window)], capture_output=True, text=True).stdout
        case.assertIn("Override Redirect State: yes", info)
        time.sleep(0.5)
        case.assertEqual(app.remote("release"), 0)
        case.assertIsNotNone(watcher.wait_for("idle", mark + 1, 30), watcher.states(mark))
        states = watcher.states(mark)
        if "error" in states:
            print("murmurly:", app.log(), file=sys.stderr)
        return states
    finally:
        watcher.stop()


class Dictations(unittest.TestCase):
    """The running application with a local transcription server, for the whole class; its
    files go to the folder `folder` of TMPDIR."""

    folder = "dictations"

    @classmethod
    def setUpClass(cls):
        cls.dir = os.path.join(os.environ.get("TMPDIR", "/tmp"), cls.folder)
        os.makedirs(cls.dir, exist_ok=True)
        cls.server = rig.TranscriptionServer()
        cls.app = App(cls.server.url, cls.dir)

    @classmethod
    def tearDownClass(cls):
        cls.app.stop()
        cls.server.stop()

    def dictate(self, text):
        return dictate(self, self.app, self.server, text)


class WholeDictations(Dictations):
    """The running application, triggered as a compositor key binding would."""

    def test_dictation_into_native_gtk_window(self):
        editor = GtkEditor(["gedit", "--standalone"])
        try:
            states = self.dictate(TEXT)
            self.assertNotIn("error", states)
            self.assertTrue(wait_until(lambda: editor.text() == TEXT, 10), (repr(editor.text()), clipboard(), rig.notifications()))
        finally:
            editor.stop()

    def test_dictation_into_native_qt_window(self):
        window = QtWindow("wayland")
        try:
            window.focus("plain")
            states = self.dictate(TEXT)
            self.assertNotIn("error", states)
            self.assertTrue(wait_until(lambda: window.text("plain") == TEXT, 10), repr(window.text("plain")))
        finally:
            window.stop()

    def test_nothing_editable_goes_to_the_clipboard_native_windows_read(self):
        window = QtWindow("wayland")
        try:
            window.focus("button")
            text = "Kept on the clipboard: café 🎉"
            states = self.dictate(text)
            self.assertNotIn("error", states)
            self.assertTrue(wait_until(lambda: clipboard() == text, 10), repr(clipboard()))
            self.assertEqual(window.text("plain"), "")
        finally:
            window.stop()


def native_chromium(directory, name):
    """Chromium natively on Wayland with a fresh profile, showing the test page."""
    command = chromium_command(os.path.join(directory, name), PAGE)
    return subprocess.Popen(command[:1] + ["--ozone-platform=wayland"] + command[1:],
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)


@unittest.skipUnless(COMPOSITOR == "sway", "the virtual keyboard is sway's")
class NativeChromium(Dictations):
    """Chromium natively on a wlroots compositor, after and through the virtual keyboard."""

    folder = "chromium-dictations"

    def chromium(self, name):
        browser = native_chromium(self.dir, name)
        self.addCleanup(rig.end_process, browser, 20)
        loaded = wait_until(lambda: page_state(browser.pid).get("focus") == "line", 90, 0.2)
        self.assertIsNone(browser.poll(), "Chromium ended at its start with status %s" % browser.poll())
        self.assertTrue(loaded, "the page did not load")
        return browser

    def test_starts_after_a_dictation_through_the_virtual_keyboard(self):
        # The seat goes by the keyboard that typed last: when that one goes, a client that
        # starts then must still get a keymap (Chromium crashed at its start without one).
        editor = GtkEditor(["gedit", "--standalone"])
        try:
            self.assertNotIn("error", self.dictate("Plain words."))
            self.assertTrue(wait_until(lambda: editor.text() == "Plain words.", 10), repr(editor.text()))
        finally:
            editor.stop()
        self.chromium("after-typing")

    def test_page_fields_get_the_whole_text(self):
        # Typed keys lost spaces and characters there and cut an emoji to 16 bits: a paste
        # from the compositor's clipboard brings the whole text, and the user's clipboard back.
        browser = self.chromium("page-fields")
        value = lambda: page_state(browser.pid).get("value")
        subprocess.run(["wl-copy", "the user's own clipboard"], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                       timeout=10)
        before = rig.notification_ids()
        for text, expected in ((TEXT, TEXT), ("first line\nsecond line", TEXT + " first line second line")):
            with self.subTest(text=text):
                self.assertNotIn("error", self.dictate(text))
                self.assertTrue(wait_until(lambda: value() == expected, 10), (value(), clipboard()))
        fresh = [n for n in rig.notifications() if n["id"] not in before]
        self.assertFalse(any("clipboard" in n["body"] for n in fresh), fresh)
        self.assertTrue(wait_until(lambda: clipboard() == "the user's own clipboard", 10), repr(clipboard()))


@unittest.skipUnless(COMPOSITOR == "sway", "the compositor's list of windows is wlroots'")
class NativeTerminals(Dictations):
    """Terminals that never join the accessibility bus, natively on a wlroots compositor:
    known by the application id the compositor gives their window, and read back from a
    raw tty. A line break or a control character of the transcript must not act as a key."""

    folder = "terminal-dictations"

    def test_terminals_off_the_bus_get_the_text_as_keys(self):
        reader = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "e2e", "real_applications",
                              "tty_reader.py")
        for name, command in (("foot", ["foot"]), ("alacritty", ["alacritty", "-e"])):
            with self.subTest(name):
                out = os.path.join(self.dir, "tty-%s" % name)
                terminal = subprocess.Popen(command + [sys.executable, reader, out],
                                            env=dict(os.environ, LANG="C.UTF-8", LC_ALL="C.UTF-8"),
                                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
                self.addCleanup(rig.end_process, terminal)
                self.assertTrue(wait_until(lambda: os.path.exists(out + ".ready"), 30, 0.1),
                                "%s did not start (status %s)" % (name, terminal.poll()))
                read = lambda: open(out, "rb").read().decode("utf-8", "replace")
                self.assertNotIn("error", self.dictate(NON_ASCII_FIRST))
                self.assertTrue(wait_until(lambda: read() == NON_ASCII_FIRST, 10), repr(read()))
                self.assertNotIn("error", self.dictate(UNSAFE))
                self.assertTrue(wait_until(lambda: read() == NON_ASCII_FIRST + UNSAFE_ONE_LINE, 10), repr(read()))
                time.sleep(0.3)  # nothing more may come (a Return would arrive as "\r")
                self.assertEqual(read(), NON_ASCII_FIRST + UNSAFE_ONE_LINE)
                rig.end_process(terminal)


class Terminal(ReadBack):
    """xfce4-terminal (VTE) natively on Wayland running sh: it takes text but offers no
    EditableText, so on mutter only a paste reaches it. Read back over AT-SPI."""

    def __init__(self):
        self.process = subprocess.Popen(["xfce4-terminal", "--disable-server", "-x", "sh"],
                                        env=dict(os.environ, GDK_BACKEND="wayland"),
                                        stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self.element = wait_until(self.find, 40, 0.2)
        if self.element is None:
            self.stop()
            raise AssertionError("the terminal never showed itself over AT-SPI")
        # Its prompt, once sh started.
        if not wait_until(lambda: "$" in self.text(), 20, 0.2):
            self.stop()
            raise AssertionError("no prompt in the terminal: %r" % self.text())

    def find(self):
        return find_element(self.process.pid, lambda element: element.get_role() == Atspi.Role.TERMINAL and
                            element.get_state_set().contains(Atspi.StateType.FOCUSED))


def page_state(pid):
    """The test page's state, which it shows in its title, from the browser's frame over
    AT-SPI (a native Wayland window has no X title to read)."""
    for app in applications_of(pid):
        try:
            for k in range(app.get_child_count()):
                title = app.get_child_at_index(k).get_name() or ""
                if title.startswith("S{") and "|" in title:
                    return json.loads(title[1:title.rindex("|")])
        except (gi.repository.GLib.Error, ValueError):
            continue
    return {}


def set_user_clipboard(text):
    """The user's own clipboard, owned by another X client (xclip serves it until it loses it)."""
    subprocess.run(["xclip", "-selection", "clipboard"], input=text.encode(), check=True, timeout=10,
                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    if not wait_until(lambda: clipboard() == text, 10):
        raise AssertionError("the user's clipboard was not set: %r" % clipboard())


def answer_the_portal(answer, timeout=60):
    """Answers the desktop's question in a process of its own; its result once it is done
    ("answered", or "no question" when none came within timeout seconds)."""
    return subprocess.Popen([sys.executable, os.path.join(os.path.dirname(os.path.abspath(__file__)),
                                                          "portal_consent.py"), answer, str(timeout)],
                            stdout=subprocess.PIPE, text=True)


def remote_desktop_version():
    """The version of the session's RemoteDesktop portal (2 can remember the user's answer)."""
    out = subprocess.run(["dbus-send", "--session", "--print-reply", "--dest=org.freedesktop.portal.Desktop",
                          "/org/freedesktop/portal/desktop", "org.freedesktop.DBus.Properties.Get",
                          "string:org.freedesktop.portal.RemoteDesktop", "string:version"],
                         capture_output=True, text=True, timeout=30).stdout
    found = re.search(r"uint32 (\d+)", out)
    return int(found.group(1)) if found else 0


def stored_setting(path, key):
    """A value of the settings file as Murmurly wrote it, or None."""
    try:
        with open(path, encoding="utf-8") as f:
            for line in f:
                name, _, value = line.rstrip("\n").partition("=")
                if name.strip() == key:
                    return value.strip()
    except FileNotFoundError:
        pass
    return None


RESTORE_TOKEN_KEY = "Murmurly.RemoteDesktopRestoreToken"


def paste_in_a_later_run(case, remembers):
    """A paste into a terminal with the portal's question answered, then a second start of the
    application pasting again: without a question where the portal remembers (the token kept
    private and never logged), asked again where it does not. `case` has app, server and dir."""
    terminal = Terminal()
    case.addCleanup(terminal.stop)
    consent = answer_the_portal("share")
    first = "echo first run"
    states = dictate(case, case.app, case.server, first)
    case.assertEqual(consent.communicate(timeout=60)[0].strip(), "answered")
    case.assertNotIn("error", states)
    case.assertTrue(wait_until(lambda: first in terminal.text(), 10), repr(terminal.text()))
    token = stored_setting(case.app.settings, RESTORE_TOKEN_KEY)
    if remembers:
        case.assertTrue(token, "no restore token stored")
        # A grant: the settings file is the user's alone, and the log never shows it.
        case.assertEqual(stat.S_IMODE(os.stat(case.app.settings).st_mode), 0o600)
        case.assertFalse(token in case.app.log(), "the restore token is in the log")
    else:
        case.assertFalse(token)
    case.app.stop()

    # The next start: the question would come now; where the portal remembers, none may.
    case.app = App(case.server.url, case.dir, keep_settings=True)
    case.addCleanup(case.app.stop)
    watcher = answer_the_portal("cancel" if remembers else "share", 20)
    second = "echo second run"
    states = dictate(case, case.app, case.server, second)
    case.assertEqual(watcher.communicate(timeout=60)[0].strip(), "no question" if remembers else "answered")
    case.assertNotIn("error", states)
    case.assertTrue(wait_until(lambda: second in terminal.text(), 10), repr(terminal.text()))
    if remembers:
        # The session restored gave the token for the run after (GNOME 48: the same one).
        case.assertTrue(stored_setting(case.app.settings, RESTORE_TOKEN_KEY), "the token was not kept")


@unittest.skipUnless(COMPOSITOR == "mutter", "on wlroots compositors the virtual keyboard reaches terminals")
class PasteThroughThePortal(unittest.TestCase):
    """GNOME: a terminal takes text only as a paste, with keys the RemoteDesktop portal sends
    once the user allowed it. Each test runs its own application (the question is asked once
    per run)."""

    def setUp(self):
        self.dir = os.path.join(os.environ.get("TMPDIR", "/tmp"), "portal-dictations")
        os.makedirs(self.dir, exist_ok=True)
        self.server = rig.TranscriptionServer()
        self.app = App(self.server.url, self.dir)
        self.addCleanup(self.server.stop)
        self.addCleanup(self.app.stop)

    def terminal(self):
        terminal = Terminal()
        self.addCleanup(terminal.stop)
        return terminal

    def test_allowed_the_text_is_pasted_and_the_users_clipboard_comes_back(self):
        terminal = self.terminal()
        set_user_clipboard("the user's own clipboard")
        before = rig.notification_ids()
        consent = answer_the_portal("share")
        first = "echo pasted: Grüße, Привет 世界 🎉"
        states = dictate(self, self.app, self.server, first)
        self.assertEqual(consent.communicate(timeout=60)[0].strip(), "answered")
        self.assertNotIn("error", states)
        self.assertTrue(wait_until(lambda: first in terminal.text(), 10), repr(terminal.text()))
        self.assertTrue(wait_until(lambda: clipboard() == "the user's own clipboard", 10), repr(clipboard()))

        # Asked once per run: no question this time (it would hold the dictation until it
        # was answered), and the terminal's paste key chord again.
        second = "and again"
        states = dictate(self, self.app, self.server, second)
        self.assertNotIn("error", states)
        self.assertTrue(wait_until(lambda: first + " " + second in terminal.text(), 10),
                        repr(terminal.text()))
        self.assertEqual(clipboard(), "the user's own clipboard")
        fresh = [n for n in rig.notifications() if n["id"] not in before]
        self.assertFalse(any("clipboard" in n["body"] for n in fresh), fresh)

    def test_a_later_run_pastes_without_asking_where_the_portal_remembers(self):
        # Version 2 portals (GNOME 48) remember the answer under the registered application id
        # and give a token that a later run passes; version 1 (GNOME 43) asks in every run.
        paste_in_a_later_run(self, remote_desktop_version() >= 2)

    def test_refused_the_text_stays_on_the_clipboard_with_the_notice(self):
        terminal = self.terminal()
        prompt = terminal.text()
        # `murmurly type` has no clipboard of its own to paste from: it says so.
        result = murmurly_type("echo typed")
        self.assertEqual(result.returncode, 1)
        self.assertIn("nothing can type into the focused window", result.stderr)

        for attempt, text in enumerate(["For the terminal: ls -la", "Still not asked again"]):
            before = rig.notification_ids()
            consent = answer_the_portal("cancel") if attempt == 0 else None
            states = dictate(self, self.app, self.server, text)
            if consent:
                self.assertEqual(consent.communicate(timeout=60)[0].strip(), "answered")
            self.assertNotIn("error", states)
            self.assertTrue(wait_until(lambda: clipboard() == text, 10), repr(clipboard()))
            fresh = [n for n in rig.notifications() if n["id"] not in before]
            # What happened, not "No editable field focused": a terminal had the focus.
            told = ("Keyboard access was refused." if attempt == 0 else "Murmurly cannot type into the focused field.")
            self.assertTrue(any(n["body"] == told + " Transcript copied to clipboard." for n in fresh), fresh)
        self.assertEqual(terminal.text(), prompt)

    def test_allowed_a_native_chromium_page_gets_the_text(self):
        # Chromium on Wayland offers no EditableText for web fields: only the paste reaches them.
        browser = native_chromium(self.dir, "chromium-profile")
        self.addCleanup(rig.end_process, browser, 20)
        self.assertTrue(wait_until(lambda: page_state(browser.pid).get("focus") == "line", 90, 0.2),
                        "the page did not load")
        consent = answer_the_portal("share")
        states = dictate(self, self.app, self.server, TEXT)
        self.assertEqual(consent.communicate(timeout=60)[0].strip(), "answered")
        self.assertNotIn("error", states)
        self.assertTrue(wait_until(lambda: page_state(browser.pid).get("value") == TEXT, 10),
                        page_state(browser.pid))


if __name__ == "__main__":
    unittest.main(verbosity=2)
