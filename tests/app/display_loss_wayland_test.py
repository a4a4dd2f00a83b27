#!/usr/bin/env python3
"""The running murmurly when its Wayland compositor goes away, as at the end of a Wayland session.

Murmurly's windows are on the compositor's XWayland, which ends with it. Each run starts a
headless sway of its own (with its own XWayland) inside scripts/wayland-session, which
provides the unprivileged user sway needs, the session bus and the sound server; the
session's own compositor stays up. Paths come from the environment as for cli_test.py.
"""
import os
import shutil
import signal
import subprocess
import tempfile
import unittest

from cli_test import bus_name_owned, rig, wait_until
from display_loss_test import end_the_display_under

# Qt's xcb platform met the lost XWayland before Murmurly did and ended it with status 1 in
# about one run of three (5 of 16): each case runs this often (each run starts a compositor
# of its own, so the count is kept small).
RUNS_PER_CASE = 4


class PrivateSway:
    """A headless sway with XWayland, on the next free Wayland socket and X display."""

    def __init__(self):
        self.folder = tempfile.mkdtemp(prefix="murmurly-sway-")
        announced = os.path.join(self.folder, "displays")
        config = os.path.join(self.folder, "sway.conf")
        with open(config, "w") as f:
            # sway's own programs see both displays it serves.
            f.write("xwayland force\noutput HEADLESS-1 resolution 1280x800\ndefault_border none\n"
                    "exec sh -c 'echo \"$WAYLAND_DISPLAY $DISPLAY\" > %s.new && mv %s.new %s'\n"
                    % (announced, announced, announced))
        env = dict(os.environ, WLR_BACKENDS="headless", WLR_LIBINPUT_NO_DEVICES="1", WLR_RENDERER="pixman")
        for name in ("WAYLAND_DISPLAY", "DISPLAY", "SWAYSOCK", "XAUTHORITY"):
            env.pop(name, None)
        self.process = subprocess.Popen(["sway", "-c", config], env=env, stdout=subprocess.DEVNULL,
                                        stderr=subprocess.DEVNULL)
        if not wait_until(lambda: os.path.exists(announced), 20):
            self.end(signal.SIGKILL)
            raise AssertionError("sway did not start")
        with open(announced) as f:
            self.wayland_display, self.display = f.read().split()
        x_env = dict(os.environ, DISPLAY=self.display)
        ready = wait_until(lambda: subprocess.run(["xdpyinfo"], env=x_env, stdout=subprocess.DEVNULL,
                                                  stderr=subprocess.DEVNULL).returncode == 0, 20)
        if not ready:
            self.end(signal.SIGKILL)
            raise AssertionError("sway's XWayland did not answer")

    def end(self, how):
        if self.process.poll() is None:
            self.process.send_signal(how)
        self.process.wait(10)
        shutil.rmtree(self.folder, ignore_errors=True)


class CompositorLossTest(unittest.TestCase):
    def setUp(self):
        self.assertFalse(bus_name_owned(), "another Murmurly is running in this session")
        self.server = rig.TranscriptionServer()

    def tearDown(self):
        self.server.stop()
        wait_until(lambda: not bus_name_owned(), 5)

    def test_the_compositor_going_away_ends_murmurly_like_a_quit(self):
        # How the compositor ends: a session's end terminates it, a crash kills it. Murmurly
        # records, its configuration window is open and the pointer moves over it.
        for how in (signal.SIGTERM, signal.SIGKILL):
            for run in range(RUNS_PER_CASE):
                with self.subTest(compositor_end=how.name, run=run):
                    self.end_the_compositor(how)

    def end_the_compositor(self, how):
        sway = PrivateSway()
        end_the_display_under(self, sway, {"WAYLAND_DISPLAY": sway.wayland_display}, True, True, how,
                              "its compositor")


if __name__ == "__main__":
    unittest.main(verbosity=2)
