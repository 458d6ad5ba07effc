#!/usr/bin/python3
"""Peak memory (the child's maximum resident set) of every Markdown-reading
command on hostile inputs of 1, 2 and 4 MiB: the kinds of
tests/e2e/hostile_markdown.py, each a node or more every few bytes, either
filling the file ("bound") or as much as the Markdown budget accepts and
then prose ("budget"). Each run is refused by name at the budget or
rendered; the figure is what the attempt cost. A benchmark, not a test.

Aim: every run under 256 MB. Each run is capped at 3 GB of address space
so that a regression shows here as an out-of-memory envelope instead of
taking the machine's memory.

Environment: SIZES (MiB, comma-separated, default 1,2,4), KINDS, FILLS and
COMMANDS (comma-separated, default all)."""

import json
import os
import pathlib
import resource
import shutil
import subprocess
import sys
import tempfile
import time

ROOT = pathlib.Path(__file__).resolve().parents[1]
sys.path.insert(0, str(ROOT / "tests" / "e2e"))
import hostile_markdown as h  # noqa: E402

CAP = 3 << 30
AIM_MB = 256


def outcome(code, out):
    if code == 0:
        try:
            data = json.loads(out).get("data", {})
        except ValueError:
            return "rendered"
        return "rendered" if data.get("status", "success") == "success" else "refused (errors listed)"
    try:
        err = json.loads(out)["error"]
        said = f"{code} {err.get('subreason') or err.get('reason')}"
        # The jungle-scout export lists the renderer's refusal among its parts' failures.
        html = [e for e in err.get("details", {}).get("errors", []) if e.startswith("html: report markdown has more")]
        return said + (" (html: markdown budget)" if html else "")
    except (ValueError, KeyError, TypeError):
        return f"exit {code}, no envelope"


def main():
    if len(sys.argv) != 2:
        sys.exit("usage: render_memory.py SELLBOX_BINARY")
    binary = str(pathlib.Path(sys.argv[1]).resolve())
    sizes = [float(s) for s in os.environ.get("SIZES", "1,2,4").split(",")]
    kinds = os.environ.get("KINDS", ",".join(h.KINDS)).split(",")
    commands = os.environ.get("COMMANDS", ",".join(h.COMMANDS)).split(",")
    fills = os.environ.get("FILLS", ",".join(h.FILLS)).split(",")
    tmp = pathlib.Path(tempfile.mkdtemp(prefix="sellbox-render-memory-"))
    env = {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "HOME": str(tmp), "SELLBOX_CONFIG_DIR": str(tmp / "cfg"),
           "SELLBOX_AGENT_MODE": "1", "SELLBOX_TELEMETRY_DISABLED": "1", "LANG": "C.UTF-8"}
    print(f"{'command':13s} {'kind':20s} {'fill':6s} {'MiB':>4s} {'peak MB':>8s} {'s':>6s}  outcome")
    worst = 0.0
    for command in commands:
        for kind, fill, mib in ((k, f, m) for k in kinds for f in fills for m in sizes):
            ws = pathlib.Path(tempfile.mkdtemp(dir=tmp))
            h.write(ws, kind, int(mib * (1 << 20)) - 64, fill)
            start = time.monotonic()
            child = subprocess.Popen([binary, *h.COMMANDS[command], "--format", "json"], cwd=ws, env=env,
                                     stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
                                     preexec_fn=lambda: resource.setrlimit(resource.RLIMIT_AS, (CAP, CAP)))
            out = child.stdout.read()
            _, status, usage = os.wait4(child.pid, 0)
            seconds = time.monotonic() - start
            shutil.rmtree(ws)
            peak = usage.ru_maxrss / 1024
            worst = max(worst, peak)
            print(f"{command:13s} {kind:20s} {fill:6s} {mib:4g} {peak:8.1f} {seconds:6.2f}  "
                  f"{outcome(os.waitstatus_to_exitcode(status), out)}", flush=True)
    shutil.rmtree(tmp)
    print(f"worst peak {worst:.1f} MB (aim: under {AIM_MB} MB)")


if __name__ == "__main__":
    main()
