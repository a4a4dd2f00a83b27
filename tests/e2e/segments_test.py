#!/usr/bin/env python3
"""A long dictation with pauses through the real murmurly binary: its parts go to the
local transcription server while the key is held, each request with the text before it as
its prompt, and the joined text is typed once. Run inside scripts/test-session.
"""
import os
import subprocess
import time
import unittest

import rig
from e2e_test import DictationCase

SENTENCES = [
    "The first sentence of this dictation runs on for a good while so that enough speech comes before the pause.",
    "The second sentence is just as long and it also ends in a clear pause before the last few words.",
    "And these are the last words.",
]
ANSWERS = ["First part, and", "second part.", "Third part."]


def wav_duration(path):
    out = subprocess.run(["ffprobe", "-v", "error", "-show_entries", "format=duration", "-of", "csv=p=0", path],
                         capture_output=True, text=True, check=True).stdout
    return float(out)


class PausedSpeech(DictationCase):
    """Holds the key over espeak-ng speech with two long pauses."""

    def speak_with_pauses(self):
        path = os.path.join(self.dir, "paused-speech.wav")
        if not os.path.exists(path):
            ssml = "<speak>" + '<break time="1200ms"/>'.join(SENTENCES) + "</speak>"
            subprocess.run(["espeak-ng", "-m", "-s", "160", "-w", path, ssml], check=True, capture_output=True)
        hold = wav_duration(path) + 0.4
        mark = self.states.mark()
        player = subprocess.Popen(["paplay", "--device=murmurly_mic", path])
        self.press()
        self.assertIsNotNone(self.states.wait_for("recording", mark, 5))
        time.sleep(hold)
        released = time.monotonic()
        self.release()
        player.wait(10)
        self.wait_idle_after(mark, timeout=30)
        return mark, released, hold


class SegmentedDictation(PausedSpeech):
    app_kwargs = {"extra_env": {"MURMURLY_SEGMENTS": "auto"}}

    def test_parts_go_out_while_the_key_is_held_and_the_joined_text_is_typed_once(self):
        self.server.answer_in_turn([(a, 0) for a in ANSWERS])
        mark, released, hold = self.speak_with_pauses()

        self.assertTyped("line", "First part, and second part. Third part.")
        self.assertEqual(self.states.states(mark), ["recording", "transcribing", "inserting", "idle"],
                         self.new_notifications())
        requests = self.server.requests()
        self.assertEqual(len(requests), 3, [r.get("file", {}).get("duration") for r in requests])
        # Every part but the last was on its way before the release.
        self.assertLess(requests[0]["t_first"], released)
        self.assertLess(requests[1]["t_first"], released)
        self.assertGreater(requests[2]["t_first"], released)
        prompts = [r["fields"].get("prompt") for r in requests]
        self.assertEqual(prompts, [None, "First part, and", "First part, and second part."])
        # The parts hold the recording's seconds once: together about as long as the hold.
        durations = [r["file"]["duration"] for r in requests]
        self.assertAlmostEqual(sum(durations), hold, delta=0.6)
        self.assertTrue(all(d > 1.0 for d in durations), durations)
        self.assertNoRecordingLeft()
        self.assertEqual(self.new_notifications(), [])


class OneFile(PausedSpeech):
    app_kwargs = {"extra_env": {"MURMURLY_SEGMENTS": "off"}}

    def test_off_sends_one_file_at_the_release(self):
        mark, released, hold = self.speak_with_pauses()
        self.assertTyped("line", rig_transcript())
        requests = self.server.requests()
        self.assertEqual(len(requests), 1)
        self.assertGreater(requests[0]["t_first"], released)
        self.assertNotIn("prompt", requests[0]["fields"])
        self.assertAlmostEqual(requests[0]["file"]["duration"], hold, delta=0.6)


def rig_transcript():
    import e2e_test
    return e2e_test.TRANSCRIPT


def load_tests(loader, tests, pattern):
    suite = unittest.TestSuite()
    for case in (SegmentedDictation, OneFile):
        suite.addTests(loader.loadTestsFromTestCase(case))
    return suite


if __name__ == "__main__":
    unittest.main(verbosity=2)
