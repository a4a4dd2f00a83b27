#!/usr/bin/env python3
"""`murmurly transcribe` with engine=local sends nothing anywhere: in a network namespace with
no route at all it transcribes speech with openai/whisper-tiny from the test cache
(MURMURLY_TEST_MODEL_CACHE, filled by app_model_command_test), and with an API key and a
transcription server at hand it still never calls the server.
"""
import os
import shutil
import subprocess
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
from transcription_server import TranscriptionServer  # noqa: E402

BIN = os.environ.get("MURMURLY_BIN", "build/bin/murmurly")
CACHE = os.environ.get("MURMURLY_TEST_MODEL_CACHE", "")
SENTENCE = "Hello world, this is a test of the local engine."


class OfflineTranscription(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.dir = tempfile.mkdtemp(prefix="murmurly-offline-")
        wav = os.path.join(cls.dir, "speech.wav")
        cls.speech = os.path.join(cls.dir, "speech.m4a")
        subprocess.run(["espeak-ng", "-w", wav, SENTENCE], check=True)
        # AAC in .m4a, as the recorder writes it.
        subprocess.run(["ffmpeg", "-loglevel", "error", "-y", "-i", wav, "-c:a", "aac", cls.speech], check=True)

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.dir, ignore_errors=True)

    def env(self, **extra):
        env = {k: v for k, v in os.environ.items() if not k.startswith(("HF_", "OPENAI_", "MURMURLY_"))}
        env.update({"HF_HUB_CACHE": CACHE, "XDG_CONFIG_HOME": os.path.join(self.dir, "config"),
                    "MURMURLY_ENGINE": "local", "MURMURLY_LOCAL_MODEL": "openai/whisper-tiny",
                    # A hub and a server that would answer, if anything tried them.
                    "HF_ENDPOINT": "https://huggingface.co", "OPENAI_API_KEY": "sk-offline-test-key"})
        env.update(extra)
        return env

    def offline(self, *args, **extra):
        # A network namespace of its own: not even the loopback is up. As root, no user
        # namespace (a chroot refuses one); another user needs one for it.
        namespaces = "-n" if os.geteuid() == 0 else "-rn"
        return subprocess.run(["unshare", namespaces, BIN] + list(args), capture_output=True, text=True,
                              env=self.env(**extra), timeout=300)

    def test_transcribes_with_no_network_at_all(self):
        result = self.offline("transcribe", self.speech)
        self.assertEqual(result.returncode, 0, result.stderr)
        words = result.stdout.lower()
        for word in ("hello", "world", "test", "local", "engine"):
            self.assertIn(word, words)

        check = self.offline("check")
        self.assertIn("engine: local, on this computer", check.stdout)
        self.assertIn("local model: openai/whisper-tiny, on this computer", check.stdout)

    def test_a_folder_of_the_users_works_and_another_architecture_is_refused(self):
        with open(os.path.join(CACHE, "models--openai--whisper-tiny", "refs", "main")) as f:
            snapshot = os.path.join(CACHE, "models--openai--whisper-tiny", "snapshots", f.read().strip())
        folder = os.path.join(self.dir, "my-model")
        shutil.rmtree(folder, ignore_errors=True)
        shutil.copytree(snapshot, folder)  # the files themselves, as a user keeps them
        result = self.offline("transcribe", self.speech, MURMURLY_LOCAL_MODEL=folder)
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertIn("hello", result.stdout.lower())

        with open(os.path.join(folder, "config.json"), "w") as f:
            f.write('{"model_type": "bert"}')
        result = self.offline("transcribe", self.speech, MURMURLY_LOCAL_MODEL=folder)
        self.assertEqual(result.returncode, 1)
        self.assertIn('is a "bert" model; the local engine runs Whisper models only', result.stderr)

    def test_a_model_not_downloaded_says_how_to_get_it(self):
        result = self.offline("transcribe", self.speech, MURMURLY_LOCAL_MODEL="openai/whisper-small.en")
        self.assertEqual(result.returncode, 1)
        self.assertIn("murmurly model download openai/whisper-small.en", result.stderr)
        self.assertEqual(result.stdout, "")

    def test_the_server_is_never_called_while_the_local_engine_is_chosen(self):
        server = TranscriptionServer()
        try:
            for engine in ("local", "auto"):
                with self.subTest(engine=engine):
                    extra = {"MURMURLY_ENGINE": engine, "OPENAI_BASE_URL": server.url + "/v1"}
                    if engine == "auto":
                        extra["OPENAI_API_KEY"] = ""  # auto without a key: this computer
                    result = subprocess.run([BIN, "transcribe", self.speech], capture_output=True, text=True,
                                            env=self.env(**extra), timeout=300)
                    self.assertEqual(result.returncode, 0, result.stderr)
                    self.assertIn("hello", result.stdout.lower())
            self.assertEqual(server.requests(), [])
            # The cloud chosen, the same recording goes to the server: the check above can fail.
            server.answer(text="from the server")
            result = subprocess.run([BIN, "transcribe", self.speech], capture_output=True, text=True,
                                    env=self.env(MURMURLY_ENGINE="cloud", OPENAI_BASE_URL=server.url + "/v1"),
                                    timeout=120)
            self.assertEqual(result.stdout.strip(), "from the server", result.stderr)
            self.assertEqual(len(server.requests()), 1)
        finally:
            server.process.terminate()
            server.process.wait()
            server.process.stdout.close()


if __name__ == "__main__":
    unittest.main()
