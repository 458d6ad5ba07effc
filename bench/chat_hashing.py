#!/usr/bin/python3
"""Bytes a blocking `workflow chat-analysis run` hashes against the bytes it
writes, over a loopback stand-in of the gateway. A benchmark, not a test.

    bench/chat_hashing.py BINARY [EARLIER_BINARY]

One account, DAYS closed days of CONVERSATIONS conversations a day of
MESSAGES messages each. The run goes under gdb, which adds up the length
handed to each SHA256_Update of the crypto library: every SHA-256 of the
program goes through it (strutil's one-shot digests, its streaming hasher,
the file sums); the bytes written are those of every file under the output
directory (objects, Ready dataset, manifests). Printed: the calls, the bytes
hashed, the bytes written and their ratio (aim: at most 1.5: each byte
hashed when it is made, a stored object hashed once more only when this run
did not write it, and a file read back unchanged not hashed again).
Deterministic: the figures do not depend on the machine's load.

Environment: DAYS (default 3), CONVERSATIONS (default 200), MESSAGES
(default 10)."""

import datetime
import os
import pathlib
import shutil
import subprocess
import sys
import tempfile

import loopback
from chat_download_cmd import StandIn

AIM = 1.5

ROOT = pathlib.Path(__file__).resolve().parents[1]
sys.path.insert(0, str(ROOT / "tests" / "e2e"))
from messenger_fake import Messenger, today  # noqa: E402

# SHA256_Update takes (context, data, length): the length is the third
# argument register.
GDB_SCRIPT = r'''
import gdb
calls = [0]
hashed = [0]
class Hash(gdb.Breakpoint):
    def stop(self):
        calls[0] += 1
        hashed[0] += int(gdb.parse_and_eval("$rdx"))
        return False
Hash("SHA256_Update", internal=True)
gdb.execute("run")
with open(OUT, "w") as f:
    f.write("%d %d\n" % (calls[0], hashed[0]))
'''


def written_bytes(out):
    return sum(p.stat().st_size for p in out.rglob("*") if p.is_file())


def main():
    binaries = [os.path.abspath(a) for a in sys.argv[1:]] or [os.path.abspath("build/cmd/sellbox/sellbox")]
    days = int(os.environ.get("DAYS", "3"))
    conversations = int(os.environ.get("CONVERSATIONS", "200"))
    messages = int(os.environ.get("MESSAGES", "10"))
    end = today() - datetime.timedelta(days=1)
    messenger = Messenger()
    for offset in range(days):
        messenger.add("1000000003", end - datetime.timedelta(days=offset), conversations=conversations,
                      messages=messages)
    server = StandIn(messenger, 0.0)
    server.start()
    rows = []
    try:
        with tempfile.TemporaryDirectory() as home:
            env = loopback.sellbox_env(server.url, home)
            for b, binary in enumerate(binaries):
                out = pathlib.Path(home) / f"out-{b}"
                figures = pathlib.Path(home) / f"figures-{b}"
                script = pathlib.Path(home) / f"hash-{b}.py"
                script.write_text(f"OUT = {str(figures)!r}\n" + GDB_SCRIPT)
                argv = [binary, "workflow", "chat-analysis", "run", "--mode", "blocking", "--output-dir", str(out),
                        "--analysis-request-id", f"hash-{b}", "--account-ids", "1000000003",
                        "--start-date", str(end - datetime.timedelta(days=days - 1)), "--end-date", str(end),
                        "--format", "json"]
                subprocess.run([binary, "--version"], env=env, cwd=home, stdout=subprocess.DEVNULL, check=True)
                run = subprocess.run(["gdb", "-q", "-batch", "-x", str(script), "--args", *argv], env=env, cwd=home,
                                     stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True, check=False)
                if not figures.exists():
                    sys.exit(f"{binary}: gdb did not finish: {run.stderr[-500:]}")
                calls, hashed = map(int, figures.read_text().split())
                rows.append((binary, calls, hashed, written_bytes(out)))
                shutil.rmtree(out, ignore_errors=True)
    finally:
        server.shutdown()
    print(f"chat download, one account, {days} days of {conversations} conversations of {messages} messages "
          f"(aim: bytes hashed at most {AIM}x the bytes written)")
    print(f"  {'':40} {'calls':>6} {'hashed':>10} {'written':>10} {'ratio':>7}")
    for binary, calls, hashed, written in rows:
        label = binary if len(binary) <= 40 else "..." + binary[-37:]
        ratio = hashed / written
        print(f"  {label:40} {calls:6} {hashed / 2**20:6.2f} MiB {written / 2**20:6.2f} MiB {ratio:6.2f}x  "
              f"{'met' if ratio <= AIM else 'not met'}")


if __name__ == "__main__":
    main()
