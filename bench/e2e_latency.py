#!/usr/bin/env python3
"""Whole-dictation figures of the real murmurly binary, in the private test session:
release to last character typed for 1, 10 and 60 s of speech (the server answers at once,
looking at nothing before it does), press to recording, bytes uploaded per second of
speech, and CPU, memory and wake-ups of the idle app over 60 s and while recording, the
last against `parec | ffmpeg -c:a aac` capturing and encoding the same source for as long
in the same run.

  scripts/test-session -- bench/e2e_latency.py [--long SECONDS] [--idle SECONDS]

Needs build/bin/murmurly and build/bin/insertion_target_window (or MURMURLY_BIN and
TARGET_WINDOW). Prints figures; asserts nothing.
"""
import argparse
import glob
import json
import os
import subprocess
import sys
import tempfile
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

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


class ImmediateServer:
    """The transcription endpoint answering each upload as soon as its body is in. What
    was uploaded is kept and looked at (ffprobe) only when asked, after the timing."""

    def __init__(self, directory):
        self.directory = directory
        self.text = "hello"
        self.received = []
        self.lock = threading.Lock()
        server = self

        class Handler(BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.1"

            def log_message(self, *args):
                pass

            def do_POST(self):
                body = self.rfile.read(int(self.headers.get("Content-Length", 0)))
                with server.lock:
                    reply = json.dumps({"text": server.text}).encode()
                    server.received.append(body)
                self.send_response(200)
                self.send_header("Content-Type", "application/json")
                self.send_header("Content-Length", str(len(reply)))
                self.end_headers()
                self.wfile.write(reply)

        self.http = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.http.daemon_threads = True
        self.url = "http://127.0.0.1:%d" % self.http.server_address[1]
        threading.Thread(target=self.http.serve_forever, daemon=True).start()

    def answer(self, text):
        with self.lock:
            self.text = text
            self.received = []

    def upload(self):
        """(bytes of the request, seconds of audio in its file) of the first request since answer()."""
        with self.lock:
            body = self.received[0] if self.received else b""
        start = body.find(b"\r\n\r\n", body.find(b'filename="'))
        end = body.rfind(b"\r\n--")
        path = os.path.join(self.directory, "upload.m4a")
        with open(path, "wb") as f:
            f.write(body[start + 4:end] if start >= 0 and end > start else b"")
        out = subprocess.run(["ffprobe", "-v", "error", "-show_entries", "format=duration", "-of", "csv=p=0", path],
                             capture_output=True, text=True).stdout.strip()
        try:
            return len(body), float(out)
        except ValueError:
            return len(body), 0.0

    def stop(self):
        self.http.shutdown()
        self.http.server_close()


def pipeline_recording(directory, seconds):
    """CPU % of one core and wake-ups/s of `parec | ffmpeg -c:a aac` recording the default
    source into a mono 44.1 kHz AAC file, as murmurly does, measured over seconds."""
    source = subprocess.run(["pactl", "get-default-source"], capture_output=True, text=True).stdout.strip()
    out = os.path.join(directory, "pipeline.m4a")
    parec = subprocess.Popen(["parec", "-d", source, "--format=float32le", "--rate=48000", "--channels=2",
                              "--latency-msec=21"], stdout=subprocess.PIPE)
    ffmpeg = subprocess.Popen(["ffmpeg", "-loglevel", "error", "-f", "f32le", "-ar", "48000", "-ac", "2", "-i", "pipe:",
                               "-ac", "1", "-ar", "44100", "-c:a", "aac", "-y", out], stdin=parec.stdout)
    parec.stdout.close()
    try:
        time.sleep(1.0)
        before = [sample(p.pid) for p in (parec, ffmpeg)]
        time.sleep(seconds)
        after = [sample(p.pid) for p in (parec, ffmpeg)]
    finally:
        parec.terminate()
        parec.wait(5)
        ffmpeg.wait(10)
    cpu = sum(rates(b, a)[1] for b, a in zip(before, after))
    wakeups = sum(rates(b, a)[2] for b, a in zip(before, after))
    return cpu, wakeups


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--long", type=float, default=60.0, help="the longest dictation, seconds")
    parser.add_argument("--idle", type=float, default=60.0, help="the idle period, seconds")
    args = parser.parse_args()

    directory = tempfile.mkdtemp(prefix="murmurly-bench-")
    x11 = rig.X11()
    server = ImmediateServer(directory)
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
        pipeline = (0.0, 0.0)
        for hold in (1.0, 10.0, args.long):
            # About 15 characters per second of speech, ASCII, as a transcript would run.
            text = ("the quick brown fox jumps over the lazy dog " * int(hold + 2))[: max(15, int(15 * hold))].strip()
            server.answer(text)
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
            size, duration = server.upload()
            duration = duration or hold
            rows.append({
                "hold": hold, "chars": len(text),
                "press_to_recording_ms": (t_recording - pressed) * 1000,
                "lost_at_start_ms": (hold - duration) * 1000,
                "release_to_transcribing_ms": (t_trans - released) * 1000,
                "release_to_inserting_ms": (t_insert - released) * 1000,
                "release_to_last_char_ms": (typed - released) * 1000,
                "release_to_idle_ms": (t_idle - released) * 1000 if t_idle else float("nan"),
                "upload_bytes": size, "bytes_per_s": size / duration,
                "typed_ok": target.text("line") == text,
            })
            if hold == 10.0:
                recording_figures = rates(rec_before, rec_after) + (rss_recording,)
                # The pipeline records the same speech for as long, right after.
                speech.start()
                pipeline = pipeline_recording(directory, recording_figures[0])
                speech.stop()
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
            print("parec | ffmpeg -c:a aac for as long: CPU %.2f %%, %.1f wake-ups/s; murmurly's CPU x%.2f, "
                  "wake-ups x%.2f of the pipeline's" % (pipeline[0], pipeline[1], cpu / pipeline[0] if pipeline[0] else 0,
                                                        wakeups / pipeline[1] if pipeline[1] else 0))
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
