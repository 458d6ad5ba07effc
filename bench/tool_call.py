#!/usr/bin/python3
"""Times a tool command against two baselines in one run, over the 206-tool
built-in catalog served by the loopback fake gateway. A benchmark, not a test.

(a) a dry run of a tool command vs `jq -c .` over the same catalog file
    (aim: no slower);
(b) a real call, with a fresh cached catalog in place, vs `curl` posting the
    same request body to the same gateway (aim: within 1.5x).

Each sample is one spawn; the medians and their ratio are printed."""

import json
import os
import pathlib
import statistics
import sys
import tempfile
import time

ROOT = pathlib.Path(__file__).resolve().parents[1]
sys.path.insert(0, str(ROOT / "tests" / "e2e"))

from fake_gateway import FakeGateway  # noqa: E402

SEED = ROOT / "src" / "backend" / "kestrel" / "seed_tools.json"
TOOL = ["ulvo", "qk", "query-recent-conversation", "--limitTimeStamp", "1765000000000", "--count", "5",
        "--format", "json"]


def median_ns(argv, runs, env):
    devnull = os.open(os.devnull, os.O_WRONLY)
    actions = [(os.POSIX_SPAWN_DUP2, devnull, 1), (os.POSIX_SPAWN_DUP2, devnull, 2)]
    samples = []
    for _ in range(runs):
        t0 = time.perf_counter_ns()
        pid = os.posix_spawn(argv[0], argv, env, file_actions=actions)
        _, status = os.waitpid(pid, 0)
        samples.append(time.perf_counter_ns() - t0)
        if os.waitstatus_to_exitcode(status) != 0:
            sys.exit(f"{argv[0]} failed with status {status}")
    os.close(devnull)
    return statistics.median(samples)


def report(label, ours, base, base_label, aim):
    print(f"{base_label:<34} median {base / 1e6:8.3f} ms")
    print(f"{label:<34} median {ours / 1e6:8.3f} ms")
    print(f"ratio                              {ours / base:8.2f}x (aim: {aim})")


def main():
    binary = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else "build/cmd/sellbox/sellbox")
    runs = int(os.environ.get("RUNS", "40"))
    gateway = FakeGateway()
    # Bodies are encoded once so the fake's own JSON work stays out of the samples.
    gateway.reply("GET", "/mcp/proxy/tools", 200,
                  json.dumps({"success": True, "data": json.loads(SEED.read_text())}).encode())
    gateway.reply("POST", "/mcp/proxy", 200,
                  json.dumps({"success": True, "data": {"conversations": [], "hasMore": False}}).encode())
    gateway.start()
    try:
        with tempfile.TemporaryDirectory() as home:
            env = {"PATH": "/usr/bin:/bin", "HOME": home, "SELLBOX_CONFIG_DIR": os.path.join(home, "config"),
                   "SELLBOX_TELEMETRY_DISABLED": "1", **gateway.env()}
            jq = ["/usr/bin/jq", "-c", ".", str(SEED)]
            dry = [binary, *TOOL, "--dry-run"]
            call = [binary, *TOOL]
            # The first real call writes the catalog snapshot; its body is what curl sends.
            median_ns(call, 3, env)
            body = gateway.received("POST", "/mcp/proxy")[-1].body
            body_file = os.path.join(home, "body.json")
            pathlib.Path(body_file).write_bytes(body)
            curl = ["/usr/bin/curl", "-s", "-o", "/dev/null", "-X", "POST", "-H", "Content-Type: application/json",
                    "-H", "Authorization: Bearer test-token", "--data-binary", "@" + body_file,
                    gateway.url + "/mcp/proxy"]
            for argv in (jq, dry, call, curl):
                median_ns(argv, 5, env)  # warm the caches
            report("sellbox tool --dry-run", median_ns(dry, runs, env), median_ns(jq, runs, env),
                   "jq -c . seed_tools.json", "no slower")
            print()
            report("sellbox tool call", median_ns(call, runs, env), median_ns(curl, runs, env),
                   "curl POST /mcp/proxy", "within 1.5x")
    finally:
        gateway.stop()


if __name__ == "__main__":
    main()
