#!/usr/bin/python3
"""Times two analysis-brief commands against a loopback stand-in of the
gateway that answers every tool call after a fixed latency. A benchmark, not
a test.

fetch-all-data: the collection runs its steps one after another and fans
out only inside them. The ideal is the latency floor of that schedule for
the calls actually made: the member list (one round), the core store summary
(one round, its own task), the extra table (trade totals all at once beside
the other extra calls with 6 workers: max(1, ceil(others / 6)) rounds) and
the recent conversations (one round). Any further call is counted as a
sequential round of its own, so a collector that adds follow-up calls is
measured against their cost too.

export-detail --type trade: a snapshot of PAGES pages of 20 orders. Pages
are fetched 6 at a time after the first one, so the reference is
pages / 6 x latency (the schedule's own floor, 1 + ceil((pages - 1) / 6)
rounds, is printed beside it).

Aim: within 1.2x of each reference. The stand-in answers each request in one
write: a reply written as headers and body apart can wait out a delayed
ACK, which would swamp the figures. The first run of each command warms the
catalog cache and is dropped; medians are printed.

Environment: LATENCY_MS (default 100), RUNS (default 3), PAGES (default 100)."""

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
import time

import loopback

ROOT = pathlib.Path(__file__).resolve().parents[1]
SEED = ROOT / "src" / "backend" / "kestrel" / "seed_tools.json"
WORKERS = 6
TRADE_PAGE = 20

MEMBER_TOOL = "subaccount_query"
SUMMARY_TOOL = "data_compass_shop_summary"
TRADE_TOOL = "queryTradeListMcp"
IM_TOOL = "query_recent_conversation"


def _find(value, key):
    """The first value under `key` anywhere in a decoded JSON value."""
    if isinstance(value, dict):
        if key in value:
            return value[key]
        for v in value.values():
            found = _find(v, key)
            if found is not None:
                return found
    elif isinstance(value, list):
        for v in value:
            found = _find(v, key)
            if found is not None:
                return found
    return None


class StandIn(loopback.LoopbackServer):
    """Keep-alive HTTP/1.1 over loopback; tool calls wait `latency` seconds."""

    def __init__(self, static, tool_reply, latency):
        self.static = static  # (method, path) -> body bytes
        self.tool_reply = tool_reply  # decoded call -> body bytes
        self.latency = latency
        self.lock = threading.Lock()
        self.calls = []  # tool names in arrival order
        super().__init__()

    def take_calls(self):
        with self.lock:
            calls, self.calls = self.calls, []
        return calls

    def respond(self, method, path, body):
        if (method, path) == ("POST", "/mcp/proxy"):
            call = json.loads(body or b"{}")
            with self.lock:
                self.calls.append(call.get("name", ""))
            time.sleep(self.latency)
            data = self.tool_reply(call)
        else:
            data = self.static.get((method, path))
        return None if data is None else (200, data)


def run_once(argv, env, cwd):
    err_path = os.path.join(cwd, "stderr.txt")
    elapsed, status, _ = loopback.spawn_timed(argv, env, cwd, stderr_path=err_path)
    code = os.waitstatus_to_exitcode(status)
    if code != 0:
        sys.exit(f"{' '.join(argv[1:4])} failed with exit code {code}: {pathlib.Path(err_path).read_text()[-600:]}")
    return elapsed


class Replies:
    """Tool answers: a store with one admin account, an empty but valid
    answer elsewhere, and a trade snapshot of `orders` orders."""

    def __init__(self, orders, created):
        self.orders = orders
        self.created = created
        self.cache = {}
        self.lock = threading.Lock()
        self.fixed = {
            MEMBER_TOOL: {"success": True, "data": {"data": [
                {"self": True, "admin": True, "zelId": 20001234, "loginId": "seller", "shopName": "Bench Shop"}]}},
            SUMMARY_TOOL: {"success": True, "data": {"uvCnt": 120, "pvCnt": 300}},
        }

    def __call__(self, call):
        name = call.get("name", "")
        if name == TRADE_TOOL:
            return self.trade(call.get("arguments") or {})
        reply = self.fixed.get(name, {"success": True, "data": {}})
        return json.dumps(reply).encode()

    def trade(self, args):
        start = int(_find(args, "start") or 0)
        limit = int(_find(args, "limit") or TRADE_PAGE)
        key = (start, limit)
        with self.lock:
            if key not in self.cache:
                rows = [{"id": f"T{n:07d}", "createDate": self.created, "status": "undeliver",
                         "buyer": {"country": "US"},
                         "payment": {"totalAmount": {"amount": "10.00", "currency": {"currencyCode": "USD"}}}}
                        for n in range(start, min(start + limit, self.orders))]
                self.cache[key] = json.dumps({"success": True, "data": {"totalCount": self.orders,
                                                                         "tradeList": rows}}).encode()
            return self.cache[key]


def fetch_ideal_rounds(calls):
    """Rounds of the collection schedule for the calls made."""
    counts = {}
    for name in calls:
        counts[name] = counts.get(name, 0) + 1
    member = counts.pop(MEMBER_TOOL, 0)
    core = 1 if counts.get(SUMMARY_TOOL, 0) else 0
    if core:
        counts[SUMMARY_TOOL] -= 1
    im = counts.pop(IM_TOOL, 0)
    trade = counts.pop(TRADE_TOOL, 0)
    others = sum(counts.values())
    extra = max(1 if trade else 0, math.ceil(others / WORKERS))
    return member + core + extra + im, len(calls), trade, others


def median_run(argv_for, env, home, runs, server, check):
    samples, calls = [], []
    for i in range(runs + 1):
        work = pathlib.Path(home) / f"run{i}"
        work.mkdir()
        server.take_calls()
        elapsed = run_once(argv_for(work), env, str(work))
        calls = server.take_calls()
        check(work, calls)
        if i > 0:
            samples.append(elapsed)
        shutil.rmtree(work, ignore_errors=True)
    return statistics.median(samples), calls


def ratio(ours, ideal):
    return f"{ours / ideal:.2f}" if ideal > 0 else "n/a"


def main():
    binary = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else "build/cmd/sellbox/sellbox")
    latency = float(os.environ.get("LATENCY_MS", "100")) / 1000
    runs = int(os.environ.get("RUNS", "3"))
    pages = int(os.environ.get("PAGES", "100"))
    tools = json.loads(SEED.read_text())["tools"]

    la_today = (datetime.datetime.now(datetime.timezone.utc) - datetime.timedelta(hours=8)).date()
    start = la_today - datetime.timedelta(days=10)
    end = la_today - datetime.timedelta(days=1)  # exclusive
    created = f"{start + datetime.timedelta(days=2)} 10:00:00"
    replies = Replies(pages * TRADE_PAGE, created)
    server = StandIn({
        ("GET", "/mcp/proxy/tools"): json.dumps({"success": True, "data": {"tools": tools,
                                                                           "total": len(tools)}}).encode(),
        ("POST", "/trace"): b"{}",
    }, replies, latency)
    server.start()
    try:
        with tempfile.TemporaryDirectory() as home:
            env = loopback.sellbox_env(server.url, home, SELLBOX_AGENT_MODE="1")

            anchor = (datetime.datetime.now(datetime.timezone.utc) + datetime.timedelta(hours=8)).date() - \
                datetime.timedelta(days=2)

            def fetch_argv(work):
                return [binary, "workflow", "analysis-brief", "fetch-all-data", "--output-dir", str(work / "out"),
                        "--data-compassy-date", str(anchor),
                        "--data-compassy-seven-days-ago", str(anchor - datetime.timedelta(days=6))]

            def fetch_check(work, calls):
                if not (work / "out" / "full_results.json").is_file():
                    sys.exit("fetch-all-data wrote no full_results.json")

            fetch_ns, fetch_calls = median_run(fetch_argv, env, home, runs, server, fetch_check)
            rounds, total, trade, others = fetch_ideal_rounds(fetch_calls)
            fetch_ideal = rounds * latency * 1e9

            def export_argv(work):
                return [binary, "workflow", "analysis-brief", "export-detail", "--type", "trade",
                        "--trade-status", "all", "--start-date", str(start), "--end-date", str(end),
                        "--page-size", str(TRADE_PAGE), "--workspace-root", str(work),
                        "--output-file", str(work / "trade.json")]

            def export_check(work, calls):
                if not (work / "trade.json").is_file():
                    sys.exit("export-detail wrote no trade.json")
                if calls.count(TRADE_TOOL) != pages:
                    sys.exit(f"expected {pages} trade pages, saw {calls.count(TRADE_TOOL)}")

            export_ns, export_calls = median_run(export_argv, env, home, runs, server, export_check)
            export_ref = pages / WORKERS * latency * 1e9
            export_floor = (1 + math.ceil((pages - 1) / WORKERS)) * latency * 1e9
            extra_calls = len(export_calls) - pages

            print(f"latency {latency * 1000:.0f} ms, {runs} runs (median)")
            print(f"fetch-all-data: {total} calls ({trade} trade totals, {others} other extra calls)")
            print(f"{'  ideal (' + str(rounds) + ' rounds x latency)':<44} {fetch_ideal / 1e6:8.1f} ms")
            print(f"{'  sellbox fetch-all-data':<44} {fetch_ns / 1e6:8.1f} ms")
            print(f"  ratio {ratio(fetch_ns, fetch_ideal):>36}x (aim: within 1.2x)")
            print(f"export-detail --type trade: {pages} pages of {TRADE_PAGE}, {extra_calls} other calls")
            print(f"{'  reference (pages / 6 x latency)':<44} {export_ref / 1e6:8.1f} ms")
            print(f"{'  schedule floor (1 + ceil((pages-1)/6))':<44} {export_floor / 1e6:8.1f} ms")
            print(f"{'  sellbox export-detail':<44} {export_ns / 1e6:8.1f} ms")
            print(f"  ratio {ratio(export_ns, export_ref):>36}x (aim: within 1.2x)")
    finally:
        server.shutdown()


if __name__ == "__main__":
    main()
