"""The trigger key through the desktop's GlobalShortcuts portal on a real headless desktop
(GNOME Shell, or KWin with KDE's shortcut daemon), with no keyboard device readable: the key
monitor takes the portal, the desktop's first question is answered as a user would (GNOME's
"Add Keyboard Shortcuts": "Add"), and keys injected through the compositor itself become one
press per hold, however long the desktop repeats it, and one release. A second start keeps the
binding without asking again, and a changed key is the one that fires.

Runs inside scripts/wayland-session --compositor gnome-shell|plasma. TRIGGER_KEY_WATCH names
the monitor's driver (CTest sets it). Exits 77 (skipped) where the desktop's portal has no
GlobalShortcuts (GNOME 43 on Debian 12).
"""
import os
import queue
import shutil
import subprocess
import sys
import tempfile
import threading
import time
import unittest

import gi

gi.require_version("Atspi", "2.0")
from gi.repository import Atspi, Gio, GLib  # noqa: E402

WATCH = os.environ["TRIGGER_KEY_WATCH"]
DESKTOP = os.environ.get("MURMURLY_COMPOSITOR", "")
KEY_F8, KEY_F9, KEY_F10, KEY_F11 = 66, 67, 68, 87
PORTAL = ("org.freedesktop.portal.Desktop", "/org/freedesktop/portal/desktop")
bus = Gio.bus_get_sync(Gio.BusType.SESSION, None)


def portal_has_global_shortcuts():
    """Whether a backend takes GlobalShortcuts sessions: Debian 12's portal offers the interface
    also where none does (GNOME 43)."""
    try:
        portal_request("CreateSession", ("(a{sv})", ()), {"session_handle_token": GLib.Variant("s", "murmurly_probe")},
                       interface="org.freedesktop.portal.GlobalShortcuts", timeout=20)
        return True
    except (GLib.Error, AssertionError):
        return False


class Keyboard:
    """Keys sent by the compositor itself: mutter's remote desktop on GNOME, the RemoteDesktop
    portal (KWin's fake input behind it) on KDE."""

    def __init__(self):
        if DESKTOP == "gnome-shell":
            name = "org.gnome.Mutter.RemoteDesktop"
            path = bus.call_sync(name, "/org/gnome/Mutter/RemoteDesktop", name, "CreateSession", None,
                                 GLib.VariantType("(o)"), 0, 5000, None).unpack()[0]
            bus.call_sync(name, path, name + ".Session", "Start", None, None, 0, 5000, None)
            self.send = lambda code, down: bus.call_sync(
                name, path, name + ".Session", "NotifyKeyboardKeycode", GLib.Variant("(ub)", (code, down)),
                None, 0, 5000, None)
            # The first key of a new injection session is lost: a throw-away Shift takes that place.
            for down in (True, False):
                self.send(42, down)
            # Nothing fires while the overview is open (the Shell starts with it).
            bus.call_sync("org.gnome.Shell", "/org/gnome/Shell", "org.freedesktop.DBus.Properties", "Set",
                          GLib.Variant("(ssv)", ("org.gnome.Shell", "OverviewActive", GLib.Variant("b", False))),
                          None, 0, 5000, None)
        else:
            self.send = remote_desktop_keyboard()

    def hold(self, seconds, code=KEY_F8):
        self.send(code, True)
        time.sleep(seconds)
        self.send(code, False)


def portal_request(method, arguments, options, timeout=30, interface="org.freedesktop.portal.RemoteDesktop"):
    """Calls a portal method answered by a Request and returns the Response's results."""
    token = "murmurly_test%d" % int(time.monotonic() * 1000)
    sender = bus.get_unique_name()[1:].replace(".", "_")
    path = "/org/freedesktop/portal/desktop/request/%s/%s" % (sender, token)
    answers = []
    subscription = bus.signal_subscribe(PORTAL[0], "org.freedesktop.portal.Request", "Response", path, None, 0,
                                        lambda *signal: answers.append(signal[5].unpack()))
    options = dict(options, handle_token=GLib.Variant("s", token))
    bus.call_sync(PORTAL[0], PORTAL[1], interface, method,
                  GLib.Variant(arguments[0], arguments[1] + (options,)), None, 0, 20000, None)
    context = GLib.MainContext.default()
    deadline = time.monotonic() + timeout
    while not answers and time.monotonic() < deadline:
        context.iteration(False)
        time.sleep(0.02)
    bus.signal_unsubscribe(subscription)
    if not answers or answers[0][0] != 0:
        raise AssertionError("the RemoteDesktop portal's %s answered %r" % (method, answers))
    return answers[0][1]


def press_share_when_asked(seconds=30):
    """KDE asks once whether the test may control the desktop: "Share"."""
    def answer():
        deadline = time.monotonic() + seconds
        while time.monotonic() < deadline:
            desktop = Atspi.get_desktop(0)
            for i in range(desktop.get_child_count()):
                app = desktop.get_child_at_index(i)
                button = app is not None and find_button(app, "Share", 0)
                if button:
                    button.do_action(0)
                    return
            time.sleep(0.3)
    thread = threading.Thread(target=answer, daemon=True)
    thread.start()
    return thread


def remote_desktop_keyboard():
    """Keys through the RemoteDesktop portal (KWin's fake input behind it)."""
    session = portal_request("CreateSession", ("(a{sv})", ()),
                             {"session_handle_token": GLib.Variant("s", "murmurly_test_keys")})["session_handle"]
    portal_request("SelectDevices", ("(oa{sv})", (session,)), {"types": GLib.Variant("u", 1)})
    press_share_when_asked()
    started = portal_request("Start", ("(osa{sv})", (session, "")), {}, timeout=40)
    if not started.get("devices", 0) & 1:
        raise AssertionError("the RemoteDesktop portal gave no keyboard: %r" % started)

    def send(code, down):
        bus.call_sync(PORTAL[0], PORTAL[1], "org.freedesktop.portal.RemoteDesktop", "NotifyKeyboardKeycode",
                      GLib.Variant("(oa{sv}iu)", (session, {}, code, 1 if down else 0)), None, 0, 5000, None)
    return send


class Watch:
    """The key monitor's driver, its lines read as they come."""

    def __init__(self, key="KEY_F8"):
        self.process = subprocess.Popen([WATCH], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                        stderr=subprocess.PIPE, text=True,
                                        env=dict(os.environ, MURMURLY_TRIGGER_KEY=key))
        self.lines = queue.Queue()
        self.errors = []
        threading.Thread(target=self._read, args=(self.process.stdout, self.lines.put), daemon=True).start()
        threading.Thread(target=self._read, args=(self.process.stderr, self.errors.append), daemon=True).start()

    @staticmethod
    def _read(stream, put):
        for line in stream:
            put(line.strip())

    def next(self, timeout=10):
        try:
            return self.lines.get(timeout=timeout)
        except queue.Empty:
            return None

    def pending(self, settle=1.0):
        time.sleep(settle)
        out = []
        while not self.lines.empty():
            out.append(self.lines.get())
        return out

    def close(self):
        if self.process.stdin.closed:
            return
        self.process.stdin.close()
        try:
            self.process.wait(10)
        except subprocess.TimeoutExpired:
            self.process.kill()
            self.process.wait()


def answer_add_dialog(seconds=20, button_name="Add"):
    """Presses "Add" (or another button) in GNOME's "Add Keyboard Shortcuts" dialog; False when
    none came."""
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        desktop = Atspi.get_desktop(0)
        for i in range(desktop.get_child_count()):
            app = desktop.get_child_at_index(i)
            if app is None:
                continue
            button = find_button(app, button_name, 0)
            if button is not None:
                button.do_action(0)
                return True
        time.sleep(0.3)
    return False


def find_button(node, name, depth):
    if depth > 25:
        return None
    try:
        if node.get_role() == Atspi.Role.PUSH_BUTTON and node.get_name() == name:
            return node
        for i in range(node.get_child_count()):
            child = node.get_child_at_index(i)
            found = child is not None and find_button(child, name, depth + 1)
            if found:
                return found
    except GLib.Error:
        return None
    return None


def install_desktop_file():
    """The portal knows an application by its installed desktop file, as `make install` puts it.
    The desktop ignores one whose program is not found: here that is the driver."""
    folder = os.path.join(os.environ["XDG_DATA_HOME"], "applications")
    os.makedirs(folder, exist_ok=True)
    source = os.path.join(os.path.dirname(__file__), "..", "..", "..", "packaging", "app.murmurly.Murmurly.desktop")
    with open(source) as f, open(os.path.join(folder, "app.murmurly.Murmurly.desktop"), "w") as out:
        out.write(f.read().replace("\nExec=murmurly\n", "\nExec=" + WATCH + "\n"))
    # The portal finds a new desktop file once its folder's change has reached it.
    address = Gio.dbus_address_get_for_bus_sync(Gio.BusType.SESSION, None)
    flags = Gio.DBusConnectionFlags.AUTHENTICATION_CLIENT | Gio.DBusConnectionFlags.MESSAGE_BUS_CONNECTION
    deadline = time.monotonic() + 20
    while True:
        connection = Gio.DBusConnection.new_for_address_sync(address, flags, None, None)
        try:
            connection.call_sync(PORTAL[0], PORTAL[1], "org.freedesktop.host.portal.Registry", "Register",
                                 GLib.Variant("(sa{sv})", ("app.murmurly.Murmurly", {})), None, 0, 5000, None)
            return
        except GLib.Error as error:
            if "App info not found" not in error.message or time.monotonic() > deadline:
                return  # no registry (Debian 12), or the watch will say why
        finally:
            connection.close_sync(None)
        time.sleep(0.2)


PLASMA_5_SKIP = "Plasma 5's portal registers the shortcut and binds no key to it: the user assigns one"


def plasma_5():
    """KDE's shortcut daemon of Plasma 5 (Debian 12), whose portal binds no key itself."""
    return (DESKTOP == "plasma" and shutil.which("kglobalaccel5") is not None
            and not os.path.exists("/usr/lib/x86_64-linux-gnu/libexec/kglobalacceld"))


def wait_until(condition, seconds):
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        if condition():
            return True
        time.sleep(0.05)
    return condition()


def murmurly_state():
    """The running Murmurly's state on the bus (remote control), or None."""
    try:
        return bus.call_sync("app.murmurly.Murmurly", "/app/murmurly/Murmurly", "app.murmurly.Murmurly", "State",
                             None, GLib.VariantType("(s)"), 0, 2000, None).unpack()[0]
    except GLib.Error:
        return None


def stop(process):
    if process.poll() is None:
        process.terminate()
    try:
        process.wait(15)
    except subprocess.TimeoutExpired:
        process.kill()
        process.wait()
    for stream in (process.stdout, process.stderr):
        if stream:
            stream.close()


class GlobalShortcutsTrigger(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        install_desktop_file()
        cls.keyboard = Keyboard()

    def bound_watch(self, key="KEY_F8", dialog=True):
        watch = Watch(key)
        self.addCleanup(watch.close)
        self.assertEqual(watch.next(20), "source portal", watch.errors)
        if DESKTOP == "gnome-shell" and dialog:
            self.assertTrue(answer_add_dialog(), "no \"Add Keyboard Shortcuts\" dialog came: %r" % watch.errors)
        deadline = time.monotonic() + 20
        while not any("bound" in e or "did not bind" in e for e in watch.errors) and time.monotonic() < deadline:
            time.sleep(0.1)
        if any("without binding a key" in e for e in watch.errors) and plasma_5():
            self.skipTest(PLASMA_5_SKIP)
        self.assertTrue(any("the desktop bound" in e for e in watch.errors), watch.errors)
        return watch

    def test_a_hold_is_one_press_and_one_release_and_the_binding_outlives_the_run(self):
        watch = self.bound_watch()
        for seconds in (0.1, 1.5):  # the desktop repeats Activated after 0.5 s
            self.keyboard.hold(seconds)
            self.assertEqual(watch.pending(), ["pressed", "released"], (seconds, watch.errors))
        watch.close()

        # The next start: the same session token and shortcut, no question asked.
        again = self.bound_watch(dialog=False)
        self.keyboard.hold(0.2)
        self.assertEqual(again.pending(), ["pressed", "released"], again.errors)

    def test_a_changed_key_is_the_one_that_fires(self):
        # GNOME and KDE keep the first key bound to a shortcut, whatever is asked later.
        first = self.bound_watch("KEY_F9")
        first.close()
        changed = self.bound_watch("KEY_F10")
        self.keyboard.hold(0.2, KEY_F10)
        self.assertEqual(changed.pending(), ["pressed", "released"], changed.errors)
        self.keyboard.hold(0.2, KEY_F9)
        self.assertEqual(changed.pending(), [], "the key before the change still fires")

    if os.environ.get("DISPLAY") and os.environ.get("MURMURLY_BIN"):
        # Murmurly's windows need XWayland, which this headless GNOME Shell runs without.
        def test_murmurly_records_while_the_key_is_held(self):
            if plasma_5():
                self.skipTest(PLASMA_5_SKIP)
            home = tempfile.mkdtemp(prefix="murmurly-portal-")
            self.addCleanup(shutil.rmtree, home, True)
            os.makedirs(os.path.join(home, "config", "murmurly"))
            with open(os.path.join(home, "config", "murmurly", "murmurly.conf"), "w") as f:
                f.write("Murmurly.DidShowConfigurationOnFirstLaunch=true\n")
            env = dict(os.environ, XDG_CONFIG_HOME=os.path.join(home, "config"), TMPDIR=home,
                       XDG_CACHE_HOME=os.path.join(home, "cache"), MURMURLY_TRIGGER_KEY="KEY_F11",
                       OPENAI_API_KEY="sk-test-portal", OPENAI_BASE_URL="http://127.0.0.1:9/v1")
            app = subprocess.Popen([os.environ["MURMURLY_BIN"]], env=env, stdout=subprocess.DEVNULL,
                                   stderr=subprocess.PIPE, text=True)
            self.addCleanup(stop, app)
            self.assertTrue(wait_until(lambda: murmurly_state() == "idle", 20), murmurly_state())
            time.sleep(1)  # the desktop's answer to the binding
            self.keyboard.send(KEY_F11, True)
            recording = wait_until(lambda: murmurly_state() == "recording", 5)
            time.sleep(1)
            self.keyboard.send(KEY_F11, False)
            self.assertTrue(recording, murmurly_state())
            self.assertTrue(wait_until(lambda: murmurly_state() != "recording", 5), murmurly_state())

    if DESKTOP == "gnome-shell":
        def test_a_cancelled_question_is_told(self):
            watch = Watch("KEY_F12")
            self.addCleanup(watch.close)
            self.assertEqual(watch.next(20), "source portal", watch.errors)
            self.assertTrue(answer_add_dialog(button_name="Cancel"), "no \"Add Keyboard Shortcuts\" dialog came")
            line = watch.next(10)
            # GNOME answers a cancelled question as any other failure (code 2, no shortcut).
            self.assertTrue(line and line.startswith("lost: ") and "cancelled" in line, (line, watch.errors))

    def test_a_lone_modifier_is_refused_with_keys_that_can_be_held(self):
        watch = Watch("KEY_RIGHTCTRL")
        self.addCleanup(watch.close)
        line = watch.next(20)
        self.assertTrue(line and line.startswith("failed:"), line)
        self.assertIn("F8 or Pause", line)


if __name__ == "__main__":
    if not portal_has_global_shortcuts():
        print("skipped: no backend of this desktop's portal takes GlobalShortcuts sessions (GNOME 43 has none)", file=sys.stderr)
        sys.exit(77)
    result = unittest.main(verbosity=2, exit=False).result
    if not result.wasSuccessful():
        sys.exit(1)
    # A test this desktop cannot run makes the whole a skip to CTest, with the reason.
    if result.skipped:
        for test, reason in result.skipped:
            print("skipped: %s: %s" % (test.id(), reason), file=sys.stderr)
        sys.exit(77)
