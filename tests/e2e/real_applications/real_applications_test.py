#!/usr/bin/env python3
"""Whole dictations through the real murmurly binary into real applications, under a window
manager, in the private test session: browsers, GTK 3 and GTK 4 editors, a Qt 6 window and
terminals. Each application is started the way a user starts it, after accessibility is on,
and the text is read back by the application's own means: a page that shows its fields in
the window title, the AT-SPI text of the focused field, a terminal whose tty is raw.

Run inside scripts/test-session with the system python3 (it uses gi's Atspi). MURMURLY_BIN
and TARGET_WINDOW name the programs (CTest sets them).
"""
import ctypes
import json
import os
import shutil
import subprocess
import sys
import tempfile
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, ".."))
import rig  # noqa: E402
from rig import wait_until  # noqa: E402

import gi  # noqa: E402
gi.require_version("Atspi", "2.0")
from gi.repository import Atspi  # noqa: E402

TRANSCRIPT = "Café déjà vu, naïve façade 🎉 你好世界 Привет мир"
TWICE = TRANSCRIPT + " " + TRANSCRIPT  # the second dictation reads as a new sentence
LINES = "first line\nsecond line"
# What a server could send that must not act as keys: a line break, ESC, ^C, ^D, a tab.
UNSAFE = "echo one\r\ntwo\x1b[31m\x03\x04 three\tfour"
UNSAFE_ONE_LINE = "echo one two[31m three four"


PAGE = "file://" + os.path.join(HERE, "page.html")


def chromium_command(profile, url):
    """Chromium as a user starts it, with a fresh profile; every connection it tries goes to
    a dead port of this machine."""
    return ["chromium", "--no-sandbox", "--disable-gpu", "--no-first-run", "--no-default-browser-check",
            "--disable-background-networking", "--disable-component-update", "--disable-sync",
            "--password-store=basic", "--proxy-server=127.0.0.1:9", "--host-resolver-rules=MAP * ~NOTFOUND",
            "--user-data-dir=" + profile, url]


def firefox_command(profile, url):
    """Firefox ESR with a fresh profile that contacts nothing but a dead port of this machine."""
    os.makedirs(profile, exist_ok=True)
    prefs = {
        "network.proxy.type": 1, "network.proxy.http": "127.0.0.1", "network.proxy.http_port": 9,
        "network.proxy.ssl": "127.0.0.1", "network.proxy.ssl_port": 9, "network.proxy.socks": "127.0.0.1",
        "network.proxy.socks_port": 9, "network.proxy.socks_remote_dns": True, "network.proxy.no_proxies_on": "",
        "network.trr.mode": 5, "network.dns.disabled": True, "network.captive-portal-service.enabled": False,
        "network.connectivity-service.enabled": False, "browser.safebrowsing.malware.enabled": False,
        "browser.safebrowsing.phishing.enabled": False, "browser.safebrowsing.downloads.enabled": False,
        "app.update.enabled": False, "app.normandy.enabled": False, "datareporting.policy.dataSubmissionEnabled": False,
        "toolkit.telemetry.enabled": False, "extensions.update.enabled": False, "browser.search.update": False,
        "dom.push.enabled": False, "browser.shell.checkDefaultBrowser": False,
        "browser.aboutwelcome.enabled": False, "datareporting.healthreport.uploadEnabled": False,
        "browser.startup.homepage_override.mstone": "ignore", "startup.homepage_welcome_url": "",
        "browser.tabs.warnOnClose": False, "extensions.getAddons.cache.enabled": False,
        "browser.newtabpage.enabled": False, "browser.ping-centre.telemetry": False,
    }
    with open(os.path.join(profile, "user.js"), "w") as f:
        for key, value in prefs.items():
            f.write("user_pref(%s, %s);\n" % (json.dumps(key), json.dumps(value)))
    return ["firefox-esr", "--no-remote", "--new-instance", "--profile", profile, url]


def run(*args, **kwargs):
    return subprocess.run(list(args), capture_output=True, text=True, timeout=30, **kwargs)


def clipboard():
    return run("xclip", "-o", "-selection", "clipboard").stdout


def set_clipboard(text):
    subprocess.run(["xclip", "-i", "-selection", "clipboard"], input=text, text=True, timeout=10,
                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)


def active_window():
    out = run("xprop", "-root", "_NET_ACTIVE_WINDOW").stdout
    try:
        return int(out.split()[-1], 16)
    except (ValueError, IndexError):
        return 0


def window_pid(window):
    out = run("xprop", "-id", str(window), "_NET_WM_PID").stdout
    try:
        return int(out.split()[-1])
    except (ValueError, IndexError):
        return 0


def process_tree(pid):
    """pid and every process below it."""
    out = run("ps", "-e", "-o", "pid=,ppid=").stdout
    children = {}
    for line in out.splitlines():
        p, pp = (int(v) for v in line.split())
        children.setdefault(pp, []).append(p)
    found, todo = set(), [pid]
    while todo:
        p = todo.pop()
        found.add(p)
        todo.extend(children.get(p, []))
    return found


class _XIEventMask(ctypes.Structure):
    _fields_ = [("deviceid", ctypes.c_int), ("mask_len", ctypes.c_int), ("mask", ctypes.POINTER(ctypes.c_ubyte))]


class _XGenericEventCookie(ctypes.Structure):
    _fields_ = [("type", ctypes.c_int), ("serial", ctypes.c_ulong), ("send_event", ctypes.c_int),
                ("display", ctypes.c_void_p), ("extension", ctypes.c_int), ("evtype", ctypes.c_int),
                ("cookie", ctypes.c_uint), ("data", ctypes.c_void_p)]


class _XIRawEventHead(ctypes.Structure):
    _fields_ = [("type", ctypes.c_int), ("serial", ctypes.c_ulong), ("send_event", ctypes.c_int),
                ("display", ctypes.c_void_p), ("extension", ctypes.c_int), ("evtype", ctypes.c_int),
                ("time", ctypes.c_ulong), ("deviceid", ctypes.c_int), ("sourceid", ctypes.c_int),
                ("detail", ctypes.c_int)]


class KeyPresses:
    """Counts the key presses the X server handles (XInput2 raw events on the root window, so
    XTEST's too), other than the trigger key's: whether a dictation arrived as typed keys."""
    GENERIC_EVENT, XI_RAW_KEY_PRESS, XI_ALL_MASTER_DEVICES = 35, 13, 1

    def __init__(self):
        self.x = ctypes.CDLL("libX11.so.6")
        self.xi = ctypes.CDLL("libXi.so.6")
        self.x.XOpenDisplay.restype = ctypes.c_void_p
        self.x.XOpenDisplay.argtypes = [ctypes.c_char_p]
        self.x.XDefaultRootWindow.restype = ctypes.c_ulong
        self.x.XDefaultRootWindow.argtypes = [ctypes.c_void_p]
        self.x.XQueryExtension.argtypes = [ctypes.c_void_p, ctypes.c_char_p] + [ctypes.POINTER(ctypes.c_int)] * 3
        self.x.XSync.argtypes = [ctypes.c_void_p, ctypes.c_int]
        self.x.XPending.argtypes = [ctypes.c_void_p]
        self.x.XNextEvent.argtypes = [ctypes.c_void_p, ctypes.c_void_p]
        self.x.XGetEventData.argtypes = [ctypes.c_void_p, ctypes.c_void_p]
        self.x.XFreeEventData.argtypes = [ctypes.c_void_p, ctypes.c_void_p]
        self.x.XCloseDisplay.argtypes = [ctypes.c_void_p]
        self.xi.XISelectEvents.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.POINTER(_XIEventMask), ctypes.c_int]
        self.display = self.x.XOpenDisplay(None)
        opcode, event, error = ctypes.c_int(), ctypes.c_int(), ctypes.c_int()
        if not self.x.XQueryExtension(self.display, b"XInputExtension", ctypes.byref(opcode), ctypes.byref(event),
                                      ctypes.byref(error)):
            raise RuntimeError("no XInput extension")
        self.opcode = opcode.value
        bits = (ctypes.c_ubyte * 4)()
        bits[self.XI_RAW_KEY_PRESS >> 3] |= 1 << (self.XI_RAW_KEY_PRESS & 7)
        mask = _XIEventMask(self.XI_ALL_MASTER_DEVICES, 4, bits)
        self.xi.XISelectEvents(self.display, self.x.XDefaultRootWindow(self.display), ctypes.byref(mask), 1)
        self.x.XSync(self.display, 0)

    def take(self):
        """The presses since the last call."""
        self.x.XSync(self.display, 0)
        count = 0
        event = _XGenericEventCookie()
        buffer = (ctypes.c_long * 24)()  # an XEvent
        while self.x.XPending(self.display):
            self.x.XNextEvent(self.display, buffer)
            ctypes.memmove(ctypes.byref(event), buffer, ctypes.sizeof(event))
            if event.type != self.GENERIC_EVENT or event.extension != self.opcode:
                continue
            if self.x.XGetEventData(self.display, buffer):
                raw = ctypes.cast(ctypes.cast(buffer, ctypes.POINTER(_XGenericEventCookie)).contents.data,
                                  ctypes.POINTER(_XIRawEventHead)).contents
                if raw.evtype == self.XI_RAW_KEY_PRESS and raw.detail != rig.TRIGGER_KEYCODE:
                    count += 1
                self.x.XFreeEventData(self.display, buffer)
        return count

    def close(self):
        self.x.XCloseDisplay(self.display)


def text_of(element):
    # Called through the interface's class: python3-gi 3.50 resolves text.get_text(0, n) to
    # Accessible's own get_text.
    text = element.get_text_iface()
    return Atspi.Text.get_text(text, 0, Atspi.Text.get_character_count(text)) if text else None


def qt_major_of(program):
    """The major version of the Qt a program runs on (5 or 6), from the libraries it links."""
    libraries = run("ldd", shutil.which(program)).stdout
    return 6 if "libQt6Core" in libraries else 5


def find_in(pid, wanted):
    """The first element, depth first, of the application of process pid for which wanted
    answers other than None, with that answer; wanted answers False to skip an element's
    children, True to search only below it."""
    desktop = Atspi.get_desktop(0)
    for i in range(desktop.get_child_count()):
        app = desktop.get_child_at_index(i)
        try:
            if not app or app.get_process_id() != pid:
                continue
        except Exception:
            continue
        stack = [app]
        seen = 0
        while stack and seen < 5000:
            element = stack.pop()
            seen += 1
            try:
                answer = wanted(element) if element is not app else None
                if answer is False:
                    continue
                if answer is True:
                    stack = []
                elif answer is not None:
                    return answer
                stack.extend(element.get_child_at_index(k) for k in range(element.get_child_count() - 1, -1, -1))
            except Exception:
                continue
    return None


def focused_text_of(pid):
    """The text of the innermost element with the focus in the application of process pid,
    over AT-SPI (Writer's document panel reads focused around the paragraph)."""
    def focused(element):
        if not element.get_state_set().contains(Atspi.StateType.FOCUSED):
            return None
        text = text_of(element)
        return text if text is not None else True
    return find_in(pid, focused)


def focused_field_of(pid):
    """The text of the element of the application of process pid that has the focus and takes
    text, over AT-SPI; None while there is none."""
    def field(element):
        states = element.get_state_set()
        if states.contains(Atspi.StateType.FOCUSED) and states.contains(Atspi.StateType.EDITABLE):
            return text_of(element)
        return None
    return find_in(pid, field)


def document_text_of(pid):
    """The paragraphs of a Writer document, one a line, over AT-SPI."""
    def document(element):
        if element.get_role() != Atspi.Role.DOCUMENT_TEXT:
            return None
        return "\n".join(text_of(element.get_child_at_index(k)) or "" for k in range(element.get_child_count()))
    return find_in(pid, document)


def end_pid(pid, grace=10):
    """Asks a process this test started, known by its id only, to quit, and kills it if it
    is still there after grace seconds."""
    def alive():
        try:
            with open("/proc/%d/stat" % pid) as f:
                return f.read().rsplit(") ", 1)[1][0] != "Z"
        except (OSError, IndexError):
            return False
    try:
        os.kill(pid, 15)
        if wait_until(lambda: not alive(), grace, 0.1):
            return
        os.kill(pid, 9)
    except ProcessLookupError:
        pass


class Matrix(unittest.TestCase):
    """One murmurly, one transcription server and one window manager for every application."""

    @classmethod
    def setUpClass(cls):
        cls.dir = tempfile.mkdtemp(prefix="murmurly-apps-")
        cls.wm = cls.app = cls.states = cls.server = cls.keys = None
        try:
            cls.wm = subprocess.Popen(["openbox", "--sm-disable"], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            if not wait_until(lambda: "window id" in run("xprop", "-root", "_NET_SUPPORTING_WM_CHECK").stdout, 10):
                raise RuntimeError("openbox did not start")
            cls.x11 = rig.X11()
            cls.keys = KeyPresses()
            cls.server = rig.TranscriptionServer()
            cls.speech = rig.Speech(cls.dir)
            cls.states = rig.StateWatcher()
            cls.app = rig.App(cls.server.url, cls.dir, idle_timeout_ms=15000)
        except BaseException:
            cls.tearDownClass()
            raise

    @classmethod
    def tearDownClass(cls):
        for part in (cls.app, cls.states, cls.server):
            try:
                if part:
                    part.stop()
            except Exception:
                pass
        if cls.keys:
            cls.keys.close()
        if cls.wm:
            cls.wm.terminate()
            cls.wm.wait(5)
        shutil.rmtree(cls.dir, ignore_errors=True)

    def setUp(self):
        self.started = []
        self.seen = rig.notification_ids()

    def tearDown(self):
        self.speech.stop()
        self.x11.key(rig.TRIGGER_KEYCODE, False)
        for process in reversed(self.started):
            if process.poll() is None:
                rig.end_process(process)

    # -- helpers --

    def start(self, args, **kwargs):
        process = subprocess.Popen(args, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                   stderr=subprocess.DEVNULL, **kwargs)
        self.started.append(process)
        return process

    def wait_front(self, pid, timeout=60):
        """Waits until a window of pid's process tree is the active window."""
        self.assertTrue(wait_until(lambda: window_pid(active_window()) in process_tree(pid), timeout, 0.1),
                        "no window of process %d became active" % pid)

    def dictate(self, text, typed=True, confirmed=True, keys=None, refused=None):
        """One whole dictation whose transcript is text; asserts the way it ended: typed, or
        copied to the clipboard with the notice (typed=False), or typed without the field
        showing it and so copied with the error notice (confirmed=False); and, where keys is
        given, whether it arrived as typed keys (True) or inserted without any (False); refused:
        nothing was typed, and the error notice says why, in these words."""
        self.server.answer(text=text)
        self.keys.take()
        mark = self.states.mark()
        self.speech.start()
        self.x11.key(rig.TRIGGER_KEYCODE, True)
        self.assertIsNotNone(self.states.wait_for("recording", mark, 10), "no recording state")
        time.sleep(0.5)
        self.x11.key(rig.TRIGGER_KEYCODE, False)
        self.speech.stop()
        self.assertIsNotNone(self.states.wait_for("idle", mark + 1, 30),
                             "never back to idle: %s" % self.states.states(mark))
        presses = self.keys.take()
        notices = [n for n in rig.notifications() if n["id"] not in self.seen]
        self.seen |= {n["id"] for n in notices}
        copied = any("copied to clipboard" in n["body"] for n in notices)
        why = "notices: %s\nmurmurly: %s" % (notices, self.app.log())
        self.assertEqual(copied, not (typed and confirmed), why)
        if refused:
            self.assertTrue(any(refused in n["body"] for n in notices), why)
        elif confirmed:
            self.assertNotIn("error", self.states.states(mark), why)
        else:
            self.assertTrue(any("may not have arrived complete" in n["body"] for n in notices), why)
        if keys is not None:
            self.assertEqual(presses > 0, keys, "%d key presses\n%s" % (presses, why))

    def assertSettles(self, read, expected, timeout=10):
        wait_until(lambda: read() == expected, timeout, 0.05)
        self.assertEqual(read(), expected)

    # -- browsers --

    def page(self, pid):
        """The page's state from the browser window's title."""
        for window in rig.windows_named("^S[{]", visible=False):
            if window_pid(window) in process_tree(pid):
                title = run("xdotool", "getwindowname", str(window)).stdout
                try:
                    return json.loads(title[1:title.rindex("|")])
                except ValueError:
                    return None
        return None

    def browser_rounds(self, pid):
        page = lambda: self.page(pid) or {}
        self.assertTrue(wait_until(lambda: page().get("focus") == "line", 90, 0.1), "the page did not load")
        self.wait_front(pid)
        # As a user sees the page before speaking: until the browser shows its field over
        # AT-SPI (under load Chromium answered nothing for seconds after its page showed).
        self.assertTrue(wait_until(lambda: focused_field_of(pid) == "", 60, 0.2), "the page's field is not shown")
        # The focused field's value (a contenteditable shows a trailing space as NBSP).
        field = lambda name: (lambda: page().get("value", "").replace("\u00a0", " ") if page().get("focus") == name else None)

        # A one-line input: two sentences, then a line break that submits nothing. A page
        # listens to key events: it gets typed keys.
        self.dictate(TRANSCRIPT, keys=True)
        self.assertSettles(field("line"), TRANSCRIPT)
        self.dictate(TRANSCRIPT)
        self.assertSettles(field("line"), TWICE)
        self.dictate(LINES)
        self.assertSettles(field("line"), TWICE + " first line second line")
        self.assertFalse(page().get("submitted"), "a line break submitted the form")

        # A textarea keeps the line break.
        run("xdotool", "key", "Tab")
        self.assertTrue(wait_until(lambda: page().get("focus") == "area", 10))
        self.dictate(LINES, keys=True)
        self.assertSettles(field("area"), LINES)

        # contenteditable.
        run("xdotool", "key", "Tab")
        self.assertTrue(wait_until(lambda: page().get("focus") == "rich", 10))
        self.dictate(TRANSCRIPT, keys=True)
        self.dictate(TRANSCRIPT)
        self.assertSettles(field("rich"), TWICE)

        # A read-only input, then nothing focused: the clipboard.
        run("xdotool", "key", "Tab")
        self.assertTrue(wait_until(lambda: page().get("focus") == "ro", 10))
        set_clipboard("before")
        self.dictate(TRANSCRIPT, typed=False, keys=False)
        self.assertSettles(clipboard, TRANSCRIPT)
        self.assertEqual(field("ro")(), "fixed")
        run("xdotool", "key", "Tab", "space")
        self.assertTrue(wait_until(lambda: page().get("focus") == "", 10))
        set_clipboard("before")
        self.dictate(LINES, typed=False)
        self.assertSettles(clipboard, LINES)
        self.assertFalse(page().get("submitted"))

    def test_chromium(self):
        browser = self.start(chromium_command(os.path.join(self.dir, "chromium-profile"), PAGE))
        self.browser_rounds(browser.pid)

    def test_firefox(self):
        browser = self.start(firefox_command(os.path.join(self.dir, "firefox-profile"), PAGE),
                             env=dict(os.environ, MOZ_CRASHREPORTER_DISABLE="1"))
        self.browser_rounds(browser.pid)

        # The address bar (the browser's own field, not the page's): emptied, then two
        # dictations read as two sentences with no space before the first, and nothing
        # is opened (a line break must not act as Return there). Its accessible text shows
        # a U+FEFF after an emoji that its value does not hold: the value is read by copying.
        run("xdotool", "key", "ctrl+l", "BackSpace")
        def bar():
            text = focused_text_of(browser.pid)
            return text.replace("\ufeff", "") if isinstance(text, str) else text
        self.assertTrue(wait_until(lambda: bar() == "", 10, 0.1), "the address bar is not empty: %r" % bar())
        self.dictate(TRANSCRIPT)
        self.assertSettles(bar, TRANSCRIPT)
        self.dictate(LINES)
        expected = TRANSCRIPT + " first line second line"
        self.assertSettles(bar, expected)
        set_clipboard("before")
        run("xdotool", "key", "ctrl+a", "ctrl+c")
        self.assertSettles(clipboard, expected)
        self.assertTrue(self.page(browser.pid), "the page was left")

    def test_falkon(self):
        # QtWebEngine is Chromium inside a Qt application. It shows its pages only when started
        # with its own switch, and cuts a character above U+FFFF that arrives as a key to 16
        # bits: such a text waits on the clipboard, untyped, with a notice that says why.
        # Its sandbox cannot run as root; every connection goes to a dead port of this machine.
        browser = self.start(["falkon", "--no-remote", "--no-extensions", PAGE],
                             env=dict(os.environ, QTWEBENGINE_DISABLE_SANDBOX="1", QTWEBENGINE_ENABLE_LINUX_ACCESSIBILITY="1",
                                      QTWEBENGINE_CHROMIUM_FLAGS="--proxy-server=127.0.0.1:9 --disable-gpu"))
        page = lambda: self.page(browser.pid) or {}
        self.assertTrue(wait_until(lambda: page().get("focus") == "line", 90, 0.1), "the page did not load")
        self.wait_front(browser.pid)
        self.assertTrue(wait_until(lambda: focused_field_of(browser.pid) == "", 60, 0.2), "the page's field is not shown")
        value = lambda: page().get("value")
        set_clipboard("before")
        self.dictate(TRANSCRIPT, typed=False, keys=False, refused="cannot take emoji as typed keys")
        self.assertSettles(clipboard, TRANSCRIPT)
        self.assertEqual(value(), "")
        plain = "Café déjà vu, naïve façade 你好世界 Привет мир"
        self.dictate(plain, keys=True)
        self.assertSettles(value, plain)

    # -- editors, read back over AT-SPI --

    def editor_rounds(self, pid):
        """GTK's own text view: the text is inserted at once through AT-SPI, no key typed."""
        self.wait_front(pid)
        read = lambda: focused_text_of(pid)
        self.assertTrue(wait_until(lambda: read() == "", 30, 0.2), "no empty focused text field: %r" % read())
        self.dictate(TRANSCRIPT, keys=False)
        self.dictate(TRANSCRIPT, keys=False)
        self.assertSettles(read, TWICE)
        self.dictate(LINES, keys=False)
        self.assertSettles(read, TWICE + " " + LINES)

    def test_gedit(self):
        self.editor_rounds(self.start(["gedit", "--standalone"]).pid)

    def test_gnome_text_editor(self):
        self.editor_rounds(self.start(["gnome-text-editor", "--standalone", "--ignore-session"]).pid)

    def test_qt_window(self):
        env = dict(os.environ)
        env.pop("QT_LINUX_ACCESSIBILITY_ALWAYS_ON", None)
        window = subprocess.Popen([rig.TARGET], stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True, env=env)
        self.started.append(window)

        def ask(line):
            window.stdin.write(line + "\n")
            window.stdin.flush()
            return window.stdout.readline().strip()

        def text(name):
            return bytes.fromhex(ask("text " + name)[len("text "):]).decode("utf-8")

        self.assertEqual(window.stdout.readline().strip(), "ready")
        self.assertEqual(ask("focus line"), "ok")
        self.wait_front(window.pid)
        # Qt's own line and text edits: inserted at once through AT-SPI, no key typed.
        self.dictate(TRANSCRIPT, keys=False)
        self.dictate(TRANSCRIPT, keys=False)
        self.assertSettles(lambda: text("line"), TWICE)
        self.dictate(LINES, keys=False)
        self.assertSettles(lambda: text("line"), TWICE + " first line second line")
        self.assertEqual(ask("focus plain"), "ok")
        self.dictate(LINES, keys=False)
        self.assertSettles(lambda: text("plain"), LINES)
        # A password field gets typed keys.
        self.assertEqual(ask("focus password"), "ok")
        self.dictate("Secret words.", keys=True)
        self.assertSettles(lambda: text("password"), "Secret words.")

    def test_libreoffice_writer(self):
        # A fresh profile shows no start-up dialog with these two options; the document area
        # of a new document has the focus.
        profile = "file://" + os.path.join(self.dir, "libreoffice-profile")
        writer = self.start(["lowriter", "--norestore", "--nologo", "-env:UserInstallation=" + profile])
        self.wait_front(writer.pid, 90)
        pid = window_pid(active_window())  # soffice.bin, below the scripts that start it
        read = lambda: document_text_of(pid)
        self.assertTrue(wait_until(lambda: focused_text_of(pid) == "" and read() == "", 60, 0.2),
                        "no empty document with the focus: %r" % read())
        # It says its toolkit is GTK, but its document is its own: typed keys.
        self.dictate(TRANSCRIPT, keys=True)
        self.dictate(TRANSCRIPT, keys=True)
        self.assertSettles(read, TWICE)
        # A line break is a new paragraph; the next dictation reads as a new sentence after it.
        self.dictate(LINES)
        self.assertSettles(read, TWICE + " " + LINES)
        self.dictate("Last words.")
        self.assertSettles(read, TWICE + " " + LINES + " Last words.")

    def test_kde_text_editors(self):
        # KWrite and Kate (KTextEditor). On Qt 6 (Debian 13) the text area offers EditableText:
        # the text is inserted at once, no key typed. On Qt 5 (Debian 12) it offers Text but no
        # EditableText, and drops a character above U+FFFF that arrives as a key: such a
        # transcript is not reported as typed, the whole of it waits on the clipboard with the
        # error notice. Kate is the same editor in a bigger window, where more elements read
        # focused.
        for name, command in (("kwrite", ["kwrite"]), ("kate", ["kate", "-n", "-b"])):
            with self.subTest(name):
                path = os.path.join(self.dir, "%s-%d.txt" % (name, time.monotonic_ns()))
                open(path, "w").close()
                editor = self.start(command + [path])
                try:
                    self.kde_editor_rounds(editor.pid, qt_major_of(name))
                finally:
                    rig.end_process(editor)

    def kde_editor_rounds(self, pid, qt_major):
        self.wait_front(pid, 60)

        # Several elements read focused at once (fillers, status-bar buttons, tabs, table
        # cells): the text area is the one that is editable.
        def read():
            def area(element):
                states = element.get_state_set()
                if (element.get_role() == Atspi.Role.TEXT and states.contains(Atspi.StateType.EDITABLE)
                        and states.contains(Atspi.StateType.FOCUSED)):
                    return text_of(element)
                return None
            return find_in(pid, area)
        self.assertTrue(wait_until(lambda: read() == "", 30, 0.2), "no empty text area: %r" % read())
        if qt_major >= 6:
            self.dictate(TRANSCRIPT, keys=False)
            self.dictate(TRANSCRIPT, keys=False)
            self.assertSettles(read, TWICE)
            self.dictate(LINES, keys=False)
            self.assertSettles(read, TWICE + " " + LINES)
            return
        set_clipboard("before")
        self.dictate(TRANSCRIPT, confirmed=False)
        self.assertSettles(clipboard, TRANSCRIPT)
        # Without such a character it is typed, and reads as the next sentence.
        self.dictate("Plain words, déjà vu 你好.", keys=True)
        self.assertTrue(wait_until(lambda: (read() or "").endswith(" Plain words, déjà vu 你好."), 10, 0.1), read())

    def libreoffice(self, program, name, settings=()):
        """A LibreOffice program with a fresh profile holding these (path, property, value)
        settings; its document window in front, and soffice.bin's process id."""
        profile = os.path.join(self.dir, name + "-profile")
        os.makedirs(os.path.join(profile, "user"), exist_ok=True)
        with open(os.path.join(profile, "user", "registrymodifications.xcu"), "w") as f:
            f.write('<?xml version="1.0" encoding="UTF-8"?>\n<oor:items xmlns:oor="http://openoffice.org/2001/registry" '
                    'xmlns:xs="http://www.w3.org/2001/XMLSchema" xmlns:xsi="http://www.w3.org/2001/XMLSchema-instance">\n')
            for path, prop, value in settings:
                f.write('<item oor:path="%s"><prop oor:name="%s" oor:op="fuse"><value>%s</value></prop></item>\n'
                        % (path, prop, value))
            f.write("</oor:items>\n")
        office = self.start([program, "--norestore", "--nologo", "-env:UserInstallation=file://" + profile])
        self.wait_front(office.pid, 90)
        pid = window_pid(active_window())  # soffice.bin, which outlives the script that starts it
        self.addCleanup(end_pid, pid)
        return pid

    def test_libreoffice_impress_placeholders(self):
        # Punctuation is typed keys like any other, and what arrives is compared whole: a text
        # that lost its commas is not a success. A placeholder that is only selected opens for
        # editing at the first key (and dropped the , . ? that came before it was open).
        pid = self.libreoffice("loimpress", "impress")
        self.assertTrue(wait_until(lambda: find_in(pid, lambda e: e if e.get_role() == Atspi.Role.DOCUMENT_PRESENTATION
                                                   else None), 60, 0.2), "no presentation")
        # A new presentation opens with a dialog of templates in front: none is taken.
        run("xdotool", "key", "Escape")
        self.assertTrue(wait_until(lambda: "Impress" in run("xdotool", "getactivewindow", "getwindowname").stdout, 30))
        edited = lambda: focused_text_of(pid)
        text = "one, two. three; four: five! six? seven"
        # Autocorrection capitalises each sentence's first word once a space follows it.
        shown = "One, two. Three; four: five! Six? seven"
        run("xdotool", "key", "Tab")  # the title placeholder, selected
        self.assertTrue(wait_until(lambda: find_in(pid, lambda e: e if e.get_name().startswith("PresentationTitle") and
                                                   e.get_state_set().contains(Atspi.StateType.FOCUSED) else None),
                                   30, 0.2), "the title placeholder is not selected")
        self.dictate(text, keys=True)
        self.assertSettles(edited, shown)

    def test_libreoffice_calc_cell(self):
        # A cell being edited says it holds several lines, but Return commits it and moves on:
        # a line break of a transcript must leave the user in the cell they dictated into.
        # Calc is looked up as its window comes to the front, before it announces any focus.
        profile = "file://" + os.path.join(self.dir, "libreoffice-calc-profile")
        calc = self.start(["localc", "--norestore", "--nologo", "-env:UserInstallation=" + profile])
        self.wait_front(calc.pid, 90)
        pid = window_pid(active_window())  # soffice.bin, which outlives the script that starts it
        self.addCleanup(end_pid, pid)

        table = lambda: find_in(pid, lambda e: e if e.get_role() == Atspi.Role.TABLE else None)
        self.assertTrue(wait_until(table, 60, 0.2), "no spreadsheet")

        def edited():
            """The text of the cell being edited (AutoCorrect may capitalise): a paragraph in
            a panel beside the table, whose every cell is a child (not searched)."""
            def paragraph(element):
                if element.get_role() == Atspi.Role.TABLE:
                    return False
                if element.get_role() != Atspi.Role.PARAGRAPH:
                    return None
                if not element.get_state_set().contains(Atspi.StateType.FOCUSED):
                    return None
                return (text_of(element) or "").lower()
            return find_in(pid, paragraph)

        def cells():
            """The first column's first two cells."""
            t = table()
            return [(text_of(Atspi.Table.get_accessible_at(t, row, 0)) or "").lower() for row in (0, 1)]
        run("xdotool", "key", "F2")  # edit A1
        self.assertTrue(wait_until(lambda: edited() == "", 30, 0.2), "A1 is not being edited: %r" % edited())
        self.dictate(LINES, keys=True)
        self.assertSettles(edited, "first line second line")
        # The user's own Return commits the cell: all of the text is in the first one.
        run("xdotool", "key", "Return")
        self.assertSettles(cells, ["first line second line", ""])

    def test_thunderbird_message(self):
        # A message being written, with an account that reaches nothing but a dead port of
        # this machine: its subject line and its body (an HTML editor). Each dictation arrives
        # once and is reported so; consecutive ones read as sentences.
        profile = os.path.join(self.dir, "thunderbird-profile")
        os.makedirs(profile, exist_ok=True)
        prefs = {
            "mail.accountmanager.accounts": "account1", "mail.accountmanager.defaultaccount": "account1",
            "mail.account.account1.identities": "id1", "mail.account.account1.server": "server1",
            "mail.identity.id1.useremail": "writer@example.invalid", "mail.identity.id1.fullName": "Writer",
            "mail.identity.id1.smtpServer": "smtp1", "mail.identity.id1.compose_html": True,
            "mail.server.server1.type": "pop3", "mail.server.server1.hostname": "127.0.0.1",
            "mail.server.server1.port": 9, "mail.server.server1.userName": "writer",
            "mail.server.server1.login_at_startup": False, "mail.server.server1.check_new_mail": False,
            "mail.smtpservers": "smtp1", "mail.smtpserver.smtp1.hostname": "127.0.0.1", "mail.smtpserver.smtp1.port": 9,
            "mail.shell.checkDefaultClient": False, "mail.rights.version": 1, "mail.spellcheck.inline": False,
            "app.update.enabled": False, "datareporting.policy.dataSubmissionEnabled": False,
            "toolkit.telemetry.enabled": False, "mailnews.start_page.enabled": False,
            "network.proxy.type": 1, "network.proxy.http": "127.0.0.1", "network.proxy.http_port": 9,
            "network.proxy.ssl": "127.0.0.1", "network.proxy.ssl_port": 9, "network.dns.disabled": True,
            "mail.provider.enabled": False, "extensions.update.enabled": False,
        }
        with open(os.path.join(profile, "user.js"), "w") as f:
            for key, value in prefs.items():
                f.write("user_pref(%s, %s);\n" % (json.dumps(key), json.dumps(value)))
        mail = self.start(["thunderbird", "--no-remote", "--profile", profile, "-compose",
                           "to=reader@example.invalid,subject=Notes"],
                          env=dict(os.environ, MOZ_CRASHREPORTER_DISABLE="1"))
        self.wait_front(mail.pid, 90)
        compose = lambda: "Notes" in run("xdotool", "getactivewindow", "getwindowname").stdout
        self.assertTrue(wait_until(compose, 90, 0.2), "no message window")
        pid = window_pid(active_window())
        # The body reads as one embedded object; its paragraph holds the text and the caret.
        body = lambda: focused_text_of(pid)
        self.assertTrue(wait_until(lambda: body() == "\ufffc", 30, 0.2), "the body is not focused: %r" % body())
        # Its accessible text shows a U+FEFF after an emoji that the message does not hold.
        read = lambda: (find_in(pid, lambda e: text_of(e) if e.get_role() == Atspi.Role.PARAGRAPH and
                                e.get_state_set().contains(Atspi.StateType.EDITABLE) else None) or "").replace("\ufeff", "")
        self.dictate("One two three.")
        self.dictate(TRANSCRIPT)
        self.assertSettles(read, "One two three. " + TRANSCRIPT)
        # The subject line, back from the body, which selects its text: the dictation replaces
        # it, with no space before it; then the next one follows as a sentence.
        run("xdotool", "key", "shift+Tab")
        subject = lambda: (focused_field_of(pid) or "").replace("\ufeff", "")
        self.assertTrue(wait_until(lambda: subject() == "Notes", 10, 0.2), "the subject is not focused: %r" % subject())
        self.dictate("Plans for Monday, déjà vu 🎉")
        self.assertSettles(subject, "Plans for Monday, déjà vu 🎉")
        self.dictate("And Tuesday.")
        self.assertSettles(subject, "Plans for Monday, déjà vu 🎉 And Tuesday.")

    # -- applications whose text area is off the accessibility bus --

    def test_text_areas_nothing_can_see(self):
        # emacs and AbiWord draw their text areas themselves and show only that surface
        # focused; Java's Swing (without Java's accessibility bridge) is not on the bus at all.
        # The user sees a caret: the notice says that the application does not tell where it
        # is, naming it, and the text waits on the clipboard.
        swing = os.path.join(self.dir, "swing")
        os.makedirs(swing, exist_ok=True)
        compiled = run("javac", "-d", swing, os.path.join(HERE, "SwingArea.java"))
        self.assertEqual(compiled.returncode, 0, compiled.stderr)
        document = os.path.join(self.dir, "emacs-%d.txt" % time.monotonic_ns())
        cases = (
            ("Emacs", ["emacs", "-Q", document]),
            ("Abiword", ["abiword"]),
            ("SwingArea", ["java", "-cp", swing, "SwingArea", os.path.join(swing, "text")]),
        )
        for name, command in cases:
            with self.subTest(name):
                home = os.path.join(self.dir, "home-" + name)
                application = self.start(command, env=dict(os.environ, HOME=home,
                                                           XDG_CONFIG_HOME=os.path.join(home, ".config")))
                try:
                    self.wait_front(application.pid, 60)
                    self.assertTrue(wait_until(lambda: name in run("xprop", "-id", str(active_window()),
                                                                   "WM_CLASS").stdout, 30, 0.2))
                    time.sleep(1)  # as a user looks before speaking
                    set_clipboard("before")
                    text = "Kept for %s: café 🎉" % name
                    self.dictate(text, typed=False, keys=False)
                    self.assertSettles(clipboard, text)
                    said = "%s does not tell Murmurly where the cursor is. Transcript copied to clipboard." % name
                    self.assertIn(said, [n["body"] for n in rig.notifications()], self.app.log())
                finally:
                    rig.end_process(application)

    # -- terminals, read from a raw tty --

    def terminal_rounds(self, args, expected, first=TRANSCRIPT):
        out = os.path.join(self.dir, "tty-%d" % time.monotonic_ns())
        terminal = self.start(args + [sys.executable, os.path.join(HERE, "tty_reader.py"), out],
                              env=dict(os.environ, LANG="C.UTF-8", LC_ALL="C.UTF-8"))
        self.assertTrue(wait_until(lambda: os.path.exists(out + ".ready"), 60, 0.1), "the terminal did not start")
        self.wait_front(terminal.pid)
        read = lambda: open(out, "rb").read().decode("utf-8", "replace")
        self.dictate(first, keys=True)
        self.assertSettles(read, first)
        self.dictate(UNSAFE, keys=True)
        self.assertSettles(read, expected)
        time.sleep(0.3)  # nothing more may come (a Return would arrive as "\r")
        self.assertEqual(read(), expected)

    def test_xterm(self):
        # xterm is not on the accessibility bus: nothing tells what is before its cursor.
        self.terminal_rounds(["xterm", "-u8", "-e"], TRANSCRIPT + UNSAFE_ONE_LINE)

    def test_xterm_line_break_runs_nothing(self):
        # The same with characters of the keyboard map only.
        self.terminal_rounds(["xterm", "-u8", "-e"], "Plain words." + UNSAFE_ONE_LINE, first="Plain words.")

    def test_qterminal(self):
        # On the accessibility bus without saying it is a terminal (a plain filler, no text):
        # known by its window class, and takes no line break.
        self.terminal_rounds(["qterminal", "-e"], TRANSCRIPT + UNSAFE_ONE_LINE)

    def test_konsole(self):
        # Its offsets count UTF-16 units: after an emoji the one unit before the cursor is
        # half of a surrogate pair. The next dictation still reads as a new sentence.
        first = "Grüße 😀"
        self.terminal_rounds(["konsole", "--separate", "-e"], first + " " + UNSAFE_ONE_LINE, first=first)

    def test_vte_terminal(self):
        self.terminal_rounds(["xfce4-terminal", "--disable-server", "-x"], TRANSCRIPT + " " + UNSAFE_ONE_LINE)


if __name__ == "__main__":
    unittest.main(verbosity=2)
