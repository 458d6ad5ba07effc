#!/usr/bin/python3
"""Time of `docs validate` and `docs read` against nesting depth, for every
structured reader (YAML flow sequences and mappings, YAML block sequences,
JSON, XML, HTML, Markdown block quotes), then against the size of a file
that nests just under each reader's bound many times over. A benchmark, not
a test.

Aim: time linear in the input. Past its bound a reader refuses by name
(exit 30, document_budget_exceeded), so deep inputs cost no more than
shallow ones of the same size; under it, doubling the input at most about
doubles the time.

Environment: SELLBOX_BIN (default build/cmd/sellbox/sellbox), DEPTHS
(comma-separated, default 12500,50000,200000)."""

import os
import pathlib
import subprocess
import sys
import tempfile
import time

ROOT = pathlib.Path(__file__).resolve().parents[1]
BIN = pathlib.Path(os.environ.get("SELLBOX_BIN", ROOT / "build" / "cmd" / "sellbox" / "sellbox"))
DEPTHS = [int(d) for d in os.environ.get("DEPTHS", "12500,50000,200000").split(",")]

MAKERS = {
    "yaml flow [": ("yaml", lambda n: "a: " + "[" * n + "]" * n + "\n"),
    "yaml flow {": ("yaml", lambda n: "a: " + "{b: " * n + "1" + "}" * n + "\n"),
    "yaml block -": ("yaml", lambda n: "- " * n + "x\n"),
    "json": ("json", lambda n: "[" * n + "]" * n),
    "xml": ("xml", lambda n: "<a>" * n + "</a>" * n),
    "html": ("html", lambda n: "<div>" * n + "x" + "</div>" * n),
    "md >": ("md", lambda n: ">" * n + " q\n"),
}
# Nested just under each bound, repeated: the worst a reader does.
UNDER = {
    "yaml flow [": ("yaml", lambda k: "".join(f"k{i}: " + "[" * 250 + "]" * 250 + "\n" for i in range(k))),
    "html": ("html", lambda k: ("<div>" * 990 + "x" + "</div>" * 990) * k),
    "xml": ("xml", lambda k: "<r>" + ("<a>" * 5000 + "</a>" * 5000) * k + "</r>"),
}


def run(cwd, command, name):
    env = {**os.environ, "SELLBOX_AGENT_MODE": "off"}
    start = time.monotonic()
    r = subprocess.run([str(BIN), "docs", command, "--file", name, "--format", "json"], cwd=cwd, env=env,
                       capture_output=True, text=True, timeout=600)
    return time.monotonic() - start, r.returncode


def main():
    with tempfile.TemporaryDirectory() as tmp:
        print(f"{'reader':14} {'depth':>8} {'bytes':>9} {'validate s':>11} {'rc':>3} {'read s':>8} {'rc':>3}")
        for kind, (ext, make) in MAKERS.items():
            for depth in DEPTHS:
                name = f"d{depth}.{ext}"
                text = make(depth)
                pathlib.Path(tmp, name).write_text(text)
                (vs, vrc), (rs, rrc) = run(tmp, "validate", name), run(tmp, "read", name)
                print(f"{kind:14} {depth:8} {len(text):9} {vs:11.3f} {vrc:3} {rs:8.3f} {rrc:3}")
        print()
        print(f"{'under bound':14} {'copies':>8} {'bytes':>9} {'validate s':>11} {'rc':>3} {'read s':>8} {'rc':>3}")
        for kind, (ext, make) in UNDER.items():
            for copies in (100, 200, 400):
                name = f"u{copies}.{ext}"
                text = make(copies)
                pathlib.Path(tmp, name).write_text(text)
                (vs, vrc), (rs, rrc) = run(tmp, "validate", name), run(tmp, "read", name)
                print(f"{kind:14} {copies:8} {len(text):9} {vs:11.3f} {vrc:3} {rs:8.3f} {rrc:3}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
