#!/usr/bin/env python3
"""The running murmurly when its X server goes away, as at the end of every desktop session.

Each run gets an X server of its own (Xvfb on a display number it picks itself), so the
session's display stays up for the other tests; the session's bus and sound server stay too.
Paths come from the environment as for cli_test.py.
"""
import os
import signal
import subprocess
import time
import unittest

from cli_test import RunningApp, Sandbox, bus_name_owned, remote_state, rig, wait_until

# Murmurly ended in a crash (double free, SIGSEGV) or with status 1 in most runs, but not in
# all: each case runs this often.
RUNS_PER_CASE = 3
# With its configuration window open and the pointer moving over it, Qt's xcb platform met
# the broken connection before Murmurly did and ended it with status 1 in about one run of
# five (21 of 100): 24 runs miss that fault less than once in 200 suites, at a fraction of
# the time 100 runs took.
RUNS_WITH_WINDOW = 12


def assert_ended_cleanly(case, app, sandbox, server, display):
    """Murmurly ended by itself once its display went: status 0, no recording left behind in
    the temporary folder or uploaded, its bus name released."""
    try:
        status = app.process.wait(20)
    except subprocess.TimeoutExpired:
        case.fail("murmurly was still running 20 s after %s ended" % display)
    errors = app.process.stderr.read()
    case.assertEqual(status, 0, "murmurly ended with %s; its standard error:\n%s" % (
        "signal %s" % signal.Signals(-status).name if status < 0 else "status %d" % status, errors))
    case.assertEqual(sandbox.recordings(), [], "the recording was left behind")
    case.assertTrue(wait_until(lambda: not bus_name_owned(), 5), "the bus name is still owned")
    case.assertEqual(server.requests(), [], "a recording was uploaded")


def end_the_display_under(case, display_server, env, recording, window, how, what):
    """Murmurly runs on display_server's X display (env added to its environment), records
    and opens its configuration window as asked, then display_server ends with how: Murmurly
    must end by itself, cleanly."""
    sandbox = Sandbox(case.server)
    sandbox.env["DISPLAY"] = display_server.display
    sandbox.env.update(env)
    app = None
    pointer = None
    try:
        app = RunningApp(sandbox)
        if recording:
            case.assertEqual(sandbox.run("press").returncode, 0)
            case.assertTrue(wait_until(lambda: remote_state() == "recording", 10), remote_state())
            case.assertTrue(wait_until(lambda: sandbox.recordings(), 5), "no recording in TMPDIR")
        if window:
            case.assertEqual(sandbox.run("configure").returncode, 0)
            shown = wait_until(lambda: visible_windows_on(display_server.display, "Murmurly Configuration"), 10)
            case.assertTrue(shown, "no configuration window")
            # Every pass of Murmurly's loop then has X events to read and widgets to repaint.
            pointer = PointerSweep(display_server.display, shown[0])
        time.sleep(0.3)
        display_server.end(how)
        assert_ended_cleanly(case, app, sandbox, case.server, what)
        if recording:
            case.assertEqual(len(sandbox.kept()), 1, "the recording was not kept for the next start")
    finally:
        if pointer:
            pointer.stop()
        if app:
            app.stop()
        display_server.end(signal.SIGKILL)
        sandbox.cleanup()


class PrivateXServer:
    """Xvfb on the first free display number, which it picks itself."""

    def __init__(self):
        read_end, write_end = os.pipe()
        self.process = subprocess.Popen(
            ["Xvfb", "-displayfd", str(write_end), "-screen", "0", "1280x800x24", "-nolisten", "tcp"],
            pass_fds=(write_end,), stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        os.close(write_end)
        # Read up to the newline: the server writes it separately and ends if nobody reads it.
        with os.fdopen(read_end) as announced:
            number = announced.readline().strip()
        if not number:
            self.process.kill()
            self.process.wait()
            raise AssertionError("Xvfb did not start")
        self.display = ":" + number

    def end(self, how):
        # A killed server leaves its socket file behind. It stays: the next server on that
        # number replaces it, and another server may have done so already, even between a
        # check of the file and its removal (which then took that server's socket away).
        if self.process.poll() is None:
            self.process.send_signal(how)
        self.process.wait(10)


class DisplayLossTest(unittest.TestCase):
    def setUp(self):
        self.assertFalse(bus_name_owned(), "another Murmurly is running in this session")
        self.server = rig.TranscriptionServer()

    def tearDown(self):
        self.server.stop()
        wait_until(lambda: not bus_name_owned(), 5)

    def test_the_x_server_going_away_ends_murmurly_like_a_quit(self):
        # (whether it records, whether its configuration window is open, how the server ends: a
        # session's end terminates it, a crash kills it, how many runs)
        cases = [
            (False, False, signal.SIGTERM, RUNS_PER_CASE),
            (False, False, signal.SIGKILL, RUNS_PER_CASE),
            (True, False, signal.SIGTERM, RUNS_PER_CASE),
            (False, True, signal.SIGKILL, RUNS_WITH_WINDOW),
            (True, True, signal.SIGKILL, RUNS_WITH_WINDOW),
        ]
        for recording, window, how, runs in cases:
            for run in range(runs):
                with self.subTest(recording=recording, window=window, server_end=how.name, run=run):
                    self.end_the_server_while(recording, window, how)

    def end_the_server_while(self, recording, window, how):
        end_the_display_under(self, PrivateXServer(), {}, recording, window, how, "its X server")


class PointerSweep:
    """The pointer moving over a window, back and forth, until the X server goes (xdotool)."""

    MOVES = 20000  # about a second of moves here: past the end of the server

    def __init__(self, display, window):
        env = dict(os.environ, DISPLAY=display)
        geometry = subprocess.run(["xdotool", "getwindowgeometry", "--shell", window], capture_output=True,
                                  text=True, env=env, check=True).stdout
        values = dict(line.split("=", 1) for line in geometry.split())
        x, y, width, height = (int(values[k]) for k in ("X", "Y", "WIDTH", "HEIGHT"))
        moves = []
        for step in range(self.MOVES):
            moves += ["mousemove", str(x + step * 37 % width), str(y + step * 53 % height)]
        self.process = subprocess.Popen(["xdotool", *moves], env=env, stdout=subprocess.DEVNULL,
                                        stderr=subprocess.DEVNULL)

    def stop(self):
        if self.process.poll() is None:
            self.process.kill()
        self.process.wait()


def visible_windows_on(display, name):
    env = dict(os.environ, DISPLAY=display)
    result = subprocess.run(["xdotool", "search", "--onlyvisible", "--name", name], capture_output=True, text=True,
                            env=env)
    return result.stdout.split()


if __name__ == "__main__":
    unittest.main(verbosity=2)
