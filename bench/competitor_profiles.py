#!/usr/bin/python3
"""Times `workflow competitor-analysis fetch-customer-profiles` of 24 requests
(five competitor stores and an own store, four profile dimensions each)
against a loopback stand-in of the gateway that answers every tool call
after a fixed latency, and compares it in the same run with 5 plain Python
threads sending the same 24 calls to the same stand-in. A benchmark, not a
test.

The command runs at most 5 requests at once, so both sides need about
ceil(24 / 5) = 5 latencies; the command also pays its process start, the
catalog load, the request, response and status files and the published
transaction. Aim: the command within 1.3x of the threads.

Each command sample runs on a fresh output directory (a second run on the
same directory would reuse every stored reply and make no call); the first
sample warms the catalog cache, records the 24 call bodies the threads
replay, and is dropped. Samples of the two sides alternate; medians are
printed.

Environment: LATENCY_MS (default 100), RUNS (default 5)."""

import http.client
import json
import os
import pathlib
import queue
import shutil
import statistics
import subprocess
import sys
import tempfile
import threading
import time

import loopback

ROOT = pathlib.Path(__file__).resolve().parents[1]
SEED = json.loads((ROOT / "src" / "backend" / "kestrel" / "seed_tools.json").read_text())["tools"]
TOOLS = [t for t in SEED if t["name"] == "data_compass_shop_customer_profile"]
REQUESTS = 24
WORKERS = 5
ROWS = {
    "country": {"country": "US", "visitorRate": 0.5},
    "byr_identity": {"byrIdentity": "wholesale", "visitorRate": 0.4},
    "source": {"source": "search", "visitorRate": 0.3},
    "shop_keyword": {"query": "lamp", "pv": 5},
}


class StandIn(loopback.LoopbackServer):
    """The tool list and the account at once; every tool call after
    `latency` seconds, answered with one profile row of its dimension."""

    def __init__(self, latency):
        super().__init__()
        self.latency = latency
        self.lock = threading.Lock()
        self.bodies = []
        self.tools = loopback.encode(200, json.dumps(
            {"success": True, "data": {"tools": TOOLS, "total": len(TOOLS)}}).encode())
        self.space = loopback.encode(200, json.dumps(
            {"success": True, "data": {"accountId": "acct-1", "storageKey": "space-1"}}).encode())
        self.connector = loopback.encode(200, json.dumps(
            {"success": True, "data": {"id": "veltrix", "accounts": [
                {"accountId": "12345", "status": "connected", "fields": {"login_id": "seller"},
                 "authResult": {"zel_id": 20001234}}]}}).encode())
        self.answers = {d: loopback.encode(200, json.dumps({"success": True, "data": [{d: [row]}]}).encode())
                        for d, row in ROWS.items()}

    def delay(self, method, path):
        return self.latency if (method, path) == ("POST", "/mcp/proxy") else 0.0

    def respond(self, method, path, body):
        if (method, path) == ("GET", "/mcp/proxy/tools"):
            return self.tools
        if (method, path) == ("POST", "/mcp/proxy"):
            with self.lock:
                self.bodies.append(body)
            dimension = (json.loads(body).get("arguments") or {}).get("dimensionType", "country")
            return self.answers.get(dimension, self.answers["country"])
        if (method, path) == ("GET", "/space/current"):
            return self.space
        if method == "GET" and path.startswith("/connectors/"):
            return self.connector
        if (method, path) == ("GET", "/health"):
            return (200, b'{"status":"ok"}')
        if (method, path) == ("POST", "/trace"):
            return (204, b"")
        return None


def suppliers_file(tmp):
    path = tmp / "suppliers.json"
    path.write_text(json.dumps({"suppliers": [{"url": "s%d.en.veltrix.com" % i} for i in range(1, 6)]}))
    return path


def run_command(sellbox, env, suppliers, out):
    out.mkdir(parents=True)
    argv = [sellbox, "workflow", "competitor-analysis", "fetch-customer-profiles", "--supplier-input",
            str(suppliers), "--own-store-url", "https://own.en.veltrix.com", "--output-dir", str(out)]
    start = time.monotonic()
    done = subprocess.run(argv, env=env, capture_output=True, text=True, timeout=120)
    took = time.monotonic() - start
    if done.returncode != 0:
        sys.exit("fetch failed (%d): %s%s" % (done.returncode, done.stdout, done.stderr))
    data = json.loads(done.stdout)
    data = data.get("data", data)
    if data.get("request_count") != REQUESTS or data.get("delivery_status") != "complete":
        sys.exit("unexpected payload: " + done.stdout)
    return took


def run_threads(server, bodies):
    """The same calls from WORKERS threads, each on its own keep-alive
    connection, taking the next body as soon as it is free."""
    host, port = server.server_address[:2]
    work = queue.Queue()
    for body in bodies:
        work.put(body)
    failures = []

    def worker():
        conn = http.client.HTTPConnection(host, port, timeout=30)
        try:
            while True:
                try:
                    body = work.get_nowait()
                except queue.Empty:
                    return
                conn.request("POST", "/mcp/proxy", body=body, headers={"Content-Type": "application/json"})
                reply = conn.getresponse()
                reply.read()
                if reply.status != 200:
                    failures.append(reply.status)
        finally:
            conn.close()

    start = time.monotonic()
    threads = [threading.Thread(target=worker) for _ in range(WORKERS)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    took = time.monotonic() - start
    if failures:
        sys.exit("thread calls failed: %s" % failures)
    return took


def main():
    sellbox = sys.argv[1] if len(sys.argv) > 1 else str(ROOT / "build" / "cmd" / "sellbox" / "sellbox")
    latency = int(os.environ.get("LATENCY_MS", "100")) / 1000.0
    runs = int(os.environ.get("RUNS", "5"))
    server = StandIn(latency)
    server.start()
    tmp = pathlib.Path(tempfile.mkdtemp(prefix="competitor-profiles-bench-"))
    try:
        env = loopback.sellbox_env(server.url, tmp / "home", tmp / "config", "bench-token",
                                   PATH=os.environ.get("PATH", "/usr/bin:/bin"), SELLBOX_AGENT_MODE="1",
                                   LANG="C.UTF-8")
        (tmp / "home").mkdir()
        suppliers = suppliers_file(tmp)
        run_command(sellbox, env, suppliers, tmp / "warm")
        bodies = list(server.bodies)
        if len(bodies) != REQUESTS:
            sys.exit("expected %d calls, saw %d" % (REQUESTS, len(bodies)))
        command, threads = [], []
        for i in range(runs):
            threads.append(run_threads(server, bodies))
            command.append(run_command(sellbox, env, suppliers, tmp / ("run-%d" % i)))
        if len(server.bodies) != REQUESTS * (1 + 2 * runs):
            sys.exit("expected %d calls, saw %d" % (REQUESTS * (1 + 2 * runs), len(server.bodies)))
        cmd_median, thr_median = statistics.median(command), statistics.median(threads)
        print("fetch-customer-profiles: %d requests, %d ms latency, %d workers" % (REQUESTS, latency * 1000, WORKERS))
        print("  command median %.0f ms (min %.0f, max %.0f)" % (cmd_median * 1000, min(command) * 1000,
                                                                 max(command) * 1000))
        print("  %d plain threads median %.0f ms (min %.0f, max %.0f)" % (WORKERS, thr_median * 1000,
                                                                          min(threads) * 1000, max(threads) * 1000))
        print("  ratio %.2fx (aim <= 1.3x)" % (cmd_median / thr_median))
    finally:
        server.shutdown()
        shutil.rmtree(tmp, ignore_errors=True)


if __name__ == "__main__":
    main()
