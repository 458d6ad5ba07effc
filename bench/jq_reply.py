#!/usr/bin/python3
"""Peak memory and wall time of `--jq` over a large reply, against jq doing
the same work, over a loopback stand-in of the gateway, in four modes. A
benchmark, not a test.

    bench/jq_reply.py BINARY [EARLIER_BINARY]

The reply is a conversation listing of about MB megabytes. The modes:
- default: a filter that reads one field of each conversation and sums them
  (the result is small and printed), vs `curl | jq` with the same filter;
- `--compact-output off`: the same over the whole envelope, vs `curl | jq`;
- kept result: `--jq '.conversations'`, whose result is over the budget and
  kept as an artifact, vs `curl | jq` printing the same array;
- filtering a kept artifact: `artifact get` of the whole reply kept as an
  artifact, with the summing filter, vs jq reading the artifact's file.
Each build's small results are checked against jq's before anything is
timed. Printed for each mode and command: the median peak RSS, the peak as a
multiple of the reply's bytes and over jq's peak in the same mode (aim for
sellbox: at most 1.00x jq's in every mode), and the median wall time over
jq's. The peaks are taken by /usr/bin/time, a pipeline's as the larger of its
two processes. An earlier build given as well is measured in the same run,
in turns.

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
KEPT = ".conversations"
RAW_KEPT = ".data.conversations"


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


def kept_artifact(binary, env, argv):
    """The id of the artifact a run of `argv` keeps (its receipt names it)."""
    run = subprocess.run([binary, *argv], env=env, capture_output=True, check=False)
    receipt = json.loads(run.stdout) if run.returncode == 0 else {}
    if "artifact_id" not in receipt:
        sys.exit(f"{binary} {' '.join(argv)} kept no artifact: {run.stdout[:200]!r}")
    return receipt["artifact_id"]


def artifact_file(config_dir, artifact_id):
    for root, _, files in os.walk(os.path.join(config_dir, "artifacts")):
        if artifact_id + ".json" in files:
            return os.path.join(root, artifact_id + ".json")
    sys.exit(f"artifact {artifact_id} not found under {config_dir}")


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
            configs = [os.path.join(home, f"config{i}") for i in range(len(binaries))]
            envs = [dict(env, SELLBOX_CONFIG_DIR=config) for config in configs]
            for binary, own in zip(binaries, envs):  # warms the catalog cache; its body is what curl sends
                measured([binary, *TOOL, "--jq", FILTER], own)
            body_file = os.path.join(home, "body.json")
            with open(body_file, "wb") as f:
                f.write(server.bodies[("POST", "/mcp/proxy")])
            curl = ["/usr/bin/curl", "-s", "-X", "POST", "-H", "'Authorization: Bearer test-token'",
                    "-H", "'Content-Type: application/json'", "--data-binary", "@" + body_file,
                    server.url + "/mcp/proxy"]
            # The whole reply kept as an artifact by each build, and the file
            # jq reads in that mode (the first build's: they hold one value).
            # Forced, so a reply under the size that compacts by itself (a
            # smoke run's) is kept too.
            kept = [kept_artifact(binary, own, [*TOOL, "--compact-output", "force"])
                    for binary, own in zip(binaries, envs)]
            kept_file = artifact_file(configs[0], kept[0])
            want = json.loads(subprocess.run(["/usr/bin/jq", "-c", RAW_FILTER], input=reply, capture_output=True,
                                             check=True).stdout)
            # (name, jq's command, each build's argv, checked): jq's command is
            # a (curl, jq) pipeline or a lone argv.
            modes = [
                ("default", (curl, ["/usr/bin/jq", "-c", f"'{RAW_FILTER}'"]),
                 [[*TOOL, "--jq", FILTER] for _ in binaries], True),
                ("--compact-output off", (curl, ["/usr/bin/jq", "-c", f"'{RAW_FILTER}'"]),
                 [[*TOOL, "--compact-output", "off", "--jq", RAW_FILTER] for _ in binaries], True),
                ("kept result (--jq '.conversations')", (curl, ["/usr/bin/jq", "-c", f"'{RAW_KEPT}'"]),
                 [[*TOOL, "--jq", KEPT] for _ in binaries], False),
                ("filtering a kept artifact", ["/usr/bin/jq", "-c", FILTER, kept_file],
                 [["artifact", "get", art, "--jq", FILTER, "--format", "json"] for art in kept], True),
            ]
            for name, _, argvs, checked in modes:
                if not checked:
                    continue
                for binary, own, argv in zip(binaries, envs, argvs):
                    got = subprocess.run([binary, *argv], env=own, capture_output=True, check=False)
                    if got.returncode != 0 or json.loads(got.stdout) != want:
                        sys.exit(f"{binary} ({name}) gave {got.stdout[:200]!r}, jq gave {want!r}: it measures no filter")
            label = [f"sellbox ({'earlier' if i else 'this'} build)" if len(binaries) > 1 else "sellbox"
                     for i in range(len(binaries))]
            figures = {name: [([], []) for _ in range(len(binaries) + 1)] for name, *_ in modes}
            for _ in range(runs):
                for name, baseline, argvs, _ in modes:
                    rows = figures[name]
                    if isinstance(baseline, tuple):
                        peak, wall = measured_pipeline(*baseline, env)
                    else:
                        peak, wall = measured(baseline, env)
                    rows[0][0].append(peak)
                    rows[0][1].append(wall)
                    for i, (binary, own, argv) in enumerate(zip(binaries, envs, argvs)):
                        peak, wall = measured([binary, *argv], own)
                        rows[i + 1][0].append(peak)
                        rows[i + 1][1].append(wall)
    finally:
        server.shutdown()
    print(f"--jq over a {len(reply) / 1e6:.1f} MB reply, {runs} runs (aim: sellbox's peak at most jq's in every mode)")
    print(f"  {'':44} {'peak RSS':>10} {'/ reply':>8} {'/ jq':>7} {'wall':>8} {'/ jq':>7}")
    for name, *_ in modes:
        rows = figures[name]
        base_peak, base_wall = statistics.median(rows[0][0]), statistics.median(rows[0][1])
        print(f"  {name}")
        for who, (peaks, walls) in zip(["jq", *label], rows):
            peak, wall = statistics.median(peaks), statistics.median(walls)
            aim = "" if who == "jq" else f"  aim {'met' if peak <= base_peak else 'missed'}"
            print(f"    {who:42} {peak / 2**20:6.1f} MiB {peak / len(reply):7.2f}x {peak / base_peak:6.2f}x "
                  f"{wall:7.2f}s {wall / base_wall:6.2f}x{aim}")


if __name__ == "__main__":
    main()
