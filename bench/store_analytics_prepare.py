#!/usr/bin/python3
"""Two benchmarks of `workflow local-store-analytics prepare`. Not tests.

1. Shards: a frozen plan of SHARDS days of the daily store summary, prepared
   with one-day shards and five workers against the store analytics fake of
   the end-to-end tests, which answers every tool call after a fixed
   latency. Every shard is one collect run (identity check, then the
   summary), so the latency-bound floor is the calls the fake saw times the
   latency, spread over the workers (aim: the whole run within 1.3x of it).
   A one-day prepare first warms the catalog cache and is not timed.

2. Rows file: the canonical rows writer on one rows file of just under the
   64 MiB per-dataset limit against a plain write-fsync-rename of the same
   bytes (aim: within 3x), with the writer's extra peak memory; measured by
   the C++ bench target store_analytics_rows_write_bench, whose path is the
   second argument (skipped when it is not given).

Environment: SHARDS (default 30), LATENCY_MS (default 200), WORKERS (1-5,
default 5), ROUNDS (rows writer rounds, default 5)."""

import datetime
import json
import os
import pathlib
import resource
import subprocess
import sys
import tempfile
import time

ROOT = pathlib.Path(__file__).resolve().parents[1]
sys.path.insert(0, str(ROOT / "tests" / "e2e"))

from store_analytics_fake import StoreAnalyticsFake  # noqa: E402

GROUP = ["workflow", "local-store-analytics"]
FIRST_DAY = datetime.date(2026, 5, 1)


def run(binary, env, ws, *args):
    r = subprocess.run([binary, *GROUP, *args, "--workspace-root", str(ws), "--format", "json"], env=env,
                       cwd=str(ws), capture_output=True, text=True, timeout=3600)
    if r.returncode != 0:
        sys.exit(f"{args[0]} failed ({r.returncode}): {r.stdout[-2000:]}{r.stderr[-2000:]}")
    doc = json.loads(r.stdout)
    return doc.get("data") or {k: v for k, v in doc.items() if k not in ("success", "meta")}


def plan(binary, env, ws, name, days):
    end = FIRST_DAY + datetime.timedelta(days)
    req = {"schema": "local-store-analytics-requirement/v1", "timezone": "Asia/Shanghai",
           "needs": [{"dataset": "store_overview",
                      "period": {"start": FIRST_DAY.isoformat(), "end_exclusive": end.isoformat()}}]}
    (ws / f"{name}.req.json").write_text(json.dumps(req), encoding="utf-8")
    out = f".sellbox_tmp/local-store-analytics/{name}/plan.json"
    run(binary, env, ws, "plan", "--requirements", f"{name}.req.json", "--as-of", "2026-07-01", "--output", out)
    return out


def shards_bench(binary, shards, latency, workers):
    fake = StoreAnalyticsFake().start()
    try:
        with tempfile.TemporaryDirectory(prefix="sellbox-bench-prepare-") as tmp:
            tmp = pathlib.Path(tmp)
            ws = tmp / "ws"
            ws.mkdir()
            env = {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "HOME": str(tmp), "LANG": "C.UTF-8",
                   "SELLBOX_CONFIG_DIR": str(tmp / "config"), "SELLBOX_AGENT_MODE": "1",
                   "SELLBOX_TELEMETRY_DISABLED": "1", **fake.env()}
            warm = plan(binary, env, ws, "warm", 1)
            run(binary, env, ws, "prepare", "--plan", warm, "--output-dir", "warm-out")
            timed = plan(binary, env, ws, "timed", shards)
            fake.calls.clear()  # nothing is in flight between two runs
            fake.delay = latency
            started = time.monotonic()
            data = run(binary, env, ws, "prepare", "--plan", timed, "--output-dir", "timed-out", "--shard-days", "1",
                       "--max-parallel", str(workers), "--time-budget-seconds", "0")
            wall = time.monotonic() - started
    finally:
        fake.stop()
    if data.get("status") != "ready" or data.get("rows") != shards:
        sys.exit(f"expected a ready bundle of {shards} rows: {json.dumps(data)[:2000]}")
    calls = len(fake.tool_names())
    floor = calls * latency / workers
    return {
        "shards": shards,
        "workers": workers,
        "latency_ms": latency * 1000,
        "tool_calls": calls,
        "wall_s": round(wall, 3),
        "floor_s": round(floor, 3),
        "ratio": round(wall / floor, 3),
        "aim_ratio": 1.3,
        "sellbox_peak_rss_mib": round(resource.getrusage(resource.RUSAGE_CHILDREN).ru_maxrss / 1024, 1),
    }


def rows_bench(bench_binary, rounds):
    with tempfile.TemporaryDirectory(prefix="sellbox-bench-rows-") as tmp:
        r = subprocess.run([bench_binary, tmp, str(rounds)], capture_output=True, text=True, timeout=3600)
    if r.returncode != 0:
        sys.exit(f"rows writer bench failed ({r.returncode}): {r.stdout[-2000:]}{r.stderr[-2000:]}")
    return json.loads(r.stdout)


def main():
    default = ROOT / "build" / "cmd" / "sellbox" / "sellbox"
    binary = str(pathlib.Path(sys.argv[1] if len(sys.argv) > 1 else default).resolve())
    bench_binary = sys.argv[2] if len(sys.argv) > 2 else ""
    shards = int(os.environ.get("SHARDS", "30"))
    latency = int(os.environ.get("LATENCY_MS", "200")) / 1000.0
    workers = int(os.environ.get("WORKERS", "5"))
    rounds = int(os.environ.get("ROUNDS", "5"))
    if shards < 1 or latency <= 0 or not 1 <= workers <= 5:
        sys.exit("SHARDS must be at least 1, LATENCY_MS above 0 and WORKERS in 1-5")
    report = {"shards": shards_bench(binary, shards, latency, workers)}
    if bench_binary:
        report["rows_writer"] = rows_bench(str(pathlib.Path(bench_binary).resolve()), rounds)
    print(json.dumps(report, indent=2))


if __name__ == "__main__":
    main()
