#!/usr/bin/python3
"""Peak memory and wall time of a tool call with `--jq` over a large reply,
against `curl | jq` fetching the same reply and running the same filter, over
a loopback stand-in of the gateway. A benchmark, not a test.

    bench/jq_reply.py BINARY [EARLIER_BINARY]

The reply is a conversation listing of about MB megabytes; the filter reads
one field of each conversation and sums them, so its result stays small and
is printed, never kept as an artifact; each build's result is checked against
jq's before anything is timed.
Printed for each command: the median peak RSS, the peak as a multiple of the
reply's bytes (aim for sellbox: under 5x) and the median wall time, with the
ratio to `curl | jq`. The peaks are taken by /usr/bin/time, the pipeline's as
the larger of its two processes. An earlier build given as well is measured
in the same run, in turns.

Environment: MB (default 23), RUNS (default 5)."""

import json
import os
import statistics
import subprocess
import sys
import tempfile

import loopback
from tool_call import SEED, StandIn

TOOL = ["ulvo", "qk", "query-recent-conversation", "--limitTimeStamp", "1765000000000", "--count", "5",
        "--format", "json"]
# sellbox answers with the tool's data itself; curl prints the gateway's
# envelope around it, so jq reaches one level deeper for the same result.
FILTER = "[.conversations[] | .unread] | add"
RAW_FILTER = "[.data.conversations[] | .unread] | add"


def reply_of(megabytes):
    """A listing reply of about `megabytes` MB: conversations of about 460 bytes."""
    conversations = []
    size, i = 0, 0
    while size < megabytes * 1_000_000:
        c = {"conversationId": f"conv-{i:09d}", "buyerId": 100000000000 + i, "buyerName": f"Buyer {i}",
             "lastMessage": {"text": "Is the price for 500 pieces still valid? " * 4, "sentAt": 1765000000000 + i,
                             "read": i % 3 == 0},
             "unread": i % 7, "tags": ["inquiry", "sample"], "score": 0.5 + (i % 100) / 1000}
        size += len(json.dumps(c)) + 1
        conversations.append(c)
        i += 1
    return json.dumps({"success": True, "data": {"conversations": conversations, "hasMore": False}}).encode()


def measured(argv, env):
    """(peak RSS bytes, wall seconds) of one run, its output discarded."""
    with tempfile.NamedTemporaryFile("r") as figure:
        run = subprocess.run(["/usr/bin/time", "-f", "%e %M", "-o", figure.name, *argv], env=env,
                             stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, check=False)
        if run.returncode != 0:
            sys.exit(f"{' '.join(argv)}: exit {run.returncode}")
        wall, kib = figure.read().split()[-2:]
    return int(kib) * 1024, float(wall)


def measured_pipeline(curl, jq, env):
    """(larger peak of the two, wall seconds) of `curl | jq`."""
    with tempfile.NamedTemporaryFile("r") as a, tempfile.NamedTemporaryFile("r") as b:
        script = (f"/usr/bin/time -f '%e %M' -o {a.name} {' '.join(curl)} | "
                  f"/usr/bin/time -f '%e %M' -o {b.name} {' '.join(jq)} >/dev/null")
        subprocess.run(["/bin/sh", "-c", script], env=env, check=True)
        first, second = a.read().split()[-2:], b.read().split()[-2:]
    return max(int(first[1]), int(second[1])) * 1024, max(float(first[0]), float(second[0]))


def main():
    binaries = [os.path.abspath(b) for b in (sys.argv[1:] or ["build/cmd/sellbox/sellbox"])]
    runs = int(os.environ.get("RUNS", "5"))
    reply = reply_of(float(os.environ.get("MB", "23")))
    tools = json.loads(SEED.read_text())["tools"]
    server = StandIn({
        ("GET", "/mcp/proxy/tools"): json.dumps({"success": True, "data": {"tools": tools,
                                                                           "total": len(tools)}}).encode(),
        ("POST", "/mcp/proxy"): reply,
        ("POST", "/trace"): b"{}",
    })
    server.start()
    try:
        with tempfile.TemporaryDirectory() as home:
            env = loopback.sellbox_env(server.url, home)
            envs = [dict(env, SELLBOX_CONFIG_DIR=os.path.join(home, f"config{i}")) for i in range(len(binaries))]
            for binary, own in zip(binaries, envs):  # warms the catalog cache; its body is what curl sends
                measured([binary, *TOOL, "--jq", FILTER], own)
            body_file = os.path.join(home, "body.json")
            with open(body_file, "wb") as f:
                f.write(server.bodies[("POST", "/mcp/proxy")])
            curl = ["/usr/bin/curl", "-s", "-X", "POST", "-H", "'Authorization: Bearer test-token'",
                    "-H", "'Content-Type: application/json'", "--data-binary", "@" + body_file,
                    server.url + "/mcp/proxy"]
            jq = ["/usr/bin/jq", "-c", f"'{RAW_FILTER}'"]
            want = json.loads(subprocess.run(["/usr/bin/jq", "-c", RAW_FILTER], input=reply, capture_output=True,
                                             check=True).stdout)
            for binary, own in zip(binaries, envs):
                got = subprocess.run([binary, *TOOL, "--jq", FILTER], env=own, capture_output=True, check=False)
                if got.returncode != 0 or json.loads(got.stdout) != want:
                    sys.exit(f"{binary} --jq gave {got.stdout[:200]!r}, jq gave {want!r}: it measures no filter")
            rows = [("curl | jq", [], []), *[(f"sellbox --jq ({'earlier' if i else 'this'} build)"
                                             if len(binaries) > 1 else "sellbox --jq", [], [])
                                            for i in range(len(binaries))]]
            for _ in range(runs):
                peak, wall = measured_pipeline(curl, jq, env)
                rows[0][1].append(peak)
                rows[0][2].append(wall)
                for i, (binary, own) in enumerate(zip(binaries, envs)):
                    peak, wall = measured([binary, *TOOL, "--jq", FILTER], own)
                    rows[i + 1][1].append(peak)
                    rows[i + 1][2].append(wall)
    finally:
        server.shutdown()
    print(f"--jq over a {len(reply) / 1e6:.1f} MB reply, {runs} runs (aim: sellbox's peak under 5x the reply)")
    print(f"  {'':34} {'peak RSS':>10} {'/ reply':>8} {'wall':>8} {'/ curl|jq':>10}")
    base_wall = statistics.median(rows[0][2])
    for label, peaks, walls in rows:
        peak, wall = statistics.median(peaks), statistics.median(walls)
        print(f"  {label:34} {peak / 2**20:6.1f} MiB {peak / len(reply):7.2f}x {wall:7.2f}s {wall / base_wall:9.2f}x")


if __name__ == "__main__":
    main()
