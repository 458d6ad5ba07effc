#!/usr/bin/python3
"""`docs apply` of one plan of 200 `replace_text` on a 50,000-paragraph document
python-docx writes, each operation a word of its own paragraph, spread over the
document; with BASELINE, the same plan on the same document is timed with that
build too (main's, say) and the ratio printed. A benchmark, not a test.

Aim: each operation edits what the part shows without walking the whole part
again, so the plan takes no longer than the BASELINE build's (within 1.0x).

Environment: PARAGRAPHS (default 50000), REPLACES (default 200), BASELINE
(another sellbox binary), RUNS (default 3; medians are printed)."""

import hashlib
import json
import os
import pathlib
import statistics
import subprocess
import sys
import tempfile
import time
import zipfile


def make_document(path, paragraphs):
    import docx
    doc = docx.Document()
    for i in range(paragraphs):
        p = doc.add_paragraph(f"Item {i} of the list, code-{i:06d}, costs {i % 97}.50 a box. ")
        p.add_run(f"Ships in {i % 9 + 1} days.").bold = True
    doc.save(path)


def replaces(count, paragraphs):
    """`count` replace_text operations, each of the code of one paragraph."""
    step = max(paragraphs // count, 1)
    return [{"op": "replace_text", "old": f"code-{(k * step + step // 2) % paragraphs:06d}", "text": f"CODE {k}"}
            for k in range(count)]


def timed(fn):
    start = time.monotonic()
    fn()
    return time.monotonic() - start


def main():
    if len(sys.argv) != 2:
        sys.exit("usage: docs_apply_docx.py SELLBOX")
    sellbox = os.path.abspath(sys.argv[1])
    runs = int(os.environ.get("RUNS", "3"))
    paragraphs = int(os.environ.get("PARAGRAPHS", "50000"))
    replace_count = int(os.environ.get("REPLACES", "200"))
    baseline = os.path.abspath(os.environ["BASELINE"]) if os.environ.get("BASELINE") else None
    with tempfile.TemporaryDirectory(prefix="bench-docs-apply-docx-") as tmp:
        tmp = pathlib.Path(tmp)
        env = dict(os.environ, HOME=str(tmp), SELLBOX_CONFIG_DIR=str(tmp / "config"), SELLBOX_AGENT_MODE="off")
        document = tmp / "document.docx"
        make_document(document, paragraphs)
        with zipfile.ZipFile(document) as z:
            xml_bytes = z.getinfo("word/document.xml").file_size
        plan = tmp / f"plan-replace_text-{replace_count}.json"
        plan.write_text(json.dumps({"version": "docs-plan/v1",
                                    "source_sha256": hashlib.sha256(document.read_bytes()).hexdigest(),
                                    "operations": replaces(replace_count, paragraphs)}))

        def apply(program):
            r = subprocess.run([program, "docs", "apply", "--file", document.name, "--plan", plan.name,
                                "--out", "out.docx", "--overwrite", "--format", "json"],
                               cwd=tmp, env=env, capture_output=True, text=True)
            if r.returncode != 0:
                sys.exit("%s docs apply failed (%d): %s" % (program, r.returncode, (r.stdout + r.stderr)[-2000:]))
            applied = json.loads(r.stdout)["data"]["applied_count"]
            if applied != replace_count:
                sys.exit("%s docs apply applied %d operations of %d" % (program, applied, replace_count))

        print("docs apply of one %d-operation replace_text plan, %d-paragraph python-docx document "
              "(%.1f MB of XML; median of %d runs)" % (replace_count, paragraphs, xml_bytes / 1e6, runs))
        print("  %-10s %10s %10s" % ("build", "seconds", "ms/op"))
        times = {}
        for name, program in [("sellbox", sellbox), ("baseline", baseline)]:
            if program is None:
                continue
            apply(program)  # the program and the document in the page cache
            times[name] = statistics.median(timed(lambda: apply(program)) for _ in range(runs))
            print("  %-10s %10.3f %10.2f" % (name, times[name], times[name] / replace_count * 1e3))
        if baseline is None:
            print("  ratio: no BASELINE build given (aim: within 1.0x of it, no slower)")
        else:
            ratio = times["sellbox"] / times["baseline"]
            print("  ratio %.2fx of the baseline (aim: within 1.0x, no slower): %s"
                  % (ratio, "met" if ratio <= 1.0 else "not met"))


if __name__ == "__main__":
    main()
