#!/usr/bin/env python3
"""A stand-in for the model hub on 127.0.0.1, for the tests of the model downloads.

It serves the repositories it is given at /<org>/<name>/resolve/<revision>/<file>, as the
hub does: small files with ETag = their git blob SHA-1, large ("LFS") files as a 302 to a
second server on another port (the hub's file CDN) with X-Linked-Etag = the SHA-256 of the
content and X-Linked-Size; X-Repo-Commit on every answer; HEAD and Range supported.

As a program: model_hub_server.py serves sample_model() as test-org/whisper-mini and prints
its endpoint (http://127.0.0.1:PORT) on its first line.

Imported: ModelHub(repos) starts both servers in threads; repos maps "org/name" to
{file name: bytes}. Steering, between requests:
  hub.corrupt.add("org/name/file")   the next GET serves one byte changed
  hub.cut_after["org/name/file"] = N the next GET of that file sends N bytes and drops the connection
It records each request: (server "hub" or "cdn", method, path, headers as a dict).
"""
import hashlib
import threading
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

LFS_MIN = 1024 * 1024  # files from this size on are served like the hub's large files


SAMPLE_REPOSITORY = "test-org/whisper-mini"


def sample_model():
    """The files of a small stand-in Whisper repository: a large weights file, small others."""
    weights = bytes((i * 7 + (i >> 11)) & 0xFF for i in range(3 * 1024 * 1024 + 17))
    return {
        "config.json": b'{"model_type": "whisper", "num_mel_bins": 80}',
        "generation_config.json": b"{}",
        "tokenizer.json": b'{"model": {}}',
        "vocab.json": b'{"a": 0}',
        "merges.txt": b"#version: 0.2\n",
        "special_tokens_map.json": b"{}",
        "model.safetensors": weights,
        # added_tokens.json, tokenizer_config.json, normalizer.json, preprocessor_config.json: absent (404)
    }


def git_blob_sha1(data):
    return hashlib.sha1(b"blob %d\0" % len(data) + data).hexdigest()


class ModelHub:
    def __init__(self, repos, commit="0123456789abcdef0123456789abcdef01234567"):
        self.repos = repos
        self.commit = commit
        self.requests = []
        self.corrupt = set()
        self.cut_after = {}
        self.lock = threading.Lock()
        self.cdn = self._serve("cdn")
        self.hub = self._serve("hub")

    @property
    def endpoint(self):
        return "http://127.0.0.1:%d" % self.hub.server_address[1]

    @property
    def cdn_port(self):
        return self.cdn.server_address[1]

    def close(self):
        for server in (self.hub, self.cdn):
            server.shutdown()
            server.server_close()

    def requests_to(self, server, method=None):
        with self.lock:
            return [r for r in self.requests if r[0] == server and (method is None or r[1] == method)]

    def _serve(self, role):
        hub = self

        class Handler(BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.1"

            def log_message(self, *args):
                pass

            def do_HEAD(self):
                self.answer(head=True)

            def do_GET(self):
                self.answer(head=False)

            def answer(self, head):
                with hub.lock:
                    hub.requests.append((role, self.command, self.path, dict(self.headers.items())))
                if role == "hub":
                    self.from_hub(head)
                else:
                    self.from_cdn(head)

            def find(self, path):
                parts = path.split("/")
                # /<org>/<name>/resolve/<revision>/<file>
                if len(parts) != 6 or parts[3] != "resolve":
                    return None, None, None
                repo = parts[1] + "/" + parts[2]
                files = hub.repos.get(repo)
                if files is None or parts[5] not in files:
                    return repo, parts[5], None
                return repo, parts[5], files[parts[5]]

            def from_hub(self, head):
                repo, name, data = self.find(self.path)
                if data is None:
                    self.send_response(404)
                    self.send_header("X-Repo-Commit", hub.commit) if repo in hub.repos else None
                    self.send_header("Content-Length", "0")
                    self.end_headers()
                    return
                if len(data) >= LFS_MIN:
                    sha = hashlib.sha256(data).hexdigest()
                    self.send_response(302)
                    self.send_header("Location", "http://127.0.0.1:%d/blobs/%s/%s" % (hub.cdn_port, repo, name))
                    self.send_header("X-Repo-Commit", hub.commit)
                    self.send_header("X-Linked-Etag", '"%s"' % sha)
                    self.send_header("X-Linked-Size", str(len(data)))
                    self.send_header("ETag", '"%s"' % git_blob_sha1(b"pointer"))
                    self.send_header("Content-Length", "0")
                    self.end_headers()
                    return
                self.send_file(repo, name, data, head, {"ETag": '"%s"' % git_blob_sha1(data),
                                                        "X-Repo-Commit": hub.commit})

            def from_cdn(self, head):
                parts = self.path.split("/")
                # /blobs/<org>/<name>/<file>
                repo = "/".join(parts[2:4]) if len(parts) == 5 else ""
                data = hub.repos.get(repo, {}).get(parts[-1]) if repo else None
                if data is None:
                    self.send_response(404)
                    self.send_header("Content-Length", "0")
                    self.end_headers()
                    return
                self.send_file(repo, parts[-1], data, head, {})

            def send_file(self, repo, name, data, head, headers):
                key = repo + "/" + name
                if not head and key in hub.corrupt:
                    hub.corrupt.discard(key)
                    data = bytes([data[0] ^ 0xFF]) + data[1:]
                start = 0
                wanted = self.headers.get("Range")
                if wanted and wanted.startswith("bytes=") and wanted.endswith("-"):
                    start = int(wanted[6:-1])
                if start >= len(data) and start > 0:
                    self.send_response(416)
                    self.send_header("Content-Length", "0")
                    self.end_headers()
                    return
                self.send_response(206 if start else 200)
                for k, v in headers.items():
                    self.send_header(k, v)
                if start:
                    self.send_header("Content-Range", "bytes %d-%d/%d" % (start, len(data) - 1, len(data)))
                self.send_header("Content-Length", str(len(data) - start))
                self.end_headers()
                if head:
                    return
                body = data[start:]
                cut = hub.cut_after.pop(key, None) if not head else None
                if cut is not None:
                    self.wfile.write(body[:cut])
                    self.wfile.flush()
                    self.close_connection = True
                    self.connection.shutdown(2)
                    return
                self.wfile.write(body)

        server = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        server.daemon_threads = True
        threading.Thread(target=server.serve_forever, daemon=True).start()
        return server


if __name__ == "__main__":
    import sys
    import time
    hub = ModelHub({SAMPLE_REPOSITORY: sample_model()})
    print(hub.endpoint, flush=True)
    try:
        while True:
            time.sleep(3600)
    except KeyboardInterrupt:
        sys.exit(0)
