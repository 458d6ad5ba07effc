#!/usr/bin/python3
"""`docs apply` of `replace_text` plans on a 50,000-paragraph document
python-docx writes, each operation a word of its own paragraph, spread over the
document: plans of 1, REPLACES and 4 x REPLACES operations on the same
document, timed side by side in one run, in interleaved rounds (each round
takes the plans in another order), each plan's time the least of its rounds:
what others running on the machine add to a run is never less than nothing.
A benchmark, not a test.

Aims: the REPLACES-operation plan within 2x the time of the 1-operation plan
(each operation edits the part in place, never copying or walking it whole),
and the cost per operation flat from REPLACES to 4 x REPLACES: the time each
operation adds between REPLACES and 4 x REPLACES within 1.5x of the time each
adds between 1 and REPLACES. The rounds' spread (the gap from the least
time to the next, the largest of the plans') says how far a time may be off; where a difference is
within it, the cost it gives is bounded by the spread, not divided by.
With BASELINE, the REPLACES plan is timed with that build too and the ratio
printed.

And against what the edit changes: the 1-operation plan within 2x the time of
inflating `word/document.xml` and deflating it at zlib level 9 (the level the
edited part is written at) in this process, the least of as many rounds; and
its peak resident set at most 4 bytes per byte of that XML (every other entry
is copied as stored, the edited part read and written once).

Environment: PARAGRAPHS (default 50000), REPLACES (default 200), BASELINE
(another sellbox binary), RUNS (rounds, default 9)."""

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
import zlib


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
    runs = int(os.environ.get("RUNS", "9"))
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
            info = z.getinfo("word/document.xml")
        with open(document, "rb") as f:  # the part's deflated data as stored
            f.seek(info.header_offset)
            head = f.read(30)
            f.seek(info.header_offset + 30 + int.from_bytes(head[26:28], "little")
                   + int.from_bytes(head[28:30], "little"))
            deflated = f.read(info.compress_size)
        source_sha256 = hashlib.sha256(document.read_bytes()).hexdigest()
        counts = [1, replace_count, 4 * replace_count]
        plans = {}
        for n in counts:
            plans[n] = tmp / f"plan-replace_text-{n}.json"
            plans[n].write_text(json.dumps({"version": "docs-plan/v1", "source_sha256": source_sha256,
                                            "operations": replaces(n, paragraphs)}))

        def apply(program, count):
            r = subprocess.run([program, "docs", "apply", "--file", document.name, "--plan", plans[count].name,
                                "--out", "out.docx", "--overwrite", "--format", "json"],
                               cwd=tmp, env=env, capture_output=True, text=True)
            if r.returncode != 0:
                sys.exit("%s docs apply failed (%d): %s" % (program, r.returncode, (r.stdout + r.stderr)[-2000:]))
            applied = json.loads(r.stdout)["data"]["applied_count"]
            if applied != count:
                sys.exit("%s docs apply applied %d operations of %d" % (program, applied, count))

        print("docs apply of replace_text plans, %d-paragraph python-docx document (%.1f MB of XML; least of %d "
              "interleaved rounds)" % (paragraphs, xml_bytes / 1e6, runs))
        for n in counts:  # the program, the document and the plans in the page cache
            apply(sellbox, n)
        samples = {n: [] for n in counts}
        for k in range(runs):
            for n in counts[k % len(counts):] + counts[:k % len(counts)]:
                samples[n].append(timed(lambda: apply(sellbox, n)))
        least = {n: min(v) for n, v in samples.items()}
        median = {n: statistics.median(v) for n, v in samples.items()}
        # How far a least time may be off: the gap to the next least, the
        # largest of the plans', and a millisecond at the least, the grain
        # of timing a process.
        noise = max([1e-3] + [sorted(v)[1] - sorted(v)[0] for v in samples.values() if len(v) > 1])
        print("  %-12s %10s %10s" % ("operations", "least s", "median s"))
        for n in counts:
            print("  %-12d %10.3f %10.3f" % (n, least[n], median[n]))
        print("  spread of the rounds (next least less least): %.1f ms" % (noise * 1e3))
        ratio = least[replace_count] / least[1]
        print("  %d operations take %.2fx the time of 1 (aim: within 2x): %s"
              % (replace_count, ratio, "met" if ratio <= 2.0 else "not met"))
        big = 4 * replace_count
        added_small = least[replace_count] - least[1]  # by operations 2 to REPLACES
        added_large = least[big] - least[replace_count]  # by the next 3 x REPLACES
        per_small = added_small / (replace_count - 1)
        per_large = added_large / (big - replace_count)

        def cost(added, per, between):
            within = " (%.1f ms added, within the spread)" % (added * 1e3) if added <= noise else ""
            return "%.4f ms/op between %s%s" % (per * 1e3, between, within)
        print("  " + cost(added_small, per_small, "1 and %d" % replace_count))
        print("  " + cost(added_large, per_large, "%d and %d" % (replace_count, big)))
        # A cost whose time is within the spread may be as large as the
        # spread allows: the later cost is measured against that bound.
        bound_small = max(per_small, noise / (replace_count - 1))
        flat = per_large <= 1.5 * bound_small
        if added_small > noise and added_large > noise:
            told = "%.2fx that" % (per_large / per_small)
        elif added_large <= noise:
            told = "within the spread (%.4f ms/op at most), against %.4f ms/op" % (
                noise / (big - replace_count) * 1e3, bound_small * 1e3)
        else:
            told = "%.4f ms/op against at most %.4f ms/op" % (per_large * 1e3, bound_small * 1e3)
        print("  cost per operation from %d to %d is %s from 1 to %d (aim: flat, within 1.5x): %s"
              % (replace_count, big, told, replace_count, "met" if flat else "not met"))
        def repack():
            xml = zlib.decompress(deflated, -15)
            packer = zlib.compressobj(9, zlib.DEFLATED, -15)
            packer.compress(xml)
            packer.flush()
        unpacked = min(timed(repack) for _ in range(runs))
        ratio = least[1] / unpacked
        print("  1 operation takes %.2fx inflating and deflating word/document.xml at level 9 (%.1f ms; aim: within "
              "2x): %s" % (ratio, unpacked * 1e3, "met" if ratio <= 2.0 else "not met"))
        figure = tmp / "peak.txt"
        r = subprocess.run(["/usr/bin/time", "-f", "%M", "-o", str(figure), sellbox, "docs", "apply", "--file",
                            document.name, "--plan", plans[1].name, "--out", "out.docx", "--overwrite", "--format",
                            "json"], cwd=tmp, env=env, capture_output=True, text=True)
        if r.returncode != 0:
            sys.exit("docs apply failed (%d) under the peak count: %s" % (r.returncode, r.stderr[-2000:]))
        peak = int(figure.read_text().split()[-1]) * 1024
        print("  peak of 1 operation: %.1f MiB, %.1f bytes per XML byte (aim: at most 4): %s"
              % (peak / 2**20, peak / xml_bytes, "met" if peak <= 4 * xml_bytes else "not met"))
        if baseline is not None:
            apply(baseline, replace_count)
            base = min(timed(lambda: apply(baseline, replace_count)) for _ in range(runs))
            print("  baseline: %d operations in %.3f s; this build %.2fx of it"
                  % (replace_count, base, least[replace_count] / base))


if __name__ == "__main__":
    main()
