#!/usr/bin/python3
"""Peak memory of a blocking `workflow chat-analysis run` against the size of
the Ready dataset it builds, over a loopback stand-in of the gateway that
answers at once. A benchmark, not a test.

One account; 3 and then 12 closed days of CONVERSATIONS conversations a day,
MESSAGES messages each, and a one-message download as the floor (threads,
arenas, the program itself). Printed: each run's peak RSS, the Ready
dataset's bytes, the peak less the floor's as a multiple of the dataset (aim:
under 3x), the 12-day peak over the 3-day one (aim: within 1.25x) and each
run's wall time. Each
run goes into a fresh output directory; the peaks are the medians of RUNS.

More programs may be named after the first (an earlier build, say): each
round then runs them all, one case after the other, and all are printed, so
that their figures are taken side by side under the same load.

Environment: CONVERSATIONS (default 800), MESSAGES (default 10), RUNS
(default 3)."""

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


def report(name, results, conversations, messages, runs):
    floor = statistics.median(results["one message"][0])
    print(f"{name}: one account, {conversations} conversations a day of {messages} messages, {runs} runs")
    print(f"{'':14} {'peak RSS':>10} {'Ready':>10} {'(peak - floor) / Ready':>24} {'wall':>8}")
    peak_of_days = {}
    for label, (peaks, sizes, walls) in results.items():
        peak, size = statistics.median(peaks), statistics.median(sizes)
        peak_of_days[label] = peak
        ratio = f"{(peak - floor) / size:23.2f}x" if label != "one message" and size else f"{'':>24}"
        print(f"{label:14} {peak / 2**20:7.1f} MiB {size / 2**20:6.2f} MiB {ratio} {statistics.median(walls):7.2f}s")
    growth = peak_of_days["12 days"] / peak_of_days["3 days"]
    under = all((statistics.median(results[label][0]) - floor) < 3 * statistics.median(results[label][1])
                for label in ("3 days", "12 days"))
    print(f"12 days / 3 days peak {growth:.2f}x "
          f"(aims: peak less floor under 3x the Ready dataset: {'met' if under else 'missed'}; "
          f"12 days within 1.25x of 3 days: {'met' if growth <= 1.25 else 'missed'})")


def main():
    binaries = [os.path.abspath(arg) for arg in sys.argv[1:]] or [os.path.abspath("build/cmd/sellbox/sellbox")]
    conversations = int(os.environ.get("CONVERSATIONS", "800"))
    messages = int(os.environ.get("MESSAGES", "10"))
    runs = int(os.environ.get("RUNS", "3"))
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
