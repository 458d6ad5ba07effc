"""Edits of documents LibreOffice wrote, read back by LibreOffice: newer
functions stored with the prefix the format requires, formulas the format
cannot hold refused, renames reaching every spelling of a 3-D reference, no
cached total an edit contradicts, and a field's result never edited as text.
The documents are written by LibreOffice itself from flat OpenDocument
fixtures."""

import hashlib
import json
import pathlib
import shutil
import zipfile

import pytest

from docs_support import data_of, error_of
from docs_support import docs as run_docs
from e2e_support import SLOWDOWN, office_convert, office_csv

OFFICE_FIXTURES = pathlib.Path(__file__).resolve().parent / "fixtures" / "office"


def docs(sellbox, cwd, *args):
    return run_docs(sellbox, cwd, *args, timeout=120 * SLOWDOWN)


def sha(path):
    return hashlib.sha256(pathlib.Path(path).read_bytes()).hexdigest()


def plan(path, source, operations):
    path.write_text(json.dumps({"version": "docs-plan/v1", "source_sha256": sha(source), "operations": operations}))
    return path


@pytest.fixture
def book(ws):
    """sheets_3d.xlsx as LibreOffice writes it: Data (A1 100, B1:C1 labels,
    B2:B4 =A*2 and their total), Last One (A1 16), Sum (SUM(Data:'Last One'!A1:A1))."""
    path = ws / "sheets_3d.xlsx"
    shutil.copy(office_convert(OFFICE_FIXTURES / "sheets_3d.fods", "xlsx", ws / "fixture") / path.name, path)
    with zipfile.ZipFile(path) as z:
        assert "SUM(Data:&apos;Last One&apos;!A1:A1)" in z.read("xl/worksheets/sheet3.xml").decode()
    return path


def stored_formulas(path, part):
    import re
    with zipfile.ZipFile(path) as z:
        xml = z.read(part).decode()
    return dict(re.findall(r'<c r="([A-Z]+[0-9]+)"[^>]*><f[^>]*>([^<]*)</f>', xml))


def test_newer_functions_are_stored_so_the_office_computes_them(sellbox, ws, book):
    ops = [
        {"op": "set_formula", "sheet": "Data", "cell": "D1", "formula": "CONCAT(B1,C1)"},
        {"op": "set_formula", "sheet": "Data", "cell": "D2", "formula": "=TEXTJOIN(\"-\",TRUE,A2:A4)"},
        {"op": "set_formula", "sheet": "Data", "cell": "D3", "formula": "IFS(A2>0,\"pos\",TRUE,\"neg\")"},
        {"op": "set_formula", "sheet": "Data", "cell": "D4", "formula": "XLOOKUP(2,A2:A4,B2:B4)"},
        {"op": "set_formula", "sheet": "Data", "cell": "D5", "formula": "SUM(FILTER(A2:A4,A2:A4>1))"},
    ]
    data_of(docs(sellbox, ws, "apply", "--file", book.name, "--plan", str(plan(ws / "p.json", book, ops)),
                 "--out", "out.xlsx"))
    f = stored_formulas(ws / "out.xlsx", "xl/worksheets/sheet1.xml")
    assert f["D1"] == "_xlfn.CONCAT(B1,C1)" and f["D2"].startswith("_xlfn.TEXTJOIN(")
    assert f["D3"].startswith("_xlfn.IFS(") and f["D4"] == "_xlfn.XLOOKUP(2,A2:A4,B2:B4)"
    assert f["D5"] == "SUM(_xlfn._xlws.FILTER(A2:A4,A2:A4&gt;1))"
    # The office of the test set-up knows the first three; none reads as #NAME?.
    rows = office_csv(ws / "out.xlsx", ws / "office", every_sheet=True, recalc=True)["Data"]
    assert [r[3] for r in rows[:3]] == ["QtyDouble", "1-2-3", "pos"], rows


@pytest.mark.parametrize("formula,why", [
    ("SUM(A2;A3)", "no separator here"),
    ("SUM(A2", "not closed"),
    ("SUM(A2))", "closes nothing"),
    ("\"A", "not closed"),
])
def test_a_formula_the_format_cannot_hold_is_refused(sellbox, ws, book, formula, why):
    before = book.read_bytes()
    ops = [{"op": "set_cell", "sheet": "Data", "cell": "A9", "value": "1"},
           {"op": "set_formula", "sheet": "Data", "cell": "D1", "formula": formula}]
    err = error_of(docs(sellbox, ws, "apply", "--file", book.name, "--plan", str(plan(ws / "p.json", book, ops)),
                        "--out", "out.xlsx"), 30)
    assert why in err["message"] and formula in err["message"], err
    assert book.read_bytes() == before and not (ws / "out.xlsx").exists()


# How each rename is stored; LibreOffice reads a 3-D reference only while its
# first end is written bare, so only those are recalculated by it.
@pytest.mark.parametrize("old,new,stored,office_reads", [
    ("Data", "Sales", "SUM(Sales:'Last One'!A1:A1)", True),
    ("Data", "TRUE", "SUM(TRUE:'Last One'!A1:A1)", True),
    ("Data", "My Data", "SUM('My Data:Last One'!A1:A1)", False),
    ("Data", "D1", "SUM('D1:Last One'!A1:A1)", False),
    ("Data", "R1C1", "SUM('R1C1:Last One'!A1:A1)", False),
    ("Last One", "End", "SUM(Data:End!A1:A1)", True),
    ("Last One", "Q 4", "SUM(Data:'Q 4'!A1:A1)", True),
])
def test_a_rename_reaches_either_end_of_a_3d_reference(sellbox, ws, book, old, new, stored, office_reads):
    ops = [{"op": "rename_sheet", "sheet": old, "name": new}]
    data_of(docs(sellbox, ws, "apply", "--file", book.name, "--plan", str(plan(ws / "p.json", book, ops)),
                 "--out", "out.xlsx"))
    f = stored_formulas(ws / "out.xlsx", "xl/worksheets/sheet3.xml")
    assert f["A1"].replace("&apos;", "'") == stored, f
    if office_reads:
        # Recalculated by the office, both totals still read both sheets.
        rows = office_csv(ws / "out.xlsx", ws / "office", every_sheet=True, recalc=True)["Sum"]
        assert rows[0][:2] == ["116", "116"], rows


# Each edit, then the office's default load (cached values shown as stored):
# Data's column B and its total, Sum's 3-D total.
@pytest.mark.parametrize("ops,data_b,sum_a1", [
    ([{"op": "set_cell", "sheet": "Data", "cell": "A2", "value": "10"}], ["20", "4", "6", "30"], "116"),
    ([{"op": "set_cell", "sheet": "Data", "cell": "A1", "value": "200"}], ["2", "4", "6", "12"], "216"),
    ([{"op": "set_formula", "sheet": "Data", "cell": "B3", "formula": "A3*10"}], ["2", "20", "6", "28"], "116"),
    ([{"op": "insert_rows", "sheet": "Data", "row": 3, "rows": [["5", "7"]]}], ["2", "7", "4", "6", "19"], "116"),
])
def test_the_office_shows_no_value_the_edit_contradicts(sellbox, ws, book, ops, data_b, sum_a1):
    data_of(docs(sellbox, ws, "apply", "--file", book.name, "--plan", str(plan(ws / "p.json", book, ops)),
                 "--out", "out.xlsx"))
    sheets = office_csv(ws / "out.xlsx", ws / "office", every_sheet=True)
    assert [row[1] for row in sheets["Data"][1:]] == data_b, sheets["Data"]
    assert sheets["Sum"][0][0] == sum_a1, sheets["Sum"]


def test_a_field_result_written_by_the_office_is_not_edited_as_text(sellbox, ws):
    doc = ws / "title_field.docx"
    shutil.copy(office_convert(OFFICE_FIXTURES / "title_field.fodt", "docx", ws / "fixture") / doc.name, doc)
    before = doc.read_bytes()
    for ops in ([{"op": "replace_text", "old": "Spring Catalog", "text": "Autumn"}],
                [{"op": "replace_text", "old": "Catalog", "text": "List", "replace_all": True}]):
        err = error_of(docs(sellbox, ws, "apply", "--file", doc.name, "--plan", str(plan(ws / "p.json", doc, ops)),
                            "--out", "out.docx"), 30)
        assert "TITLE" in err["message"] and "operation 1" in err["message"], err
        assert doc.read_bytes() == before and not (ws / "out.docx").exists()
    # Text outside the field is edited, and the office shows the edit with the field as it was.
    ops = [{"op": "replace_text", "old": "lists every cup", "text": "lists every bowl"}]
    data_of(docs(sellbox, ws, "apply", "--file", doc.name, "--plan", str(plan(ws / "p.json", doc, ops)),
                 "--out", "out.docx"))
    text = (office_convert(ws / "out.docx", "txt", ws / "office") / "out.txt").read_text(encoding="utf-8-sig")
    assert "Title: Spring Catalog" in text and "The Spring Catalog lists every bowl." in text, text
