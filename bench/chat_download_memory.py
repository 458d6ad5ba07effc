#!/usr/bin/python3
"""Peak memory of a blocking `workflow chat-analysis run` against the size of
the Ready dataset it builds, over a loopback stand-in of the gateway that
answers at once. A benchmark, not a test.

One account; 3 and then 12 closed days of CONVERSATIONS conversations a day,
MESSAGES messages each, and a one-message download as the floor (threads,
arenas, the program itself). Peaks are exact: the child's maximum resident
set as the kernel counts it (getrusage, through /usr/bin/time), not a
sampler's. Printed: the median peak RSS of each case, the Ready dataset's
bytes, the 3-day peak less the floor's as a multiple of its dataset (aim:
under 2.5x), the 12-day peak over the 3-day peak of the same round in every
round (aim: within 1.15x in each) and each case's wall time. Each run goes
into a fresh output directory.

More programs may be named after the first (an earlier build, say): each
round then runs them all, one case after the other, and all are printed, so
that their figures are taken side by side under the same load.

Environment: CONVERSATIONS (default 800), MESSAGES (default 10), RUNS
(default 6)."""

import datetime
import os
import pathlib
import shutil
import statistics
import subprocess
import sys
import tempfile

import loopback
from chat_download_cmd import StandIn

ROOT = pathlib.Path(__file__).resolve().parents[1]
sys.path.insert(0, str(ROOT / "tests" / "e2e"))
from messenger_fake import Messenger, today  # noqa: E402


def peak_of(argv, env, cwd):
    """(peak RSS in bytes, wall seconds, exit code) of one child, its output
    discarded.

    The child is started by /usr/bin/time: a child spawned from this process
    would count this process's own memory (the stand-in's data) in its peak,
    which a process keeps across exec."""
    with tempfile.NamedTemporaryFile("r") as figure:
        run = subprocess.run(["/usr/bin/time", "-f", "%e %M", "-o", figure.name, *argv], env=env, cwd=cwd,
                             stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, check=False)
        wall, kib = figure.read().split()[-2:]
    return int(kib) * 1024, float(wall), run.returncode


def ready_bytes(out):
    """The bytes of the Ready dataset's files under the output directory."""
    total = 0
    for path in out.rglob("*"):
        if path.is_file() and "ready" in str(path.relative_to(out)).lower():
            total += path.stat().st_size
    return total


GROWTH_AIM = 1.15
DATASET_AIM = 2.5


def report(name, results, conversations, messages, runs):
    floor = statistics.median(results["one message"][0])
    print(f"{name}: one account, {conversations} conversations a day of {messages} messages, {runs} runs")
    print(f"{'':14} {'peak RSS':>10} {'Ready':>10} {'(peak - floor) / Ready':>24} {'wall':>8}")
    for label, (peaks, sizes, walls) in results.items():
        peak, size = statistics.median(peaks), statistics.median(sizes)
        ratio = f"{(peak - floor) / size:23.2f}x" if label != "one message" and size else f"{'':>24}"
        print(f"{label:14} {peak / 2**20:7.1f} MiB {size / 2**20:6.2f} MiB {ratio} {statistics.median(walls):7.2f}s")
    # Each round's 12-day peak over the 3-day peak of that same round.
    growth = [twelve / three for three, twelve in zip(results["3 days"][0], results["12 days"][0])]
    three_days = (statistics.median(results["3 days"][0]) - floor) / statistics.median(results["3 days"][1])
    print(f"12 days / 3 days peak per round: {' '.join(f'{g:.2f}x' for g in growth)} "
          f"(aim: every one within {GROWTH_AIM}x): {'met' if max(growth) <= GROWTH_AIM else 'not met'}")
    print(f"3 days (peak - floor) / Ready {three_days:.2f}x (aim: under {DATASET_AIM}x): "
          f"{'met' if three_days < DATASET_AIM else 'not met'}")


def main():
    binaries = [os.path.abspath(arg) for arg in sys.argv[1:]] or [os.path.abspath("build/cmd/sellbox/sellbox")]
    conversations = int(os.environ.get("CONVERSATIONS", "800"))
    messages = int(os.environ.get("MESSAGES", "10"))
    runs = int(os.environ.get("RUNS", "6"))
    end = today() - datetime.timedelta(days=1)
    cases = [("one message", "1000000001", 1, 1, 1), ("3 days", "1000000003", 3, conversations, messages),
             ("12 days", "1000000012", 12, conversations, messages)]
    messenger = Messenger()
    for _, account, days, per_day, each in cases:
        for offset in range(days):
            messenger.add(account, end - datetime.timedelta(days=offset), conversations=per_day, messages=each)
    server = StandIn(messenger, 0.0)
    server.start()
    results = [{} for _ in binaries]
    try:
        with tempfile.TemporaryDirectory() as home:
            env = loopback.sellbox_env(server.url, home)
            for i in range(runs + 1):  # the first round warms the catalog cache and the stand-in's answers
                for label, account, days, _, _ in cases:
                    for b, binary in enumerate(binaries):
                        out = pathlib.Path(home) / f"out-{account}-{i}-{b}"
                        argv = [binary, "workflow", "chat-analysis", "run", "--mode", "blocking", "--output-dir",
                                str(out), "--analysis-request-id", f"mem-{account}-{i}", "--account-ids", account,
                                "--start-date", str(end - datetime.timedelta(days=days - 1)), "--end-date", str(end),
                                "--format", "json"]
                        peak, wall, code = peak_of(argv, env, home)
                        if code != 0:
                            sys.exit(f"{binary}: {label}: exit {code}")
                        if i > 0:
                            peaks, sizes, walls = results[b].setdefault(label, ([], [], []))
                            peaks.append(peak)
                            sizes.append(ready_bytes(out))
                            walls.append(wall)
                        shutil.rmtree(out, ignore_errors=True)
    finally:
        server.shutdown()
    for binary, result in zip(binaries, results):
        report(binary, result, conversations, messages, runs)


if __name__ == "__main__":
    main()
