#!/usr/bin/env python3
"""Whole-dictation figures of the real murmurly binary, in the private test session:
release to last character typed for 1, 10 and 60 s of speech (server answering at once),
press to recording, bytes uploaded per second of speech, and CPU, memory and wake-ups of
the idle app over 60 s and while recording.

  scripts/test-session -- bench/e2e_latency.py [--long SECONDS] [--idle SECONDS]

Needs build/bin/murmurly and build/bin/insertion_target_window (or MURMURLY_BIN and
TARGET_WINDOW). Prints figures; asserts nothing.
"""
import argparse
import glob
import os
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "e2e"))
import rig  # noqa: E402

CLOCK_TICKS = os.sysconf("SC_CLK_TCK")
PAGE = os.sysconf("SC_PAGE_SIZE")


def cpu_seconds(pid):
    with open("/proc/%d/stat" % pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / CLOCK_TICKS  # utime + stime


def rss_kib(pid):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return 0


def context_switches(pid):
    """Voluntary + involuntary switches of each thread (by thread id): each is a wake-up."""
    counts = {}
    for status in glob.glob("/proc/%d/task/*/status" % pid):
        try:
            with open(status) as f:
                counts[status.split("/")[4]] = sum(
                    int(line.split()[1]) for line in f
                    if line.startswith(("voluntary_ctxt_switches", "nonvoluntary_ctxt_switches")))
        except OSError:
            pass
    return counts


def switches_between(before, after):
    """Switches of the threads alive at the end since the first sample (new threads count whole)."""
    return sum(n - before.get(tid, 0) for tid, n in after.items())


def sample(pid):
    return time.monotonic(), cpu_seconds(pid), context_switches(pid)


def rates(before, after):
    seconds = after[0] - before[0]
    return seconds, (after[1] - before[1]) / seconds * 100.0, switches_between(before[2], after[2]) / seconds


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--long", type=float, default=60.0, help="the longest dictation, seconds")
    parser.add_argument("--idle", type=float, default=60.0, help="the idle period, seconds")
    args = parser.parse_args()

    directory = tempfile.mkdtemp(prefix="murmurly-bench-")
    x11 = rig.X11()
    server = rig.Server()
    speech = rig.Speech(directory)
    states = rig.StateWatcher()
    target = rig.Target()
    app = rig.App(server.url, directory, idle_timeout_ms=60000)
    try:
        target.focus("line")
        print("== murmurly end to end (pid %d)" % app.pid)

        # Idle first: nothing happened yet but the start.
        time.sleep(2.0)
        rss_idle_start = rss_kib(app.pid)
        before = sample(app.pid)
        time.sleep(args.idle)
        after = sample(app.pid)
        idle_seconds, idle_cpu, idle_wakeups = rates(before, after)
        print("idle %.0f s: CPU %.3f %%, %.2f wake-ups/s, RSS %d KiB, threads %d -> %d" % (
            idle_seconds, idle_cpu, idle_wakeups, rss_kib(app.pid), len(before[2]), len(after[2])))

        rows = []
        recording_figures = None
        for hold in (1.0, 10.0, args.long):
            # About 15 characters per second of speech, ASCII, as a transcript would run.
            text = ("the quick brown fox jumps over the lazy dog " * int(hold + 2))[: max(15, int(15 * hold))].strip()
            server.reset()
            server.answer(text=text)
            target.clear()
            mark = states.mark()
            speech.start()
            pressed = time.monotonic()
            x11.key(rig.TRIGGER_KEYCODE, True)
            t_recording = states.wait_for("recording", mark, 5)
            time.sleep(min(1.0, hold / 2))
            rec_before = sample(app.pid)
            time.sleep(max(0.0, hold - min(1.0, hold / 2) - 0.05))
            rec_after = sample(app.pid)
            rss_recording = rss_kib(app.pid)
            released = time.monotonic()
            x11.key(rig.TRIGGER_KEYCODE, False)
            speech.stop()
            rig.wait_until(lambda: target.text("line") == text, 60, interval=0.005)
            typed = time.monotonic()
            t_idle = states.wait_for("idle", mark + 1, 30)
            t_trans = states.wait_for("transcribing", mark, 1)
            t_insert = states.wait_for("inserting", mark, 1)
            request = (server.requests() or [{}])[0]
            audio = request.get("file", {})
            duration = audio.get("duration") or hold
            rows.append({
                "hold": hold, "chars": len(text),
                "press_to_recording_ms": (t_recording - pressed) * 1000,
                "lost_at_start_ms": (hold - duration) * 1000,
                "release_to_transcribing_ms": (t_trans - released) * 1000,
                "release_to_inserting_ms": (t_insert - released) * 1000,
                "release_to_last_char_ms": (typed - released) * 1000,
                "release_to_idle_ms": (t_idle - released) * 1000 if t_idle else float("nan"),
                "upload_bytes": request.get("size", 0), "bytes_per_s": request.get("size", 0) / duration,
                "typed_ok": target.text("line") == text,
            })
            if hold == 10.0:
                recording_figures = rates(rec_before, rec_after) + (rss_recording,)
            time.sleep(1.0)

        print("%6s %6s %10s %10s %10s %10s %12s %10s %10s %8s" % (
            "speech", "chars", "press>rec", "lost@start", "rel>trans", "rel>insert", "rel>lastchar", "rel>idle",
            "bytes/s", "typed"))
        base = rows[0]["release_to_last_char_ms"]
        for r in rows:
            print("%5.0fs %6d %8.0fms %8.0fms %8.0fms %8.0fms %10.0fms %8.0fms %10.0f %8s  (x%.2f of 1 s)" % (
                r["hold"], r["chars"], r["press_to_recording_ms"], r["lost_at_start_ms"],
                r["release_to_transcribing_ms"], r["release_to_inserting_ms"], r["release_to_last_char_ms"],
                r["release_to_idle_ms"], r["bytes_per_s"], r["typed_ok"], r["release_to_last_char_ms"] / base))
        if recording_figures:
            seconds, cpu, wakeups, rss = recording_figures
            print("recording %.1f s: CPU %.2f %%, %.1f wake-ups/s, RSS %d KiB" % (seconds, cpu, wakeups, rss))
            print("ratios recording/idle: RSS x%.2f (idle RSS at start %d KiB); idle CPU and wake-ups are "
                  "%.4f and %.4f of recording's" % (rss / rss_idle_start, rss_idle_start,
                                                   idle_cpu / cpu if cpu else 0.0, idle_wakeups / wakeups if wakeups else 0.0))
        print("files left in TMPDIR: %d" % len(app.recordings()))
    finally:
        app.stop()
        target.stop()
        states.stop()
        server.stop()


if __name__ == "__main__":
    main()
