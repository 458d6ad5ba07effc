"""docs commands on hostile documents generated small: decompression bombs
spread over many parts, Flate streams, one shared string shown in every
cell, nested entities and nesting thousands deep. Each ends within seconds
in little memory, refused by name when it passes the document's budget."""

import hashlib
import json
import os
import pathlib
import resource
import subprocess
import time

import pytest

import hostile_docs as h
from docs_support import FULL, artifact_body, data_of, error_of, refusal_of
from e2e_support import SANITIZED, SLOWDOWN, address_cap

COMMANDS = ["inspect", "read", "chunk", "digest", "validate"]
# A run that regresses stops here instead of taking the machine's memory.
ADDRESS_CAP = 2 << 30


def run_measured(sellbox, cwd, argv, binary=None):
    """The finished run and its seconds."""
    start = time.monotonic()
    child = subprocess.Popen([str(binary or sellbox.binary.resolve()), *argv], cwd=cwd, env={**sellbox.env, **FULL},
                             stdout=subprocess.PIPE, stderr=subprocess.PIPE, preexec_fn=address_cap(ADDRESS_CAP))
    out, err = child.communicate(timeout=120 * SLOWDOWN)
    elapsed = time.monotonic() - start
    return subprocess.CompletedProcess(argv, child.returncode, out.decode(), err.decode()), elapsed


def within_baseline(seconds, baseline):
    """Whether a run that must stop at the budget took no longer than the
    baseline measured beside it in the same run (the same refusal by the view
    that reads least around it), with room for noise. An absolute bound fails
    on a small or loaded machine where every run is slower alike; a check that
    walks the document before its budget stops it costs several times more.
    The slack stretches with the suite's time factor."""
    return seconds <= 3 * baseline + 0.5 * SLOWDOWN


def measured_within_baseline(sellbox, cwd, argv, baseline, binary=None):
    """The run and its seconds, run again (three times at most) while it is
    past the baseline's bound: a start the machine held back once is not the
    command's time, while a command that walks the document is slow every
    time. The seconds are the best run's."""
    r, seconds = run_measured(sellbox, cwd, argv, binary)
    for _ in range(2):
        if baseline is None or within_baseline(seconds, baseline):
            break
        r, again = run_measured(sellbox, cwd, argv, binary)
        seconds = min(seconds, again)
    return r, seconds


# The document and the commands that keep enough of it to pass the budget.
BOMBS = [
    ("slides.pptx", h.pptx_bomb, COMMANDS),
    ("sheets.xlsx", h.xlsx_bomb, COMMANDS),
    ("streams.pdf", h.pdf_bomb, COMMANDS),
    ("part.docx", h.docx_bomb, COMMANDS),
    ("pages.pdf", h.pdf_pages, COMMANDS),
    ("fan.xlsx", h.xlsx_shared_string_bomb, COMMANDS),
    ("rows.xlsx", h.xlsx_empty_rows_bomb, COMMANDS),
    ("wide.xlsx", h.xlsx_wide_rows_bomb, COMMANDS),
    # 600,000 headings and tables; read shows the text as it is.
    ("outline.md", lambda p: pathlib.Path(p).write_text("# h\n| a | b |\n|---|---|\n" * 300_000),
     ["inspect", "chunk", "digest"]),
]

# Small parts that fan out into far more texts, rows or records than their bytes.
FANNING_OUT = {"fan.xlsx", "rows.xlsx", "wide.xlsx", "outline.md"}


def refused_by_name_quickly(sellbox, ws, name, commands, binary=None):
    # The read's refusal is the baseline: it stops at the budget and does
    # nothing else; a view without a read of its own takes the first view's.
    first = "read" if "read" in commands else commands[0]
    baseline = None
    for command in [first, *[c for c in commands if c != first]]:
        r, seconds = measured_within_baseline(sellbox, ws, ["docs", command, "--file", name, "--format", "json"],
                                              baseline, binary)
        baseline = seconds if baseline is None else baseline
        err = refusal_of(r, command, name)
        assert err["reason"] == "invalid_parameter_value", command
        assert err["subreason"] == "document_budget_exceeded", command
        # validate's issue is said of the package; its manifest names the file.
        assert "budget of 64 MiB for one document" in err["message"]
        said_of_package = command == "validate" and not name.endswith((".pdf", ".md"))
        assert (name in err["message"]) != said_of_package, err["message"]
        # The refusal says which it passed: the bytes the document inflates to, or what is held of it.
        assert ("what is read from it" in err["message"]) == (name in FANNING_OUT), err["message"]
        assert within_baseline(seconds, baseline), (command, seconds, first, baseline)
    # Nothing of the document was kept as an artifact.
    assert not any(p.is_file() for p in sellbox.config_dir.rglob("art_*"))


@pytest.mark.parametrize("name, make, commands", BOMBS, ids=[b[0] for b in BOMBS])
def test_a_document_past_its_budget_is_refused_by_name_quickly(sellbox, ws, name, make, commands):
    make(ws / name)
    refused_by_name_quickly(sellbox, ws, name, commands)


def test_one_start_held_back_a_second_does_not_fail_the_bound(sellbox, ws, tmp_path):
    # A program whose second start waits a second, as a loaded machine may
    # make one start wait: the bound judges the command, not that start.
    count = tmp_path / "starts"
    stalling = tmp_path / "stalling-sellbox"
    stalling.write_text(f"""#!/bin/sh
n=$(($(cat {count} 2>/dev/null || echo 0) + 1)); echo $n >{count}
[ $n -eq 2 ] && sleep 1
exec {sellbox.binary.resolve()} "$@"
""")
    stalling.chmod(0o755)
    h.pdf_pages(ws / "pages.pdf")
    refused_by_name_quickly(sellbox, ws, "pages.pdf", COMMANDS, stalling)
    assert int(count.read_text()) >= len(COMMANDS)


def ordinary_workbook(path, rows=50_000):
    """Eight columns of short texts: about 26 MB of sheet XML, 6 M characters."""
    import openpyxl
    wb = openpyxl.Workbook(write_only=True)
    ws = wb.create_sheet("Data")
    ws.append(["sku", "name", "color", "size", "price", "qty", "supplier", "note"])
    for i in range(rows):
        ws.append([f"SKU-{i:06d}-XYZ", f"Product name {i:07d}", "blue-green-mix", "XL-extra-large",
                   f"{12.5 + i % 100:.2f} USD", f"qty {i % 37:08d}", f"Supplier {i % 500:06d}", f"note row {i:08d}"])
    wb.save(path)


# Large but ordinary: every view reads them, whatever each keeps of them.
LARGE = [("rows.xlsx", ordinary_workbook), ("part.docx", lambda p: h.docx_bomb(p, mib=20)),
         ("streams.pdf", lambda p: h.pdf_pages(p, pages=2, mib_per_page=10))]


@pytest.mark.parametrize("name, make", LARGE, ids=[d[0] for d in LARGE])
def test_a_large_ordinary_document_is_read_by_every_view(sellbox, ws, name, make):
    make(ws / name)
    for command in COMMANDS:
        r, seconds = run_measured(sellbox, ws, ["docs", command, "--file", name, "--format", "json"])
        d = data_of(r)
        assert seconds < 10 * SLOWDOWN, (command, seconds)
        if command == "read":
            # The whole Markdown goes to an artifact; the answer keeps a preview.
            assert d["markdown_truncated"] is True and "markdown" not in d, command
            full = artifact_body(sellbox, ws, d["artifact_id"])
            full = full.get("data", full)
            assert len(full["markdown"]) == d["char_count"] > 1_000_000
    if name == "rows.xlsx":
        assert "| SKU-049999-XYZ | Product name 0049999 |" in full["markdown"]


@pytest.mark.skipif(SANITIZED, reason="the sanitizer's shadow memory counts in the peak")
def test_budget_refusals_stay_far_below_half_a_gigabyte(sellbox, tmp_path):
    """Measured in a process of its own, so the peak is of these runs only."""
    code = f"""
import json, os, resource, subprocess, sys
sys.path.insert(0, {str(pathlib.Path(__file__).parent)!r})
import hostile_docs as h
os.chdir({str(tmp_path)!r})
bombs = [("s.pptx", h.pptx_bomb), ("x.xlsx", h.xlsx_bomb), ("p.pdf", h.pdf_bomb), ("d.docx", h.docx_bomb),
         ("f.xlsx", h.xlsx_shared_string_bomb), ("r.xlsx", h.xlsx_empty_rows_bomb), ("w.xlsx", h.xlsx_wide_rows_bomb)]
for name, make in bombs:
    make(name)
peaks = []
for name, _ in bombs:
    for command in {COMMANDS!r}:
        child = subprocess.Popen([{str(sellbox.binary.resolve())!r}, "docs", command, "--file", name],
                                 stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                                 preexec_fn=lambda: resource.setrlimit(resource.RLIMIT_AS, ({ADDRESS_CAP}, {ADDRESS_CAP})))
        _, status, usage = os.wait4(child.pid, 0)
        peaks.append((name, command, os.waitstatus_to_exitcode(status), usage.ru_maxrss // 1024))
print(json.dumps(peaks))
"""
    r = subprocess.run(["/usr/bin/python3", "-c", code], env={**sellbox.env, **FULL}, capture_output=True, text=True,
                       timeout=600 * SLOWDOWN)
    assert r.returncode == 0, r.stderr
    for name, command, status, peak in json.loads(r.stdout):
        # validate answers a refused package as invalid.
        package = name.endswith((".pptx", ".xlsx", ".docx"))
        assert status == (0 if command == "validate" and package else 30), (name, command, status)
        assert peak < 512, (name, command, peak)


# Every road that reads a workbook's cells: the views, each chunking, and
# extract by range (a cell, whole columns), by sheet, by id.
READ_ROADS = [["read"], ["inspect"], ["digest"], ["chunk"], ["validate"], ["chunk", "--strategy", "fixed"],
              ["chunk", "--strategy", "heading", "--max-chars", "1000"], ["extract", "--range", "A1:C300"],
              ["extract", "--range", "Sheet1!A:C"], ["extract", "--sheet", "Sheet1"], ["extract", "--target", "sheet_1"],
              ["extract", "--target", "h1"], ["extract", "--target", "chunk_1", "--strategy", "fixed"],
              ["extract", "--range", "A1:C300", "--output", "range.json"]]


@pytest.mark.skipif(SANITIZED, reason="the sanitizer's shadow memory counts in the peak")
def test_a_range_of_shared_strings_past_the_budget_is_refused_by_every_read_road(sellbox, tmp_path):
    """900 cells of A1:C300 each showing one shared string of a megabyte:
    every road refuses it by the budget, none past 256 MB. Measured in a
    process of its own, so the peak is of these runs only."""
    sheet = "".join(f'<row r="{r}">' + "".join(f'<c r="{c}{r}" t="s"><v>0</v></c>' for c in "ABC") + "</row>"
                    for r in range(1, 301)).encode()
    h.write_zip(tmp_path / "fan.xlsx", [
        ("xl/sharedStrings.xml", b'<?xml version="1.0" encoding="UTF-8"?><sst xmlns="m"><si><t>', b"x" * 1024, 1024,
         b"</t></si></sst>"),
        ("xl/worksheets/sheet1.xml", b'<?xml version="1.0" encoding="UTF-8"?><worksheet xmlns="m"><sheetData>', sheet,
         1, b"</sheetData></worksheet>")])
    code = f"""
import json, os, resource, subprocess
os.chdir({str(tmp_path)!r})
out = []
for road in {READ_ROADS!r}:
    child = subprocess.Popen([{str(sellbox.binary.resolve())!r}, "docs", road[0], "--file", "fan.xlsx", *road[1:],
                              "--format", "json"], stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
                             preexec_fn=lambda: resource.setrlimit(resource.RLIMIT_AS, ({ADDRESS_CAP}, {ADDRESS_CAP})))
    answer = child.stdout.read().decode()
    _, status, usage = os.wait4(child.pid, 0)
    out.append((road, os.waitstatus_to_exitcode(status), answer, usage.ru_maxrss // 1024))
print(json.dumps(out))
"""
    r = subprocess.run(["/usr/bin/python3", "-c", code], env={**sellbox.env, **FULL}, capture_output=True, text=True,
                       timeout=600 * SLOWDOWN)
    assert r.returncode == 0, r.stderr
    for road, status, answer, peak in json.loads(r.stdout):
        if road == ["extract", "--range", "A1:C300", "--output", "range.json"]:
            answer = (tmp_path / "range.json").read_text() if (tmp_path / "range.json").exists() else answer
        got = subprocess.CompletedProcess(road, status, answer, "")
        err = refusal_of(got, road[0], "fan.xlsx")
        assert err["subreason"] == "document_budget_exceeded", (road, err)
        assert "budget of 64 MiB for one document" in err["message"], road
        assert peak < 256, (road, peak)
    assert not any(p.is_file() for p in sellbox.config_dir.rglob("art_*"))


def test_a_page_crowded_with_text_is_read_within_seconds(sellbox, ws):
    """Four megabytes of text operators on one page, under the budget: the
    PDF library would lay them out for minutes."""
    h.pdf_pages(ws / "crowded.pdf", pages=1, mib_per_page=4)
    for command in COMMANDS:
        r, seconds = run_measured(sellbox, ws, ["docs", command, "--file", "crowded.pdf", "--format", "json"])
        data_of(r)
        assert seconds < 10 * SLOWDOWN, (command, seconds)


def test_apply_refuses_a_document_past_its_budget(sellbox, ws):
    h.docx_bomb(ws / "part.docx")
    digest = hashlib.sha256((ws / "part.docx").read_bytes()).hexdigest()
    (ws / "plan.json").write_text(json.dumps({"version": "docs-plan/v1", "source_sha256": digest, "operations": [
        {"op": "replace_text", "old": "paragraph", "text": "line"}]}))
    read, baseline = run_measured(sellbox, ws, ["docs", "read", "--file", "part.docx", "--format", "json"])
    assert error_of(read, 30)["subreason"] == "document_budget_exceeded"
    r, seconds = measured_within_baseline(sellbox, ws, ["docs", "apply", "--file", "part.docx", "--plan", "plan.json",
                                                        "--out", "out.docx", "--format", "json"], baseline)
    assert error_of(r, 30)["subreason"] == "document_budget_exceeded"
    assert within_baseline(seconds, baseline), (seconds, baseline)
    assert not (ws / "out.docx").exists()


def test_nested_entities_are_refused_unexpanded(sellbox, ws):
    h.docx_entity_bomb(ws / "entities.docx")
    for command in COMMANDS:
        r, seconds = run_measured(sellbox, ws, ["docs", command, "--file", "entities.docx", "--format", "json"])
        assert refusal_of(r, command, "entities.docx")["subreason"] == "document_type_declaration_refused"
        assert "lollol" not in r.stdout
        assert seconds < 10 * SLOWDOWN


def test_json_nested_thousands_deep_reads_in_linear_memory(sellbox, tmp_path):
    ws = tmp_path / "ws"
    ws.mkdir()
    h.nested_json(ws / "deep.json")
    code = f"""
import os, resource, subprocess, sys, time
os.chdir({str(ws)!r})
start = time.monotonic()
child = subprocess.Popen([{str(sellbox.binary.resolve())!r}, "docs", "read", "--file", "deep.json", "--output", "out.json"],
                         stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                         preexec_fn=None if {SANITIZED} else lambda: resource.setrlimit(resource.RLIMIT_AS, ({ADDRESS_CAP}, {ADDRESS_CAP})))
_, status, usage = os.wait4(child.pid, 0)
print(os.waitstatus_to_exitcode(status), time.monotonic() - start, usage.ru_maxrss // 1024)
"""
    r = subprocess.run(["/usr/bin/python3", "-c", code], env={**sellbox.env, **FULL}, capture_output=True, text=True,
                       timeout=120 * SLOWDOWN)
    status, seconds, peak = r.stdout.split()
    assert int(status) == 0, r.stderr
    assert float(seconds) < SLOWDOWN, seconds
    if not SANITIZED:
        assert int(peak) < 64, peak
    data = json.loads((ws / "out.json").read_text())["data"]
    # Shown as written: indenting it would take gigabytes.
    assert data["markdown"] == "[" * 30000 + "]" * 30000


@pytest.mark.skipif(bool(os.environ.get("SELLBOX_SANITIZED")), reason="needs an unsanitized build")
def test_a_command_out_of_memory_prints_its_envelope(sellbox, ws):
    """A document well within its budget, under an address-space limit too
    small for it: the allocation that fails ends the command with a named
    error envelope, not a crash or a generic panic."""
    h.xlsx_bomb(ws / "book.xlsx", sheets=1, mib_per_sheet=8)
    limit = 140 << 20
    r = subprocess.run([str(sellbox.binary.resolve()), "docs", "inspect", "--file", "book.xlsx", "--format", "json"],
                       cwd=ws, env={**sellbox.env, **FULL}, capture_output=True, text=True, timeout=60 * SLOWDOWN,
                       preexec_fn=lambda: resource.setrlimit(resource.RLIMIT_AS, (limit, limit)))
    err = error_of(r, 70)
    assert err["reason"] == "cli_internal_error" and "out of memory" in err["message"], err
