#!/usr/bin/python3
"""`docs apply` of `replace_text` plans on a 50,000-paragraph document
python-docx writes, each operation a word of its own paragraph, spread over the
document: plans of 1, REPLACES and 4 x REPLACES operations on the same
document, timed side by side in one run. A benchmark, not a test.

Aims: the REPLACES-operation plan within 2x the time of the 1-operation plan
(each operation edits the part in place, never copying or walking it whole),
and the cost per operation beyond the first flat from REPLACES to 4 x
REPLACES (within 1.5x). With BASELINE, the REPLACES plan is timed with that
build too and the ratio printed.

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
        def plan_of(count):
            plan = tmp / f"plan-replace_text-{count}.json"
            plan.write_text(json.dumps({"version": "docs-plan/v1",
                                        "source_sha256": hashlib.sha256(document.read_bytes()).hexdigest(),
                                        "operations": replaces(count, paragraphs)}))
            return plan

        def apply(program, count):
            r = subprocess.run([program, "docs", "apply", "--file", document.name, "--plan", plan_of(count).name,
                                "--out", "out.docx", "--overwrite", "--format", "json"],
                               cwd=tmp, env=env, capture_output=True, text=True)
            if r.returncode != 0:
                sys.exit("%s docs apply failed (%d): %s" % (program, r.returncode, (r.stdout + r.stderr)[-2000:]))
            applied = json.loads(r.stdout)["data"]["applied_count"]
            if applied != count:
                sys.exit("%s docs apply applied %d operations of %d" % (program, applied, count))

        counts = [1, replace_count, 4 * replace_count]
        print("docs apply of replace_text plans, %d-paragraph python-docx document (%.1f MB of XML; median of %d "
              "runs, the plans taken in turn)" % (paragraphs, xml_bytes / 1e6, runs))
        apply(sellbox, 1)  # the program and the document in the page cache
        samples = {n: [] for n in counts}
        for _ in range(runs):
            for n in counts:
                samples[n].append(timed(lambda: apply(sellbox, n)))
        times = {n: statistics.median(v) for n, v in samples.items()}
        print("  %-12s %10s %16s" % ("operations", "seconds", "ms/op after 1st"))
        for n in counts:
            per = (times[n] - times[1]) / (n - 1) * 1e3 if n > 1 else float("nan")
            print("  %-12d %10.3f %16s" % (n, times[n], "-" if n == 1 else "%.3f" % per))
        ratio = times[replace_count] / times[1]
        print("  %d operations take %.2fx the time of 1 (aim: within 2x): %s"
              % (replace_count, ratio, "met" if ratio <= 2.0 else "not met"))
        per_small = max(times[replace_count] - times[1], 0) / (replace_count - 1)
        per_large = max(times[4 * replace_count] - times[1], 0) / (4 * replace_count - 1)
        # Below a millisecond of work per 100 operations the difference is noise.
        flat = per_large <= 1.5 * per_small or per_large * 100 < 1e-3
        print("  cost per operation at %d is %.2fx that at %d (aim: flat, within 1.5x): %s"
              % (4 * replace_count, per_large / per_small if per_small > 0 else float("inf"), replace_count,
                 "met" if flat else "not met"))
        if baseline is not None:
            apply(baseline, replace_count)
            base = statistics.median(timed(lambda: apply(baseline, replace_count)) for _ in range(runs))
            print("  baseline: %d operations in %.3f s; this build %.2fx of it"
                  % (replace_count, base, times[replace_count] / base))


if __name__ == "__main__":
    main()
