#!/usr/bin/python3
"""Times a blocking `workflow chat-analysis run` of several accounts and days
against a loopback stand-in of the gateway that answers every tool call
after a fixed latency. A benchmark, not a test.

The ideal is the latency-bound floor of the download. Its two stages run
one after the other:
- conversation_snapshot: one item per account, one page each (the stand-in
  answers every conversation in one page), up to 32 items at once;
- message_shard: one item per account and closed day, one call each (a
  day is one 24-hour slice), up to 8 items at once.
So A accounts and D days need ceil(A / 32) + ceil(A * D / 8) rounds of one
latency each (aim: within 1.2x of it).

The stand-in answers each request in one write: a reply written as headers
and body apart can wait out a delayed ACK, which would swamp the figures.
Each sample is one spawn into a fresh output directory (a store of an
earlier sample would serve everything from checkpoints); the medians are
printed.

Environment: ACCOUNTS (default 4), DAYS (default 16, at most 90),
LATENCY_MS (default 50), RUNS (default 5)."""

import datetime
import json
import math
import os
import pathlib
import shutil
import statistics
import sys
import tempfile
import threading

import loopback

ROOT = pathlib.Path(__file__).resolve().parents[1]
sys.path.insert(0, str(ROOT / "tests" / "e2e"))
from messenger_fake import SEED_TOOLS, Messenger, today  # noqa: E402

CONVERSATION_CONCURRENCY = 32
MESSAGE_CONCURRENCY = 8


class StandIn(loopback.LoopbackServer):
    """Keep-alive HTTP/1.1 over loopback; tool calls wait `latency` seconds
    from the moment they are read. Every answer is encoded once and kept by
    the request's bytes, so the timed runs (the same calls as the warm-up
    run) are answered from a dictionary."""

    def __init__(self, messenger, latency):
        self.messenger = messenger
        self.latency = latency
        self.listing = loopback.encode(200, json.dumps({"success": True, "data": {
            "tools": SEED_TOOLS, "total": len(SEED_TOOLS)}}).encode())
        self.trace = loopback.encode(200, b"{}")
        self.answers = {}
        self.lock = threading.Lock()
        self.calls = 0
        super().__init__()

    def delay(self, method, path):
        return self.latency if (method, path) == ("POST", "/mcp/proxy") else 0.0

    def respond(self, method, path, body):
        if (method, path) == ("POST", "/mcp/proxy"):
            with self.lock:
                self.calls += 1
                cached = self.answers.get(body)
            if cached is None:
                status, payload = self.messenger.answer(json.loads(body))
                cached = loopback.encode(status, json.dumps(payload).encode())
                with self.lock:
                    self.answers[body] = cached
            return cached
        if (method, path) == ("GET", "/mcp/proxy/tools"):
            return self.listing
        if (method, path) == ("POST", "/trace"):
            return self.trace
        return None


def run_once(argv, env, cwd):
    elapsed, status, usage = loopback.spawn_timed(argv, env, cwd)
    if os.waitstatus_to_exitcode(status) != 0:
        sys.exit(f"{' '.join(argv)} failed with status {status}")
    return elapsed, usage.ru_utime + usage.ru_stime


def main():
    binary = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else "build/cmd/sellbox/sellbox")
    accounts = int(os.environ.get("ACCOUNTS", "4"))
    days = int(os.environ.get("DAYS", "16"))
    latency = float(os.environ.get("LATENCY_MS", "50")) / 1000
    runs = int(os.environ.get("RUNS", "5"))
    end = today() - datetime.timedelta(days=1)  # closed days only: one slice per day
    start = end - datetime.timedelta(days=days - 1)
    messenger = Messenger()
    ids = [str(2_000_000_000 + i) for i in range(accounts)]
    for account in ids:
        for offset in range(days):
            messenger.add(account, start + datetime.timedelta(days=offset), conversations=3, messages=2)
    calls = accounts + accounts * days
    rounds = math.ceil(accounts / CONVERSATION_CONCURRENCY) + math.ceil(accounts * days / MESSAGE_CONCURRENCY)
    server = StandIn(messenger, latency)
    server.start()
    try:
        with tempfile.TemporaryDirectory() as home:
            env = loopback.sellbox_env(server.url, home)
            samples = []
            cpus = []  # the child's user + system seconds: less swayed by a loaded machine than wall time
            for i in range(runs + 1):  # the first run warms the catalog cache and is dropped
                out = pathlib.Path(home) / f"out{i}"
                argv = [binary, "workflow", "chat-analysis", "run", "--mode", "blocking", "--output-dir", str(out),
                        "--analysis-request-id", f"bench-{i}", "--account-ids", ",".join(ids),
                        "--start-date", str(start), "--end-date", str(end), "--format", "json"]
                before = server.calls
                elapsed, cpu = run_once(argv, env, home)
                if server.calls - before != calls:
                    sys.exit(f"expected {calls} tool calls, saw {server.calls - before}")
                if i > 0:
                    samples.append(elapsed)
                    cpus.append(cpu)
                shutil.rmtree(out, ignore_errors=True)
            ours = statistics.median(samples)
            ideal = rounds * latency * 1e9
            print(f"accounts {accounts}, days {days}, {calls} calls, latency {latency * 1000:.0f} ms, "
                  f"{CONVERSATION_CONCURRENCY}/{MESSAGE_CONCURRENCY} in flight, {runs} runs")
            print(f"{'ideal (' + str(rounds) + ' rounds x latency)':<40} {ideal / 1e6:8.1f} ms")
            print(f"{'sellbox chat-analysis run (blocking)':<40} median {ours / 1e6:8.1f} ms, "
                  f"cpu {statistics.median(cpus) * 1000:.0f} ms")
            ratio = f"{ours / ideal:8.2f}x" if ideal else "     n/a"
            print(f"ratio                                    {ratio} (aim: within 1.2x)")
    finally:
        server.shutdown()


if __name__ == "__main__":
    main()
