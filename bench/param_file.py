#!/usr/bin/python3
"""Peak memory and time of a dry run whose parameters come from an 8 MB
parameter file (three million product ids), against `jq -c . FILE` on the
same file in the same run. A benchmark, not a test.

Aim: within 4x of jq's peak memory and 2x of its time. The dry run goes
through the whole road of a tool command (read, decode, validation,
normalisation, dry-run rendering); the catalog comes from a loopback fake
of the gateway, and no call is sent.

Environment: IDS (default 3000000), RUNS (default 3; medians are printed)."""

import json
import os
import pathlib
import resource
import statistics
import subprocess
import sys
import tempfile
import time

ROOT = pathlib.Path(__file__).resolve().parents[1]
sys.path.insert(0, str(ROOT / "tests" / "e2e"))
from fake_gateway import FakeGateway  # noqa: E402

CATALOG = ROOT / "tests" / "e2e" / "fixtures" / "hardening_io_catalog.json"
TOOL = ["ulvo", "product", "batch-query-products"]


def measure(argv, env):
    """(seconds, peak KiB, exit code) of one child, its output discarded."""
    start = time.monotonic()
    child = subprocess.Popen(argv, env=env, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    _, status, usage = os.wait4(child.pid, 0)
    elapsed = time.monotonic() - start
    child.returncode = os.waitstatus_to_exitcode(status)
    err = child.stderr.read().decode(errors="replace")
    child.stderr.close()
    if child.returncode != 0:
        sys.exit(f"{argv[0]} failed ({child.returncode}): {err[-2000:]}")
    return elapsed, usage.ru_maxrss


def main():
    if len(sys.argv) != 2:
        sys.exit("usage: param_file.py SELLBOX_BINARY")
    binary = str(pathlib.Path(sys.argv[1]).resolve())
    count = int(os.environ.get("IDS", "3000000"))
    runs = int(os.environ.get("RUNS", "3"))
    with tempfile.TemporaryDirectory(prefix="sellbox-bench-params-") as tmp:
        tmp = pathlib.Path(tmp)
        # One- and two-digit ids: three million of them make about 8 MB.
        ids = [(i % 9) + 1 if i % 3 == 0 else 10 + i % 90 for i in range(count)]
        params = tmp / "params.json"
        params.write_text(json.dumps({"productIds": ids}, separators=(",", ":")))
        size = params.stat().st_size

        gateway = FakeGateway()
        gateway.start()
        try:
            gateway.reply("GET", "/mcp/proxy/tools", 200,
                          {"success": True, "data": json.loads(CATALOG.read_text())})
            (tmp / "home").mkdir()
            env = {
                "PATH": os.environ.get("PATH", "/usr/bin:/bin"),
                "HOME": str(tmp / "home"),
                "SELLBOX_CONFIG_DIR": str(tmp / "config"),
                "SELLBOX_AGENT_MODE": "1",
                "SELLBOX_TELEMETRY_DISABLED": "1",
                "LANG": "C.UTF-8",
                **gateway.env(),
            }
            sellbox = [binary, *TOOL, "--json-file", str(params), "--keep-json-file", "--dry-run"]
            jq = ["jq", "-c", ".", str(params)]
            measure(sellbox, env)  # warm the catalog cache and the page cache
            ours, theirs = [], []
            for _ in range(runs):
                ours.append(measure(sellbox, env))
                theirs.append(measure(jq, env))
        finally:
            gateway.stop()

    def med(samples, i):
        return statistics.median(s[i] for s in samples)

    t_ours, m_ours = med(ours, 0), med(ours, 1)
    t_jq, m_jq = med(theirs, 0), med(theirs, 1)
    print(f"parameter file: {size / 1e6:.1f} MB, {count} ids, {runs} runs (medians)")
    print(f"sellbox dry run: {t_ours:6.2f} s  {m_ours / 1024:7.1f} MiB peak")
    print(f"jq -c .        : {t_jq:6.2f} s  {m_jq / 1024:7.1f} MiB peak")
    print(f"ratio          : {t_ours / t_jq:6.2f}x time  {m_ours / m_jq:5.2f}x memory  (aim: 2x time, 4x memory)")


if __name__ == "__main__":
    main()
