#!/usr/bin/python3
"""Times an intent-mode `workflow chat-analysis filter-messages` with one
behaviour category on a Ready dataset of tens of MiB, against the floor of
reading its artifacts once: `jq -c .` over both Ready artifacts plus
`sha256sum` of them. A benchmark, not a test.

The dataset comes from a blocking run against the loopback stand-in of
chat_download_cmd.py (no latency), handed over by read-ready. Each sample is
one spawn into a fresh sessions root (a result of an earlier sample would
only be rewritten); the medians are printed. Aim: within 2x of the floor.

Environment: ACCOUNTS (default 2), DAYS (default 8), CONVERSATIONS per
account and day (default 300), MESSAGES per conversation (default 20),
CATEGORY (default pricing_negotiation), RUNS (default 5)."""

import datetime
import json
import os
import pathlib
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

import loopback
from chat_download_cmd import StandIn, run_once

ROOT = pathlib.Path(__file__).resolve().parents[1]
sys.path.insert(0, str(ROOT / "tests" / "e2e"))
from messenger_fake import Messenger, today  # noqa: E402

# Most buyers chat about other things; every eighth conversation also asks
# about prices, so one category matches a realistic share.
NEUTRAL = ["Please share the catalogue and the datasheet.", "We need it before the end of next month.",
           "Can you send photos of the packaging?", "我们想了解一下交货期。", "Thanks, I will check with my team."]
PRICING = ["Could you tell me the unit price for 2000 pcs?", "Is there any discount for a bigger order?",
           "¿Cuál es el precio unitario con envío?"]


def timed(argv, cwd, env=None):
    t0 = time.perf_counter_ns()
    subprocess.run(argv, cwd=cwd, env=env, check=True, stdout=subprocess.DEVNULL)
    return time.perf_counter_ns() - t0


def main():
    binary = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else "build/cmd/sellbox/sellbox")
    accounts = int(os.environ.get("ACCOUNTS", "2"))
    days = int(os.environ.get("DAYS", "8"))
    per_day = int(os.environ.get("CONVERSATIONS", "300"))
    per_conversation = int(os.environ.get("MESSAGES", "20"))
    category = os.environ.get("CATEGORY", "pricing_negotiation")
    runs = int(os.environ.get("RUNS", "5"))
    end = today() - datetime.timedelta(days=1)
    start = end - datetime.timedelta(days=days - 1)
    messenger = Messenger()
    ids = [str(2_000_000_000 + i) for i in range(accounts)]
    for account in ids:
        for offset in range(days):
            messenger.add(account, start + datetime.timedelta(days=offset), conversations=per_day,
                          messages=per_conversation)
        rows = messenger.messages[account]
        for i, (cid, message) in enumerate(rows):
            pricing = int(cid.rsplit("-", 1)[1]) % 8 == 0 and i % per_conversation == per_conversation - 1
            phrase = PRICING[i % len(PRICING)] if pricing else NEUTRAL[i % len(NEUTRAL)]
            rows[i] = (cid, dict(message, content=f"{phrase} (#{i}, order ref {cid})"))
    server = StandIn(messenger, 0.0)
    server.start()
    try:
        with tempfile.TemporaryDirectory() as home:
            env = loopback.sellbox_env(server.url, home, LANG="C.UTF-8")
            out = pathlib.Path(home) / "store"
            run = subprocess.run([binary, "workflow", "chat-analysis", "run", "--mode", "blocking", "--output-dir",
                                  str(out), "--analysis-request-id", "bench-filter", "--account-ids", ",".join(ids),
                                  "--start-date", str(start), "--end-date", str(end), "--format", "json"],
                                 env=env, cwd=home, capture_output=True, text=True, check=True)
            result = json.loads(run.stdout)
            result = result.get("data", result)
            read = subprocess.run([binary, "workflow", "chat-analysis", "read-ready", "--output-dir", str(out),
                                   "--ready-manifest-ref", result["readyManifestRef"], "--ready-token",
                                   result["readyToken"], "--format", "json"],
                                  env=env, cwd=home, capture_output=True, text=True, check=True)
            ready = json.loads(read.stdout)
            ready = ready.get("data", ready)
            artifacts = [ready["artifactFiles"][n] for n in ("conversations_ready.json", "messages_ready.json")]
            size = sum(os.path.getsize(a) for a in artifacts)

            if os.environ.get("KEEP_DATASET"):
                keep = pathlib.Path(os.environ["KEEP_DATASET"])
                keep.mkdir(parents=True, exist_ok=True)
                shutil.copytree(out, keep / "store", dirs_exist_ok=True)
                (keep / "ready.json").write_text(json.dumps(ready))
            ours, floor = [], []
            matched = None
            for i in range(runs + 1):  # the first sample warms the page cache and is dropped
                sessions = pathlib.Path(home) / f"sessions{i}"
                argv = [binary, "workflow", "chat-analysis", "filter-messages", "--ready-manifest-file",
                        ready["readyManifestFile"], "--ready-token", ready["readyToken"], "--output-dir",
                        str(sessions), "--behavior-category", category, "--filter-description", "bench",
                        "--format", "json"]
                elapsed, _ = run_once(argv, env, home)  # wall time and the child's CPU seconds
                base = timed(["jq", "-c", ".", *artifacts], home) + timed(["sha256sum", *artifacts], home)
                if i == 0:
                    outputs = list(sessions.glob("*/filters/conversations_msgfilter_*.json"))
                    if len(outputs) != 1:
                        sys.exit(f"expected one conversation output, found {outputs}")
                    matched = json.loads(outputs[0].read_text())["count"]
                else:
                    ours.append(elapsed)
                    floor.append(base)
                shutil.rmtree(sessions, ignore_errors=True)
            mine, ideal = statistics.median(ours), statistics.median(floor)
            total = accounts * days * per_day
            print(f"Ready dataset: {total} conversations, {total * per_conversation} messages, "
                  f"{size / 2**20:.1f} MiB of artifacts; category {category}, {matched} matched; {runs} runs")
            print(f"{'jq -c . + sha256sum of the artifacts':<44} median {ideal / 1e6:8.1f} ms")
            print(f"{'sellbox filter-messages (intent mode)':<44} median {mine / 1e6:8.1f} ms")
            print(f"ratio                                        {mine / ideal:8.2f}x (aim: within 2x)")
    finally:
        server.shutdown()


if __name__ == "__main__":
    main()
