#!/usr/bin/python3
"""How fast every command that takes a file or a directory refuses a named
pipe nobody writes to and an endless device, against `sellbox version` (the
cost of starting the program at all) in the same run. A benchmark, not a test.

Aim: every refusal within 100 ms. The roads are the table of
tests/e2e/test_bounded_inputs.py; each runs in a fresh working directory.

Environment: RUNS (default 5; medians and the worst run are printed)."""

import os
import pathlib
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

ROOT = pathlib.Path(__file__).resolve().parents[1]
sys.path.insert(0, str(ROOT / "tests" / "e2e"))
from test_bounded_inputs import DIR_ROADS, FILE_ROADS, GATEWAY_TOKEN, hostile  # noqa: E402

AIM_MS = 100.0


def timed(binary, argv, cwd, env):
    start = time.monotonic()
    subprocess.run([binary, *argv, "--format", "json"], cwd=cwd, env=env, stdin=subprocess.DEVNULL,
                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=30)
    return (time.monotonic() - start) * 1000.0


def main():
    if len(sys.argv) != 2:
        sys.exit("usage: hostile_inputs.py SELLBOX_BINARY")
    binary = str(pathlib.Path(sys.argv[1]).resolve())
    runs = int(os.environ.get("RUNS", "5"))
    tmp = pathlib.Path(tempfile.mkdtemp(prefix="sellbox-hostile-"))
    env = {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "HOME": str(tmp), "SELLBOX_CONFIG_DIR": str(tmp / "cfg"),
           "SELLBOX_AGENT_MODE": "1", "SELLBOX_TELEMETRY_DISABLED": "1", "LANG": "C.UTF-8", **GATEWAY_TOKEN}
    try:
        base = statistics.median(timed(binary, ["version"], tmp, env) for _ in range(runs))
        rows = []
        for table, kinds in ((FILE_ROADS, ("fifo", "dev_zero")), (DIR_ROADS, ("fifo", "dev_zero"))):
            for road, args in table:
                for kind in kinds:
                    times = []
                    for _ in range(runs):
                        ws = pathlib.Path(tempfile.mkdtemp(dir=tmp))
                        path = hostile(ws, kind)
                        argv = [a.replace("{f}", path).replace("{ws}", str(ws)) for a in args]
                        times.append(timed(binary, argv, ws, env))
                        shutil.rmtree(ws, ignore_errors=True)
                    rows.append((road, kind, statistics.median(times), max(times)))
    finally:
        shutil.rmtree(tmp, ignore_errors=True)
    print(f"baseline `sellbox version`: median {base:.1f} ms over {runs} runs")
    print(f"{'road':28s} {'kind':9s} {'median ms':>10s} {'worst ms':>9s} {'x version':>10s}")
    for road, kind, med, worst in rows:
        print(f"{road:28s} {kind:9s} {med:10.1f} {worst:9.1f} {med / base:10.2f}")
    worst_all = max(r[3] for r in rows)
    print(f"worst refusal {worst_all:.1f} ms; aim {AIM_MS:.0f} ms: {'met' if worst_all < AIM_MS else 'MISSED'}")


if __name__ == "__main__":
    main()
