#!/usr/bin/python3
"""`docs apply` time of one workbook plan against its operation count: 1,000,
4,000 and 16,000 `set_cell`, and 2,000 `insert_rows`, on a workbook openpyxl
writes (a data sheet with a chart, a table and formulas, a summary sheet that
reads it). openpyxl making the same edits in the same run is printed beside.
Then one plan of 200 `replace_text` on a 50,000-paragraph document
python-docx writes, each operation a word of its own paragraph, spread over
the document; with BASELINE, the same plan on the same document is timed
with that build too (main's, say) and the ratio printed. A benchmark, not a
test.

Aims: the time per operation does not grow with the count (a plan is read
once, edited, written once); the document plan takes no longer than the
BASELINE build's (within 1.0x).

Environment: COUNTS (default "1000,4000,16000"), INSERTS (default 2000),
ROWS (rows of the data sheet, default 200), PARAGRAPHS (default 50000),
REPLACES (default 200; 0 leaves the document plan out), BASELINE (another
sellbox binary), RUNS (default 3; medians are printed)."""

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

import openpyxl
from openpyxl.chart import BarChart, Reference
from openpyxl.worksheet.table import Table


def make_book(path, rows):
    wb = openpyxl.Workbook()
    ws = wb.active
    ws.title = "Data"
    ws.append(["Item", "Qty", "Price", "Total"])
    for i in range(2, rows + 2):
        ws.append([f"item {i}", i % 17, (i % 23) + 0.5, f"=B{i}*C{i}"])
    ws.freeze_panes = "A2"
    ws.add_table(Table(displayName="Stock", ref=f"A1:D{rows + 1}"))
    chart = BarChart()
    chart.add_data(Reference(ws, min_col=2, min_row=1, max_row=rows + 1), titles_from_data=True)
    chart.set_categories(Reference(ws, min_col=1, min_row=2, max_row=rows + 1))
    ws.add_chart(chart, "F2")
    wb.create_sheet("Summary")["A1"] = f"=SUM(Data!D2:D{rows + 1})"
    wb.save(path)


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


def set_cells(count):
    """`count` set_cell operations over distinct cells of columns E..N."""
    return [{"op": "set_cell", "cell": f"{openpyxl.utils.get_column_letter(5 + i % 10)}{2 + i // 10}",
             "value": str(i)} for i in range(count)]


def inserts(count):
    return [{"op": "insert_rows", "row": 2 + i % 50, "rows": [[f"new {i}", str(i % 9)]]} for i in range(count)]


def peer_edit(book, ops, out):
    """The same edits with openpyxl: load, edit, save."""
    wb = openpyxl.load_workbook(book)
    ws = wb["Data"]
    for op in ops:
        if op["op"] == "set_cell":
            ws[op["cell"]] = int(op["value"])
        else:
            ws.insert_rows(op["row"])
            for k, v in enumerate(op["rows"][0], start=1):
                ws.cell(row=op["row"], column=k, value=v)
    wb.save(out)


def timed(fn):
    start = time.monotonic()
    fn()
    return time.monotonic() - start


def main():
    if len(sys.argv) != 2:
        sys.exit("usage: docs_apply_plan.py SELLBOX")
    sellbox = os.path.abspath(sys.argv[1])
    counts = [int(c) for c in os.environ.get("COUNTS", "1000,4000,16000").split(",")]
    insert_count = int(os.environ.get("INSERTS", "2000"))
    rows = int(os.environ.get("ROWS", "200"))
    runs = int(os.environ.get("RUNS", "3"))
    paragraphs = int(os.environ.get("PARAGRAPHS", "50000"))
    replace_count = int(os.environ.get("REPLACES", "200"))
    baseline = os.path.abspath(os.environ["BASELINE"]) if os.environ.get("BASELINE") else None
    with tempfile.TemporaryDirectory(prefix="bench-docs-apply-plan-") as tmp:
        tmp = pathlib.Path(tmp)
        book = tmp / "book.xlsx"
        make_book(book, rows)
        digest = hashlib.sha256(book.read_bytes()).hexdigest()
        env = dict(os.environ, HOME=str(tmp), SELLBOX_CONFIG_DIR=str(tmp / "config"), SELLBOX_AGENT_MODE="off")

        def apply(plan, source=book, program=sellbox):
            out = "out" + source.suffix
            r = subprocess.run([program, "docs", "apply", "--file", source.name, "--plan", plan.name,
                                "--out", out, "--overwrite", "--format", "json"],
                               cwd=tmp, env=env, capture_output=True, text=True)
            if r.returncode != 0:
                sys.exit("%s docs apply failed (%d): %s" % (program, r.returncode, (r.stdout + r.stderr)[-2000:]))
            applied = json.loads(r.stdout)["data"]["applied_count"]
            if applied != len(json.loads(plan.read_text())["operations"]):
                sys.exit("%s docs apply applied %d operations of %s" % (program, applied, plan.name))

        cases = [("set_cell", n, set_cells(n)) for n in counts]
        if insert_count:
            cases.append(("insert_rows", insert_count, inserts(insert_count)))
        print("docs apply of one plan, %d-row openpyxl workbook with chart and table (median of %d runs)"
              % (rows, runs))
        print("  %-12s %7s %10s %10s %10s" % ("operation", "count", "sellbox s", "us/op", "openpyxl s"))
        for i, (op, n, ops) in enumerate(cases):
            plan = tmp / f"plan-{op}-{n}.json"
            plan.write_text(json.dumps({"version": "docs-plan/v1", "source_sha256": digest, "operations": ops}))
            if i == 0:
                apply(plan)  # the program and the workbook in the page cache
            ours = statistics.median(timed(lambda: apply(plan)) for _ in range(runs))
            theirs = statistics.median(timed(lambda: peer_edit(book, ops, tmp / "peer.xlsx")) for _ in range(runs))
            print("  %-12s %7d %10.3f %10.1f %10.3f" % (op, n, ours, ours / n * 1e6, theirs))

        if replace_count:
            document = tmp / "document.docx"
            make_document(document, paragraphs)
            with zipfile.ZipFile(document) as z:
                xml_bytes = z.getinfo("word/document.xml").file_size
            plan = tmp / f"plan-replace_text-{replace_count}.json"
            plan.write_text(json.dumps({"version": "docs-plan/v1",
                                        "source_sha256": hashlib.sha256(document.read_bytes()).hexdigest(),
                                        "operations": replaces(replace_count, paragraphs)}))
            print()
            print("docs apply of one %d-operation replace_text plan, %d-paragraph python-docx document "
                  "(%.1f MB of XML; median of %d runs)" % (replace_count, paragraphs, xml_bytes / 1e6, runs))
            print("  %-10s %10s %10s" % ("build", "seconds", "ms/op"))
            times = {}
            for name, program in [("sellbox", sellbox), ("baseline", baseline)]:
                if program is None:
                    continue
                apply(plan, document, program)  # the program and the document in the page cache
                times[name] = statistics.median(timed(lambda: apply(plan, document, program)) for _ in range(runs))
                print("  %-10s %10.3f %10.2f" % (name, times[name], times[name] / replace_count * 1e3))
            if baseline is None:
                print("  ratio: no BASELINE build given (aim: within 1.0x of it, no slower)")
            else:
                ratio = times["sellbox"] / times["baseline"]
                print("  ratio %.2fx of the baseline (aim: within 1.0x, no slower): %s"
                      % (ratio, "met" if ratio <= 1.0 else "not met"))


if __name__ == "__main__":
    main()
