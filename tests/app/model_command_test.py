#!/usr/bin/env python3
"""`murmurly model download` and `murmurly model list` against a stand-in model hub on
127.0.0.1 (tests/support/model_hub_server.py), and one real download of openai/whisper-tiny
from the model hub (HF_ENDPOINT and the other HF_* variables of the environment) into the
test cache MURMURLY_TEST_MODEL_CACHE, where later runs find it.
"""
import fcntl
import hashlib
import os
import shutil
import socket
import subprocess
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
from model_hub_server import SAMPLE_REPOSITORY, ModelHub, git_blob_sha1, sample_model  # noqa: E402

BIN = os.environ.get("MURMURLY_BIN", "build/bin/murmurly")
REPO = SAMPLE_REPOSITORY
TOKEN = "hf_test_token_5b7c9d1e3f"


class StandInHub(unittest.TestCase):
    def setUp(self):
        self.files = sample_model()
        other = dict(self.files, **{"config.json": b'{"model_type": "gpt2"}'})
        self.hub = ModelHub({REPO: self.files, "test-org/gpt": other})
        self.dir = tempfile.mkdtemp(prefix="murmurly-hub-")
        self.cache = os.path.join(self.dir, "hub")
        self.repo_folder = os.path.join(self.cache, "models--test-org--whisper-mini")

    def tearDown(self):
        self.hub.close()
        shutil.rmtree(self.dir, ignore_errors=True)

    def run_model(self, *args, endpoint=None, extra_env=None, wrapper=()):
        env = {k: v for k, v in os.environ.items() if not k.startswith("HF_")}
        env.update({"HF_ENDPOINT": endpoint or self.hub.endpoint, "HF_HUB_CACHE": self.cache, "HF_TOKEN": TOKEN,
                    "HOME": self.dir})
        env.update(extra_env or {})
        return subprocess.run(list(wrapper) + [BIN, "model"] + list(args), capture_output=True, text=True, env=env,
                              timeout=120)

    def sha256(self, name):
        return hashlib.sha256(self.files[name]).hexdigest()

    def assert_complete_snapshot(self):
        with open(os.path.join(self.repo_folder, "refs", "main")) as f:
            self.assertEqual(f.read().strip(), self.hub.commit)
        snapshot = os.path.join(self.repo_folder, "snapshots", self.hub.commit)
        for name, data in self.files.items():
            link = os.path.join(snapshot, name)
            etag = self.sha256(name) if name == "model.safetensors" else git_blob_sha1(data)
            self.assertEqual(os.readlink(link), os.path.join("..", "..", "blobs", etag), name)
            with open(link, "rb") as f:
                self.assertEqual(f.read(), data, name)
        self.assertEqual(sorted(os.listdir(snapshot)), sorted(self.files))
        leftovers = [n for n in os.listdir(os.path.join(self.repo_folder, "blobs")) if n.endswith(".incomplete")]
        self.assertEqual(leftovers, [])

    def test_download_lays_out_the_cache_and_fetches_nothing_twice(self):
        result = self.run_model("download", REPO)
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assert_complete_snapshot()
        self.assertIn(os.path.join(self.repo_folder, "snapshots", self.hub.commit), result.stdout)
        self.assertIn("model.safetensors", result.stderr)  # one progress line per file off a terminal
        # The token goes to the hub, never to the host its redirect names.
        hub_gets = self.hub.requests_to("hub", "GET")
        cdn_gets = self.hub.requests_to("cdn", "GET")
        self.assertTrue(hub_gets and cdn_gets)
        self.assertTrue(all(r[3].get("Authorization") == "Bearer " + TOKEN for r in hub_gets))
        self.assertTrue(all("Authorization" not in r[3] for r in cdn_gets))
        self.assertNotIn(TOKEN, result.stdout + result.stderr)

        before = len(self.hub.requests_to("hub", "GET")) + len(self.hub.requests_to("cdn", "GET"))
        again = self.run_model("download", REPO)
        self.assertEqual(again.returncode, 0, again.stderr)
        after = len(self.hub.requests_to("hub", "GET")) + len(self.hub.requests_to("cdn", "GET"))
        self.assertEqual(after, before, "a second download fetched files again")

        # Offline, the model already here is used as it is.
        closed = socket.socket()
        closed.bind(("127.0.0.1", 0))
        offline = self.run_model("download", REPO, endpoint="http://127.0.0.1:%d" % closed.getsockname()[1])
        closed.close()
        self.assertEqual(offline.returncode, 0, offline.stderr)
        self.assertIn("Could not reach the model hub", offline.stderr)
        self.assertIn(os.path.join(self.repo_folder, "snapshots", self.hub.commit), offline.stdout)

        listing = self.run_model("list", extra_env={"MURMURLY_LOCAL_MODEL": REPO})
        self.assertEqual(listing.returncode, 0)
        self.assertIn(REPO, listing.stdout)
        self.assertIn("MB", listing.stdout)
        self.assertIn("(local_model)", listing.stdout)
        self.assertNotIn("incomplete", listing.stdout)

    def test_a_cut_connection_and_a_download_left_half_done_resume_where_they_stopped(self):
        key = REPO + "/model.safetensors"
        self.hub.cut_after[key] = 300000
        result = self.run_model("download", REPO)
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assert_complete_snapshot()
        ranges = [r[3].get("Range") for r in self.hub.requests_to("cdn", "GET")]
        self.assertIn("bytes=300000-", ranges)

        # A part left by an earlier run (stopped, or the computer switched off) is resumed too.
        shutil.rmtree(self.cache)
        self.hub.requests.clear()
        blobs = os.path.join(self.repo_folder, "blobs")
        os.makedirs(blobs)
        with open(os.path.join(blobs, self.sha256("model.safetensors") + ".incomplete"), "wb") as f:
            f.write(self.files["model.safetensors"][:1000000])
        result = self.run_model("download", REPO)
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assert_complete_snapshot()
        self.assertEqual([r[3].get("Range") for r in self.hub.requests_to("cdn", "GET")], ["bytes=1000000-"])

    def test_a_file_another_program_is_fetching_is_waited_for(self):
        # The lock the hub's own tools hold on a blob while they fetch it.
        locks = os.path.join(self.cache, ".locks", "models--test-org--whisper-mini")
        os.makedirs(locks)
        holder = open(os.path.join(locks, self.sha256("model.safetensors") + ".lock"), "w")
        fcntl.flock(holder, fcntl.LOCK_EX)
        env = {k: v for k, v in os.environ.items() if not k.startswith("HF_")}
        env.update({"HF_ENDPOINT": self.hub.endpoint, "HF_HUB_CACHE": self.cache, "HOME": self.dir})
        download = subprocess.Popen([BIN, "model", "download", REPO], env=env, stdout=subprocess.PIPE,
                                    stderr=subprocess.PIPE, text=True)
        try:
            time.sleep(1.5)
            self.assertIsNone(download.poll())
            self.assertEqual(self.hub.requests_to("cdn", "GET"), [], "fetched while another program held the lock")
        finally:
            holder.close()  # releases the lock
        out, err = download.communicate(timeout=60)
        self.assertEqual(download.returncode, 0, err)
        self.assert_complete_snapshot()

    def test_a_file_that_fails_its_checksum_is_deleted_and_not_used(self):
        for name in ("model.safetensors", "config.json"):  # SHA-256 of a large file, git blob SHA-1 of a small one
            with self.subTest(name=name):
                shutil.rmtree(self.cache, ignore_errors=True)
                self.hub.corrupt.add(REPO + "/" + name)
                result = self.run_model("download", REPO)
                self.assertEqual(result.returncode, 1)
                self.assertIn("does not match the hub's checksum", result.stderr)
                self.assertIn(name, result.stderr)
                blobs = os.listdir(os.path.join(self.repo_folder, "blobs"))
                etag = self.sha256(name) if name == "model.safetensors" else git_blob_sha1(self.files[name])
                self.assertNotIn(etag, blobs)
                self.assertNotIn(etag + ".incomplete", blobs)
                self.assertFalse(os.path.exists(os.path.join(self.repo_folder, "refs", "main")))
                listing = self.run_model("list")
                self.assertIn("incomplete", listing.stdout)
                # Downloading again mends it.
                result = self.run_model("download", REPO)
                self.assertEqual(result.returncode, 0, result.stderr)
                self.assert_complete_snapshot()

    def test_failures_say_what_to_do(self):
        closed = socket.socket()
        closed.bind(("127.0.0.1", 0))
        closed_port = closed.getsockname()[1]
        closed.close()
        cases = [
            ("unknown repository", ["download", "test-org/no-such-model"], {}, "has no model"),
            ("not a repository name", ["download", "../etc"], {}, "is not a model hub name"),
            ("no hub reachable", ["download", REPO], {"endpoint": "http://127.0.0.1:%d" % closed_port},
             "Could not reach the model hub"),
            ("plain http off this computer", ["download", REPO], {"endpoint": "http://192.0.2.1"},
             "must be an https:// address"),
        ]
        for label, args, options, expected in cases:
            with self.subTest(label):
                result = self.run_model(*args, **options)
                self.assertEqual(result.returncode, 1, result.stderr)
                self.assertIn(expected, result.stderr)
        # Another kind of model is refused before its weights are fetched.
        self.hub.requests.clear()
        result = self.run_model("download", "test-org/gpt")
        self.assertEqual(result.returncode, 1, result.stderr)
        self.assertIn("is a \"gpt2\" model; the local engine runs Whisper models only", result.stderr)
        self.assertEqual(self.hub.requests_to("cdn", "GET"), [])
        usage = self.run_model("download")
        self.assertEqual(usage.returncode, 2)

    def test_a_full_disk_is_told_before_anything_is_written(self):
        if not shutil.which("unshare"):
            self.skipTest("unshare missing")
        os.makedirs(self.cache)
        # A 1 MB file system of its own (a private mount namespace) holds the cache.
        script = 'mount -t tmpfs -o size=1m none "$1" && shift && exec "$@"'
        # As root, no user namespace (a chroot refuses one); another user needs one to mount.
        namespaces = "-m" if os.geteuid() == 0 else "-rm"
        result = self.run_model("download", REPO, wrapper=("unshare", namespaces, "sh", "-c", script, "sh", self.cache))
        if "mount" in result.stderr and result.returncode != 1:
            self.skipTest("no private mounts here: " + result.stderr)
        self.assertEqual(result.returncode, 1, result.stderr)
        self.assertIn("is full", result.stderr)
        self.assertIn("HF_HUB_CACHE", result.stderr)
        self.assertEqual(self.hub.requests_to("cdn", "GET"), [])


class RealHub(unittest.TestCase):
    """openai/whisper-tiny from the model hub, into the test cache (fetched once per build)."""

    def test_whisper_tiny_downloads_into_the_cache_and_verifies(self):
        cache = os.environ.get("MURMURLY_TEST_MODEL_CACHE")
        if not cache:
            self.skipTest("MURMURLY_TEST_MODEL_CACHE not set")
        env = dict(os.environ, HF_HUB_CACHE=cache)
        result = subprocess.run([BIN, "model", "download", "openai/whisper-tiny"], capture_output=True, text=True,
                                env=env, timeout=900)
        self.assertEqual(result.returncode, 0, result.stderr)
        snapshot = result.stdout.strip().split(": ", 1)[1]
        for name in ("config.json", "model.safetensors", "tokenizer.json", "vocab.json", "merges.txt"):
            self.assertTrue(os.path.isfile(os.path.join(snapshot, name)), name)
        with open(os.path.join(snapshot, "config.json")) as f:
            self.assertIn('"whisper"', f.read())
        listing = subprocess.run([BIN, "model", "list"], capture_output=True, text=True, env=env, timeout=60)
        self.assertIn("openai/whisper-tiny", listing.stdout)


if __name__ == "__main__":
    unittest.main()
