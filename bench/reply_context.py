#!/usr/bin/python3
"""Times `workflow chat-analysis prepare-reply-context` for N reply targets
against a loopback stand-in of the gateway that answers every tool call after
a fixed latency. A benchmark, not a test.

Every target is a buyer of its own with a product and a question, in preview
mode: one seller call and four calls per target. The first attempt of the
first 8 questions fails, so one retry pass of 8 calls follows. At most 8
calls run at once, so the latency-bound floor is calls / 8 * latency (aim:
within 1.2x of it). The process start and the catalog load come on top of
it; the time from the first call's arrival to the last answer is printed
as well.

The stand-in answers each request in one write (see bench/loopback.py). The
command rewrites the same two files on every run, so one batch serves all
samples; the first run warms the catalog cache and is dropped.

Environment: N (targets, default 40), LATENCY_MS (default 50), RUNS
(default 5)."""

import json
import os
import pathlib
import statistics
import sys
import tempfile
import threading
import time

import loopback
from chat_download_cmd import run_once

ROOT = pathlib.Path(__file__).resolve().parents[1]
sys.path.insert(0, str(ROOT / "tests" / "e2e"))
from chat_reply_support import sha, write_rendered_selection  # noqa: E402

SEED = ROOT / "src" / "backend" / "kestrel" / "seed_tools.json"
PARALLEL = 8
FILTER = "Bench001"
FLAKY = 8  # questions whose first attempt fails


class StandIn(loopback.LoopbackServer):
    def __init__(self, tools, latency):
        self.tools = json.dumps({"success": True, "data": {"tools": tools, "total": len(tools)}}).encode()
        self.latency = latency
        self.lock = threading.Lock()
        self.calls = 0
        self.attempts = {}
        self.first = self.last = None  # first call's arrival, last answer's time
        super().__init__()

    def respond(self, method, path, body):
        if (method, path) == ("GET", "/mcp/proxy/tools"):
            return 200, self.tools
        if (method, path) == ("POST", "/trace"):
            return 200, b"{}"
        if (method, path) != ("POST", "/mcp/proxy"):
            return None
        call = json.loads(body)
        args = call.get("arguments") or {}
        args = args.get("request", args)
        key = call["name"] + json.dumps(args, sort_keys=True)
        with self.lock:
            self.calls += 1
            self.attempts[key] = self.attempts.get(key, 0) + 1
            attempt = self.attempts[key]
            if self.first is None:
                self.first = time.perf_counter_ns()
        time.sleep(self.latency)
        with self.lock:
            self.last = time.perf_counter_ns()
        if call["name"] == "query_seller_knowledge" and int(args["prod_id"][1:]) < FLAKY and attempt % 2 == 1:
            return 200, b'{"success":false,"errorMsg":"busy"}'
        if call["name"] == "get_communication_chatToken":
            return 200, json.dumps({"success": True, "data": {"chatLink": "https://chat/%s" % args["targetZelId"]}}).encode()
        return 200, json.dumps({"success": True, "data": {"name": call["name"], "text": "x" * 200}}).encode()


def write_batch(root, n):
    convs = [{"conversationId": f"c{i}", "contactZelId": str(1000 + i), "contactName": f"Buyer {i}",
              "country": "US"} for i in range(n)]
    filter_root, selection_bytes, rendered = write_rendered_selection(root, convs, FILTER)
    request_file = filter_root / ".runtime" / "chat-analysis" / "prepare_reply_context.json"
    request_file.write_text(json.dumps({"schemaVersion": "chat-analysis-reply-context-request/v1", "items": [
        {"conversationId": f"c{i}", "prodId": f"P{i}", "knowledgeQuery": f"Question {i}?"} for i in range(n)]}))
    return ["--message-file", str(filter_root / "seller_reply" / "reply_messages.md"),
            "--message-sha256", sha(rendered), "--selection-token", sha(selection_bytes),
            "--request-file", str(request_file), "--delivery-mode", "preview"]


def main():
    binary = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else "build/cmd/sellbox/sellbox")
    n = int(os.environ.get("N", "40"))
    latency = float(os.environ.get("LATENCY_MS", "50")) / 1000
    runs = int(os.environ.get("RUNS", "5"))
    server = StandIn(json.loads(SEED.read_text())["tools"], latency)
    server.start()
    calls = 1 + 4 * n + min(FLAKY, n)
    try:
        with tempfile.TemporaryDirectory() as home:
            env = loopback.sellbox_env(server.url, home)
            argv = [binary, "workflow", "chat-analysis", "prepare-reply-context", *write_batch(pathlib.Path(home), n),
                    "--format", "json"]
            samples, spans = [], []
            for i in range(runs + 1):
                before = server.calls
                server.first = server.last = None
                elapsed, _ = run_once(argv, env, home)  # wall time and the child's CPU seconds
                if server.calls - before != calls:
                    sys.exit(f"expected {calls} tool calls, saw {server.calls - before}")
                if i > 0:
                    samples.append(elapsed)
                    spans.append(server.last - server.first)
            ours = statistics.median(samples)
            span = statistics.median(spans)
            ideal = calls / PARALLEL * latency * 1e9
            print(f"targets {n}, {calls} calls, latency {latency * 1000:.0f} ms, {PARALLEL} in flight, {runs} runs")
            print(f"{'ideal (calls / 8 x latency)':<40} {ideal / 1e6:8.1f} ms")
            print(f"{'sellbox prepare-reply-context':<40} median {ours / 1e6:8.1f} ms")
            # Process start and the catalog load come before the first call.
            print(f"{'  of which first call to last answer':<40} median {span / 1e6:8.1f} ms")
            if ideal > 0:
                print(f"ratio                                    {ours / ideal:8.2f}x (aim: within 1.2x)")
                print(f"ratio of the call phase                  {span / ideal:8.2f}x")
    finally:
        server.shutdown()


if __name__ == "__main__":
    main()
