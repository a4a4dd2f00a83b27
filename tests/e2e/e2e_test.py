#!/usr/bin/env python3
"""Whole dictations through the real murmurly binary in the private test session: a real
key press through XTEST (and `murmurly press` / `release`), speech into the session's
microphone, a local transcription server, a real Qt window to type into.

Run inside scripts/test-session. With MURMURLY_SCREENSHOT_DIR set, the desktop variant
saves its screenshots there (e2e-*.png).
"""
import os
import signal
import subprocess
import tempfile
import time
import unittest

import rig
from rig import wait_until

TRANSCRIPT = "Café déjà vu, naïve façade 🎉 你好世界"
ERROR_TITLE = "Murmurly Error"
KEPT_SENTENCE = ' The recording is kept: choose "Retry" in Murmurly\'s menu, or run "murmurly retry".'


class DictationCase(unittest.TestCase):
    """One app instance, one server, one target window for the whole class."""

    app_kwargs = {}

    @classmethod
    def setUpClass(cls):
        cls.dir = tempfile.mkdtemp(prefix="murmurly-e2e-")
        cls.app = cls.target = cls.states = cls.server = None
        try:
            cls.startRig()
        except BaseException:
            cls.tearDownClass()
            raise

    @classmethod
    def startRig(cls):
        cls.x11 = rig.X11()
        cls.server = rig.TranscriptionServer()
        cls.speech = rig.Speech(cls.dir)
        cls.states = rig.StateWatcher()
        cls.startDesktop()
        cls.target = rig.Target()
        cls.app = rig.App(cls.server.url, cls.dir, **cls.app_kwargs)

    @classmethod
    def startDesktop(cls):
        pass

    @classmethod
    def tearDownClass(cls):
        for part in (cls.app, cls.target, cls.states, cls.server, cls):
            try:
                if part is cls:
                    cls.stopDesktop()
                elif part:
                    part.stop()
            except Exception:
                pass

    @classmethod
    def stopDesktop(cls):
        pass

    def setUp(self):
        self.server.reset()
        self.server.answer(text=TRANSCRIPT)
        self.target.clear()
        self.target.focus("line")
        self.seen = rig.notification_ids()

    def tearDown(self):
        self.speech.stop()
        self.x11.key(rig.TRIGGER_KEYCODE, False)

    # -- helpers --

    def press(self):
        self.x11.key(rig.TRIGGER_KEYCODE, True)

    def release(self):
        self.x11.key(rig.TRIGGER_KEYCODE, False)

    def dictate(self, hold=1.0, during=None):
        """Holds the trigger for hold seconds while speech plays; returns (mark, release time)."""
        mark = self.states.mark()
        self.speech.start()
        self.press()
        self.assertIsNotNone(self.states.wait_for("recording", mark, 5), "no recording state")
        if during:
            during()
        time.sleep(max(0.0, hold - 0.05))
        released = time.monotonic()
        self.release()
        self.speech.stop()
        return mark, released

    def wait_idle_after(self, mark, timeout=15):
        t = self.states.wait_for("idle", mark + 1, timeout)
        self.assertIsNotNone(t, "never back to idle; states: %s" % self.states.states(mark))
        return t

    def new_notifications(self):
        return [n for n in rig.notifications() if n["id"] not in self.seen]

    def assertKeepsFocus(self):
        self.assertTrue(self.target.has_focus(self.x11), "the target lost the keyboard focus to %#x" % self.x11.focus())

    def assertNoRecordingLeft(self):
        self.assertEqual(self.app.recordings(), [])

    def assertTyped(self, field, text):
        wait_until(lambda: self.target.text(field) == text, 10)
        self.assertEqual(self.target.text(field), text, "notifications: %s" % self.new_notifications())

    def assertWorks(self, field="line"):
        """One ordinary dictation ends with the transcript typed."""
        self.server.answer(text=TRANSCRIPT)
        self.target.clear()
        mark, _ = self.dictate(hold=0.6)
        self.wait_idle_after(mark)
        self.assertTyped(field, TRANSCRIPT)


class KeyTrigger(DictationCase):
    """The trigger key on X11, no window manager."""

    def test_happy_path_into_a_line_edit(self):
        hold = 2.0
        mark, released = self.dictate(hold, during=lambda: self.assertKeepsFocus())
        self.wait_idle_after(mark)
        self.assertEqual(self.states.states(mark), ["recording", "transcribing", "inserting", "idle"],
                         self.new_notifications())
        self.assertTyped("line", TRANSCRIPT)
        self.assertKeepsFocus()

        requests = self.server.requests()
        self.assertEqual(len(requests), 1)
        request = requests[0]
        self.assertEqual(request["path"], "/v1/audio/transcriptions")
        self.assertEqual(request["headers"].get("Authorization"), "Bearer sk-e2e")
        self.assertEqual(request["parts"], ["model", "language", "response_format", "temperature", "file"])
        self.assertEqual(request["fields"], {"model": "whisper-1", "language": "en", "response_format": "json",
                                             "temperature": "0"})
        audio = request["file"]
        self.assertRegex(audio["filename"], r"^murmurly-(part-)?[0-9A-F]{8}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{12}\.m4a$")
        self.assertEqual((audio["codec"], audio["sample_rate"], audio["channels"]), ("aac", 44100, 1))
        self.assertAlmostEqual(audio["duration"], hold, delta=0.5)
        self.assertNoRecordingLeft()
        self.assertEqual(self.new_notifications(), [])

    def test_press_shorter_than_minimum_sends_and_types_nothing(self):
        mark = self.states.mark()
        self.press()
        time.sleep(0.05)
        self.release()
        self.assertIsNotNone(self.states.wait_for("recording", mark, 5))
        self.wait_idle_after(mark)
        time.sleep(0.5)
        self.assertNotIn("transcribing", self.states.states(mark))
        self.assertEqual(self.server.requests(), [])
        self.assertEqual(self.target.text("line"), "")
        self.assertNoRecordingLeft()
        self.assertEqual(rig.microphone_streams(self.app.pid), [])
        self.assertKeepsFocus()

    def test_button_focused_copies_to_clipboard(self):
        self.target.focus("button")
        mark, _ = self.dictate(1.0)
        self.assertIsNotNone(self.states.wait_for("inserting", mark, 10))
        # The pill comes back with its message for two seconds.
        shown = wait_until(rig.pill_windows, 2)
        self.assertTrue(shown, "the pill did not show the clipboard message")
        shown_at = time.monotonic()
        self.wait_idle_after(mark)
        self.assertKeepsFocus()
        gone = wait_until(lambda: not rig.pill_windows(), 4)
        self.assertTrue(gone, "the pill's message did not go away")
        self.assertAlmostEqual(time.monotonic() - shown_at, 2.0, delta=0.8)

        clip = subprocess.run(["xclip", "-o", "-selection", "clipboard"], capture_output=True, timeout=5).stdout
        self.assertEqual(clip.decode("utf-8"), TRANSCRIPT)
        notes = self.new_notifications()
        self.assertEqual([(n["summary"], n["body"]) for n in notes],
                         [("Murmurly", "No editable field focused. Transcript copied to clipboard.")])
        self.assertEqual(self.target.text("line"), "")
        self.assertNoRecordingLeft()

    def test_server_failures_show_one_error_and_recover(self):
        # Every failure keeps its recording; one that may pass (5xx, no answer) is tried twice.
        echoed = "Transcription error: OpenAI transcription failed (500): echo [API key hidden] "
        kept = KEPT_SENTENCE
        cases = [
            ("huge reply repeating the key", dict(status=500, body="echo sk-e2e\r\n" + "x" * 900000),
             echoed + "x" * (499 - len(echoed)) + "\u2026" + kept, 2),
            ("500", dict(status=500, body='{"error":"boom"}'),
             "Transcription error: OpenAI transcription failed (500): boom" + kept, 2),
            ("401", dict(status=401, body="Incorrect API key provided: sk-e2e"),
             "Transcription error: The server refused the API key (401)." + kept, 1),
            ("not JSON", dict(status=200, body="<html>hello</html>"),
             "Transcription error: Failed to decode OpenAI transcription response." + kept, 1),
            ("blank text", dict(text=" \n "), "Transcription error: OpenAI returned an empty transcript." + kept, 1),
            ("never answers", dict(mode="hold"),
             "Transcription error: Operation timed out: no data moved for 1500 milliseconds" + kept, 2),
        ]
        for name, answer, message, uploads in cases:
            with self.subTest(name):
                self.seen = rig.notification_ids()
                self.server.reset()
                self.server.answer(**answer)
                self.target.clear()
                mark, _ = self.dictate(0.6)
                t_error = self.states.wait_for("error", mark, 15)
                self.assertIsNotNone(t_error, self.states.states(mark))
                t_idle = self.wait_idle_after(mark)
                self.assertAlmostEqual(t_idle - t_error, 1.2, delta=0.4)
                self.assertEqual([(n["summary"], n["body"]) for n in self.new_notifications()],
                                 [(ERROR_TITLE, message)])
                self.assertEqual(len(self.server.requests()), uploads)
                self.assertEqual(self.target.text("line"), "")
                self.assertNoRecordingLeft()
                self.assertKeepsFocus()
                self.assertWorks()

    def test_refused_connection_shows_one_error_and_recovers(self):
        # The app's endpoint is a port where nothing listens any more.
        self.app.stop()
        closed = rig.TranscriptionServer()
        url = closed.url
        closed.stop()
        app = rig.App(url, os.path.join(self.dir, "refused"))
        self.seen = rig.notification_ids()  # not the start's own notices
        try:
            mark, _ = self.dictate(0.6)
            t_error = self.states.wait_for("error", mark, 15)
            self.assertIsNotNone(t_error, self.states.states(mark))
            t_idle = self.wait_idle_after(mark)
            self.assertAlmostEqual(t_idle - t_error, 1.2, delta=0.4)
            notes = self.new_notifications()
            self.assertEqual(len(notes), 1, notes)
            self.assertEqual(notes[0]["summary"], ERROR_TITLE)
            self.assertRegex(notes[0]["body"], r"^Transcription error: .*(Connection refused|onnect)")
            self.assertEqual(app.recordings(), [])
            self.assertKeepsFocus()
            # The next dictation works once the server is back on that port.
            port = int(url.rsplit(":", 1)[1])
            back = rig.TranscriptionServer(port)
            try:
                back.answer(text=TRANSCRIPT)
                self.target.clear()
                mark, _ = self.dictate(0.6)
                self.wait_idle_after(mark)
                self.assertTyped("line", TRANSCRIPT)
            finally:
                back.stop()
        finally:
            app.stop()
            type(self).app = rig.App(self.server.url, self.dir)

    def test_key_chatter_leaves_no_stream_open(self):
        mark = self.states.mark()
        for i in range(50):
            self.press()
            time.sleep(0.005 + (i % 7) * 0.006)
            self.release()
            time.sleep(0.005 + (i % 5) * 0.005)
        self.assertTrue(wait_until(lambda: rig.current_state() == "idle", 20), self.states.states(mark))
        time.sleep(0.3)
        self.assertTrue(self.app.alive(), "murmurly ended")
        self.assertEqual(rig.current_state(), "idle")
        self.assertTrue(wait_until(lambda: rig.microphone_streams(self.app.pid) == [], 3),
                        "a microphone stream is still open")
        self.assertNoRecordingLeft()
        self.assertKeepsFocus()
        self.assertWorks()

    def test_press_flood_is_coalesced(self):
        # Each edge used to become a job of its own: 500 taps replayed a recording each, one
        # after another, for seconds after the burst, and held up the main thread.
        mark = self.states.mark()
        self.x11.taps(rig.TRIGGER_KEYCODE, 500)
        asked = time.monotonic()
        self.assertIsNotNone(rig.current_state())
        self.assertLess(time.monotonic() - asked, 2.0, "State() was held up by the burst")
        self.assertTrue(wait_until(lambda: rig.current_state() == "idle", 10), self.states.states(mark))
        time.sleep(0.5)
        self.assertEqual(rig.current_state(), "idle")
        # A few recordings may start and end while the burst is still being read; one per tap
        # means stale presses were replayed.
        self.assertLess(self.states.states(mark).count("recording"), 50, "stale presses were replayed")
        self.assertTrue(wait_until(lambda: rig.microphone_streams(self.app.pid) == [], 3),
                        "a microphone stream is still open")
        self.assertNoRecordingLeft()
        self.assertWorks()


class RemoteTrigger(DictationCase):
    """`murmurly press` / `murmurly release` from another process, into the plain text edit."""

    def test_press_and_release_commands_dictate(self):
        self.target.focus("plain")
        mark = self.states.mark()
        self.speech.start()
        self.assertEqual(self.app.remote("press"), 0)
        self.assertIsNotNone(self.states.wait_for("recording", mark, 5))
        time.sleep(1.0)
        self.assertEqual(self.app.remote("release"), 0)
        self.speech.stop()
        self.wait_idle_after(mark)
        self.assertEqual(self.states.states(mark), ["recording", "transcribing", "inserting", "idle"])
        self.assertTyped("plain", TRANSCRIPT)
        self.assertEqual(len(self.server.requests()), 1)
        self.assertNoRecordingLeft()
        self.assertKeepsFocus()

    def test_toggle_twice_dictates(self):
        self.target.focus("plain")
        mark = self.states.mark()
        self.speech.start()
        self.assertEqual(self.app.remote("toggle"), 0)
        self.assertIsNotNone(self.states.wait_for("recording", mark, 5))
        time.sleep(0.6)
        self.assertEqual(self.app.remote("toggle"), 0)
        self.speech.stop()
        self.wait_idle_after(mark)
        self.assertTyped("plain", TRANSCRIPT)


class KeptRecording(DictationCase):
    """A recording whose upload failed twice is kept, and `murmurly retry` sends it again."""

    @classmethod
    def startRig(cls):
        cls.cache = os.path.join(tempfile.mkdtemp(prefix="murmurly-e2e-cache-"), "cache")
        cls.app_kwargs = {"extra_env": {"XDG_CACHE_HOME": cls.cache}}
        super().startRig()

    def command(self, *words):
        return subprocess.run([self.app.binary, *words], env=self.app.env, capture_output=True, text=True, timeout=10)

    def kept(self):
        folder = os.path.join(self.cache, "murmurly", "failed-recordings")
        return sorted(os.path.join(folder, name) for name in os.listdir(folder)) if os.path.isdir(folder) else []

    def test_retry_sends_the_kept_recording_and_types_it_where_the_focus_is_now(self):
        last = self.command("last")
        self.assertEqual((last.returncode, last.stdout), (1, ""))
        self.assertIn("No transcript yet in this run.", last.stderr)

        # The server fails twice: the recording is kept, privately, and the error says how to send it.
        self.server.answer(status=503, body="overloaded")
        mark, _ = self.dictate(1.0)
        self.assertIsNotNone(self.states.wait_for("error", mark, 20), self.states.states(mark))
        self.wait_idle_after(mark)
        self.assertEqual(len(self.server.requests()), 2)
        self.assertEqual([n["body"] for n in self.new_notifications()],
                         ["Transcription error: OpenAI transcription failed (503): overloaded" + KEPT_SENTENCE])
        kept = self.kept()
        self.assertEqual(len(kept), 1)
        self.assertEqual(os.stat(kept[0]).st_mode & 0o777, 0o600)
        self.assertEqual(os.stat(os.path.dirname(kept[0])).st_mode & 0o777, 0o700)
        self.assertNoRecordingLeft()
        sent = self.server.requests()[0]

        # The server is back, and the focus has moved to another field meanwhile.
        self.server.reset()
        self.server.answer(text=TRANSCRIPT)
        self.target.focus("plain")
        mark = self.states.mark()
        retry = self.command("retry")
        self.assertEqual((retry.returncode, retry.stdout), (0, "Sending the kept recording again.\n"), retry.stderr)
        self.wait_idle_after(mark)
        self.assertEqual(self.states.states(mark), ["transcribing", "inserting", "idle"])
        self.assertTyped("plain", TRANSCRIPT)
        self.assertEqual(self.target.text("line"), "")
        self.assertEqual(self.kept(), [])
        again = self.server.requests()
        self.assertEqual(len(again), 1)
        self.assertEqual(again[0]["size"], sent["size"], "the same recording went out again")

        last = self.command("last")
        self.assertEqual((last.returncode, last.stdout), (0, TRANSCRIPT + "\n"))
        nothing = self.command("retry")
        self.assertEqual(nothing.returncode, 1)
        self.assertIn("murmurly: No recording is waiting to be sent again.", nothing.stderr)


class NoAPIKey(DictationCase):
    """No key anywhere: an error before anything is recorded."""

    @classmethod
    def setUpClass(cls):
        rig.clear_stored_api_key()
        # The cloud chosen: without a key nothing is recorded (auto would use the local engine).
        cls.app_kwargs = {"api_key": None, "extra_env": {"MURMURLY_ENGINE": "cloud"}}
        super().setUpClass()

    def test_missing_key_records_nothing(self):
        seen_files = set()
        streams = []
        mark = self.states.mark()
        self.press()
        end = time.monotonic() + 0.8
        while time.monotonic() < end:
            seen_files.update(self.app.recordings())
            streams += rig.microphone_streams(self.app.pid)
            time.sleep(0.02)
        self.release()
        t_error = self.states.wait_for("error", mark, 5)
        self.assertIsNotNone(t_error, self.states.states(mark))
        self.assertNotIn("recording", self.states.states(mark))
        t_idle = self.wait_idle_after(mark)
        self.assertAlmostEqual(t_idle - t_error, 1.2, delta=0.4)
        self.assertEqual([(n["summary"], n["body"]) for n in self.new_notifications()],
                         [(ERROR_TITLE, "OPENAI_API_KEY is not configured.")])
        self.assertEqual(seen_files, set())
        self.assertEqual(streams, [])
        self.assertEqual(self.server.requests(), [])
        self.assertEqual(self.target.text("line"), "")
        self.assertKeepsFocus()


class Desktop(DictationCase):
    """With a tray host (trayer), a window manager (openbox) and a compositor (xcompmgr):
    the tray icon follows the state; screenshots of every pill mode and the tray."""

    app_kwargs = {"idle_timeout_ms": 10000}  # the server takes its time here on purpose

    @classmethod
    def startDesktop(cls):
        cls.desktop = []
        null = subprocess.DEVNULL
        cls.desktop.append(subprocess.Popen(["openbox", "--sm-disable"], stdout=null, stderr=null))
        time.sleep(0.5)
        cls.desktop.append(subprocess.Popen(["xcompmgr"], stdout=null, stderr=null))
        cls.desktop.append(subprocess.Popen(
            ["trayer", "--edge", "top", "--align", "right", "--widthtype", "pixel", "--width", "120",
             "--height", "32", "--SetDockType", "true", "--transparent", "false", "--tint", "0x303030"],
            stdout=null, stderr=null))
        time.sleep(0.8)
        cls.shots = os.environ.get("MURMURLY_SCREENSHOT_DIR") or os.path.join(cls.dir, "shots")
        os.makedirs(cls.shots, exist_ok=True)

    @classmethod
    def stopDesktop(cls):
        # Politely, so the next windows of the session still get the focus.
        for p in reversed(cls.desktop):
            p.send_signal(signal.SIGTERM)
            try:
                p.wait(5)
            except subprocess.TimeoutExpired:
                p.kill()

    def tray(self):
        windows = rig.windows_named("^panel$") or []
        out = subprocess.run(["xdotool", "search", "--onlyvisible", "--class", "trayer"],
                             capture_output=True, text=True).stdout.split()
        windows = [int(w) for w in out] or windows
        self.assertTrue(windows, "no tray window")
        x, y, w, h, _ = rig.window_geometry(windows[0])
        return (x, y, w, h)

    def grab_tray(self):
        x, y, w, h = self.tray()
        return self.x11.grab(x, y, w, h)

    def shoot(self, name, rect=None):
        if rect:
            width, height, rgb = self.x11.grab(*rect)
        else:
            width, height, rgb = self.x11.grab()
        rig.write_png(os.path.join(self.shots, "e2e-%s.png" % name), width, height, rgb)

    def pill_rect(self, margin=40):
        found = wait_until(rig.pill_windows, 2)
        self.assertTrue(found, "no pill")
        x, y, w, h = found[0][1]
        return (max(0, x - margin), max(0, y - margin), w + 2 * margin, h + 2 * margin)

    def test_tray_follows_the_state_and_pill_modes(self):
        idle_icon = self.grab_tray()
        self.shoot("tray-idle", self.tray_area())

        # Recording: the pill with live bars, the tray's recording icon.
        self.server.answer(text=TRANSCRIPT, delay=1.5)
        mark = self.states.mark()
        self.speech.start()
        self.press()
        self.assertIsNotNone(self.states.wait_for("recording", mark, 5))
        time.sleep(1.0)
        self.assertKeepsFocus()
        recording_icon = self.grab_tray()
        self.assertNotEqual(recording_icon, idle_icon, "the tray icon did not change for recording")
        self.shoot("pill-recording", self.pill_rect())
        self.shoot("tray-recording", self.tray_area())
        self.shoot("desktop-recording")
        self.release()
        self.speech.stop()

        # Transcribing: the server takes its time.
        self.assertIsNotNone(self.states.wait_for("transcribing", mark, 5))
        time.sleep(0.4)
        self.shoot("pill-transcribing", self.pill_rect())
        transcribing_icon = self.grab_tray()
        self.assertNotEqual(transcribing_icon, idle_icon)
        self.wait_idle_after(mark)
        self.assertTyped("line", TRANSCRIPT)
        self.assertKeepsFocus()
        self.assertTrue(wait_until(lambda: self.grab_tray() == idle_icon, 2), "the tray icon did not return to idle")

        # The clipboard message.
        self.target.focus("button")
        self.server.answer(text=TRANSCRIPT)
        mark, _ = self.dictate(0.6)
        self.assertIsNotNone(self.states.wait_for("inserting", mark, 10))
        self.shoot("pill-message", self.pill_rect())
        self.wait_idle_after(mark)
        self.assertKeepsFocus()

        # An error: the tray's warning, then idle 1.2 s later.
        self.target.focus("line")
        wait_until(lambda: not rig.pill_windows(), 4)
        self.server.answer(status=500, body="overloaded")
        mark, _ = self.dictate(0.6)
        t_error = self.states.wait_for("error", mark, 10)
        self.assertIsNotNone(t_error)
        time.sleep(0.2)
        error_icon = self.grab_tray()
        self.shoot("tray-error", self.tray_area())
        self.assertNotEqual(error_icon, idle_icon)
        self.assertNotEqual(error_icon, recording_icon)
        t_idle = self.wait_idle_after(mark)
        self.assertAlmostEqual(t_idle - t_error, 1.2, delta=0.4)
        self.assertTrue(wait_until(lambda: self.grab_tray() == idle_icon, 2))
        self.assertKeepsFocus()
        self.assertWorks()

    def tray_area(self):
        x, y, w, h = self.tray()
        width = 320
        return (max(0, x + w - width), 0, width, max(h + 8, 48))


class SoundServerStops(DictationCase):
    """Runs last: it stops the session's sound server and starts it again."""

    def test_sound_server_stopping_mid_recording(self):
        pulse = rig.process_with_marker("pulseaudio")
        self.assertIsNotNone(pulse, "the session's sound server was not found")
        session_pa = os.path.join(os.environ["MURMURLY_SESSION_DIR"], "pulse", "session.pa")
        mark = self.states.mark()
        self.speech.start()
        self.press()
        self.assertIsNotNone(self.states.wait_for("recording", mark, 5))
        time.sleep(0.7)
        os.kill(pulse, signal.SIGTERM)
        self.assertTrue(wait_until(lambda: not os.path.exists("/proc/%d" % pulse), 5))
        self.speech.stop()
        time.sleep(0.5)
        self.release()
        try:
            # What was said before the cut is sent and typed, with a notice of the cut.
            self.wait_idle_after(mark)
            self.assertNotIn("error", self.states.states(mark))
            notes = self.new_notifications()
            self.assertEqual([(n["summary"], n["body"]) for n in notes],
                             [("Murmurly", "The sound server stopped during the recording. What was recorded until "
                                           "then is being sent.")], self.server.requests())
            self.assertEqual(len(self.server.requests()), 1)
            self.assertTyped("line", TRANSCRIPT)
            self.assertTrue(self.app.alive())
            self.assertNoRecordingLeft()

            # A press while no sound server runs names the sound server, not a refused permission.
            self.seen = rig.notification_ids()
            mark = self.states.mark()
            self.press()
            t_error = self.states.wait_for("error", mark, 15)
            self.release()
            self.assertIsNotNone(t_error, self.states.states(mark))
            self.wait_idle_after(mark)
            self.assertEqual([(n["summary"], n["body"]) for n in self.new_notifications()],
                             [(ERROR_TITLE, "Audio error: The sound server (PulseAudio or PipeWire) is not running "
                                            "or does not answer.")])
        finally:
            restart_sound_server(session_pa)
        self.assertWorks()


def restart_sound_server(session_pa):
    """Starts the session's sound server again as scripts/test-session does."""
    log = open(os.path.join(os.environ["MURMURLY_SESSION_DIR"], "session.log"), "a")
    subprocess.Popen(["pulseaudio", "-n", "-F", session_pa, "--daemonize=no", "--exit-idle-time=-1",
                      "--log-target=stderr"], stdout=log, stderr=log, start_new_session=True)
    wait_until(lambda: subprocess.run(["pactl", "info"], capture_output=True).returncode == 0, 10)
    subprocess.Popen(["parec", "--latency-msec=10", "-d", "murmurly_mic.monitor"], stdout=subprocess.DEVNULL,
                     stderr=log, start_new_session=True)
    time.sleep(0.3)


def load_tests(loader, tests, pattern):
    suite = unittest.TestSuite()
    for case in (KeyTrigger, RemoteTrigger, NoAPIKey, Desktop, SoundServerStops):
        suite.addTests(loader.loadTestsFromTestCase(case))
    return suite


if __name__ == "__main__":
    unittest.main(verbosity=2)
