#!/usr/bin/python3
"""Times `workflow chat-analysis fetch-messages` over N conversations against
a loopback stand-in of the gateway that answers every tool call after a fixed
latency. A benchmark, not a test.

The ideal is the latency-bound floor of the collection: each conversation
takes three calls one after another (one per time slice) and 16
conversations are in flight at once, so N conversations need
3 * N * latency / 16 (aim: within 1.5x of it).

The stand-in answers each request in one write: a reply written as headers
and body apart can wait out a delayed ACK, which would swamp the figures.
Each sample is one spawn into a fresh output directory (checkpoints of an
earlier sample would skip the calls); the medians are printed.

Environment: N (conversations, default 64), LATENCY_MS (default 50),
RUNS (default 5)."""

import json
import os
import pathlib
import shutil
import statistics
import sys
import tempfile
import threading
import time

import loopback

ROOT = pathlib.Path(__file__).resolve().parents[1]
SEED = ROOT / "src" / "backend" / "kestrel" / "seed_tools.json"
PARALLEL = 16
SLICES = 3


class StandIn(loopback.LoopbackServer):
    """Keep-alive HTTP/1.1 over loopback; tool calls wait `latency` seconds."""

    def __init__(self, replies, latency):
        self.replies = replies  # (method, path) -> body bytes
        self.latency = latency
        self.lock = threading.Lock()
        self.calls = 0
        super().__init__()

    def respond(self, method, path, body):
        if (method, path) == ("POST", "/mcp/proxy"):
            with self.lock:
                self.calls += 1
            time.sleep(self.latency)
        reply = self.replies.get((method, path))
        return None if reply is None else (200, reply)


def run_once(argv, env, cwd):
    elapsed, status, _ = loopback.spawn_timed(argv, env, cwd)
    if os.waitstatus_to_exitcode(status) != 0:
        sys.exit(f"{argv[0]} failed with status {status}")
    return elapsed


def main():
    binary = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else "build/cmd/sellbox/sellbox")
    n = int(os.environ.get("N", "64"))
    latency = float(os.environ.get("LATENCY_MS", "50")) / 1000
    runs = int(os.environ.get("RUNS", "5"))
    tools = json.loads(SEED.read_text())["tools"]
    now_ms = int(time.time() * 1000)
    server = StandIn({
        ("GET", "/mcp/proxy/tools"): json.dumps({"success": True, "data": {"tools": tools,
                                                                           "total": len(tools)}}).encode(),
        ("POST", "/mcp/proxy"): json.dumps({"success": True, "data": {"messages": [
            {"senderZelId": 900, "timestamp": now_ms - 3600_000, "content": "hello"}]}}).encode(),
        ("POST", "/trace"): b"{}",
    }, latency)
    server.start()
    try:
        with tempfile.TemporaryDirectory() as home:
            env = loopback.sellbox_env(server.url, home)
            day = time.strftime("%Y-%m-%d", time.gmtime(time.time() + 8 * 3600))
            convs = [{"conversationId": f"c{i}", "sellerZelId": 500, "contactZelId": "900",
                      "contactName": f"Buyer {i}"} for i in range(n)]
            source = pathlib.Path(home) / "conversations_bench.json"
            source.write_text(json.dumps({"meta": {"startDate": day, "endDate": day, "scope": "bench"},
                                          "conversations": convs}))
            samples = []
            for i in range(runs + 1):  # the first run warms the catalog cache and is dropped
                out = pathlib.Path(home) / f"out{i}"
                argv = [binary, "workflow", "chat-analysis", "fetch-messages", "--input-file", str(source),
                        "--output-dir", str(out), "--chunk-size", str(n), "--max-parallel", str(PARALLEL),
                        "--format", "json"]
                before = server.calls
                elapsed = run_once(argv, env, home)
                if server.calls - before != SLICES * n:
                    sys.exit(f"expected {SLICES * n} tool calls, saw {server.calls - before}")
                if i > 0:
                    samples.append(elapsed)
                shutil.rmtree(out, ignore_errors=True)
            ours = statistics.median(samples)
            ideal = SLICES * n * latency / PARALLEL * 1e9
            print(f"conversations {n}, latency {latency * 1000:.0f} ms, {PARALLEL} in flight, {runs} runs")
            print(f"{'ideal (3 calls x N x latency / 16)':<40} {ideal / 1e6:8.1f} ms")
            print(f"{'sellbox fetch-messages':<40} median {ours / 1e6:8.1f} ms")
            print(f"ratio                                    {ours / ideal:8.2f}x (aim: within 1.5x)")
    finally:
        server.shutdown()


if __name__ == "__main__":
    main()
