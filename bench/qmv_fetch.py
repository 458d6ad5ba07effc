#!/usr/bin/python3
"""Times a first batch `ulvo-qmv publishflow fetch-material-result --batch`
of ROUTES routes against a loopback stand-in of the gateway that answers
every material-analysis query after a fixed latency with a finished result.
A benchmark, not a test.

The batch asks once per route with at most 5 calls at once, so the ideal is
ceil(ROUTES / 5) rounds of one latency each (100 routes at 50 ms: 20 x 50 ms
= 1 s). Aim: within 1.5x of it, process start, catalog load and the state
checkpoints included.

Each sample is one spawn on a fresh work directory (a second run on the same
directory would find every route done and make no call); the first sample
warms the catalog cache and is dropped; the median is printed.

Environment: ROUTES (default 100), LATENCY_MS (default 50), RUNS (default 5)."""

import json
import math
import os
import pathlib
import shutil
import statistics
import subprocess
import sys
import tempfile
import threading
import time

import loopback

ROOT = pathlib.Path(__file__).resolve().parents[1]
SEED = json.loads((ROOT / "src" / "mcpadapter" / "qmv" / "seed_tools.json").read_text())["tools"]
TRACE = json.dumps({"traceId": "bench-1", "connectId": "veltrix:12345"})
WORKERS = 5


class StandIn(loopback.LoopbackServer):
    """The qmv tool list at once; every tool call after `latency` seconds,
    answered with one finished product (encoded once)."""

    def __init__(self, latency):
        super().__init__()
        self.latency = latency
        self.calls = 0
        self.peak = 0
        self.open = 0
        self.lock = threading.Lock()
        self.tools = loopback.encode(200, json.dumps(
            {"success": True, "data": {"tools": SEED, "total": len(SEED)}}).encode())
        product = json.dumps([{"title": "Bench shoe", "categoryId": 100}])
        self.result = loopback.encode(200, json.dumps({"success": True, "data": product}).encode())

    def delay(self, method, path):
        return self.latency if (method, path) == ("POST", "/mcp/proxy") else 0.0

    def respond(self, method, path, body):
        if (method, path) == ("GET", "/mcp/proxy/tools"):
            return self.tools
        if (method, path) == ("POST", "/mcp/proxy"):
            with self.lock:
                self.calls += 1
            return self.result
        if (method, path) == ("POST", "/trace"):
            return (204, b"")
        return None


def work_dir(base, routes):
    base.mkdir(parents=True)
    names = ["route-%03d" % i for i in range(routes)]
    (base / "split_manifest.json").write_text(json.dumps({"products": [{"dir": str(base / n)} for n in names]}))
    for n in names:
        (base / n).mkdir()
    task_map = base.parent / (base.name + "-tasks.json")
    task_map.write_text(json.dumps({n: i + 1 for i, n in enumerate(names)}))
    return task_map


def run_once(sellbox, env, base, routes):
    task_map = work_dir(base, routes)
    argv = [sellbox, "ulvo-qmv", "publishflow", "fetch-material-result", "--batch", "--work_dir", str(base),
            "--batch-size", str(routes), "--task-map", "@" + str(task_map)]
    start = time.monotonic()
    done = subprocess.run(argv, env=env, capture_output=True, text=True, timeout=120)
    took = time.monotonic() - start
    if done.returncode != 0:
        sys.exit("fetch failed (%d): %s%s" % (done.returncode, done.stdout, done.stderr))
    data = json.loads(done.stdout)  # agent mode: the data fields at the top
    if data.get("ready") is not True or data.get("counts", {}).get("done") != routes:
        sys.exit("unexpected summary: " + done.stdout)
    return took


def main():
    sellbox = sys.argv[1] if len(sys.argv) > 1 else str(ROOT / "build" / "cmd" / "sellbox" / "sellbox")
    routes = int(os.environ.get("ROUTES", "100"))
    latency = int(os.environ.get("LATENCY_MS", "50")) / 1000.0
    runs = int(os.environ.get("RUNS", "5"))
    server = StandIn(latency)
    server.start()
    tmp = pathlib.Path(tempfile.mkdtemp(prefix="qmv-fetch-bench-"))
    try:
        env = loopback.sellbox_env(server.url, tmp / "home", tmp / "config", "bench-token",
                                   PATH=os.environ.get("PATH", "/usr/bin:/bin"), SELLBOX_AGENT_MODE="1",
                                   LANG="C.UTF-8", TARVO_TRACE_CONTEXT=TRACE)
        (tmp / "home").mkdir()
        run_once(sellbox, env, tmp / "warm", routes)
        server.calls = 0
        times = [run_once(sellbox, env, tmp / ("run-%d" % i), routes) for i in range(runs)]
        if server.calls != routes * runs:
            sys.exit("expected %d calls, saw %d" % (routes * runs, server.calls))
        ideal = math.ceil(routes / WORKERS) * latency
        median = statistics.median(times)
        print("qmv batch fetch: %d routes, %d ms latency, %d workers" % (routes, latency * 1000, WORKERS))
        line = "  median %.0f ms (min %.0f, max %.0f)" % (median * 1000, min(times) * 1000, max(times) * 1000)
        if ideal > 0:
            line += " vs ideal %d x %d ms = %.0f ms: %.2fx (aim <= 1.5x)" % (
                math.ceil(routes / WORKERS), latency * 1000, ideal * 1000, median / ideal)
        print(line)
    finally:
        server.shutdown()
        shutil.rmtree(tmp, ignore_errors=True)


if __name__ == "__main__":
    main()
