#!/usr/bin/env python3
"""A stand-in for the OpenAI transcription endpoint on 127.0.0.1, for the tests and benches.

As a program:
  transcription_server.py [--port N] [--tls CERT KEY] [--close-after-handshake N] [--events]
It prints its port on its first line; with --events, one line after it for each thing seen
on the wire: "connection", "handshake full|resumed|failed" (TLS) and "request" (an upload).
With --close-after-handshake N the first N connections are closed right after their TLS
handshake, as an idle connection is by a server that times it out.

It records every upload: method, path, headers, size, the multipart fields, the uploaded
file and what ffprobe says of it (worked out when the requests are asked for, never
before the answer), and the CLOCK_MONOTONIC times at which its first line arrived
("t_first"), its headers and its body were read ("t_headers", "t_body") and the reply was
sent ("t_sent", null until then). Steered over its own port:
  POST /_control   JSON {"status": 200, "body": "...", "mode": "answer|hold|close", "delay": seconds}
                   hold: each upload waits for /_release (or for ever); close: the
                   connection is cut without an answer
                   "per_audio_second": seconds: the answer comes delay plus this much for each
                   second of the uploaded audio (ffprobe's duration) after the body arrived
                   "in_turn": [{"text": ..., "delay": seconds}, ...] answers the next uploads
                   one each, in the order they arrive, before the answer above applies again
  POST /_release   answer the uploads held so far, and the later ones at once
  GET  /_requests  JSON list of the uploads, oldest first
  POST /_reset     forget the uploads

Imported: TranscriptionServer starts the program and speaks that protocol, so that the
answers never wait on the work of the test that steers it.
"""
import argparse
import email.parser
import email.policy
import json
import os
import ssl
import subprocess
import sys
import tempfile
import threading
import time
import urllib.request
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

DEFAULT_ANSWER = {"status": 200, "body": json.dumps({"text": "hello"}), "mode": "answer", "delay": 0,
                  "per_audio_second": 0}


def probe(path):
    """What ffprobe finds in an uploaded file."""
    try:
        out = subprocess.run(
            ["ffprobe", "-v", "error", "-show_entries",
             "stream=codec_name,sample_rate,channels:format=duration,format_name",
             "-of", "json", path],
            capture_output=True, text=True, timeout=20).stdout
        data = json.loads(out or "{}")
        stream = (data.get("streams") or [{}])[0]
        fmt = data.get("format") or {}
        return {"codec": stream.get("codec_name"), "sample_rate": int(stream.get("sample_rate", 0)),
                "channels": stream.get("channels"), "duration": float(fmt.get("duration", 0) or 0),
                "format": fmt.get("format_name")}
    except Exception as e:  # a broken upload is recorded, not fatal
        return {"error": str(e)}


def parse_parts(content_type, body):
    message = email.parser.BytesParser(policy=email.policy.HTTP).parsebytes(
        b"Content-Type: " + content_type.encode() + b"\r\n\r\n" + body)
    parts = []
    for part in message.iter_parts():
        parts.append({"name": part.get_param("name", header="content-disposition"),
                      "filename": part.get_param("filename", header="content-disposition"),
                      "content_type": part.get_content_type(),
                      "payload": part.get_payload(decode=True) or b""})
    return parts


class Upload:
    """One request as it came, and what its body holds once someone asks."""

    def __init__(self, record, body):
        self.record = record
        self.body = body
        self.analysed = False
        self.lock = threading.Lock()

    def described(self):
        with self.lock:
            if not self.analysed:
                self.analyse()
            return dict(self.record)

    def analyse(self):
        self.analysed = True
        try:
            parts = parse_parts(self.record["headers"].get("Content-Type", ""), self.body)
            self.record["parts"] = [p["name"] for p in parts]
            self.record["fields"] = {p["name"]: p["payload"].decode("utf-8", "replace")
                                     for p in parts if p["filename"] is None}
            for p in parts:
                if p["filename"] is not None:
                    # Not named like a recording: tests look for those left behind.
                    with tempfile.NamedTemporaryFile(prefix="upload-", suffix=os.path.splitext(p["filename"])[1]) as f:
                        f.write(p["payload"])
                        f.flush()
                        self.record["file"] = {"filename": p["filename"], "content_type": p["content_type"],
                                               "bytes": len(p["payload"]), **probe(f.name)}
        except Exception as e:
            self.record["parse_error"] = str(e)


class State:
    def __init__(self, close_after_handshake, events):
        self.lock = threading.Lock()
        self.answer = dict(DEFAULT_ANSWER)
        self.released = threading.Event()
        self.uploads = []
        self.in_turn = []
        self.to_close = close_after_handshake
        self.events = events

    def say(self, event):
        if self.events:
            with self.lock:
                sys.stdout.write(event + "\n")
                sys.stdout.flush()


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def setup(self):
        state = self.server.state
        state.say("connection")
        if isinstance(self.request, ssl.SSLSocket):
            try:
                self.request.do_handshake()
            except (ssl.SSLError, OSError):
                state.say("handshake failed")
                raise
            state.say("handshake " + ("resumed" if self.request.session_reused else "full"))
            with state.lock:
                close = state.to_close > 0
                state.to_close -= close
            if close:
                self.request.close()
                raise ConnectionAbortedError()
        super().setup()

    def parse_request(self):
        # Called as soon as the request line is in, before the headers are read.
        self.t_first = time.monotonic()
        return super().parse_request()

    def body(self):
        if self.headers.get("Transfer-Encoding", "").lower() == "chunked":
            body = b""
            while True:
                size = int(self.rfile.readline().split(b";")[0], 16)
                if size == 0:  # the last chunk, then trailers up to an empty line
                    while self.rfile.readline() not in (b"\r\n", b"\n", b""):
                        pass
                    return body
                body += self.rfile.read(size + 2)[:size]
        return self.rfile.read(int(self.headers.get("Content-Length", 0)))

    def reply(self, status, body, content_type="application/json"):
        data = body.encode() if isinstance(body, str) else body
        self.send_response(status)
        self.send_header("Content-Type", content_type)
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)
        self.wfile.flush()

    def do_GET(self):
        state = self.server.state
        if self.path != "/_requests":
            return self.reply(404, "{}")
        with state.lock:
            uploads = list(state.uploads)
        # Outside the lock: ffprobe takes a while, and uploads may come meanwhile.
        self.reply(200, json.dumps([u.described() for u in uploads]))

    def do_POST(self):
        state = self.server.state
        t_headers = time.monotonic()
        body = self.body()
        t_body = time.monotonic()
        if self.path == "/_control":
            with state.lock:
                control = json.loads(body)
                state.in_turn = [dict(DEFAULT_ANSWER, body=json.dumps({"text": a["text"]}), delay=a.get("delay", 0))
                                 for a in control.pop("in_turn", [])]
                state.answer = dict(DEFAULT_ANSWER, **control)
                if state.answer["mode"] == "hold":
                    state.released.clear()
            return self.reply(200, "{}")
        if self.path == "/_release":
            state.released.set()
            return self.reply(200, "{}")
        if self.path == "/_reset":
            with state.lock:
                state.uploads.clear()
            return self.reply(200, "{}")

        record = {"method": self.command, "path": self.path, "headers": dict(self.headers.items()),
                  "size": len(body), "t_first": self.t_first, "t_headers": t_headers, "t_body": t_body,
                  "t_sent": None}
        with state.lock:
            upload = Upload(record, body)
            state.uploads.append(upload)
            answer = state.in_turn.pop(0) if state.in_turn else dict(state.answer)
        state.say("request")

        if answer.get("per_audio_second"):
            duration = upload.described().get("file", {}).get("duration", 0)
            wait = t_body + float(answer["delay"]) + float(answer["per_audio_second"]) * duration - time.monotonic()
            if wait > 0:
                time.sleep(wait)
        elif answer["delay"]:
            time.sleep(float(answer["delay"]))
        if answer["mode"] == "hold":
            state.released.wait()
        if answer["mode"] == "close":
            self.close_connection = True
            self.connection.shutdown(2)
            return
        self.reply(int(answer["status"]), answer["body"])
        record["t_sent"] = time.monotonic()


class Server(ThreadingHTTPServer):
    daemon_threads = True

    def __init__(self, port, state, context):
        self.state = state
        self.context = context
        super().__init__(("127.0.0.1", port), Handler)

    def get_request(self):
        sock, address = self.socket.accept()
        if self.context:
            # The handshake is made in the connection's own thread (Handler.setup), counted.
            sock = self.context.wrap_socket(sock, server_side=True, do_handshake_on_connect=False)
        return sock, address

    def handle_error(self, request, address):
        # A refused handshake, a connection closed on purpose or by the client: not faults here.
        if not isinstance(sys.exc_info()[1], (ssl.SSLError, ConnectionError)):
            super().handle_error(request, address)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--port", type=int, default=0)
    parser.add_argument("--tls", nargs=2, metavar=("CERT", "KEY"))
    parser.add_argument("--close-after-handshake", type=int, default=0)
    parser.add_argument("--events", action="store_true")
    args = parser.parse_args()
    context = None
    if args.tls:
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(*args.tls)
    state = State(args.close_after_handshake, args.events)
    server = Server(args.port, state, context)
    print(server.server_address[1], flush=True)
    server.serve_forever()


class TranscriptionServer:
    """The stand-in above as a process of its own, and the calls that steer it."""

    def __init__(self, port=0):
        self.process = subprocess.Popen([sys.executable, os.path.abspath(__file__), "--port", str(port)],
                                        stdout=subprocess.PIPE, text=True)
        self.port = int(self.process.stdout.readline())
        self.url = "http://127.0.0.1:%d" % self.port

    def _post(self, path, payload):
        request = urllib.request.Request(self.url + path, data=json.dumps(payload).encode(),
                                         headers={"Content-Type": "application/json"}, method="POST")
        with urllib.request.urlopen(request, timeout=10) as reply:
            return reply.read()

    def answer(self, text=None, status=200, body=None, mode="answer", delay=0, per_audio_second=0):
        """How the uploads from now on are answered: {"text": text} or body, with status."""
        if text is not None:
            body = json.dumps({"text": text})
        self._post("/_control", {"status": status, "body": body or "", "mode": mode, "delay": delay,
                                 "per_audio_second": per_audio_second})

    def answer_in_turn(self, answers):
        """The next uploads answered one each, in order of arrival: (text, delay) pairs."""
        self._post("/_control", {"in_turn": [{"text": t, "delay": d} for t, d in answers]})

    def release(self):
        self._post("/_release", {})

    def reset(self):
        self._post("/_reset", {})

    def requests(self):
        with urllib.request.urlopen(self.url + "/_requests", timeout=60) as reply:
            return json.loads(reply.read())

    def stop(self):
        self.process.terminate()
        self.process.wait(10)
        self.process.stdout.close()


if __name__ == "__main__":
    main()
