#!/usr/bin/python3
"""Times the warm read-only tool call of bench/tool_call.py against the
catalog served at several sizes, beside `curl` making the same two requests
to the same stand-in, in one run. A benchmark, not a test.

    bench/catalog_call.py BINARY [EARLIER_BINARY]

The catalog at N times its size holds every built-in tool N times: the
original and N-1 copies under new names, each copy in its original's product
and group (so the called group grows, and so does everything outside it). Per size:
the medians of RUNS spawns of each, taken in turns, and the instructions of
one run of each under callgrind.

Aims: at 1x, at most 0.5x curl's instructions; at every larger size, at most
the 1x figure plus 2 instructions per byte of the listing (the one pass the
listing's comparison with the cache makes); wall time at most curl's at
every size. SIZES=1,4,16 chooses the sizes."""

import json
import os
import pathlib
import sys
import tempfile

import loopback
import tool_call

PER_LISTING_BYTE = 2


def scaled(tools, factor):
    """`tools` and factor-1 copies of them under new names, in the same
    products and groups."""
    out = list(tools)
    for k in range(1, factor):
        for tool in tools:
            copy = json.loads(json.dumps(tool))
            copy["name"] = f"{tool['name']}_c{k}"
            meta = copy.get("_meta") or {}
            if "aggregator_original_tool_name" in meta:
                meta["aggregator_original_tool_name"] = copy["name"]
            out.append(copy)
    return out


def listing_bytes(tools):
    return json.dumps({"success": True, "data": {"tools": tools, "total": len(tools)}}).encode()


def measure(binaries, tools, runs, home, label):
    """(curl (ns, instructions), [(ns, instructions) per binary], listing size)."""
    listing = listing_bytes(tools)
    server = tool_call.StandIn({
        ("GET", "/mcp/proxy/tools"): listing,
        ("POST", "/mcp/proxy"): json.dumps({"success": True,
                                            "data": {"conversations": [], "hasMore": False}}).encode(),
        ("POST", "/trace"): b"{}",
    })
    server.start()
    try:
        env = loopback.sellbox_env(server.url, home)
        envs = [dict(env, SELLBOX_CONFIG_DIR=os.path.join(home, f"config-{label}-{i}")) for i in range(len(binaries))]
        for binary, own in zip(binaries, envs):
            tool_call.median_ns([binary, *tool_call.TOOL], 2, own)  # the cache warm
        body_file = os.path.join(home, f"body-{label}.json")
        pathlib.Path(body_file).write_bytes(server.bodies[("POST", "/mcp/proxy")])
        auth = ["-H", "Authorization: Bearer test-token"]
        curl = ["/usr/bin/curl", "-s", "-o", "/dev/null", *auth, "-H", "Accept: application/json",
                server.url + "/mcp/proxy/tools", "--next", "-s", "-o", "/dev/null", "-X", "POST", *auth,
                "-H", "Content-Type: application/json", "--data-binary", "@" + body_file, server.url + "/mcp/proxy"]
        tool_call.median_ns(curl, 3, env)
        commands = [(curl, None, env), *[([b, *tool_call.TOOL], None, own) for b, own in zip(binaries, envs)]]
        times = tool_call.medians_ns(commands, runs, env)
        counts = [tool_call.instructions(argv, own) for argv, _, own in commands]
    finally:
        server.shutdown()
    return list(zip(times, counts)), len(listing)


def main():
    binaries = [os.path.abspath(b) for b in (sys.argv[1:] or ["build/cmd/sellbox/sellbox"])]
    runs = int(os.environ.get("RUNS", "40"))
    sizes = [int(s) for s in os.environ.get("SIZES", "1,4,16").split(",")]
    seed = json.loads(tool_call.SEED.read_text())["tools"]
    names = ["this build", "earlier build"]
    print(f"warm read-only tool call vs curl making the same two requests, the catalog at {', '.join(f'{s}x' for s in sizes)} "
          f"(medians of {runs}; aim: at 1x at most 0.5x curl's instructions, at more at most the 1x figure plus "
          f"{PER_LISTING_BYTE} per listing byte, wall at most curl's)")
    print(f"  {'':34} {'median':>11} {'ratio':>7} {'instructions':>14} {'ratio':>7}")
    base = {}  # binary index -> its instructions at the smallest size
    with tempfile.TemporaryDirectory() as home:
        for size in sizes:
            tools = scaled(seed, size)
            rows, listed = measure(binaries, tools, runs, home, f"{size}x")
            (curl_ns, curl_count), ours = rows[0], rows[1:]
            print(f"  {size}x: {len(tools)} tools, listing {listed:,} bytes")
            shown = f"{curl_count:14,}" if curl_count else f"{'(no valgrind)':>14}"
            print(f"    {'curl GET listing + POST call':32} {curl_ns / 1e6:8.3f} ms {1:6.2f}x {shown}")
            for i, (ns, count) in enumerate(ours):
                label = "sellbox tool call" + (f" ({names[min(i, 1)]})" if len(binaries) > 1 else "")
                verdicts = [f"wall {'met' if ns <= curl_ns else 'not met'}"]
                if count and curl_count:
                    if i not in base:
                        base[i] = (count, listed)
                        aim = 0.5 * curl_count if size == 1 else None
                    else:
                        aim = base[i][0] + PER_LISTING_BYTE * max(listed - base[i][1], 0)
                    if aim is not None:
                        verdicts.append(f"instructions {'met' if count <= aim else 'not met'} (aim {int(aim):,})")
                    shown = f"{count:14,} {count / curl_count:6.2f}x"
                else:
                    shown = f"{'(no valgrind)':>14}"
                print(f"    {label:32} {ns / 1e6:8.3f} ms {ns / curl_ns:6.2f}x {shown}  {'; '.join(verdicts)}")
    print()


if __name__ == "__main__":
    main()
