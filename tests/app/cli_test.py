#!/usr/bin/env python3
"""The murmurly executable as a user meets it, inside the private desktop session.

Paths come from the environment (set by CTest): MURMURLY_BIN and MURMURLY_TARGET_WINDOW (the
insertion target window).
"""
import glob
import os
import random
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "e2e"))
import rig  # noqa: E402

BIN = os.environ.get("MURMURLY_BIN", "build/bin/murmurly")
TARGET = os.environ.get("MURMURLY_TARGET_WINDOW", "build/bin/insertion_target_window")
BUS_NAME = "app.murmurly.Murmurly"
OBJECT_PATH = "/app/murmurly/Murmurly"
API_KEY = "sk-cli-test-7f3a9c1e5b2d4f6a8c0e"


def wait_until(predicate, timeout, step=0.05):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        value = predicate()
        if value:
            return value
        time.sleep(step)
    return predicate()


def bus_name_owned():
    result = subprocess.run(
        ["dbus-send", "--session", "--print-reply", "--dest=org.freedesktop.DBus", "/org/freedesktop/DBus",
         "org.freedesktop.DBus.NameHasOwner", "string:" + BUS_NAME],
        capture_output=True, text=True)
    return "boolean true" in result.stdout


def remote_state():
    result = subprocess.run(
        ["dbus-send", "--session", "--print-reply", "--dest=" + BUS_NAME, OBJECT_PATH, BUS_NAME + ".State"],
        capture_output=True, text=True)
    for line in result.stdout.splitlines():
        line = line.strip()
        if line.startswith("string "):
            return line[len("string "):].strip('"')
    return None


def visible_windows(name):
    result = subprocess.run(["xdotool", "search", "--onlyvisible", "--name", name], capture_output=True, text=True)
    return result.stdout.split()


# Threads of the process, without the pools Qt and GLib keep for their own work: those
# grow and shrink with it (up to a bound of theirs) whatever the services do.
LIBRARY_POOLS = {"Thread (pooled)", "pool"}


def thread_count(pid):
    names = []
    for task in os.listdir("/proc/%d/task" % pid):
        try:
            with open("/proc/%d/task/%s/comm" % (pid, task)) as f:
                names.append(f.read().strip())
        except FileNotFoundError:
            pass  # ended meanwhile
    return sum(1 for name in names if name not in LIBRARY_POOLS)


class Sandbox:
    """A private configuration folder and TMPDIR, and the environment of one run."""

    def __init__(self, server=None, first_launch_done=True, api_key=API_KEY):
        self.root = tempfile.mkdtemp(prefix="murmurly-cli-")
        self.config = os.path.join(self.root, "config")
        self.tmp = os.path.join(self.root, "tmp")
        self.cache = os.path.join(self.root, "cache")
        os.makedirs(os.path.join(self.config, "murmurly"))
        os.makedirs(self.tmp)
        if first_launch_done:
            with open(os.path.join(self.config, "murmurly", "murmurly.conf"), "w") as f:
                f.write("Murmurly.DidShowConfigurationOnFirstLaunch=true\n")
        self.env = dict(os.environ, XDG_CONFIG_HOME=self.config, TMPDIR=self.tmp, XDG_CACHE_HOME=self.cache,
                        MURMURLY_TRIGGER_KEY="KEY_RIGHTCTRL")
        self.env.pop("OPENAI_API_KEY", None)
        self.env.pop("OPENAI_BASE_URL", None)
        if api_key:
            self.env["OPENAI_API_KEY"] = api_key
        if server:
            self.env["OPENAI_BASE_URL"] = server.url + "/v1"

    def run(self, *args, stdin=None, timeout=60, env=None):
        return subprocess.run([BIN, *args], env=env or self.env, input=stdin, capture_output=True, text=True,
                              timeout=timeout)

    def recordings(self):
        """The recordings in TMPDIR, without the parts each is also cut into while it runs."""
        return sorted(p for p in glob.glob(os.path.join(self.tmp, "murmurly-*.m4a"))
                      if not os.path.basename(p).startswith("murmurly-part-"))

    def parts(self):
        return glob.glob(os.path.join(self.tmp, "murmurly-part-*.m4a"))

    def kept(self):
        """The recordings waiting in the kept-recordings folder."""
        return sorted(glob.glob(os.path.join(self.cache, "murmurly", "failed-recordings", "*.m4a")))

    def cleanup(self):
        shutil.rmtree(self.root, ignore_errors=True)


class RunningApp:
    """The tray application started with no command, owning the bus name."""

    def __init__(self, sandbox):
        self.process = subprocess.Popen([BIN], env=sandbox.env, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                        text=True)
        if not wait_until(lambda: bus_name_owned() or self.process.poll() is not None, 15) or not bus_name_owned():
            self.stop()
            raise AssertionError("murmurly did not take its bus name: %r" % (self.process.communicate(),))
        # The state is published once the controller exists.
        wait_until(lambda: remote_state() == "idle", 10)

    def stop(self):
        if self.process.poll() is None:
            self.process.send_signal(signal.SIGTERM)
        try:
            return self.process.wait(15)
        except subprocess.TimeoutExpired:
            self.process.kill()
            self.process.wait()
            raise AssertionError("murmurly did not end on SIGTERM")
        finally:
            self.process.stdout.close()
            self.process.stderr.close()


class StateSignals:
    """Records the StateChanged signals the running instance sends."""

    def __init__(self):
        self.process = subprocess.Popen(
            ["dbus-monitor", "--session", "type='signal',interface='%s',member='StateChanged'" % BUS_NAME],
            stdout=subprocess.PIPE, text=True)
        self.lines = []
        self.reader = threading.Thread(target=lambda: self.lines.extend(self.process.stdout), daemon=True)
        self.reader.start()
        time.sleep(0.3)  # the match rule is in place once dbus-monitor has connected

    def states(self):
        states, in_state_changed = [], False
        for line in list(self.lines):
            if line.startswith("signal "):
                in_state_changed = "member=StateChanged" in line
            elif in_state_changed and line.strip().startswith("string "):
                states.append(line.strip()[len("string "):].strip('"'))
        return states

    def stop(self):
        self.process.terminate()
        self.process.wait(5)
        self.reader.join(5)
        self.process.stdout.close()


def probe(path):
    """What ffprobe reads of an audio file: its codec and duration."""
    result = subprocess.run(["ffprobe", "-v", "error", "-show_entries", "stream=codec_name:format=duration", "-of",
                             "default=nw=1", path], capture_output=True, text=True)
    fields = dict(line.split("=", 1) for line in result.stdout.split() if "=" in line)
    # A fragmented file whose first fragment is not written yet has no duration ("N/A").
    duration = fields.get("duration", "0")
    return {"codec": fields.get("codec_name"), "duration": float(duration) if duration not in ("", "N/A") else 0.0}


def notification_ids():
    return {n["id"] for n in rig.notifications()}


OFFER = ('kept: choose "Retry" in Murmurly\'s menu, or run "murmurly retry".')


class OfferChecks:
    def assertOffered(self, seen, count):
        """The start said, in one notice since seen, that count recordings are kept and how to send them."""
        expected = ("1 recording was not transcribed before and is " if count == 1 else
                    "%d recordings were not transcribed before and are " % count) + OFFER
        notes = wait_until(lambda: [n for n in rig.notifications() if n["id"] not in seen and n["body"] == expected], 10)
        self.assertTrue(notes, [n["body"] for n in rig.notifications() if n["id"] not in seen])


class NoInstanceTest(OfferChecks, unittest.TestCase):
    def setUp(self):
        self.assertFalse(bus_name_owned(), "another Murmurly is running in this session")
        self.sandbox = Sandbox()

    def tearDown(self):
        self.sandbox.cleanup()

    def test_remote_commands_without_instance_fail_clearly(self):
        for command in ("press", "release", "toggle", "configure"):
            with self.subTest(command=command):
                result = self.sandbox.run(command)
                self.assertNotEqual(result.returncode, 0)
                self.assertIn("Murmurly is not running", result.stderr)
                self.assertEqual(result.stdout, "")

    def test_help_lists_commands_and_version_prints_it(self):
        result = self.sandbox.run("--help")
        self.assertEqual(result.returncode, 0)
        for command in ("press", "release", "toggle", "configure", "check", "transcribe", "record", "type"):
            self.assertRegex(result.stdout, r"(?m)^\s+.*\b%s\b" % command)
        result = self.sandbox.run("--version")
        self.assertEqual(result.returncode, 0)
        self.assertRegex(result.stdout, r"^murmurly \d+\.\d+\.\d+\n$")

    def test_unknown_command_and_stray_arguments_are_refused(self):
        for args in (("frobnicate",), ("press", "now")):
            with self.subTest(args=args):
                result = self.sandbox.run(*args)
                self.assertEqual(result.returncode, 2)
                self.assertNotEqual(result.stderr, "")

    def test_check_reports_ready_and_never_prints_the_key(self):
        server = rig.TranscriptionServer()
        try:
            sandbox = Sandbox(server)
            result = sandbox.run("check")
            sandbox.cleanup()
        finally:
            server.stop()
        output = result.stdout + result.stderr
        self.assertEqual(result.returncode, 0, output)
        self.assertIn("[ok]      sound server: reachable", output)
        self.assertIn("[ok]      API key: configured", output)
        self.assertIn("[ok]      endpoint: http://127.0.0.1:%d/v1/audio/transcriptions" % server.port, output)
        self.assertIn("[ok]      transcription settings: model whisper-1, language en\n", output)
        self.assertIn("Murmurly is ready.", output)
        self.assertNotIn(API_KEY, output)
        self.assertNotIn(API_KEY[:12], output)

    def test_check_reports_what_is_missing(self):
        dead = os.path.join(self.sandbox.root, "no-such-socket")
        cases = [
            ("dead sound server", {"PULSE_SERVER": "unix:" + dead}, "[missing] sound server: not reachable"),
            ("unsafe endpoint", {"OPENAI_BASE_URL": "http://example.com/v1"}, "[missing] endpoint:"),
            ("unknown trigger key", {"MURMURLY_TRIGGER_KEY": "KEY_NOPE"},
             '[missing] trigger key: unknown key name "KEY_NOPE"'),
        ]
        for name, changes, expected in cases:
            with self.subTest(name):
                result = self.sandbox.run("check", env=dict(self.sandbox.env, **changes))
                output = result.stdout + result.stderr
                self.assertEqual(result.returncode, 1, output)
                self.assertIn(expected, output)
                self.assertIn("fix: ", output)
                self.assertIn("Murmurly is not ready", output)
                self.assertNotIn(API_KEY, output)

    def test_check_key_source_agrees_with_what_watches_the_key(self):
        # No readable keyboard device here (a container has no /dev/input): in an X11 session
        # X11 watches the key; in a Wayland session only the compositor's binding of
        # press/release starts a dictation, which is a warning, not a missing part, and no
        # line may claim X11 watches the key (XWayland sees keys only for its own windows).
        if glob.glob("/dev/input/event*"):
            self.skipTest("this machine has keyboard devices")
        cases = [
            ("X11 session", {}, "[ok]      key source: X11 (no keyboard device readable",
             "[ok]      trigger key: Right Ctrl (watched through X11)"),
            ("Wayland session with XWayland", {"WAYLAND_DISPLAY": "wayland-murmurly-none", "XDG_SESSION_TYPE": "wayland"},
             "[warning] key source: no keyboard device readable; dictations start only from a compositor binding",
             None),
        ]
        for name, changes, source, trigger in cases:
            with self.subTest(name):
                env = dict(self.sandbox.env, MURMURLY_TRIGGER_KEY="KEY_RIGHTCTRL", **changes)
                output = self.sandbox.run("check", env=env).stdout
                self.assertIn(source, output)
                self.assertNotIn("[missing] key source", output)
                if trigger:
                    self.assertIn(trigger, output)
                else:
                    self.assertNotIn("watched through X11", output)
                    self.assertNotIn("trigger key:", output)

    def test_check_reads_the_trigger_key_as_the_key_monitor_does(self):
        # No readable keyboard device here: the key is watched through X11 (Fn cannot be).
        if glob.glob("/dev/input/event*"):
            self.skipTest("this machine has keyboard devices")
        conf = os.path.join(self.sandbox.config, "murmurly", "murmurly.conf")
        cases = [
            # name, MURMURLY_TRIGGER_KEY, settings file lines, the line check prints
            ("letter case and spaces around it", " key_rightctrl ", "",
             "[ok]      trigger key: Right Ctrl (watched through X11)"),
            ("a blank variable leaves the setting in force", "   ", "trigger_key=KEY_RIGHTALT\n",
             "[ok]      trigger key: Right Alt (watched through X11)"),
            ("a blank variable and no setting: Fn", "  ", "",
             "[missing] trigger key: Fn (X11 cannot see this key)"),
            ("an unknown name in the file", None, "trigger_key= KEY_NOPE \n",
             '[missing] trigger key: unknown key name "KEY_NOPE" in the trigger_key setting'),
            ("an unknown name in the variable", "KEY_RIGHT CONTROL", "trigger_key=KEY_RIGHTALT\n",
             '[missing] trigger key: unknown key name "KEY_RIGHT CONTROL" in MURMURLY_TRIGGER_KEY'),
        ]
        with open(conf) as f:
            original = f.read()
        try:
            for name, variable, lines, expected in cases:
                with self.subTest(name):
                    with open(conf, "w") as f:
                        f.write(original + lines)
                    env = {k: v for k, v in self.sandbox.env.items() if k != "MURMURLY_TRIGGER_KEY"}
                    if variable is not None:
                        env["MURMURLY_TRIGGER_KEY"] = variable
                    output = self.sandbox.run("check", env=env).stdout
                    self.assertIn(expected, output)
        finally:
            with open(conf, "w") as f:
                f.write(original)

    def test_check_refuses_settings_the_request_would_refuse(self):
        conf = os.path.join(self.sandbox.config, "murmurly", "murmurly.conf")
        cases = [
            # name, environment, settings file lines, what the line says, what the fix says
            ("unknown language", {"MURMURLY_LANGUAGE": "xx"}, "",
             'The language setting "xx" is not a known ISO 639-1 language code', "unset MURMURLY_LANGUAGE"),
            ("prompt of 2,000 bytes", {"MURMURLY_PROMPT": "word " * 400}, "",
             "The prompt setting is 1999 bytes long; the server reads at most 896", "unset MURMURLY_PROMPT"),
            ("control character in the model", {"MURMURLY_MODEL": "whisper\x07-1"}, "",
             'The model setting "whisper?-1" is not a usable model name', "unset MURMURLY_MODEL"),
            ("unknown language in the file", {}, "language=klingon\n",
             'The language setting "klingon" is not a known', "change language in " + conf),
            ("long prompt in the file", {}, "prompt=" + "é" * 500 + "\n",
             "The prompt setting is 1000 bytes long", "change prompt in " + conf),
        ]
        with open(conf) as f:
            original = f.read()
        for name, changes, lines, expected, fix in cases:
            with self.subTest(name):
                with open(conf, "w") as f:
                    f.write(original + lines)
                result = self.sandbox.run("check", env=dict(self.sandbox.env, **changes))
                output = result.stdout + result.stderr
                self.assertEqual(result.returncode, 1, output)
                self.assertIn("[missing] transcription settings: " + expected, output)
                line = output[output.index("[missing] transcription settings: "):]
                self.assertIn(fix, line.split("\n")[1])
                self.assertTrue(line.split("\n")[1].startswith("          fix: "), line)
                self.assertIn("Murmurly is not ready", output)
                self.assertNotIn("Murmurly is ready.", output)

    def test_check_without_an_api_key(self):
        stored = subprocess.run(["secret-tool", "lookup", "key", "Murmurly.OpenAIAPIKey"], capture_output=True)
        if stored.returncode == 0 and stored.stdout.strip():
            self.skipTest("the session's keyring holds a key")
        # The cloud chosen, the key is needed; by default (auto) the local engine takes over.
        sandbox = Sandbox(api_key=None)
        result = sandbox.run("check", env=dict(sandbox.env, MURMURLY_ENGINE="cloud"))
        output = result.stdout + result.stderr
        self.assertEqual(result.returncode, 1, output)
        self.assertIn("[missing] API key: not configured", output)
        result = sandbox.run("check")
        self.assertIn("engine: local, on this computer", result.stdout)
        self.assertIn("[warning] API key: not configured", result.stdout)

    def test_first_start_opens_the_configuration_window_once(self):
        sandbox = Sandbox(first_launch_done=False)
        try:
            app = RunningApp(sandbox)
            try:
                self.assertTrue(wait_until(lambda: visible_windows("Murmurly Configuration"), 10),
                                "no configuration window on the first start")
            finally:
                self.assertEqual(app.stop(), 0)
            with open(os.path.join(sandbox.config, "murmurly", "murmurly.conf")) as f:
                self.assertIn("Murmurly.DidShowConfigurationOnFirstLaunch=true", f.read())
            wait_until(lambda: not bus_name_owned(), 5)
            app = RunningApp(sandbox)
            try:
                time.sleep(1)
                self.assertEqual(visible_windows("Murmurly Configuration"), [])
            finally:
                app.stop()
        finally:
            sandbox.cleanup()
            wait_until(lambda: not bus_name_owned(), 5)

    def test_a_recording_left_by_a_killed_instance_is_kept_and_offered_at_the_next_start(self):
        server = rig.TranscriptionServer()
        sandbox = Sandbox(server)
        recorder = None
        try:
            app = RunningApp(sandbox)
            self.assertEqual(sandbox.run("press").returncode, 0)
            self.assertTrue(wait_until(lambda: remote_state() == "recording", 10), remote_state())
            left = wait_until(lambda: sandbox.recordings(), 5)
            self.assertTrue(left, "no recording in TMPDIR")
            time.sleep(1.6)  # past the first second, whose sound is then in the file
            app.process.kill()
            app.stop()
            self.assertTrue(wait_until(lambda: not bus_name_owned(), 5))
            self.assertEqual(sandbox.recordings(), left, "SIGKILL cannot delete a file: it should be left here")
            self.assertEqual(probe(left[0])["codec"], "aac", "complete up to its last second")

            # What is no leftover: a recording another process is writing, and files that
            # only look like ours (another name, a link).
            recorder = subprocess.Popen([BIN, "record", os.path.join(sandbox.root, "kept.m4a")], env=sandbox.env,
                                        stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
            self.assertIn("Recording into", recorder.stdout.readline())
            live = set(sandbox.recordings()) - set(left)
            self.assertEqual(len(live), 1, sandbox.recordings())
            others = [os.path.join(sandbox.tmp, name) for name in (
                "murmurly-notes.m4a", "murmurly-0f1e2d3c-4b5a-4978-8695-a4b3c2d1e0f9.m4a",
                "murmurly-0F1E2D3C-4B5A-4978-8695-A4B3C2D1E0F9.m4a.partial")]
            for path in others:
                with open(path, "w") as f:
                    f.write("not a leftover")
            link = os.path.join(sandbox.tmp, "murmurly-11111111-2222-4333-8444-555555555555.m4a")
            os.symlink(others[0], link)

            seen = notification_ids()
            app = RunningApp(sandbox)
            try:
                remaining = set(glob.glob(os.path.join(sandbox.tmp, "murmurly-*")))
                self.assertEqual(remaining, live | set(others) | {link})
                kept = sandbox.kept()
                self.assertEqual([os.path.basename(k) for k in kept], [os.path.basename(left[0])])
                self.assertEqual(os.stat(kept[0]).st_mode & 0o777, 0o600)
                self.assertOffered(seen, 1)
            finally:
                self.assertEqual(app.stop(), 0)
            recorder.send_signal(signal.SIGINT)
            self.assertEqual(recorder.wait(15), 0, recorder.stderr.read())
            self.assertTrue(os.path.getsize(os.path.join(sandbox.root, "kept.m4a")) > 0)
        finally:
            if recorder:
                if recorder.poll() is None:
                    recorder.kill()
                    recorder.wait()
                recorder.stdout.close()
                recorder.stderr.close()
            server.stop()
            sandbox.cleanup()

    def test_type_puts_mixed_text_into_a_qt_line_edit_exactly(self):
        rng = random.Random(9)
        alphabet = (list("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789 .,;:!?'\"()[]{}<>/\\|@#$%^&*-_=+~`")
                    + list("éèêàçœßøåñüÉÀ€£¥§°±×÷") + list("αβγδλπΩЖжщЯ") + list("中文字日本語한국어")
                    + list("→←↑↓✓✗♥★☃") + ["😀", "🎉", "👍", "🚀", "𝄞"])
        text = "".join(rng.choice(alphabet) for _ in range(2000))
        self.assertEqual(len(text), 2000)
        env = dict(self.sandbox.env, QT_LINUX_ACCESSIBILITY_ALWAYS_ON="1")
        window = subprocess.Popen([TARGET], env=env, stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        try:
            def ask(line):
                window.stdin.write(line + "\n")
                window.stdin.flush()
                return window.stdout.readline().strip()

            self.assertEqual(window.stdout.readline().strip(), "ready")
            self.assertEqual(ask("focus line"), "ok")
            result = self.sandbox.run("type", "-", stdin=text, timeout=120)
            self.assertEqual(result.returncode, 0, result.stderr)
            answer = ask("text line")
            self.assertTrue(answer.startswith("text "), answer)
            typed = bytes.fromhex(answer[len("text "):]).decode("utf-8")
            self.assertEqual(len(typed), len(text))
            self.assertEqual(typed, text)
        finally:
            window.stdin.close()
            window.wait(10)
            window.stdout.close()


class RunningInstanceTest(OfferChecks, unittest.TestCase):
    def setUp(self):
        self.assertFalse(bus_name_owned(), "another Murmurly is running in this session")
        self.server = rig.TranscriptionServer()
        self.sandbox = Sandbox(self.server)
        self.app = RunningApp(self.sandbox)

    def tearDown(self):
        try:
            self.app.stop()
        finally:
            self.server.stop()
            self.sandbox.cleanup()
            wait_until(lambda: not bus_name_owned(), 5)

    def dictate(self, start, stop):
        signals = StateSignals()
        try:
            result = self.sandbox.run(start)
            self.assertEqual(result.returncode, 0, result.stderr)
            self.assertTrue(wait_until(lambda: remote_state() == "recording", 10), remote_state())
            self.assertTrue(wait_until(lambda: self.sandbox.recordings(), 5), "no recording in TMPDIR")
            time.sleep(0.8)  # longer than the shortest press that counts
            result = self.sandbox.run(stop)
            self.assertEqual(result.returncode, 0, result.stderr)
            self.assertTrue(wait_until(lambda: self.server.requests() and remote_state() == "idle", 20),
                            (remote_state(), signals.states()))
            time.sleep(0.2)
            states = signals.states()
        finally:
            signals.stop()
        self.assertEqual(states[0], "recording", states)
        self.assertIn("transcribing", states)
        self.assertEqual(states[-1], "idle", states)
        self.assertNotIn("error", states)
        requests = self.server.requests()
        self.assertEqual(len(requests), 1)
        self.assertEqual(requests[0]["path"], "/v1/audio/transcriptions")
        self.assertEqual(requests[0]["headers"].get("Authorization"), "Bearer " + API_KEY)
        self.assertEqual(requests[0]["file"]["codec"], "aac")
        self.assertEqual(self.sandbox.recordings(), [], "the recording was not deleted")

    def test_press_and_release_drive_a_dictation(self):
        self.server.answer("pressed and released")
        self.dictate("press", "release")

    def test_toggle_presses_then_releases(self):
        self.server.answer("toggled")
        self.dictate("toggle", "toggle")

    def test_second_start_opens_the_configuration_window_and_exits(self):
        self.assertEqual(visible_windows("Murmurly Configuration"), [])
        second = subprocess.run([BIN], env=self.sandbox.env, capture_output=True, text=True, timeout=30)
        self.assertEqual(second.returncode, 0, second.stderr)
        self.assertTrue(wait_until(lambda: visible_windows("Murmurly Configuration"), 10),
                        "no configuration window")
        self.assertIsNone(self.app.process.poll(), "the first instance ended")
        self.assertTrue(bus_name_owned())

    def test_a_signal_during_a_recording_keeps_it_for_the_next_start(self):
        for sig in (signal.SIGTERM, signal.SIGINT, signal.SIGHUP):
            with self.subTest(signal=sig.name):
                self.assertEqual(self.sandbox.run("press").returncode, 0)
                self.assertTrue(wait_until(lambda: remote_state() == "recording", 10), remote_state())
                self.assertTrue(wait_until(lambda: self.sandbox.recordings(), 5), "no recording in TMPDIR")
                time.sleep(1.2)
                self.app.process.send_signal(sig)
                self.assertEqual(self.app.process.wait(15), 0)
                self.assertEqual(self.sandbox.recordings(), [])
                self.assertEqual(self.server.requests(), [], "a terminated recording was uploaded")
                kept = self.sandbox.kept()
                self.assertEqual(len(kept), 1)
                self.assertGreater(probe(kept[0])["duration"], 1.0, "the recording's file was not finished")
                self.assertTrue(wait_until(lambda: not bus_name_owned(), 5))
                self.app.stop()
                self.restart_and_retry(1)

    def test_sigterm_during_a_transcription_keeps_the_recording_and_the_next_start_offers_it(self):
        self.server.answer(mode="hold")
        self.assertEqual(self.sandbox.run("press").returncode, 0)
        self.assertTrue(wait_until(lambda: remote_state() == "recording", 10), remote_state())
        time.sleep(0.5)
        self.assertEqual(self.sandbox.run("release").returncode, 0)
        self.assertTrue(wait_until(lambda: remote_state() == "transcribing" and self.server.requests(), 10))
        self.app.process.send_signal(signal.SIGTERM)
        self.assertEqual(self.app.process.wait(15), 0)
        self.assertEqual(self.sandbox.recordings(), [])
        self.assertEqual(len(self.sandbox.kept()), 1)
        self.app.stop()
        self.server.release()
        self.server.answer("sent again")
        self.server.reset()
        self.restart_and_retry(1)

    def restart_and_retry(self, count):
        """A new start offers the kept recordings; `murmurly retry` sends them, and they go."""
        wait_until(lambda: not bus_name_owned(), 5)
        seen = notification_ids()
        self.app = RunningApp(self.sandbox)
        self.assertOffered(seen, count)
        retry = self.sandbox.run("retry")
        self.assertEqual(retry.returncode, 0, retry.stderr)
        self.assertTrue(wait_until(lambda: self.sandbox.kept() == [] and remote_state() == "idle", 20),
                        (self.sandbox.kept(), remote_state()))
        self.assertEqual(len(self.server.requests()), count)
        self.server.reset()

    def test_a_dictation_pressed_while_the_last_one_transcribes_is_typed_after_it(self):
        # The server takes its time with the first; the second is pressed meanwhile, answered at
        # once, and still typed second.
        self.server.answer_in_turn([("First sentence.", 3.0), ("Second sentence.", 0)])
        # The window first, then Murmurly, which follows the focus from its start.
        self.app.stop()
        wait_until(lambda: not bus_name_owned(), 5)
        target = rig.Target()
        try:
            self.app = RunningApp(self.sandbox)
            target.focus("line")
            signals = StateSignals()
            try:
                for n in (1, 2):
                    self.assertEqual(self.sandbox.run("press").returncode, 0)
                    self.assertTrue(wait_until(lambda: remote_state() == "recording", 10), remote_state())
                    time.sleep(0.6)
                    self.assertEqual(self.sandbox.run("release").returncode, 0)
                    self.assertTrue(wait_until(lambda: len(self.server.requests()) == n, 10))
                self.assertTrue(wait_until(lambda: target.text("line") == "First sentence. Second sentence.", 20),
                                (target.text("line"), signals.states(),
                                 [n["body"] for n in rig.notifications()][-3:]))
                self.assertTrue(wait_until(lambda: remote_state() == "idle", 10))
                states = signals.states()
            finally:
                signals.stop()
            self.assertEqual(states[:3], ["recording", "transcribing", "recording"], states)
            self.assertNotIn("error", states)
            self.assertEqual(self.sandbox.kept(), [], "delivered recordings are not kept")
            self.assertEqual(self.sandbox.recordings(), [])
        finally:
            target.stop()


STANDIN = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support", "standin_bus_service.py")


class PrivateBus:
    """A session bus of its own where nothing can be started, in `directory`."""

    def __init__(self, directory):
        config, socket = os.path.join(directory, "bus.conf"), os.path.join(directory, "bus")
        with open(config, "w") as f:
            f.write('<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"\n'
                    ' "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">\n'
                    '<busconfig><type>session</type><listen>unix:path=%s</listen><auth>EXTERNAL</auth>'
                    '<policy context="default"><allow send_destination="*" eavesdrop="true"/>'
                    '<allow eavesdrop="true"/><allow own="*"/></policy></busconfig>\n' % socket)
        self.process = subprocess.Popen(["dbus-daemon", "--nofork", "--nopidfile", "--config-file=" + config],
                                        stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        if not wait_until(lambda: os.path.exists(socket), 10):
            self.stop()
            raise AssertionError("the private bus did not start")
        self.address = "unix:path=" + socket

    def stop(self):
        self.process.terminate()
        self.process.wait(10)


class ShutdownAndResponsivenessTest(unittest.TestCase):
    def setUp(self):
        self.assertFalse(bus_name_owned(), "another Murmurly is running in this session")

    def tearDown(self):
        wait_until(lambda: not bus_name_owned(), 5)

    def test_quit_during_an_upload_types_and_copies_nothing_when_the_answer_comes_just_after(self):
        text = "typed after the quit"
        server = rig.TranscriptionServer()
        server.answer(text=text, mode="hold")
        sandbox = Sandbox(server)
        env = dict(sandbox.env, QT_LINUX_ACCESSIBILITY_ALWAYS_ON="1")
        window = subprocess.Popen([TARGET], env=env, stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)

        def ask(line):
            window.stdin.write(line + "\n")
            window.stdin.flush()
            return window.stdout.readline().strip()

        def typed():
            answer = ask("text line")
            return bytes.fromhex(answer[len("text "):]).decode("utf-8")

        app = None
        try:
            self.assertEqual(window.stdout.readline().strip(), "ready")
            self.assertEqual(ask("focus line"), "ok")
            # xclip stays behind as the selection's owner: keep it off the test's output, which
            # the test runner waits on until every holder has closed it.
            subprocess.run(["xclip", "-selection", "clipboard", "-i"], input="before", text=True, timeout=10,
                           stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            app = RunningApp(sandbox)
            self.assertEqual(sandbox.run("press").returncode, 0)
            self.assertTrue(wait_until(lambda: remote_state() == "recording", 10), remote_state())
            time.sleep(0.5)
            self.assertEqual(sandbox.run("release").returncode, 0)
            self.assertTrue(wait_until(server.requests, 20), "the upload never came")
            pill = wait_until(lambda: visible_windows("^Murmurly$"), 10)
            self.assertTrue(pill, "no pill while transcribing")
            app.process.send_signal(signal.SIGTERM)
            # The answer leaves just after the quit has taken the pill away.
            wait_until(lambda: not set(pill) & set(visible_windows("^Murmurly$")), 10)
            server.release()
            self.assertEqual(app.process.wait(20), 0)
            time.sleep(0.5)
            self.assertEqual(typed(), "", "text was typed after the quit")
            clipboard = subprocess.run(["xclip", "-selection", "clipboard", "-o"], capture_output=True, text=True,
                                       timeout=10).stdout
            self.assertNotIn(text, clipboard)
            self.assertEqual(sandbox.recordings(), [])
        finally:
            if app:
                app.stop()
            window.stdin.close()
            window.wait(10)
            window.stdout.close()
            server.stop()
            sandbox.cleanup()

    def test_quitting_is_quick_with_a_notification_server_that_never_answers(self):
        # It used to wait 5 s for each notice the server had not answered (the tray notice at
        # start here: the session has no tray).
        sandbox = Sandbox()
        bus = PrivateBus(sandbox.root)
        env = dict(sandbox.env, DBUS_SESSION_BUS_ADDRESS=bus.address)
        server = subprocess.Popen(["/usr/bin/python3", STANDIN, "silent", "org.freedesktop.Notifications"], env=env,
                                  stdout=subprocess.PIPE, text=True)
        app = None
        try:
            self.assertEqual(server.stdout.readline().strip(), "ready")
            app = subprocess.Popen([BIN], env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            # The server is asked its capabilities, then handed the notice.
            calls = [server.stdout.readline().strip() for _ in range(2)]
            self.assertEqual(calls[-1], "called Notify", calls)
            start = time.monotonic()
            app.send_signal(signal.SIGTERM)
            self.assertEqual(app.wait(60), 0)
            self.assertLess(time.monotonic() - start, 2.0)
        finally:
            if app and app.poll() is None:
                app.kill()
                app.wait()
            server.terminate()
            server.wait(10)
            server.stdout.close()
            bus.stop()
            sandbox.cleanup()

    def test_a_sound_server_that_never_answers_leaves_the_windows_and_the_bus_object_answering(self):
        sandbox = Sandbox()
        hung = rig.HungSoundServer(os.path.join(sandbox.root, "hung-native"))
        sandbox.env["PULSE_SERVER"] = "unix:" + os.path.join(sandbox.root, "hung-native")
        try:
            app = RunningApp(sandbox)
            try:
                self.assertEqual(remote_state(), "idle")
                # Opening the configuration window reads the status: it must not wait on the server.
                self.assertEqual(sandbox.run("configure").returncode, 0)
                self.assertEqual(remote_state(), "idle")
                threads = thread_count(app.process.pid)
                for _ in range(4):
                    self.assertEqual(sandbox.run("configure").returncode, 0)
                    self.assertEqual(remote_state(), "idle")
                self.assertTrue(visible_windows("Murmurly Configuration"))
                self.assertLessEqual(thread_count(app.process.pid), threads, "threads piled up")
            finally:
                self.assertEqual(app.stop(), 0)
        finally:
            hung.stop()
            sandbox.cleanup()


class MuteBus:
    """A socket at a bus address that accepts every connection and never says a word (as a
    session bus that hung does)."""

    def __init__(self, directory):
        import socket
        self.path = os.path.join(directory, "mute-bus")
        self.listener = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        self.listener.bind(self.path)
        self.listener.listen(16)
        self.connections = []
        self.thread = threading.Thread(target=self._accept, daemon=True)
        self.thread.start()
        self.address = "unix:path=" + self.path

    def _accept(self):
        while True:
            try:
                connection, _ = self.listener.accept()
            except OSError:
                return
            self.connections.append(connection)  # read nothing, answer nothing

    def stop(self):
        import socket
        self.listener.shutdown(socket.SHUT_RDWR)
        self.listener.close()
        for connection in self.connections:
            connection.close()


class UnansweringBusTest(unittest.TestCase):
    """What a compositor's key binding runs must end, and say why, when the session bus or
    the instance on it never answers."""

    BOUND = 2.0  # what the commands promise
    SLACK = 2.5  # starting the process, under load

    def setUp(self):
        self.sandbox = Sandbox()

    def tearDown(self):
        self.sandbox.cleanup()

    def timed(self, *args, env):
        start = time.monotonic()
        try:
            result = self.sandbox.run(*args, env=env, timeout=30)
        except subprocess.TimeoutExpired:
            self.fail("murmurly %s still waited after 30 s" % " ".join(args))
        return result, time.monotonic() - start

    def test_remote_commands_and_check_end_when_the_bus_never_answers(self):
        bus = MuteBus(self.sandbox.root)
        env = dict(self.sandbox.env, DBUS_SESSION_BUS_ADDRESS=bus.address)
        try:
            for command in ("press", "release", "toggle", "configure", "last", "retry"):
                with self.subTest(command=command):
                    result, took = self.timed(command, env=env)
                    self.assertEqual(result.returncode, 2, result.stderr)
                    self.assertIn("the session bus did not answer within 2 s", result.stderr)
                    self.assertLess(took, self.BOUND + self.SLACK)
            with self.subTest(command="check"):
                result, took = self.timed("check", env=env)
                self.assertIn("[warning] session bus: does not answer (waited 2 s)", result.stdout)
                self.assertIn("[ok]      API key: configured", result.stdout)  # from the environment
                self.assertIn("Murmurly is ready.", result.stdout)
                self.assertLess(took, self.BOUND + self.SLACK + 3)  # the sound and display probes too
        finally:
            bus.stop()

    def test_remote_commands_end_when_the_instance_never_answers(self):
        bus = PrivateBus(self.sandbox.root)
        env = dict(self.sandbox.env, DBUS_SESSION_BUS_ADDRESS=bus.address)
        standin = subprocess.Popen(["/usr/bin/python3", STANDIN, "silent", BUS_NAME], env=env,
                                   stdout=subprocess.PIPE, text=True)
        try:
            self.assertEqual(standin.stdout.readline().strip(), "ready")
            for command in ("press", "last", "retry"):
                with self.subTest(command=command):
                    result, took = self.timed(command, env=env)
                    self.assertEqual(result.returncode, 1, result.stderr)
                    self.assertEqual(result.stderr, "murmurly: the running Murmurly did not answer within 2 s.\n")
                    self.assertEqual(result.stdout, "")
                    self.assertLess(took, self.BOUND + self.SLACK)
                    self.assertTrue(standin.stdout.readline().startswith("called "))
        finally:
            standin.terminate()
            standin.wait(10)
            standin.stdout.close()
            bus.stop()


class OutsideTextTest(unittest.TestCase):
    """What the commands print of a server's or the user's settings shows no secret."""

    def setUp(self):
        self.sandbox = Sandbox()

    def tearDown(self):
        self.sandbox.cleanup()

    def test_check_hides_credentials_in_the_server_address(self):
        cases = [
            ("user and password", "https://user:hunter2-pass@proxy.example/v1", "hunter2-pass",
             "[ok]      endpoint: https://[credentials hidden]@proxy.example/v1/audio/transcriptions"),
            ("the key as the user", "https://%s@proxy.example/v1" % API_KEY, API_KEY[3:15],
             "[ok]      endpoint: https://[API key hidden]@proxy.example/v1/audio/transcriptions"),
            ("the key pasted as the address", API_KEY, API_KEY[3:15],
             "[missing] endpoint: The transcription server address is not an https:// address"),
            ("a token in the query", "http://example.com/v1?access_token=tok-98765", "tok-98765",
             "[missing] endpoint: Refusing to send the API key over unencrypted http://"),
        ]
        for name, address, secret, expected in cases:
            with self.subTest(name):
                result = self.sandbox.run("check", env=dict(self.sandbox.env, OPENAI_BASE_URL=address))
                output = result.stdout + result.stderr
                self.assertIn(expected, output)
                self.assertNotIn(secret, output)

    def test_transcribe_prints_neither_the_key_nor_escape_sequences(self):
        server = rig.TranscriptionServer()
        sandbox = Sandbox(server)
        recording = os.path.join(sandbox.tmp, "clip.m4a")
        with open(recording, "wb") as f:
            f.write(b"audio")
        try:
            server.answer(status=401, body='{"error":{"message":"Incorrect API key provided: %s"}}' % API_KEY)
            result = sandbox.run("transcribe", recording)
            self.assertEqual((result.returncode, result.stdout, result.stderr),
                             (1, "", "The server refused the API key (401).\n"))
            server.answer(text="ok\x1b]52;c;ZWNobyBoaQ==\x07\x1b[2J done\nnext\x08")
            result = sandbox.run("transcribe", recording)
            self.assertEqual((result.returncode, result.stdout, result.stderr), (0, "ok]52;c;ZWNobyBoaQ==[2J done next\n", ""))
        finally:
            server.stop()
            sandbox.cleanup()


if __name__ == "__main__":
    unittest.main(verbosity=2)
