#!/usr/bin/python3
"""`docs apply` time of one workbook plan against its operation count: 1,000,
4,000 and 16,000 `set_cell`, and 2,000 `insert_rows`, on a workbook openpyxl
writes (a data sheet with a chart, a table and formulas, a summary sheet that
reads it). openpyxl making the same edits in the same run is printed beside.
A benchmark, not a test.

Aim: the time per operation does not grow with the count (a plan is read
once, edited, written once).

Environment: COUNTS (default "1000,4000,16000"), INSERTS (default 2000),
ROWS (rows of the data sheet, default 200), RUNS (default 3; medians are
printed)."""

import hashlib
import json
import os
import pathlib
import statistics
import subprocess
import sys
import tempfile
import time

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
    with tempfile.TemporaryDirectory(prefix="bench-docs-apply-plan-") as tmp:
        tmp = pathlib.Path(tmp)
        book = tmp / "book.xlsx"
        make_book(book, rows)
        digest = hashlib.sha256(book.read_bytes()).hexdigest()
        env = dict(os.environ, HOME=str(tmp), SELLBOX_CONFIG_DIR=str(tmp / "config"), SELLBOX_AGENT_MODE="off")

        def apply(plan):
            r = subprocess.run([sellbox, "docs", "apply", "--file", book.name, "--plan", plan.name,
                                "--out", "out.xlsx", "--overwrite", "--format", "json"],
                               cwd=tmp, env=env, capture_output=True, text=True)
            if r.returncode != 0:
                sys.exit("docs apply failed (%d): %s" % (r.returncode, (r.stdout + r.stderr)[-2000:]))
            applied = json.loads(r.stdout)["data"]["applied_count"]
            if applied != len(json.loads(plan.read_text())["operations"]):
                sys.exit("docs apply applied %d operations of %s" % (applied, plan.name))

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


if __name__ == "__main__":
    main()
