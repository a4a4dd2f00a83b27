#!/usr/bin/env python3
"""Whole dictations with engine=local through the real murmurly binary: speech into the
session's microphone, the trigger key through XTEST, whisper-tiny from the test cache
(MURMURLY_TEST_MODEL_CACHE) transcribing on this computer, the text typed into a real Qt
window; a transcription server and an API key are at hand and must never be used.

Run inside scripts/test-session.
"""
import os
import unittest

from e2e_test import DictationCase
from rig import wait_until

CACHE = os.environ.get("MURMURLY_TEST_MODEL_CACHE", "")


class LocalEngine(DictationCase):
    app_kwargs = {"api_key": "sk-e2e-local",
                  "extra_env": {"MURMURLY_ENGINE": "local", "MURMURLY_LOCAL_MODEL": "openai/whisper-tiny",
                                "HF_HUB_CACHE": CACHE}}

    def test_a_dictation_is_transcribed_here_and_typed(self):
        mark, _ = self.dictate(hold=3.0)
        self.wait_idle_after(mark, timeout=60)
        self.assertEqual(self.states.states(mark), ["recording", "transcribing", "inserting", "idle"],
                         self.new_notifications())
        wait_until(lambda: "dictation" in self.target.text("line").lower(), 10)
        typed = self.target.text("line").lower()
        for word in ("hello", "dictation", "test"):
            self.assertIn(word, typed, "typed %r; notifications %s" % (typed, self.new_notifications()))
        self.assertEqual(self.server.requests(), [], "the local engine sent the recording to the server")
        self.assertNoRecordingLeft()
        self.assertEqual(self.new_notifications(), [])


if __name__ == "__main__":
    unittest.main()
