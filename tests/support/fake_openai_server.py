#!/usr/bin/env python3
"""A small OpenAI-compatible chat-completions server on 127.0.0.1 for end-to-end runs of the program.

The intent prompt gets a "direct" classification, a 50-token title request gets a short title, and
every other request gets ANSWER, streamed in small chunks when the request asks for a stream.
Usage: fake_openai_server.py PORT_FILE [REQUEST_LOG]
Binds a free port, writes it to PORT_FILE once listening, and appends one JSON line per request
(path, model, stream, first 200 characters of the last message) to REQUEST_LOG.
"""
import json
import os
import sys
import threading
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

ANSWER = "Hello from the fake model: the end-to-end answer arrived. 你好，世界。"
TITLE = "Greeting"
_log_lock = threading.Lock()


def _chunk(model, delta, finish=None):
    return {"id": "c1", "object": "chat.completion.chunk", "model": model,
            "choices": [{"index": 0, "delta": delta, "finish_reason": finish}]}


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    request_log = None

    def log_message(self, *args):
        pass

    def do_POST(self):
        length = int(self.headers.get("Content-Length", 0) or 0)
        try:
            body = json.loads(self.rfile.read(length) or b"{}")
        except ValueError:
            self.send_error(400, "bad JSON")
            return
        messages = body.get("messages") or []
        text = json.dumps(messages, ensure_ascii=False)
        if "You classify the latest user message" in text:
            content = json.dumps({"mode": "direct", "task": "greet", "task_summary": "greeting",
                                  "intent_shifted": False})
        elif "title" in text.lower() and body.get("max_tokens") == 50:
            content = TITLE
        else:
            content = ANSWER
        if self.request_log:
            last = messages[-1].get("content") if messages else ""
            entry = {"path": self.path, "model": body.get("model"), "stream": bool(body.get("stream")),
                     "last": str(last)[:200]}
            with _log_lock, open(self.request_log, "a", encoding="utf-8") as f:
                f.write(json.dumps(entry, ensure_ascii=False) + "\n")
        model = body.get("model")
        usage = {"prompt_tokens": 100, "completion_tokens": 20, "total_tokens": 120}
        if body.get("stream"):
            self.send_response(200)
            self.send_header("Content-Type", "text/event-stream")
            self.send_header("Cache-Control", "no-cache")
            self.send_header("Connection", "close")
            self.end_headers()
            for i in range(0, len(content), 8):
                event = _chunk(model, {"content": content[i:i + 8]})
                self.wfile.write(b"data: " + json.dumps(event).encode() + b"\n\n")
                self.wfile.flush()
            final = _chunk(model, {}, "stop")
            final["usage"] = usage
            self.wfile.write(b"data: " + json.dumps(final).encode() + b"\n\ndata: [DONE]\n\n")
            self.wfile.flush()
            self.close_connection = True
        else:
            out = json.dumps({"id": "c1", "object": "chat.completion", "model": model,
                              "choices": [{"index": 0, "finish_reason": "stop",
                                           "message": {"role": "assistant", "content": content}}],
                              "usage": usage}).encode()
            self.send_response(200)
            self.send_header("Content-Type", "application/json")
            self.send_header("Content-Length", str(len(out)))
            self.end_headers()
            self.wfile.write(out)

    def do_GET(self):
        # Model listings and anything else the client may probe: an empty, valid answer.
        out = b'{"object": "list", "data": []}'
        self.send_response(200)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(out)))
        self.end_headers()
        self.wfile.write(out)


def main():
    port_file = sys.argv[1]
    Handler.request_log = sys.argv[2] if len(sys.argv) > 2 else None
    server = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    server.daemon_threads = True
    tmp = port_file + ".tmp"
    with open(tmp, "w") as f:
        f.write(str(server.server_address[1]))
    os.replace(tmp, port_file)
    server.serve_forever()


if __name__ == "__main__":
    main()
