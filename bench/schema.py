#!/usr/bin/python3
"""Times `sellbox schema` of the whole 206-tool seed catalog, served by the
loopback gateway stand-in of tool_call.py (warm catalog cache), against
`jq -c .` over the same catalog file, in one run: repeated spawns, the
medians and their ratio. No aim is set. A benchmark, not a test."""

import os
import json
import pathlib
import statistics
import sys
import tempfile
import time

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent))
import loopback  # noqa: E402
from tool_call import StandIn, median_ns  # noqa: E402

ROOT = pathlib.Path(__file__).resolve().parents[1]
SEED = ROOT / "src" / "backend" / "kestrel" / "seed_tools.json"


def main():
    binary = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else "build/cmd/sellbox/sellbox")
    runs = int(os.environ.get("RUNS", "30"))
    tools = json.loads(SEED.read_text())["tools"]
    server = StandIn({("GET", "/mcp/proxy/tools"): json.dumps(
        {"success": True, "data": {"tools": tools, "total": len(tools)}}).encode()})
    server.start()
    with tempfile.TemporaryDirectory() as home:
        env = loopback.sellbox_env(server.url, home, token="bench-token")
        schema = [binary, "schema", "--format", "json"]
        jq = ["/usr/bin/jq", "-c", ".", str(SEED)]
        for argv in (schema, jq):
            median_ns(argv, 3, env)  # warm the page cache and the compiled catalogs
        base = median_ns(jq, runs, env)
        ours = median_ns(schema, runs, env)
    server.shutdown()
    print(f"jq -c . seed_tools.json                  median {base / 1e6:8.3f} ms")
    print(f"sellbox schema (whole seed catalog)      median {ours / 1e6:8.3f} ms")
    print(f"ratio                                    {ours / base:8.2f}x (aim: none set)")


if __name__ == "__main__":
    main()
