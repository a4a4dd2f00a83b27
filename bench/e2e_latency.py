#!/usr/bin/env python3
"""Whole-dictation figures of the real murmurly binary against a baseline murmurly (an
earlier commit's, built by scripts/build-baseline), measured in the same run, in the
private test session.

Each dictation holds the trigger key for 1, 10 or 60 s of speech; the server answers at
once, looking at nothing before it does. The release is cut into stages by three clocks
that compare (all CLOCK_MONOTONIC): this script's, the server's (when a request's first
line arrived, its body was complete and the reply was sent) and the target window's (its
first and last change of the field's text):
  release>request   release to the upload's first line at the server (capture stop, connection)
  server            first line to reply sent (the upload itself and the server)
  reply>1st char    reply sent to the first change of the field (the reply read, the focus
                    question, typing start)
  typing            first to last change of the field
  total             release to the last change of the field
  app side          total minus server
Also per binary: the speech held but missing from the uploaded file, the press to the
"recording" state and the bytes uploaded per second of speech.
The two binaries take turns (baseline, current, current, baseline, ...), each started
afresh for its turn and warmed up by one short dictation that is not counted; each figure
is the median of its repetitions, printed with the ratio current/baseline and, for 10 and
60 s, the ratio of the 1 s figure of the same binary. Idle and recording CPU, wake-ups and
memory are measured once, for the current binary.

  scripts/test-session -- bench/e2e_latency.py [--quick] [--reps N] [--long-reps N]
                          [--long SECONDS] [--idle SECONDS] [--baseline BIN]

MURMURLY_BIN (the current binary), MURMURLY_BASELINE_BIN (the baseline; none: the current
binary alone), MURMURLY_BASELINE_REV (its name in the output), TARGET_WINDOW, and
MURMURLY_BENCH_QUICK=1 for --quick. A dictation that fails prints why instead of a figure.
Prints figures; asserts nothing.
"""
import argparse
import glob
import os
import statistics
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "e2e"))
import rig  # noqa: E402

CLOCK_TICKS = os.sysconf("SC_CLK_TCK")

STAGES = [  # key, label
    ("to_request", "release>request"),
    ("server", "server"),
    ("upload", "  of it: upload"),
    ("to_first_char", "reply>1st char"),
    ("typing", "typing"),
    ("total", "total"),
    ("app_side", "app side"),
]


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
    """Voluntary switches of each thread (by thread id): each is a wake-up (the thread waited
    and was woken). Involuntary ones are preemptions, which count how loaded the machine is."""
    counts = {}
    for status in glob.glob("/proc/%d/task/*/status" % pid):
        try:
            with open(status) as f:
                counts[status.split("/")[4]] = sum(
                    int(line.split()[1]) for line in f if line.startswith("voluntary_ctxt_switches"))
        except OSError:
            pass
    return counts


def thread_names(pid):
    names = {}
    for comm in glob.glob("/proc/%d/task/*/comm" % pid):
        try:
            with open(comm) as f:
                names[comm.split("/")[4]] = f.read().strip()
        except OSError:
            pass
    return names


def switches_by_part(pid, before, after, seconds):
    """Wake-ups/s of the recording path (the sound server's thread and the capture worker)
    and of the pill (the GUI thread and Qt's X event reader), which parec | ffmpeg has not."""
    names = thread_names(pid)
    parts = {"recording": 0, "pill": 0, "other": 0}
    for tid, n in after.items():
        name = names.get(tid, "")
        part = ("recording" if name in ("threaded-ml", "capture") else
                "pill" if tid == str(pid) or name == "QXcbEventQueue" else "other")
        parts[part] += n - before.get(tid, 0)
    return {k: v / seconds for k, v in parts.items()}


def switches_between(before, after):
    """Switches of the threads alive at the end since the first sample (new threads count whole)."""
    return sum(n - before.get(tid, 0) for tid, n in after.items())


def sample(pid):
    return time.monotonic(), cpu_seconds(pid), context_switches(pid)


def rates(before, after):
    seconds = after[0] - before[0]
    return seconds, (after[1] - before[1]) / seconds * 100.0, switches_between(before[2], after[2]) / seconds


def upload_of(server):
    """The largest upload since the server's last reset: the recording's."""
    posts = [r for r in server.requests() if r["method"] == "POST"]
    return max(posts, key=lambda r: r["size"]) if posts else None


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


def text_for(hold):
    """About 15 characters per second of speech, ASCII, as a transcript would run."""
    return ("the quick brown fox jumps over the lazy dog " * int(hold + 2))[: max(15, int(15 * hold))].strip()


class Bench:
    def __init__(self, directory):
        self.directory = directory
        self.x11 = rig.X11()
        self.server = rig.TranscriptionServer()
        self.speech = rig.Speech(directory)
        self.states = rig.StateWatcher()
        # What the window says goes to a file: Qt's complaints about late answers of the
        # accessibility registry to its key events are counted at the end.
        self.target_log_path = os.path.join(directory, "target.log")
        with open(self.target_log_path, "wb") as log:
            self.target = rig.Target(stderr=log)

    def start(self, binary):
        return rig.App(self.server.url, self.directory, idle_timeout_ms=60000, binary=binary)

    def dictate(self, app, hold, text, on_recording=None):
        """One dictation of hold seconds answered with text: its stages in seconds, or
        {"failed": why}. on_recording(app, seconds) is called 1 s into the recording and
        should return after about seconds."""
        states, target, server = self.states, self.target, self.server
        target.focus("line")
        server.reset()
        server.answer(text=text)
        target.clear()
        mark = states.mark()
        self.speech.start()
        try:
            pressed = time.monotonic()
            self.x11.key(rig.TRIGGER_KEYCODE, True)
            t_recording = states.wait_for("recording", mark, 5)
            extra = {}
            if on_recording and hold > 1.5:
                time.sleep(max(0.0, pressed + 1.0 - time.monotonic()))
                extra = on_recording(app, hold - 1.05) or {}
            time.sleep(max(0.0, pressed + hold - time.monotonic()))
            released = time.monotonic()
            self.x11.key(rig.TRIGGER_KEYCODE, False)
        finally:
            self.speech.stop()
        if t_recording is None:
            self.wait_idle(mark, 10)
            return {"failed": "never reported recording (states %s)" % states.states(mark)}
        t_idle = self.wait_idle(mark, 30 + hold)
        if t_idle is None:
            return {"failed": "not idle %.0f s after the release (states %s)" % (30 + hold, states.states(mark))}
        typed = rig.wait_until(lambda: target.text("line") == text, 2, interval=0.05)
        if not typed:
            got = target.text("line")
            return {"failed": "the window holds %d of %d characters%s; log: %s" % (
                len(got), len(text), " (a different text)" if got and not text.startswith(got) else "",
                app.log().strip().splitlines()[-1:] or "-")}
        upload = upload_of(server)
        times = target.times("line")
        if not upload or not times:
            return {"failed": "no upload reached the server" if not upload else "the window kept no times"}
        first, last, _ = times
        total = last - released
        figures = {
            "press_to_recording": t_recording - pressed,
            "to_request": upload["t_first"] - released,
            "server": upload["t_sent"] - upload["t_first"],
            "upload": upload["t_body"] - upload["t_first"],
            "to_first_char": first - upload["t_sent"],
            "typing": last - first,
            "total": total,
            "app_side": total - (upload["t_sent"] - upload["t_first"]),
            "bytes_per_s": upload["size"] / hold,
            # Speech held but not in the upload (looked at after the timing).
            "audio_missing": hold - upload.get("file", {}).get("duration", 0.0),
        }
        figures.update(extra)
        return figures

    def wait_idle(self, mark, timeout):
        return self.states.wait_for("idle", mark + 1, timeout)

    def stop(self):
        self.target.stop()
        self.states.stop()
        self.server.stop()


def median(results, key):
    values = [r[key] for r in results if "failed" not in r and key in r]
    return statistics.median(values) if values else None


def ms(value):
    return "%8.1fms" % (value * 1000) if value is not None else "%10s" % "-"


def ratio(a, b):
    # Only between two figures of the same sign that are not near zero.
    if a is None or b is None or abs(b) < 1e-4 or a * b <= 0:
        return "%7s" % "-"
    return "%6.2fx" % (a / b)


def report(results, builds, holds):
    """results[(build, hold)] = list of figures or failures."""
    names = [b for b, _ in builds]
    both = len(names) == 2
    print()
    header = "%6s %-17s" % ("speech", "stage (median)")
    for name in names:
        header += " %10s" % name[:10]
    if both:
        header += " %8s" % "cur/base"
    header += "   of 1 s: " + " ".join("%7s" % name[:7] for name in names)
    print(header)
    for hold in holds:
        for key, label in STAGES:
            line = "%5.0fs %-17s" % (hold, label)
            values = [median(results[(name, hold)], key) for name in names]
            line += "".join(" " + (ms(v) if v is not None or not results[(name, hold)] else "%10s" % "failed")
                            for name, v in zip(names, values))
            if both:
                line += " %8s" % ratio(values[1], values[0])
            if hold != holds[0]:
                line += "           " + " ".join(
                    ratio(v, median(results[(name, holds[0])], key)) for name, v in zip(names, values))
            print(line)
        counts = ["%s %d/%d" % (name, sum("failed" not in r for r in results[(name, hold)]), len(results[(name, hold)]))
                  for name in names]
        spreads = []
        for name in names:
            totals = [r["total"] for r in results[(name, hold)] if "failed" not in r]
            spreads.append("%.0f..%.0f" % (min(totals) * 1000, max(totals) * 1000) if totals else "-")
        print("%5.0fs dictations typed: %s; total min..max %s ms; audio missing from the upload %s; "
              "press>recording %s; upload %s bytes/s" % (
            hold, ", ".join(counts), " / ".join(spreads),
            " / ".join(ms(median(results[(name, hold)], "audio_missing")).strip() for name in names),
            " / ".join(ms(median(results[(name, hold)], "press_to_recording")).strip() for name in names),
            " / ".join("%.0f" % (median(results[(name, hold)], "bytes_per_s") or 0) for name in names)))
    failures = {}
    for (name, hold), rs in sorted(results.items()):
        for r in rs:
            if "failed" in r:
                failures[(name, hold, r["failed"])] = failures.get((name, hold, r["failed"]), 0) + 1
    for (name, hold, why), count in failures.items():
        print("FAILED %s %.0f s (%d times): %s" % (name, hold, count, why))


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--quick", action="store_true", default=os.environ.get("MURMURLY_BENCH_QUICK", "") not in ("", "0"),
                        help="3 repetitions (1 for the longest), 10 s idle")
    parser.add_argument("--reps", type=int, help="repetitions of 1 and 10 s per binary (default 10)")
    parser.add_argument("--long-reps", type=int, help="repetitions of the longest dictation per binary (default 3)")
    parser.add_argument("--long", type=float, default=60.0, help="the longest dictation, seconds")
    parser.add_argument("--idle", type=float, help="the idle period, seconds (default 30)")
    parser.add_argument("--baseline", default=os.environ.get("MURMURLY_BASELINE_BIN", ""),
                        help="the baseline murmurly binary")
    args = parser.parse_args()
    reps = args.reps or (3 if args.quick else 10)
    long_reps = args.long_reps if args.long_reps is not None else (1 if args.quick else 3)
    idle = args.idle if args.idle is not None else (10.0 if args.quick else 30.0)

    builds = []
    if args.baseline and os.access(args.baseline, os.X_OK):
        builds.append(("base " + os.environ.get("MURMURLY_BASELINE_REV", ""), args.baseline))
    elif args.baseline:
        print("no baseline binary at %s: the current binary alone" % args.baseline)
    builds.append(("current", rig.MURMURLY))
    holds = (1.0, 10.0, args.long) if long_reps > 0 else (1.0, 10.0)
    results = {(name, hold): [] for name, _ in builds for hold in holds}
    print("== murmurly end to end: %s; %d repetitions of 1 and 10 s, %d of %.0f s, interleaved" % (
        ", ".join("%s = %s" % b for b in builds), reps, long_reps, args.long))

    directory = tempfile.mkdtemp(prefix="murmurly-bench-")
    bench = Bench(directory)
    resources = {}

    def sample_recording(app, seconds):
        before = sample(app.pid)
        time.sleep(seconds)
        after = sample(app.pid)
        resources["recording"] = rates(before, after) + (rss_kib(app.pid),)
        resources["recording_parts"] = switches_by_part(app.pid, before[2], after[2], after[0] - before[0])

    try:
        bench.target.focus("line")
        for round_ in range(max(reps, long_reps)):
            # Every other round the other binary goes first, so that a drift of the machine
            # over a round weighs on both alike.
            for name, binary in (builds if round_ % 2 == 0 else builds[::-1]):
                try:
                    app = bench.start(binary)
                except RuntimeError as e:
                    for hold in holds:
                        if round_ < (long_reps if hold == args.long else reps):
                            results[(name, hold)].append({"failed": "did not start: %s" % e})
                    continue
                try:
                    measure_resources = name == "current" and not resources
                    if measure_resources:
                        # Idle first: nothing happened yet but the start.
                        time.sleep(2.0)
                        resources["rss_idle_start"] = rss_kib(app.pid)
                        before = sample(app.pid)
                        time.sleep(idle)
                        after = sample(app.pid)
                        resources["idle"] = rates(before, after) + (rss_kib(app.pid), len(before[2]), len(after[2]))
                    # Warm-up: the first dictation of a run meets the focus question and the
                    # connection cold; the turns measure the ones after it.
                    bench.dictate(app, 0.5, "warm up")
                    for hold in holds:
                        if round_ >= (long_reps if hold == args.long else reps):
                            continue
                        sampler = sample_recording if measure_resources and hold == 10.0 else None
                        results[(name, hold)].append(bench.dictate(app, hold, text_for(hold), sampler))
                        if sampler and "recording" in resources:
                            # The pipeline records the same speech for as long, right after.
                            bench.speech.start()
                            resources["pipeline"] = pipeline_recording(directory, resources["recording"][0])
                            bench.speech.stop()
                    if measure_resources:
                        time.sleep(2.0)  # the last recording's teardown
                        resources["rss_after"] = rss_kib(app.pid)
                finally:
                    app.stop()
            print("round %d done" % (round_ + 1), flush=True)

        report(results, builds, holds)
        if "idle" in resources:
            seconds, cpu, wakeups, rss, threads_before, threads_after = resources["idle"]
            print("current idle %.0f s: CPU %.3f %%, %.2f wake-ups/s, RSS %d KiB, threads %d -> %d" % (
                seconds, cpu, wakeups, rss, threads_before, threads_after))
        if "recording" in resources:
            seconds, cpu, wakeups, rss = resources["recording"]
            pipeline = resources.get("pipeline", (0.0, 0.0))
            print("current recording %.1f s: CPU %.2f %%, %.1f wake-ups/s, RSS %d KiB" % (seconds, cpu, wakeups, rss))
            print("parec | ffmpeg -c:a aac for as long: CPU %.2f %%, %.1f wake-ups/s; murmurly's CPU x%.2f, "
                  "wake-ups x%.2f of the pipeline's" % (pipeline[0], pipeline[1], cpu / pipeline[0] if pipeline[0] else 0,
                                                        wakeups / pipeline[1] if pipeline[1] else 0))
            parts = resources.get("recording_parts")
            if parts and pipeline[1]:
                print("  of murmurly's wake-ups: the recording path (sound server thread, encoder) %.1f/s, x%.2f of "
                      "the pipeline's; the pill (GUI thread, X events) %.1f/s; other threads %.1f/s" % (
                          parts["recording"], parts["recording"] / pipeline[1], parts["pill"], parts["other"]))
            if "idle" in resources:
                idle_cpu, idle_wakeups = resources["idle"][1], resources["idle"][2]
                print("ratios recording/idle: RSS x%.2f (idle RSS at start %d KiB); idle CPU and wake-ups are "
                      "%.4f and %.4f of recording's" % (
                          rss / resources["rss_idle_start"], resources["rss_idle_start"],
                          idle_cpu / cpu if cpu else 0.0, idle_wakeups / wakeups if wakeups else 0.0))
        if "rss_after" in resources and "rss_idle_start" in resources:
            print("RSS after this round's dictations, idle again: %d KiB, x%.2f of the fresh start's %d KiB" % (
                resources["rss_after"], resources["rss_after"] / resources["rss_idle_start"],
                resources["rss_idle_start"]))
        print("files left in TMPDIR: %d" % len(glob.glob(os.path.join(directory, "tmp", "murmurly-*.m4a"))))
        with open(bench.target_log_path, errors="replace") as f:
            late = sum("keyEventError" in line for line in f)
        if late:
            print("the target window's key events waited past Qt's limit for the accessibility registry %d times "
                  "(a loaded machine; it slows typing for both binaries)" % late)
    finally:
        bench.stop()


if __name__ == "__main__":
    main()
