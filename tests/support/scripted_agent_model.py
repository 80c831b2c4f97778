#!/usr/bin/env python3
"""An OpenAI-compatible chat-completions server on 127.0.0.1 that plays the model of planned runs.

Each scenario of SCENARIOS (a JSON file: a list of {"key", "skill", "tool", "args", "answer"}) is
chosen by its key, which the user's message carries: the intent is "agentic", the plan has one step
that runs "skill", the step asks for it with execute_skill, the skill's own loop makes one call of
"tool" with "args" and then answers, and the final answer is "answer". A title request gets a short
title; anything else gets a plain answer. It also serves a package index (/simple/<name>/ and
/files/<wheel>) for each wheel in WHEELS_DIR, so that an installer can install from it.
Usage: scripted_agent_model.py PORT_FILE REQUEST_LOG SCENARIOS [WHEELS_DIR]
Appends one JSON line per chat request to REQUEST_LOG: the kind, the scenario's key, the stream flag,
the characters of the request's messages and its max_tokens.
"""
import json
import os
import sys
import threading
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

_lock = threading.Lock()
_calls = [0]


def _text(content):
    if isinstance(content, str):
        return content
    if isinstance(content, list):
        return "".join(p.get("text", "") for p in content if isinstance(p, dict))
    return ""


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    request_log = None
    scenarios = []
    wheels = None
    seen = {}

    def log_message(self, *args):
        pass

    def scenario_of(self, messages):
        """The scenario whose key the conversation names last (earlier turns name theirs before)."""
        for m in reversed(messages):
            text = _text(m.get("content"))
            found = [(text.rfind(s["key"]), i) for i, s in enumerate(self.scenarios) if s["key"] in text]
            if found:
                return self.scenarios[max(found)[1]]
        return None

    def turn(self, s, kind):
        """How many requests of this kind the scenario has had before this one."""
        with _lock:
            n = self.seen.get((s["key"], kind), 0)
            self.seen[(s["key"], kind)] = n + 1
        return n

    def reply_for(self, body):
        messages = body.get("messages") or []
        text = json.dumps(messages, ensure_ascii=False)
        tools = [t.get("function", {}).get("name") for t in body.get("tools") or []]
        s = self.scenario_of(messages)
        if "title" in text.lower() and body.get("max_tokens") == 50:
            return "title", s, "Scripted", None
        if s is None:
            return "plain", s, "A plain answer.", None
        if "You classify the latest user message" in text:
            return "intent", s, json.dumps({"mode": "agentic", "task": s["key"], "task_summary": s["key"],
                                            "intent_shifted": False}), None
        if "You are the architect of a skill-based agent" in text:
            return "plan", s, json.dumps({"goal": s["key"], "steps": [
                {"step_id": 1, "action": "Run " + s["skill"], "expected_output": "its result",
                 "skill_name": s["skill"]}]}), None
        if "You are the supervisor of a plan being executed" in text:
            return "reflection", s, json.dumps({"decision": "continue", "reason": "ok", "completed_step_id": 1}), None
        if "[All steps completed]" in text:
            return "final", s, s["answer"], None
        _calls[0] += 1
        # The step asks for its skill once and then answers; so does the skill's own loop with its call.
        if "execute_skill" in tools:
            if self.turn(s, "step") > 0:
                return "step", s, "Final Answer: " + s["answer"], None
            return "step", s, None, ("execute_skill", {"skill_name": s["skill"], "request": "do it " + s["key"]})
        if self.turn(s, "skill") > 0:
            return "skill", s, "Final Answer: " + s["answer"], None
        return "skill", s, None, (s["tool"], s["args"])

    def do_POST(self):
        length = int(self.headers.get("Content-Length", 0) or 0)
        try:
            body = json.loads(self.rfile.read(length) or b"{}")
        except ValueError:
            self.send_error(400, "bad JSON")
            return
        kind, s, content, call = self.reply_for(body)
        if self.request_log:
            entry = {"kind": kind, "key": s["key"] if s else None, "stream": bool(body.get("stream")),
                     "chars": len(json.dumps(body.get("messages") or [], ensure_ascii=False)),
                     "max_tokens": body.get("max_tokens"),
                     "system": _text((body.get("messages") or [{}])[0].get("content"))[-300:]}
            with _lock, open(self.request_log, "a", encoding="utf-8") as f:
                f.write(json.dumps(entry, ensure_ascii=False) + "\n")
        model = body.get("model")
        tool_calls = None
        if call:
            tool_calls = [{"id": "call_%d" % _calls[0], "type": "function",
                           "function": {"name": call[0], "arguments": json.dumps(call[1])}}]
        finish = "tool_calls" if call else "stop"
        usage = {"prompt_tokens": 100, "completion_tokens": 20, "total_tokens": 120}
        if body.get("stream"):
            self.send_response(200)
            self.send_header("Content-Type", "text/event-stream")
            self.send_header("Connection", "close")
            self.end_headers()

            def send(delta, fin=None, extra=None):
                event = {"id": "c1", "object": "chat.completion.chunk", "model": model,
                         "choices": [{"index": 0, "delta": delta, "finish_reason": fin}]}
                if extra:
                    event.update(extra)
                self.wfile.write(b"data: " + json.dumps(event).encode() + b"\n\n")
                self.wfile.flush()

            if content:
                for i in range(0, len(content), 16):
                    send({"content": content[i:i + 16]})
            if tool_calls:
                send({"tool_calls": [dict(tool_calls[0], index=0)]})
            send({}, finish, {"usage": usage})
            self.wfile.write(b"data: [DONE]\n\n")
            self.wfile.flush()
            self.close_connection = True
            return
        message = {"role": "assistant", "content": content}
        if tool_calls:
            message["tool_calls"] = tool_calls
        out = json.dumps({"id": "c1", "object": "chat.completion", "model": model,
                          "choices": [{"index": 0, "finish_reason": finish, "message": message}],
                          "usage": usage}).encode()
        self.send_response(200)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(out)))
        self.end_headers()
        self.wfile.write(out)

    def do_GET(self):
        status, kind, out = 200, "application/json", b'{"object": "list", "data": []}'
        if self.wheels and self.path.startswith("/simple/"):
            name = self.path[len("/simple/"):].strip("/").replace("-", "_")
            files = [f for f in os.listdir(self.wheels) if f.startswith(name + "-")]
            kind = "text/html"
            out = ("<html><body>" + "".join('<a href="/files/%s">%s</a>' % (f, f) for f in files) +
                   "</body></html>").encode()
            status = 200 if files else 404
        elif self.wheels and self.path.startswith("/files/"):
            path = os.path.join(self.wheels, os.path.basename(self.path))
            if os.path.isfile(path):
                kind = "application/octet-stream"
                with open(path, "rb") as f:
                    out = f.read()
            else:
                status, out = 404, b"{}"
        self.send_response(status)
        self.send_header("Content-Type", kind)
        self.send_header("Content-Length", str(len(out)))
        self.end_headers()
        self.wfile.write(out)


def main():
    port_file, Handler.request_log = sys.argv[1], sys.argv[2]
    with open(sys.argv[3], encoding="utf-8") as f:
        Handler.scenarios = json.load(f)
    Handler.wheels = sys.argv[4] if len(sys.argv) > 4 else None
    server = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    server.daemon_threads = True
    with open(port_file + ".tmp", "w") as f:
        f.write(str(server.server_address[1]))
    os.replace(port_file + ".tmp", port_file)
    server.serve_forever()


if __name__ == "__main__":
    main()
