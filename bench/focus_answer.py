#!/usr/bin/python3
"""The focus answer per real application: following the focus (the answer a question gets)
against walking the application's tree (what an application that announced nothing gets),
and against bringing an answer made earlier up to date (what a dictation's delivery does
with the answer asked for during the upload), measured in the same run with the same
resolver (build/bin/focus_probe).

Runs inside scripts/test-session (make bench does that), under openbox. Prints, per
application, the median time of one answer each way and the ratio walk / follow.
"""
import os
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "e2e", "real_applications"))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "e2e"))
import real_applications_test as apps  # noqa: E402
from rig import end_process, wait_until  # noqa: E402

BIN = os.path.dirname(os.environ.get("MURMURLY_BIN", os.path.join(HERE, "../build/bin/murmurly")))
PROBE = os.path.join(BIN, "focus_probe")
TARGET = os.environ.get("TARGET_WINDOW", os.path.join(BIN, "insertion_target_window"))
ROUNDS = int(os.environ.get("FOCUS_BENCH_ROUNDS", "20"))


class Probe:
    def __init__(self):
        self.process = subprocess.Popen([PROBE], stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)

    def ask(self, mode, count):
        self.process.stdin.write("%s %d\n" % (mode, count))
        self.process.stdin.flush()
        fields = dict(item.split("=") for item in self.process.stdout.readline().split())
        return fields

    def stop(self):
        self.process.stdin.close()
        self.process.wait(10)


def main():
    workdir = tempfile.mkdtemp(prefix="murmurly-focus-bench-")
    wm = subprocess.Popen(["openbox", "--sm-disable"], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    wait_until(lambda: "window id" in apps.run("xprop", "-root", "_NET_SUPPORTING_WM_CHECK").stdout, 10)
    # Started first, as murmurly is: it follows the focus from the applications' start.
    probe = Probe()
    env = dict(os.environ)
    env.pop("QT_LINUX_ACCESSIBILITY_ALWAYS_ON", None)
    cases = [
        ("Chromium input", apps.chromium_command(os.path.join(workdir, "chromium"), apps.PAGE)),
        ("Firefox ESR input", apps.firefox_command(os.path.join(workdir, "firefox"), apps.PAGE)),
        ("gedit (GTK 3)", ["gedit", "--standalone"]),
        ("gnome-text-editor (GTK 4)", ["gnome-text-editor", "--standalone", "--ignore-session"]),
        ("Qt 6 line edit", [TARGET]),
        ("LibreOffice Writer", ["lowriter", "--norestore", "--nologo",
                                "-env:UserInstallation=file://" + os.path.join(workdir, "lo")]),
        ("xfce4-terminal (VTE)", ["xfce4-terminal", "--disable-server"]),
        ("xterm (terminal rule)", ["xterm"]),
    ]
    print("%-28s %8s %10s %10s %10s %12s %12s" % ("application", "answer", "follow ms", "walk ms", "stand ms",
                                                   "walk/follow", "stand/follow"))
    for name, command in cases:
        if not os.path.exists(command[0]) and subprocess.run(["which", command[0]], capture_output=True).returncode:
            print("%-28s skipped: %s is not installed" % (name, command[0]))
            continue
        app = subprocess.Popen(command, stdin=subprocess.PIPE if command[0] == TARGET else subprocess.DEVNULL,
                               stdout=subprocess.PIPE if command[0] == TARGET else subprocess.DEVNULL,
                               stderr=subprocess.DEVNULL, env=dict(env, MOZ_CRASHREPORTER_DISABLE="1"), text=True)
        try:
            if command[0] == TARGET:
                app.stdout.readline()
                app.stdin.write("focus line\n")
                app.stdin.flush()
                app.stdout.readline()
            front = wait_until(lambda: apps.window_pid(apps.active_window()) in apps.process_tree(app.pid), 90, 0.2)
            editable = front and wait_until(lambda: probe.ask("follow", 1).get("editable") == "1", 60, 0.5)
            if not editable:
                print("%-28s no editable field found in front" % name)
                continue
            time.sleep(1)
            follow = probe.ask("follow", ROUNDS)
            walk = probe.ask("walk", max(3, ROUNDS // 4))
            stand = probe.ask("stand", ROUNDS)
            f, w, st = float(follow["median"]), float(walk["median"]), float(stand["median"])
            answer = "yes" if follow["editable"] == walk["editable"] == "1" else "f%s/w%s" % (follow["editable"], walk["editable"])
            stood = "" if stand["stood"] == str(ROUNDS) else "  (stood %s of %d)" % (stand["stood"], ROUNDS)
            print("%-28s %8s %10.2f %10.2f %10.2f %11.1fx %11.2fx%s" % (
                name, answer, f, w, st, w / f if f > 0 else 0.0, st / f if f > 0 else 0.0, stood), flush=True)
        finally:
            end_process(app)
    probe.stop()
    wm.terminate()
    wm.wait(5)


if __name__ == "__main__":
    main()
