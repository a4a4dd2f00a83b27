"""The end-to-end rig: the real murmurly binary, a target window, a local transcription
server, speech into the session's microphone, and the ways to watch what happens.

Meant to run inside scripts/test-session. MURMURLY_BIN and TARGET_WINDOW name the two
programs (CTest sets them).
"""
import ctypes
import glob
import json
import os
import queue
import re
import shutil
import signal
import struct
import subprocess
import sys
import tempfile
import threading
import time
import zlib

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "support"))
from transcription_server import TranscriptionServer  # noqa: E402,F401  (the rig's local transcription server)
MURMURLY = os.environ.get("MURMURLY_BIN", os.path.join(HERE, "../../build/bin/murmurly"))
TARGET = os.environ.get("TARGET_WINDOW", os.path.join(HERE, "../../build/bin/insertion_target_window"))

BUS_NAME = "app.murmurly.Murmurly"
OBJECT_PATH = "/app/murmurly/Murmurly"
TRIGGER_KEYCODE = 97 + 8  # KEY_RIGHTCTRL as the X server numbers it (evdev code + 8)


def wait_until(predicate, timeout, interval=0.02):
    end = time.monotonic() + timeout
    while True:
        value = predicate()
        if value or time.monotonic() >= end:
            return value
        time.sleep(interval)


def end_process(process, grace=10):
    """Asks a started program to quit, and kills it if it is still there after grace seconds."""
    process.terminate()
    try:
        process.wait(grace)
    except subprocess.TimeoutExpired:
        process.kill()
        process.wait(5)


# ---- X11 through ctypes: XTEST key events, the focus, and screen grabs -------------------

class _XImage(ctypes.Structure):
    _fields_ = [("width", ctypes.c_int), ("height", ctypes.c_int), ("xoffset", ctypes.c_int),
                ("format", ctypes.c_int), ("data", ctypes.POINTER(ctypes.c_ubyte)),
                ("byte_order", ctypes.c_int), ("bitmap_unit", ctypes.c_int),
                ("bitmap_bit_order", ctypes.c_int), ("bitmap_pad", ctypes.c_int), ("depth", ctypes.c_int),
                ("bytes_per_line", ctypes.c_int), ("bits_per_pixel", ctypes.c_int)]


class X11:
    def __init__(self):
        self.x = ctypes.CDLL("libX11.so.6")
        self.xtst = ctypes.CDLL("libXtst.so.6")
        self.x.XOpenDisplay.restype = ctypes.c_void_p
        self.x.XOpenDisplay.argtypes = [ctypes.c_char_p]
        self.x.XDefaultRootWindow.restype = ctypes.c_ulong
        self.x.XDefaultRootWindow.argtypes = [ctypes.c_void_p]
        self.x.XFlush.argtypes = [ctypes.c_void_p]
        self.x.XSync.argtypes = [ctypes.c_void_p, ctypes.c_int]
        self.x.XGetInputFocus.argtypes = [ctypes.c_void_p, ctypes.POINTER(ctypes.c_ulong), ctypes.POINTER(ctypes.c_int)]
        self.x.XGetImage.restype = ctypes.POINTER(_XImage)
        self.x.XGetImage.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_int, ctypes.c_int, ctypes.c_uint,
                                     ctypes.c_uint, ctypes.c_ulong, ctypes.c_int]
        self.x.XFree.argtypes = [ctypes.c_void_p]
        self.xtst.XTestFakeKeyEvent.argtypes = [ctypes.c_void_p, ctypes.c_uint, ctypes.c_int, ctypes.c_ulong]
        self.display = self.x.XOpenDisplay(None)
        if not self.display:
            raise RuntimeError("no X display")
        self.root = self.x.XDefaultRootWindow(self.display)
        self.lock = threading.Lock()

    def key(self, keycode, down):
        with self.lock:
            self.xtst.XTestFakeKeyEvent(self.display, keycode, 1 if down else 0, 0)
            self.x.XSync(self.display, 0)

    def taps(self, keycode, count):
        """count presses and releases of the key, sent in one go (one round trip at the end)."""
        with self.lock:
            for _ in range(count):
                self.xtst.XTestFakeKeyEvent(self.display, keycode, 1, 0)
                self.xtst.XTestFakeKeyEvent(self.display, keycode, 0, 0)
            self.x.XSync(self.display, 0)

    def focus(self):
        with self.lock:
            window, revert = ctypes.c_ulong(), ctypes.c_int()
            self.x.XGetInputFocus(self.display, ctypes.byref(window), ctypes.byref(revert))
            return window.value

    def grab(self, x=0, y=0, width=None, height=None):
        """The screen's pixels in a rectangle as (width, height, RGB bytes)."""
        width = width or int(xdpy_size()[0])
        height = height or int(xdpy_size()[1])
        with self.lock:
            image = self.x.XGetImage(self.display, self.root, x, y, width, height, 0xFFFFFFFF, 2)  # ZPixmap
            if not image:
                raise RuntimeError("XGetImage failed")
            img = image.contents
            raw = ctypes.string_at(img.data, img.bytes_per_line * img.height)
            stride = img.bytes_per_line
            self.x.XFree(img.data)
            self.x.XFree(image)
        rgb = bytearray(width * height * 3)
        for row in range(height):
            line = raw[row * stride: row * stride + width * 4]
            out = row * width * 3
            rgb[out + 0: out + width * 3: 3] = line[2::4]
            rgb[out + 1: out + width * 3: 3] = line[1::4]
            rgb[out + 2: out + width * 3: 3] = line[0::4]
        return width, height, bytes(rgb)


def xdpy_size():
    out = subprocess.run(["xdpyinfo"], capture_output=True, text=True).stdout
    m = re.search(r"dimensions:\s+(\d+)x(\d+)", out)
    return (int(m.group(1)), int(m.group(2))) if m else (1280, 800)


def write_png(path, width, height, rgb):
    def chunk(kind, data):
        body = kind + data
        return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body) & 0xFFFFFFFF)
    stride = width * 3
    raw = b"".join(b"\x00" + rgb[y * stride:(y + 1) * stride] for y in range(height))
    png = b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 8, 2, 0, 0, 0))
    png += chunk(b"IDAT", zlib.compress(raw, 6)) + chunk(b"IEND", b"")
    with open(path, "wb") as f:
        f.write(png)


def windows_named(name, visible=True):
    args = ["xdotool", "search"] + (["--onlyvisible"] if visible else []) + ["--name", name]
    out = subprocess.run(args, capture_output=True, text=True).stdout
    return [int(w) for w in out.split()]


def window_geometry(window):
    out = subprocess.run(["xwininfo", "-id", str(window)], capture_output=True, text=True).stdout
    values = {k: int(v) for k, v in re.findall(r"(Absolute upper-left [XY]|Width|Height):\s+(-?\d+)", out)}
    mapped = "IsViewable" in out
    return (values.get("Absolute upper-left X", 0), values.get("Absolute upper-left Y", 0),
            values.get("Width", 0), values.get("Height", 0), mapped)


def pill_windows():
    """The recording pill: the app's top-level titled "Murmurly" that bypasses the window
    manager, when it is mapped."""
    found = []
    for w in windows_named("^Murmurly$"):
        x, y, width, height, mapped = window_geometry(w)
        if mapped and height < 100:
            found.append((w, (x, y, width, height)))
    return found


# ---- The target window (tests/linux/x11/target_window.cpp) ---------------------------

class Target:
    def __init__(self, stderr=None):
        env = dict(os.environ, QT_LINUX_ACCESSIBILITY_ALWAYS_ON="1")
        self.process = subprocess.Popen([TARGET], stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True, env=env,
                                        stderr=stderr)
        if self.process.stdout.readline().strip() != "ready":
            raise RuntimeError("the target window did not start")
        self.pid = int(self.ask("pid"))
        self.windows = set(wait_until(lambda: self._windows(), 5) or [])

    def _windows(self):
        out = subprocess.run(["xdotool", "search", "--pid", str(self.pid)], capture_output=True, text=True).stdout
        return [int(w) for w in out.split()]

    def ask(self, line):
        self.process.stdin.write(line + "\n")
        self.process.stdin.flush()
        return self.process.stdout.readline().strip()

    def focus(self, name):
        answer = self.ask("focus " + name)
        if answer != "ok":
            raise AssertionError("target could not focus %s: %s" % (name, answer))
        self.windows = set(self._windows()) or self.windows

    def text(self, name):
        answer = self.ask("text " + name)
        return bytes.fromhex(answer[len("text "):]).decode("utf-8")

    def clear(self):
        self.ask("clear")

    def times(self, name):
        """(first, last, changes) of the field's text since the last clear(): the window's own
        time.monotonic() of its first and last change; None if it did not change."""
        fields = self.ask("times " + name).split()
        if len(fields) != 4 or fields[0] != "times":
            return None
        return float(fields[1]), float(fields[2]), int(fields[3])

    def has_focus(self, x11):
        return x11.focus() in self.windows

    def stop(self):
        self.process.stdin.close()
        try:
            self.process.wait(10)
        except subprocess.TimeoutExpired:
            self.process.kill()
            self.process.wait(5)
        self.process.stdout.close()


# ---- State changes on the session bus --------------------------------------------------

class StateWatcher:
    def __init__(self):
        self.process = subprocess.Popen(
            ["dbus-monitor", "--session",
             "type='signal',interface='%s',member='StateChanged'" % BUS_NAME],
            stdout=subprocess.PIPE, text=True, bufsize=1)
        self.events = []
        self.cond = threading.Condition()
        self.ready = threading.Event()
        threading.Thread(target=self._read, daemon=True).start()
        self.ready.wait(5)

    def _read(self):
        expect = False
        for line in self.process.stdout:
            self.ready.set()
            if "member=StateChanged" in line:
                expect = True
                continue
            m = re.match(r'\s+string "(.*)"', line)
            if expect and m:
                with self.cond:
                    self.events.append((time.monotonic(), m.group(1)))
                    self.cond.notify_all()
            expect = False

    def mark(self):
        with self.cond:
            return len(self.events)

    def states(self, since=0):
        with self.cond:
            return [s for _, s in self.events[since:]]

    def wait_for(self, state, since=0, timeout=10):
        """The time the state was first reported at or after index since, or None."""
        end = time.monotonic() + timeout
        with self.cond:
            while True:
                for t, s in self.events[since:]:
                    if s == state:
                        return t
                left = end - time.monotonic()
                if left <= 0:
                    return None
                self.cond.wait(left)

    def stop(self):
        self.process.terminate()
        self.process.wait(5)


def current_state():
    out = subprocess.run(["dbus-send", "--session", "--print-reply", "--dest=" + BUS_NAME, OBJECT_PATH,
                          BUS_NAME + ".State"], capture_output=True, text=True, timeout=10).stdout
    m = re.search(r'string "(.*)"', out)
    return m.group(1) if m else None


# ---- Notifications (dunst) -------------------------------------------------------------

def notification_ids():
    return {n["id"] for n in notifications()}


def notifications():
    """Every notification dunst received, closing the displayed ones so history lists them."""
    subprocess.run(["dunstctl", "close-all"], capture_output=True)
    time.sleep(0.1)
    out = subprocess.run(["dunstctl", "history"], capture_output=True, text=True).stdout
    try:
        data = json.loads(out)["data"][0]
    except (ValueError, KeyError, IndexError):
        return []
    return [{"id": n["id"]["data"], "summary": n["summary"]["data"], "body": n["body"]["data"],
             "appname": n["appname"]["data"]} for n in data]


# ---- Sound -----------------------------------------------------------------------------

def microphone_streams(pid):
    """Capture streams the process holds open on the sound server."""
    out = subprocess.run(["pactl", "list", "source-outputs"], capture_output=True, text=True).stdout
    return [b for b in out.split("Source Output #")[1:] if 'application.process.id = "%d"' % pid in b]


class Speech:
    """Speech of espeak-ng played into the null sink that is the session's microphone."""

    def __init__(self, directory):
        self.path = os.path.join(directory, "speech.wav")
        subprocess.run(["espeak-ng", "-s", "150", "-w", self.path,
                        "Hello, this is a dictation test. The quick brown fox jumps over the lazy dog. " * 12],
                       check=True, capture_output=True)
        self.player = None

    def start(self):
        self.player = subprocess.Popen(["paplay", "--device=murmurly_mic", self.path],
                                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)

    def stop(self):
        if self.player and self.player.poll() is None:
            self.player.terminate()
            self.player.wait(5)
        self.player = None


# ---- The application -------------------------------------------------------------------

class App:
    def __init__(self, server_url, directory, api_key="sk-e2e", idle_timeout_ms=1500, extra_env=None, binary=None,
                 keep_settings=False):
        """keep_settings: a later start in the same directory keeps what an earlier one stored."""
        self.binary = binary or MURMURLY
        self.config = os.path.join(directory, "config")
        self.tmp = os.path.join(directory, "tmp")
        os.makedirs(os.path.join(self.config, "murmurly"), exist_ok=True)
        os.makedirs(self.tmp, exist_ok=True)
        self.settings = os.path.join(self.config, "murmurly", "murmurly.conf")
        if not (keep_settings and os.path.exists(self.settings)):
            with open(self.settings, "w") as f:
                f.write("Murmurly.DidShowConfigurationOnFirstLaunch=true\n")
        # The kept recordings too are the run's own: none from another test is offered at its start.
        env = dict(os.environ, OPENAI_BASE_URL=server_url + "/v1", MURMURLY_TRIGGER_KEY="KEY_RIGHTCTRL",
                   XDG_CONFIG_HOME=self.config, TMPDIR=self.tmp, XDG_CACHE_HOME=os.path.join(directory, "cache"),
                   MURMURLY_TRANSCRIPTION_IDLE_TIMEOUT_MS=str(idle_timeout_ms))
        env.pop("OPENAI_API_KEY", None)
        if api_key:
            env["OPENAI_API_KEY"] = api_key
        env.update(extra_env or {})
        self.env = env
        # What it writes on standard error (why a text went to the clipboard), for failures.
        self.log_path = os.path.join(directory, "murmurly-%d.log" % time.monotonic_ns())
        with open(self.log_path, "wb") as log:
            self.process = subprocess.Popen([self.binary], env=env, stdout=subprocess.DEVNULL, stderr=log)
        self.pid = self.process.pid
        if not wait_until(lambda: current_state() == "idle" or self.process.poll() is not None, 15):
            raise RuntimeError("murmurly did not come up")
        if self.process.poll() is not None:
            raise RuntimeError("murmurly ended: " + self.log())
        time.sleep(0.3)  # the key monitor starts just after the bus name is claimed

    def log(self):
        """What murmurly wrote on standard error so far (its last lines)."""
        try:
            with open(self.log_path, "rb") as f:
                return f.read().decode("utf-8", "replace")[-4000:]
        except OSError:
            return ""

    def recordings(self):
        return glob.glob(os.path.join(self.tmp, "murmurly-*.m4a"))

    def alive(self):
        return self.process.poll() is None

    def remote(self, command):
        return subprocess.run([self.binary, command], env=self.env, capture_output=True, timeout=10).returncode

    def stop(self):
        if self.process.poll() is None:
            self.process.send_signal(signal.SIGTERM)
            try:
                self.process.wait(10)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait(5)


def clear_stored_api_key():
    """Removes a key an earlier test of the session may have left in the keyring."""
    subprocess.run(["secret-tool", "clear", "key", "Murmurly.OpenAIAPIKey"], capture_output=True, timeout=10)


def process_with_marker(name):
    """The id of this session's process called name (by the session's marker)."""
    marker = "MURMURLY_SESSION_MARK=" + os.environ.get("MURMURLY_SESSION_MARK", "")
    for p in glob.glob("/proc/[0-9]*"):
        try:
            with open(p + "/comm") as f:
                if f.read().strip() != name:
                    continue
            with open(p + "/environ", "rb") as f:
                if marker.encode() in f.read().split(b"\0"):
                    return int(p[6:])
        except OSError:
            continue
    return None


class HungSoundServer:
    """A unix socket at path that accepts every connection and never says a word."""

    def __init__(self, path):
        import socket
        self.path = path
        self.sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        self.sock.bind(path)
        self.sock.listen(64)
        self.held = []
        threading.Thread(target=self._accept, daemon=True).start()

    def _accept(self):
        while True:
            try:
                self.held.append(self.sock.accept()[0])
            except OSError:
                return

    def stop(self):
        self.sock.close()
        for connection in self.held:
            connection.close()
