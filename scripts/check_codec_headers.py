#!/usr/bin/python3
"""Fails when a header that is not a codec-only header includes the
field-table templates, jsonstrict/fields_detail.hpp, directly or through the
headers it includes. The templates pull in the whole JSON library, so they
belong in the codec sources (.cpp) alone; a header that shares field tables
or dialects between codec sources says so in its opening comment with a line

    // codec-only header (scripts/check_codec_headers.py): ...

and is then included only by sources and by other codec-only headers (an
ordinary header that includes it reaches the templates, and fails here). A
header marked so that no longer reaches the templates fails too, so that the
mark cannot outlive its reason.

    scripts/check_codec_headers.py
"""

import pathlib
import re
import sys

# One reading of an include line for both source checks.
from check_layers import resolve

ROOT = pathlib.Path(__file__).resolve().parents[1]
SRC = ROOT / "src"
TEMPLATES = "src/jsonstrict/fields_detail.hpp"
TOPS = ("src", "cmd", "fuzz", "bench", "tests")
HEADER_SUFFIXES = {".hpp", ".h", ".inc"}
SOURCE_SUFFIXES = HEADER_SUFFIXES | {".cpp", ".cc"}
INCLUDE = re.compile(r'^\s*#\s*include\s*(?:"([^"]+)"|<([^>]+)>)', re.M)
MARK = re.compile(r"^//\s*codec-only header\b")


def marked(text):
    """Whether the opening comment (the lines before the first that is no
    comment) carries the codec-only mark."""
    for line in text.splitlines():
        line = line.strip()
        if not line.startswith("//"):
            return False
        if MARK.match(line):
            return True
    return False


def main():
    includes, marks = {}, set()
    for top in TOPS:
        for path in sorted((ROOT / top).rglob("*")):
            if path.suffix not in SOURCE_SUFFIXES or not path.is_file():
                continue
            rel = path.relative_to(ROOT).as_posix()
            text = path.read_text(encoding="utf-8", errors="replace")
            targets = []
            for quoted, angled in INCLUDE.findall(text):
                target = resolve(path, quoted or angled, beside=bool(quoted))
                if target:
                    targets.append(target)
            includes[rel] = targets
            if path.suffix in HEADER_SUFFIXES and marked(text):
                marks.add(rel)

    # Breadth first back from the templates: `toward[f]` is the file that f
    # includes one step nearer them, for every file that reaches them.
    includers = {}
    for rel, targets in includes.items():
        for target in targets:
            includers.setdefault(target, []).append(rel)
    toward, queue = {TEMPLATES: None}, [TEMPLATES]
    for rel in queue:
        for by in sorted(includers.get(rel, [])):
            if by not in toward:
                toward[by] = rel
                queue.append(by)

    def chain(rel):
        steps = []
        while toward.get(rel):
            rel = toward[rel]
            steps.append(rel)
        return steps

    faults = []
    headers = sorted(r for r in includes if pathlib.PurePosixPath(r).suffix in HEADER_SUFFIXES)
    for rel in headers:
        if rel == TEMPLATES:
            continue
        through = chain(rel)
        if through and rel not in marks:
            how = "directly" if len(through) == 1 else "through " + " -> ".join(through[:-1])
            faults.append(f"{rel} includes {TEMPLATES} {how}")
        if not through and rel in marks:
            faults.append(f"{rel} is marked codec-only but no longer includes {TEMPLATES}: drop the mark")
    for fault in faults:
        print(f"check_codec_headers: {fault}")
    if any(not f.endswith("drop the mark") for f in faults):
        print("check_codec_headers: move what the sources outside the codecs need behind a function declared in an "
              "ordinary header and defined in the codec .cpp; a header that only codec sources include may carry "
              "the line '// codec-only header (scripts/check_codec_headers.py): ...' in its opening comment")
    print(f"check_codec_headers: {len(headers)} headers, {len(marks)} codec-only, {len(faults)} faults")
    return 1 if faults else 0


if __name__ == "__main__":
    sys.exit(main())
