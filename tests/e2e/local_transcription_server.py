#!/usr/bin/env python3
"""An OpenAI-compatible transcription server on 127.0.0.1 for the end-to-end tests.

It records every request (headers, raw body, the uploaded file and what ffprobe says of
it) and answers as told. Control, over the same port:
  POST /_control   JSON {"status": 200, "body": "...", "mode": "answer|hang|close", "delay": seconds}
  GET  /_requests  JSON list of what was received
  POST /_reset     forget the requests
Prints the port on its first line of output.
"""
import email.parser
import email.policy
import json
import os
import subprocess
import sys
import tempfile
import threading
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

lock = threading.Lock()
answer = {"status": 200, "body": json.dumps({"text": "hello"}), "mode": "answer"}
received = []
spool = tempfile.mkdtemp(prefix="murmurly-server-")


def probe(path):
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
        name = part.get_param("name", header="content-disposition")
        filename = part.get_param("filename", header="content-disposition")
        payload = part.get_payload(decode=True) or b""
        parts.append({"name": name, "filename": filename, "content_type": part.get_content_type(),
                      "payload": payload})
    return parts


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def reply(self, status, body, content_type="application/json"):
        data = body.encode() if isinstance(body, str) else body
        self.send_response(status)
        self.send_header("Content-Type", content_type)
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)

    def do_GET(self):
        if self.path == "/_requests":
            with lock:
                self.reply(200, json.dumps(received))
        else:
            self.reply(404, "{}")

    def do_POST(self):
        global answer
        length = int(self.headers.get("Content-Length", 0))
        body = self.rfile.read(length)
        if self.path == "/_control":
            with lock:
                answer = json.loads(body)
            return self.reply(200, "{}")
        if self.path == "/_reset":
            with lock:
                received.clear()
            return self.reply(200, "{}")

        record = {"path": self.path, "headers": dict(self.headers.items()), "size": len(body)}
        try:
            parts = parse_parts(self.headers.get("Content-Type", ""), body)
            record["parts"] = [p["name"] for p in parts]
            record["fields"] = {p["name"]: p["payload"].decode("utf-8", "replace")
                                for p in parts if p["filename"] is None}
            for p in parts:
                if p["filename"] is not None:
                    path = os.path.join(spool, "%d-%s" % (len(received), p["filename"]))
                    with open(path, "wb") as f:
                        f.write(p["payload"])
                    record["file"] = {"filename": p["filename"], "content_type": p["content_type"],
                                      "bytes": len(p["payload"]), **probe(path)}
        except Exception as e:
            record["parse_error"] = str(e)
        with lock:
            received.append(record)
            current = dict(answer)

        if current.get("delay"):
            threading.Event().wait(float(current["delay"]))
        mode = current.get("mode", "answer")
        if mode == "hang":
            threading.Event().wait(3600)
            return
        if mode == "close":
            self.close_connection = True
            self.connection.shutdown(2)
            return
        self.reply(int(current.get("status", 200)), current.get("body", ""))


def main():
    server = ThreadingHTTPServer(("127.0.0.1", int(sys.argv[1]) if len(sys.argv) > 1 else 0), Handler)
    server.daemon_threads = True
    print(server.server_address[1], flush=True)
    server.serve_forever()


if __name__ == "__main__":
    main()
