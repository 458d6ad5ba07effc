#!/usr/bin/python3
"""`docs apply` of one workbook plan against its operation count, on a workbook
openpyxl writes (a data sheet with a chart, a table and formulas, a summary
sheet that reads it), side by side in one run:

- `set_cell` plans of 1,000 to 64,000 operations: the time, and under
  callgrind (where valgrind is installed) the instructions; each operation
  past the first should cost the same whatever the plan's length.
- 16,000 `set_cell` against openpyxl making the same edits (load, edit, save).
- 2,000 `insert_rows` against openpyxl making the same edits.
- the peak memory of 4,000 `insert_rows` against that of 500.

Each is printed as a ratio with its aim and "met" or "not met". A benchmark,
not a test.

Environment: COUNTS (default "1000,4000,16000,64000"), PEER (the set_cell
count timed beside openpyxl, default 16000), INSERTS (default 2000), PEAKS
(default "500,4000"), ROWS (rows of the data sheet, default 200), RUNS
(default 3; medians are printed), INSTRUCTIONS (1 to count instructions when
valgrind is installed, the default; 0 not to)."""

import hashlib
import json
import os
import pathlib
import re
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

import openpyxl
from openpyxl.chart import BarChart, Reference
from openpyxl.worksheet.table import Table

# The aims: instructions per operation flat in the plan's length, a plan of
# 16,000 cells in half openpyxl's time, row inserts as fast as they were
# (0.062x openpyxl at 2,000) and flat in memory.
AIM_FLAT = 1.2
AIM_PEER = 0.5
AIM_INSERTS = 0.062
AIM_PEAK = 1.25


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


def verdict(ratio, aim):
    return "met" if ratio <= aim else "not met"


def main():
    if len(sys.argv) != 2:
        sys.exit("usage: docs_apply_plan.py SELLBOX")
    sellbox = os.path.abspath(sys.argv[1])
    counts = [int(c) for c in os.environ.get("COUNTS", "1000,4000,16000,64000").split(",")]
    peer_count = int(os.environ.get("PEER", "16000"))
    insert_count = int(os.environ.get("INSERTS", "2000"))
    peaks = [int(c) for c in os.environ.get("PEAKS", "500,4000").split(",") if c]
    rows = int(os.environ.get("ROWS", "200"))
    runs = int(os.environ.get("RUNS", "3"))
    valgrind = shutil.which("valgrind") if os.environ.get("INSTRUCTIONS", "1") != "0" else None
    with tempfile.TemporaryDirectory(prefix="bench-docs-apply-plan-") as tmp:
        tmp = pathlib.Path(tmp)
        book = tmp / "book.xlsx"
        make_book(book, rows)
        digest = hashlib.sha256(book.read_bytes()).hexdigest()
        env = dict(os.environ, HOME=str(tmp), SELLBOX_CONFIG_DIR=str(tmp / "config"), SELLBOX_AGENT_MODE="off")

        def plan_file(name, ops):
            plan = tmp / f"plan-{name}.json"
            plan.write_text(json.dumps({"version": "docs-plan/v1", "source_sha256": digest, "operations": ops}))
            return plan

        def command(plan):
            return [sellbox, "docs", "apply", "--file", book.name, "--plan", plan.name, "--out", "out.xlsx",
                    "--overwrite", "--format", "json"]

        def check(out, plan):
            applied = json.loads(out)["data"]["applied_count"]
            if applied != len(json.loads(plan.read_text())["operations"]):
                sys.exit("docs apply applied %d operations of %s" % (applied, plan.name))

        def apply(plan):
            r = subprocess.run(command(plan), cwd=tmp, env=env, capture_output=True, text=True)
            if r.returncode != 0:
                sys.exit("docs apply failed (%d): %s" % (r.returncode, (r.stdout + r.stderr)[-2000:]))
            check(r.stdout, plan)

        def peak_kib(plan):
            """The run's peak resident set, as /usr/bin/time takes it."""
            figure = tmp / "peak.txt"
            r = subprocess.run(["/usr/bin/time", "-f", "%M", "-o", str(figure)] + command(plan), cwd=tmp, env=env,
                               capture_output=True, text=True)
            if r.returncode != 0:
                sys.exit("docs apply failed (%d) under the peak count: %s" % (r.returncode, r.stderr[-2000:]))
            check(r.stdout, plan)
            return int(figure.read_text().split()[-1])

        def instructions(plan):
            r = subprocess.run([valgrind, "--tool=callgrind", "--callgrind-out-file=/dev/null"] + command(plan),
                               cwd=tmp, env=env, capture_output=True, text=True)
            found = re.search(r"Collected : (\d+)", r.stderr)
            if r.returncode != 0 or not found:
                sys.exit("docs apply under callgrind failed (%d): %s" % (r.returncode, r.stderr[-2000:]))
            return int(found.group(1))

        def median_time(fn):
            return statistics.median(timed(fn) for _ in range(runs))

        print("docs apply of one plan, %d-row openpyxl workbook with chart and table (median of %d runs)"
              % (rows, runs))
        apply(plan_file("warm", set_cells(1)))  # the program and the workbook in the page cache

        # set_cell against the plan's length.
        one = instructions(plan_file("one", set_cells(1))) if valgrind else None
        print("  %-10s %7s %10s %9s %14s %12s" % ("set_cell", "count", "sellbox s", "us/op", "instructions",
                                                   "instr/op"))
        marginal = []
        for n in counts:
            plan = plan_file(f"set_cell-{n}", set_cells(n))
            seconds = median_time(lambda: apply(plan))
            line = "  %-10s %7d %10.3f %9.1f" % ("", n, seconds, seconds / n * 1e6)
            if valgrind:
                total = instructions(plan)
                # Past the first operation: what one more operation costs.
                per_op = (total - one) / max(n - 1, 1)
                marginal.append(per_op)
                line += " %14d %12.0f" % (total, per_op)
            print(line)
        if len(marginal) > 1:
            flat = max(marginal) / min(marginal)
            print("  instructions per operation past the first, largest over smallest from %d to %d operations: "
                  "%.2fx (aim <= %.1fx): %s" % (counts[0], counts[-1], flat, AIM_FLAT, verdict(flat, AIM_FLAT)))
        elif not valgrind:
            print("  instructions not counted (valgrind is not installed, or INSTRUCTIONS=0)")

        # Beside openpyxl.
        for op, n, ops, aim in [("set_cell", peer_count, set_cells(peer_count), AIM_PEER),
                                ("insert_rows", insert_count, inserts(insert_count), AIM_INSERTS)]:
            if not n:
                continue
            plan = plan_file(f"peer-{op}-{n}", ops)
            ours = median_time(lambda: apply(plan))
            theirs = median_time(lambda: peer_edit(book, ops, tmp / "peer.xlsx"))
            print("  %d %s: sellbox %.3f s, openpyxl %.3f s: %.3fx openpyxl (aim <= %.3gx): %s"
                  % (n, op, ours, theirs, ours / theirs, aim, verdict(ours / theirs, aim)))

        # Memory against the number of inserts.
        if len(peaks) == 2:
            # The median of the runs' peaks, each size in turn.
            plans = [plan_file(f"peak-{n}", inserts(n)) for n in peaks]
            figures = [[], []]
            for _ in range(runs):
                for k, plan in enumerate(plans):
                    figures[k].append(peak_kib(plan))
            small, large = (statistics.median(f) for f in figures)
            print("  insert_rows peak: %.1f MiB at %d, %.1f MiB at %d: %.2fx (aim <= %.2fx): %s"
                  % (small / 1024, peaks[0], large / 1024, peaks[1], large / small, AIM_PEAK,
                     verdict(large / small, AIM_PEAK)))


if __name__ == "__main__":
    main()
