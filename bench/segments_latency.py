#!/usr/bin/env python3
"""Release to text for dictations sent in parts cut at pauses (segments=auto) against one
file at the release (segments=off), the same build, the same speech, in the private test
session.

Cloud: the loopback transcription server answers 0.4 s plus 0.08 s per second of the audio
it got, behind a link shaped as a slow uplink (1 MB/s from murmurly to the server, 40 ms
each way). Local: the local engine with whisper-tiny from the build's model cache
(make test-model), the server never called.

Speech: espeak-ng sentences with a 0.7 s pause after each, held for 5, 30, 60 and 120 s;
and, for the words, 40 s of speech with no pause at all. The two settings take turns on
each length; each figure is the median of its repetitions. release>text is the release to
the last change of the target field (the target window's own clock). Word accuracy (local
engine only: the cloud's answers are canned) is the joined text against the one-file text
of the same speech (1 - word error rate, and how many words more the joined text has), and
each text against the script read out: its words found there in order ("ok") and those
not ("not": misheard, or doubled at a cut).

  scripts/test-session -- bench/segments_latency.py [--quick] [--reps N] [--lengths 5,30]

MURMURLY_BIN, TARGET_WINDOW, MURMURLY_TEST_MODEL_CACHE (default build/model-cache),
MURMURLY_BENCH_QUICK=1 for --quick. Prints figures; asserts nothing.
"""
import argparse
import os
import re
import socket
import statistics
import subprocess
import sys
import tempfile
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "e2e"))
import rig  # noqa: E402

SENTENCES = [
    "The committee met on Tuesday morning to discuss the budget for the coming year.",
    "Several members asked why the costs of the new building had grown so quickly.",
    "The chair explained that the price of steel and concrete had risen since the spring.",
    "After a long debate they agreed to delay the second phase until the autumn.",
    "Everyone hoped that the delay would give the planners time to find savings.",
    "The meeting ended just before noon and the minutes were sent out that afternoon.",
]


class ShapedLink:
    """A TCP relay on 127.0.0.1 in front of target: what the client sends goes at rate bytes
    a second and arrives delay seconds after it left; the replies arrive delay seconds late."""

    def __init__(self, target_port, rate=1_000_000, delay=0.040):
        self.target_port, self.rate, self.delay = target_port, rate, delay
        self.listener = socket.socket()
        self.listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.listener.bind(("127.0.0.1", 0))
        self.listener.listen(16)
        self.port = self.listener.getsockname()[1]
        self.url = "http://127.0.0.1:%d" % self.port
        threading.Thread(target=self._accept, daemon=True).start()

    def _accept(self):
        while True:
            try:
                client, _ = self.listener.accept()
            except OSError:
                return
            server = socket.create_connection(("127.0.0.1", self.target_port))
            for s in (client, server):
                s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
            self._pipe(client, server, self.rate)
            self._pipe(server, client, None)

    def _pipe(self, source, sink, rate):
        import queue
        pending = queue.Queue()

        def read():
            sent_until = 0.0
            while True:
                try:
                    data = source.recv(16384)
                except OSError:
                    data = b""
                now = time.monotonic()
                if rate and data:
                    sent_until = max(now, sent_until) + len(data) / rate
                    pending.put((sent_until + self.delay, data))
                else:
                    pending.put((now + self.delay, data))
                if not data:
                    return

        def write():
            while True:
                at, data = pending.get()
                wait = at - time.monotonic()
                if wait > 0:
                    time.sleep(wait)
                if not data:
                    try:
                        sink.shutdown(socket.SHUT_WR)
                    except OSError:
                        pass
                    return
                try:
                    sink.sendall(data)
                except OSError:
                    return

        threading.Thread(target=read, daemon=True).start()
        threading.Thread(target=write, daemon=True).start()

    def stop(self):
        self.listener.close()


def words(text):
    return re.findall(r"[a-z0-9']+", text.lower())


def edit_distance(a, b):
    previous = list(range(len(b) + 1))
    for i, x in enumerate(a, 1):
        current = [i]
        for j, y in enumerate(b, 1):
            current.append(min(previous[j] + 1, current[j - 1] + 1, previous[j - 1] + (x != y)))
        previous = current
    return previous[-1]


def matched(text, reference):
    """Words of text found in the same order in the reference script (longest common
    subsequence), and the words of text that are not."""
    a, b = words(text), words(reference)
    previous = [0] * (len(b) + 1)
    for x in a:
        current = [0]
        for j, y in enumerate(b, 1):
            current.append(previous[j - 1] + 1 if x == y else max(previous[j], current[j - 1]))
        previous = current
    return previous[-1], len(a) - previous[-1]


def accuracy(joined, one_file):
    """(1 - word error rate of joined against one_file, words joined has beyond one_file)."""
    a, b = words(joined), words(one_file)
    if not b:
        return None, None
    return 1.0 - edit_distance(a, b) / len(b), len(a) - len(b)


def make_speech(directory, name, pauses, seconds):
    path = os.path.join(directory, name + ".wav")
    sentences = (SENTENCES * (int(seconds / 25) + 2))
    if pauses:
        ssml = "<speak>" + "".join(s + '<break time="700ms"/>' for s in sentences) + "</speak>"
    else:
        ssml = "<speak>" + " ".join(re.sub(r"[.,]", "", s) for s in sentences) + "</speak>"
    subprocess.run(["espeak-ng", "-m", "-s", "160", "-w", path, ssml], check=True, capture_output=True)
    return path


class Bench:
    def __init__(self, directory, cache):
        self.directory, self.cache = directory, cache
        self.x11 = rig.X11()
        self.server = rig.TranscriptionServer()
        self.link = ShapedLink(self.server.port)
        self.states = rig.StateWatcher()
        self.target = rig.Target(stderr=subprocess.DEVNULL)

    def app(self, engine, mode):
        env = {"MURMURLY_SEGMENTS": mode}
        if engine == "local":
            env.update({"MURMURLY_ENGINE": "local", "MURMURLY_LOCAL_MODEL": "openai/whisper-tiny",
                        "HF_HUB_CACHE": self.cache})
            return rig.App(self.server.url, os.path.join(self.directory, engine + mode), api_key=None,
                           idle_timeout_ms=60000, extra_env=env)
        return rig.App(self.link.url, os.path.join(self.directory, engine + mode), idle_timeout_ms=60000,
                       extra_env=env)

    def dictate(self, speech, hold):
        """(release>text seconds, requests, text) of one dictation, or (None, why, '')."""
        self.target.focus("line")
        self.target.clear()
        self.server.reset()
        self.server.answer(text="word.", delay=0.4, per_audio_second=0.08)
        mark = self.states.mark()
        player = subprocess.Popen(["paplay", "--device=murmurly_mic", speech])
        try:
            time.sleep(0.15)  # the sink carries sound before the key goes down
            pressed = time.monotonic()
            self.x11.key(rig.TRIGGER_KEYCODE, True)
            if self.states.wait_for("recording", mark, 5) is None:
                return None, "no recording", ""
            time.sleep(max(0.0, pressed + hold - time.monotonic()))
            released = time.monotonic()
            self.x11.key(rig.TRIGGER_KEYCODE, False)
        finally:
            player.terminate()
            player.wait(5)
        if self.states.wait_for("idle", mark + 1, 120 + hold) is None:
            return None, "never idle: %s" % self.states.states(mark), ""
        times = self.target.times("line")
        if not times:
            return None, "nothing typed (%s)" % [n["body"] for n in rig.notifications()][-1:], ""
        requests = len([r for r in self.server.requests() if r["method"] == "POST"])
        return times[1] - released, requests, self.target.text("line")

    def stop(self):
        for part in (self.target, self.states, self.link, self.server):
            try:
                part.stop()
            except Exception:
                pass


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--quick", action="store_true", default=os.environ.get("MURMURLY_BENCH_QUICK") == "1")
    parser.add_argument("--reps", type=int, default=None)
    parser.add_argument("--lengths", default="5,30,60,120")
    parser.add_argument("--engines", default="cloud,local")
    args = parser.parse_args()
    reps = args.reps or (1 if args.quick else 2)
    lengths = [float(x) for x in args.lengths.split(",")]
    cache = os.environ.get("MURMURLY_TEST_MODEL_CACHE") or os.path.join(HERE, "..", "build", "model-cache")
    engines = args.engines.split(",")
    if "local" in engines and not os.path.isdir(os.path.join(cache, "models--openai--whisper-tiny")):
        print("segments bench: no whisper-tiny in %s (make test-model): the local engine is left out" % cache)
        engines.remove("local")

    directory = tempfile.mkdtemp(prefix="murmurly-segments-bench-")
    paused = make_speech(directory, "paused", True, max(lengths) + 5)
    unpaused = make_speech(directory, "unpaused", False, 45)
    bench = Bench(directory, cache)
    try:
        for engine in engines:
            results = {}  # (mode, length or "40 s no pause") -> list of (seconds, requests, text)
            cases = [(length, paused) for length in lengths]
            if engine == "local":
                cases.append((40.0, unpaused))
            for rep in range(reps):
                for mode in (("auto", "off") if rep % 2 == 0 else ("off", "auto")):
                    app = bench.app(engine, mode)
                    try:
                        bench.dictate(paused, 1.5)  # warm-up, not counted (connection, model)
                        for length, speech in cases:
                            key = (mode, length, speech == unpaused)
                            results.setdefault(key, []).append(bench.dictate(speech, length))
                    finally:
                        app.stop()
            print("\n%s engine: release>text, segments=auto against segments=off (median of %d)" % (engine, reps))
            print("%-22s %10s %10s %8s %9s %9s %10s %14s %14s" % (
                "speech", "auto s", "off s", "auto/off", "requests", "vs 1 file", "extra", "script auto", "script off"))
            for length, speech in cases:
                label = "%g s%s" % (length, ", no pause" if speech == unpaused else "")
                auto = results.get(("auto", length, speech == unpaused), [])
                off = results.get(("off", length, speech == unpaused), [])
                failed = [r[1] for r in auto + off if r[0] is None]
                a = [r[0] for r in auto if r[0] is not None]
                o = [r[0] for r in off if r[0] is not None]
                if not a or not o:
                    print("%-22s failed: %s" % (label, failed))
                    continue
                ma, mo = statistics.median(a), statistics.median(o)
                requests = "%s/%s" % (statistics.median([r[1] for r in auto if r[0] is not None]),
                                      statistics.median([r[1] for r in off if r[0] is not None]))
                word, extra, script_auto, script_off = "-", "-", "-", "-"
                if engine == "local":
                    reference = " ".join(SENTENCES * 10)
                    ra = matched(auto[0][2], reference) if auto[0][0] is not None else None
                    ro = matched(off[0][2], reference) if off[0][0] is not None else None
                    script_auto = "%d ok %d not" % ra if ra else "-"
                    script_off = "%d ok %d not" % ro if ro else "-"
                    scores = [accuracy(x[2], y[2]) for x, y in zip(auto, off) if x[0] is not None and y[0] is not None]
                    scores = [s for s in scores if s[0] is not None]
                    if scores:
                        word = "%.3f" % statistics.median(s[0] for s in scores)
                        extra = "%+d" % statistics.median(s[1] for s in scores)
                print("%-22s %10.2f %10.2f %8.2f %9s %9s %10s %14s %14s%s" % (
                    label, ma, mo, ma / mo, requests, word, extra, script_auto, script_off,
                    "  (failed: %s)" % failed if failed else ""))
            if engine == "local":
                for (mode, length, nopause), runs in sorted(results.items()):
                    if length == max(lengths) or nopause:
                        for r in runs[:1]:
                            print("  %s %g s%s: %s" % (mode, length, " no pause" if nopause else "", r[2][:400]))
    finally:
        bench.stop()


if __name__ == "__main__":
    main()
