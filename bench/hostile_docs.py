#!/usr/bin/python3
"""Peak memory and time of every `docs` command on hostile documents (the
decompression bombs across parts, Flate streams, a shared string shown in
every cell, entity expansion, 60 KB of nested JSON) and on documents just
under the document budget, against `cat FILE` of the same file in the same
run. A benchmark, not a test.

Aims: every command on every hostile document under 512 MB and 10 s; the
nested JSON under 64 MB and 1 s. Each run is capped at 3 GB of address space
so that a regression fails here instead of taking the machine's memory.

Environment: RUNS (default 1; the slowest and largest run is printed),
COMMANDS (comma-separated, default all five), HOSTILE_ONLY (set: skip the
documents under the budget), KILL_AFTER (seconds, default 120: a run still
going then is killed and shown with exit -9)."""

import os
import pathlib
import resource
import subprocess
import sys
import tempfile
import threading
import time

ROOT = pathlib.Path(__file__).resolve().parents[1]
sys.path.insert(0, str(ROOT / "tests" / "e2e"))
import hostile_docs as h  # noqa: E402

COMMANDS = ["inspect", "read", "chunk", "digest", "validate"]
CAP = 3 << 30


def limit():
    resource.setrlimit(resource.RLIMIT_AS, (CAP, CAP))


def measure(argv, env, cwd):
    """(seconds, peak MB, exit code) of one child, its output discarded."""
    start = time.monotonic()
    child = subprocess.Popen(argv, env=env, cwd=cwd, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                             preexec_fn=limit)
    killer = threading.Timer(float(os.environ.get("KILL_AFTER", "120")), child.kill)
    killer.start()
    _, status, usage = os.wait4(child.pid, 0)
    killer.cancel()
    return time.monotonic() - start, usage.ru_maxrss / 1024, os.waitstatus_to_exitcode(status)


def documents(tmp):
    near = h.MIB * 20
    return [
        ("pptx: 8 slides of 240 MiB", h.pptx_bomb(tmp / "slides.pptx")),
        ("xlsx: 8 sheets of 240 MiB", h.xlsx_bomb(tmp / "sheets.xlsx")),
        ("pdf: 20 Flate streams of 60 MiB", h.pdf_bomb(tmp / "streams.pdf")),
        ("docx: one part of 250 MiB", h.docx_bomb(tmp / "part.docx")),
        ("pdf: 8 well-formed pages of 60 MiB", h.pdf_pages(tmp / "pages.pdf")),
        ("pdf: one page of 4 MiB of text operators", h.pdf_pages(tmp / "crowded.pdf", pages=1, mib_per_page=4)),
        ("xlsx: 1 MiB shared string in 4096 cells", h.xlsx_shared_string_bomb(tmp / "fan.xlsx")),
        ("xlsx: ten million empty rows", h.xlsx_empty_rows_bomb(tmp / "rows.xlsx")),
        ("xlsx: 20,000 rows of 16,384 columns", h.xlsx_wide_rows_bomb(tmp / "wide.xlsx")),
        ("docx: nested entities", h.docx_entity_bomb(tmp / "entities.docx")),
        ("json: 60 KB of [ and ]", h.nested_json(tmp / "nested.json")),
        ("docx: 20 MiB part (near the budget)", h.docx_bomb(tmp / "near.docx", mib=near // h.MIB)),
        ("xlsx: 2 sheets of 10 MiB (near the budget)", h.xlsx_bomb(tmp / "near.xlsx", sheets=2, mib_per_sheet=10)),
        ("pptx: 2 slides of 10 MiB (near the budget)", h.pptx_bomb(tmp / "near.pptx", slides=2, mib_per_slide=10)),
        ("pdf: 2 streams of 10 MiB (near the budget)", h.pdf_bomb(tmp / "near.pdf", streams=2, mib_per_stream=10)),
    ]


def main():
    if len(sys.argv) != 2:
        sys.exit("usage: hostile_docs.py SELLBOX_BINARY")
    binary = str(pathlib.Path(sys.argv[1]).resolve())
    runs = int(os.environ.get("RUNS", "1"))
    commands = os.environ.get("COMMANDS", ",".join(COMMANDS)).split(",")
    worst_hostile = (0.0, 0.0)
    with tempfile.TemporaryDirectory(prefix="sellbox-bench-docs-") as tmp:
        tmp = pathlib.Path(tmp)
        env = dict(os.environ, SELLBOX_CONFIG_DIR=str(tmp / "config"), SELLBOX_AGENT_MODE="off")
        print(f"{'document':46} {'file':>9} {'command':9} {'exit':>4} {'seconds':>8} {'peak MB':>8}")
        for label, path in documents(tmp):
            if os.environ.get("HOSTILE_ONLY") and "near the budget" in label:
                continue
            size = pathlib.Path(path).stat().st_size
            base = max(measure(["cat", str(path)], env, tmp)[1] for _ in range(runs))
            for command in commands:
                got = [measure([binary, "docs", command, "--file", pathlib.Path(path).name, "--format", "json"],
                               env, tmp) for _ in range(runs)]
                seconds = max(g[0] for g in got)
                peak = max(g[1] for g in got)
                code = got[-1][2]
                print(f"{label:46} {size / 1e6:8.2f}M {command:9} {code:4} {seconds:8.2f} {peak:8.1f}")
                if "near the budget" not in label:
                    worst_hostile = (max(worst_hostile[0], seconds), max(worst_hostile[1], peak))
            print(f"{'':46} {'':9} {'cat':9} {'':4} {'':8} {base:8.1f}")
    print(f"worst over the hostile documents: {worst_hostile[0]:.2f} s, {worst_hostile[1]:.1f} MB "
          f"(aims: 10 s, 512 MB)")


if __name__ == "__main__":
    main()
