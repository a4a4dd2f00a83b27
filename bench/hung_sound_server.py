#!/usr/bin/env python3
"""How long the real murmurly binary's bus object takes to answer while its configuration
window opens, with a sound server that accepts connections and never answers, against the
same call while nothing opens (the baseline, same run); and whether threads pile up.

  scripts/test-session -- bench/hung_sound_server.py [--rounds N]

MURMURLY_BIN names the program (default build/bin/murmurly). Prints figures; asserts nothing.
"""
import argparse
import os
import statistics
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "e2e"))
import rig  # noqa: E402


def state_call_seconds():
    began = time.monotonic()
    state = rig.current_state()
    return time.monotonic() - began, state


def threads(pid):
    return len(os.listdir("/proc/%d/task" % pid))


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--rounds", type=int, default=10)
    args = parser.parse_args()
    directory = tempfile.mkdtemp(prefix="murmurly-hung-")
    hung = rig.HungSoundServer(os.path.join(directory, "hung-native"))
    app = rig.App("http://127.0.0.1:9", directory, extra_env={"PULSE_SERVER": "unix:" + hung.path})
    try:
        time.sleep(1.0)
        threads_before = threads(app.pid)
        idle, opening, commands = [], [], []
        for _ in range(args.rounds):
            idle.append(state_call_seconds()[0])
            time.sleep(0.2)
        for _ in range(args.rounds):
            began = time.monotonic()
            app.remote("configure")  # answered once the window has opened
            commands.append(time.monotonic() - began)
            # The window opens on the main thread's next turn: the slowest of the calls
            # made during the next half second is the wait it caused.
            began, slowest = time.monotonic(), 0.0
            while time.monotonic() - began < 0.5:
                slowest = max(slowest, state_call_seconds()[0])
            opening.append(slowest)
            time.sleep(0.3)
        threads_after = threads(app.pid)
        print("== bus object answer with a hung sound server (pid %d, %d rounds)" % (app.pid, args.rounds))
        print("state call at rest:           median %6.1f ms, max %6.1f ms" % (
            statistics.median(idle) * 1000, max(idle) * 1000))
        print("slowest call as the window opens: median %6.1f ms, max %6.1f ms  (x%.1f of at rest)" % (
            statistics.median(opening) * 1000, max(opening) * 1000,
            statistics.median(opening) / statistics.median(idle)))
        # The command's own start and bus round trip, measured with a method that opens nothing.
        starts = []
        for _ in range(args.rounds):
            began = time.monotonic()
            subprocess.run([rig.MURMURLY, "--version"], capture_output=True)
            starts.append(time.monotonic() - began)
        base = statistics.median(starts)
        print("murmurly configure (answered once the window is open): median %6.1f ms, max %6.1f ms; "
              "the GUI thread's part (less a bare start of the program, %.1f ms): %.1f ms" % (
                  statistics.median(commands) * 1000, max(commands) * 1000, base * 1000,
                  (statistics.median(commands) - base) * 1000))
        print("threads: %d before, %d after %d openings; sound server connections held: %d" % (
            threads_before, threads_after, args.rounds, len(hung.held)))
    finally:
        app.stop()


if __name__ == "__main__":
    main()
