#!/usr/bin/env python3
"""Whole dictations with engine=local through the real murmurly binary: speech into the
session's microphone, the trigger key through XTEST, whisper-tiny from the test cache
(MURMURLY_TEST_MODEL_CACHE) transcribing on this computer, the text typed into a real Qt
window; a transcription server and an API key are at hand and must never be used.

Run inside scripts/test-session.
"""
import os
import re
import stat
import tempfile
import unittest

from e2e_test import DictationCase
import rig
from rig import wait_until

CACHE = os.environ.get("MURMURLY_TEST_MODEL_CACHE", "")

# What whisper-tiny makes of the first three seconds of the rig's speech ("Hello, this is a
# dictation test."). The speech starts a few milliseconds before or after the recording, as
# the player and the capture stream race, and a shift of 3 ms alone turns espeak's "a
# dictation" into "my dictation", "a meditation", "a adaptation" or "adaptation" (the model
# gives one answer for one file, every time). The words it always hears must all be there,
# in order, the first and the last too (nothing cut at either end), one or two words in
# between, and nothing else but the "the" of the next sentence, where the release cuts in.
HEARD = re.compile(r"hello this is(?: [a-z']+){1,2} test(?: the)?")


def words(text):
    return " ".join(re.findall(r"[a-z']+", text.lower()))


class LocalEngine(DictationCase):
    app_kwargs = {"api_key": "sk-e2e-local",
                  "extra_env": {"MURMURLY_ENGINE": "local", "MURMURLY_LOCAL_MODEL": "openai/whisper-tiny",
                                "HF_HUB_CACHE": CACHE}}

    def test_a_dictation_is_transcribed_here_and_typed(self):
        mark, _ = self.dictate(hold=3.0)
        self.wait_idle_after(mark, timeout=60)
        self.assertEqual(self.states.states(mark), ["recording", "transcribing", "inserting", "idle"],
                         self.new_notifications())
        wait_until(lambda: "test" in self.target.text("line").lower(), 10)
        typed = self.target.text("line")
        self.assertTrue(HEARD.fullmatch(words(typed)), "typed %r; notifications %s" % (typed, self.new_notifications()))
        self.assertEqual(self.server.requests(), [], "the local engine sent the recording to the server")
        self.assertNoRecordingLeft()
        self.assertEqual(self.new_notifications(), [])


def offline_binary():
    """murmurly started in a network namespace of its own, with no route at all."""
    path = os.path.join(tempfile.mkdtemp(prefix="murmurly-offline-bin-"), "murmurly")
    with open(path, "w") as f:
        # As root, no user namespace (a chroot refuses one); another user needs one for it.
        namespaces = "-n" if os.geteuid() == 0 else "-rn"
        f.write('#!/bin/sh\nexec unshare %s "%s" "$@"\n' % (namespaces, rig.MURMURLY))
    os.chmod(path, os.stat(path).st_mode | stat.S_IXUSR)
    return path


class LocalEngineWithoutNetwork(LocalEngine):
    """The same dictation with the network cut: only the session's own sockets are reachable."""
    app_kwargs = dict(LocalEngine.app_kwargs, binary=offline_binary())

    def test_murmurly_runs_in_a_network_namespace_of_its_own(self):
        self.assertNotEqual(os.readlink("/proc/%d/ns/net" % self.app.pid), os.readlink("/proc/self/ns/net"))
        with open("/proc/%d/net/route" % self.app.pid) as routes:
            self.assertEqual(routes.read().splitlines()[1:], [], "the namespace has a route")


if __name__ == "__main__":
    unittest.main()
