"""Workbook formulas as the docs commands show, store and judge them: a
formula cell without a cached value shows its formula, never an empty cell;
a formula the grammar rejects is refused by set_formula and reported by
validate, where LibreOffice shows an error; parameters and newer functions
are stored in the format's own form; error values are content. Each workbook
is built here with openpyxl or LibreOffice and read back by them."""

import hashlib
import json
import zipfile

import openpyxl
import pytest

from docs_support import data_of, docs, error_of
from e2e_support import office, office_convert, office_csv


def plan(ws, source, ops):
    path = ws / "p.json"
    path.write_text(json.dumps({"version": "docs-plan/v1", "operations": ops,
                                "source_sha256": hashlib.sha256(source.read_bytes()).hexdigest()}))
    return path


def sheet_rows(sellbox, ws, name, sheet="Data"):
    """A sheet's rows as docs extract shows them."""
    content = data_of(docs(sellbox, ws, "extract", "--file", name, "--sheet", sheet))["content"]
    return [line.split("\t") for line in content.split("\n")]


def shown_rows(sellbox, ws, name):
    """The first sheet's rows as read, inspect and chunk show them."""
    tables = data_of(docs(sellbox, ws, "inspect", "--file", name))["tables"]
    rows = [tables[0]["columns"]]
    chunk = data_of(docs(sellbox, ws, "chunk", "--file", name))["chunks"][0]
    content = data_of(docs(sellbox, ws, "extract", "--file", name, "--target", chunk["id"]))["content"]
    markdown = data_of(docs(sellbox, ws, "read", "--file", name))["markdown"]
    return rows, content, markdown


def peer_formulas(path):
    """Each formula cell's text as openpyxl reads it (shared groups spelt out per cell)."""
    ws = openpyxl.load_workbook(path).worksheets[0]
    return {c.coordinate: c.value for row in ws.iter_rows() for c in row
            if isinstance(c.value, str) and c.value.startswith("=")}


def test_a_formula_cell_without_a_cached_value_shows_its_formula(sellbox, ws):
    wb = openpyxl.Workbook()
    sheet = wb.active
    sheet.title = "Data"
    sheet.append([2, "=A1*21", "=A1+B1"])
    wb.save(ws / "book.xlsx")
    # openpyxl stores no cached values: each formula cell shows its formula.
    rows, content, markdown = shown_rows(sellbox, ws, "book.xlsx")
    assert rows == [["2", "=A1*21", "=A1+B1"]]
    assert "=A1*21" in content and "| 2 | =A1*21 | =A1+B1 |" in markdown
    assert peer_formulas(ws / "book.xlsx") == {"B1": "=A1*21", "C1": "=A1+B1"}


def test_a_shared_group_whose_caches_an_edit_dropped_shows_each_cells_formula(sellbox, ws):
    """A1:A3 numbers, B1:B3 one shared formula, only its master cached; a
    write to A1 drops that cache too."""
    sheet = ('<row r="1"><c r="A1"><v>1</v></c><c r="B1"><f t="shared" ref="B1:B3" si="0">A1*10</f><v>10</v></c></row>'
             '<row r="2"><c r="A2"><v>2</v></c><c r="B2"><f t="shared" si="0"/></c></row>'
             '<row r="3"><c r="A3"><v>3</v></c><c r="B3"><f t="shared" si="0"/></c></row>')
    src = ws / "shared.xlsx"
    wb = openpyxl.Workbook()
    wb.active.title = "Data"
    wb.save(src)
    with zipfile.ZipFile(src) as z:
        parts = {n: z.read(n) for n in z.namelist()}
    xml = parts["xl/worksheets/sheet1.xml"].decode()
    start, end = xml.index("<sheetData"), xml.index("</worksheet>")
    parts["xl/worksheets/sheet1.xml"] = (xml[:start] + f"<sheetData>{sheet}</sheetData>" + xml[end:]).encode()
    with zipfile.ZipFile(src, "w") as z:
        for n, b in parts.items():
            z.writestr(n, b)
    assert [r[1] for r in sheet_rows(sellbox, ws, src.name)] == ["10", "=A2*10", "=A3*10"]
    ops = [{"op": "set_cell", "sheet": "Data", "cell": "A1", "value": "5"}]
    data_of(docs(sellbox, ws, "apply", "--file", src.name, "--plan", str(plan(ws, src, ops)), "--out", "out.xlsx"))
    assert [r[1] for r in sheet_rows(sellbox, ws, "out.xlsx")] == ["=A1*10", "=A2*10", "=A3*10"]
    assert {k: v for k, v in peer_formulas(ws / "out.xlsx").items()} == {"B1": "=A1*10", "B2": "=A2*10",
                                                                         "B3": "=A3*10"}
    if office():
        assert [r[1] for r in office_csv(ws / "out.xlsx", ws / "office", recalc=True)] == ["50", "20", "30"]


MALFORMED = [("A1+", "has no operand after it"), ("A1:", "is not complete"), ("1+*2", "has no operand after it"),
             ("SUM(A1,)*", "has no operand after it"), ("Data!", "is not followed by a reference"),
             ("1 2", "follows another operand"), ("SUM", "is a function and is not called"),
             ("SUM()()", "calls what SUM returns")]


def test_a_formula_the_grammar_rejects_is_refused_and_reported(sellbox, ws):
    wb = openpyxl.Workbook()
    sheet = wb.active
    sheet.title = "Data"
    sheet["A1"] = 1
    for i, (formula, _) in enumerate(MALFORMED, start=1):
        sheet.cell(row=i, column=2, value="=" + formula)
    sheet["C1"] = "=SUM(A1:A3)*2"
    wb.save(ws / "bad.xlsx")
    for formula, why in MALFORMED:
        ops = [{"op": "set_formula", "sheet": "Data", "cell": "D1", "formula": formula}]
        err = error_of(docs(sellbox, ws, "apply", "--file", "bad.xlsx", "--plan", str(plan(ws, ws / "bad.xlsx", ops)),
                            "--out", "out.xlsx"))
        assert why in err["message"] and "set_formula refused" in err["message"], (formula, err)
        assert not (ws / "out.xlsx").exists()
    v = data_of(docs(sellbox, ws, "validate", "--file", "bad.xlsx"))
    assert v["valid"] is False
    found = {i["cell"]: i["message"] for i in v["issues"] if i["type"] == "formula_syntax_error"}
    assert sorted(found) == [f"B{i}" for i in range(1, len(MALFORMED) + 1)], v["issues"]
    for i, (_, why) in enumerate(MALFORMED, start=1):
        assert why in found[f"B{i}"]
    if office():
        # LibreOffice computes none of them, and the sound one.
        rows = office_csv(ws / "bad.xlsx", ws / "office", recalc=True)
        assert rows[0][2] == "2"
        shown = [row[1] for row in rows[:len(MALFORMED)]]
        assert all(c.startswith(("#", "Err:")) for c in shown if c != "SUM"), shown


def test_parameters_and_newer_functions_are_stored_as_the_format_writes_them(sellbox, ws):
    wb = openpyxl.Workbook()
    wb.active.title = "Data"
    wb.active["A1"] = 4
    wb.save(ws / "book.xlsx")
    ops = [{"op": "set_formula", "sheet": "Data", "cell": "B1", "formula": "LET(x,A1*2,x+1)"},
           {"op": "set_formula", "sheet": "Data", "cell": "B2", "formula": "LAMBDA(n,n*n)(A1)"},
           {"op": "set_formula", "sheet": "Data", "cell": "B3", "formula": 'IMAGE("https://example.com/a.png")'}]
    data_of(docs(sellbox, ws, "apply", "--file", "book.xlsx", "--plan", str(plan(ws, ws / "book.xlsx", ops)),
                 "--out", "out.xlsx"))
    assert peer_formulas(ws / "out.xlsx") == {"B1": "=_xlfn.LET(_xlpm.x,A1*2,_xlpm.x+1)",
                                              "B2": "=_xlfn.LAMBDA(_xlpm.n,_xlpm.n*_xlpm.n)(A1)",
                                              "B3": '=_xlfn.IMAGE("https://example.com/a.png")'}
    # Shown as a person writes them.
    assert [r[1] for r in sheet_rows(sellbox, ws, "out.xlsx")] == ["=LET(x,A1*2,x+1)", "=LAMBDA(n,n*n)(A1)",
                                                                   '=IMAGE("https://example.com/a.png")']
    v = data_of(docs(sellbox, ws, "validate", "--file", "out.xlsx"))
    assert v["valid"] is True and not [w for w in v["warnings"] if w["type"] == "unknown_name_ref"], v


@pytest.mark.skipif(not office(), reason="LibreOffice writes the workbook")
def test_a_workbook_named_after_its_file_computing_an_error_is_valid_and_its_sheet_named(sellbox, ws):
    (ws / "report.csv").write_text("a,b\n0,=1/A2\n")
    book = office_convert(ws / "report.csv", "xlsx", ws / "office") / "report.xlsx"
    (ws / "report.xlsx").write_bytes(book.read_bytes())
    assert openpyxl.load_workbook(ws / "report.xlsx").sheetnames == ["report"]
    assert openpyxl.load_workbook(ws / "report.xlsx", data_only=True)["report"]["B2"].value == "#DIV/0!"
    v = data_of(docs(sellbox, ws, "validate", "--file", "report.xlsx"))
    errors = [w["value"] for w in v["warnings"] if w["type"] == "formula_error_value"]
    assert v["valid"] is True and errors == ["#DIV/0!"], v
    err = error_of(docs(sellbox, ws, "extract", "--file", "report.xlsx", "--sheet", "Sheet1"))
    assert err["message"].endswith('extract sheet not found: Sheet1 (the workbook\'s only sheet is "report")'), err


# (formula, whether a workbook holding it is sound): a reference to a sheet the
# workbook lacks, whatever its spelling, breaks it; letter case does not.
SHEET_REFS = [("Nope!A1", False), ("'Nope'!A1", False), ("A1!B2", False), ("SUM(Data!A1,'No pe'!B1)", False),
              ("data!A1+'Data'!A1", True), ("SUM()()", False)]


@pytest.mark.parametrize("formula,sound", SHEET_REFS, ids=[f for f, _ in SHEET_REFS])
def test_set_formula_refuses_what_validate_calls_invalid(sellbox, ws, formula, sound):
    wb = openpyxl.Workbook()
    wb.active.title = "Data"
    wb.active["A1"] = 1
    wb.save(ws / "book.xlsx")
    ops = [{"op": "set_formula", "sheet": "Data", "cell": "B1", "formula": formula}]
    r = docs(sellbox, ws, "apply", "--file", "book.xlsx", "--plan", str(plan(ws, ws / "book.xlsx", ops)),
             "--out", "out.xlsx")
    wb.active["B1"] = "=" + formula
    wb.save(ws / "held.xlsx")
    v = data_of(docs(sellbox, ws, "validate", "--file", "held.xlsx"))
    assert v["valid"] is sound, v["issues"]
    if sound:
        data_of(r)
        assert data_of(docs(sellbox, ws, "validate", "--file", "out.xlsx"))["valid"] is True
        return
    err = error_of(r)
    assert "set_formula refused" in err["message"], err
    if "!" in formula:
        assert "which the workbook does not hold (its sheets: \"Data\")" in err["message"], err
    assert not (ws / "out.xlsx").exists()


def test_a_union_as_libreoffice_saves_it_is_a_warning_it_computes(sellbox, ws):
    (ws / "union.fods").write_text(
        '<?xml version="1.0" encoding="UTF-8"?><office:document '
        'xmlns:office="urn:oasis:names:tc:opendocument:xmlns:office:1.0" '
        'xmlns:table="urn:oasis:names:tc:opendocument:xmlns:table:1.0" '
        'xmlns:text="urn:oasis:names:tc:opendocument:xmlns:text:1.0" '
        'xmlns:of="urn:oasis:names:tc:opendocument:xmlns:of:1.2" office:version="1.3" '
        'office:mimetype="application/vnd.oasis.opendocument.spreadsheet"><office:body><office:spreadsheet>'
        '<table:table table:name="Data"><table:table-row>'
        '<table:table-cell office:value-type="float" office:value="1"/>'
        '<table:table-cell office:value-type="float" office:value="10"/>'
        '<table:table-cell table:formula="of:=SUM([.A1:.A2]~[.B1:.B2])"/></table:table-row><table:table-row>'
        '<table:table-cell office:value-type="float" office:value="2"/>'
        '<table:table-cell office:value-type="float" office:value="20"/></table:table-row></table:table>'
        '</office:spreadsheet></office:body></office:document>')
    book = office_convert(ws / "union.fods", "xlsx", ws / "fixture") / "union.xlsx"
    with zipfile.ZipFile(book) as z:
        assert "A1:A2~B1:B2" in z.read("xl/worksheets/sheet1.xml").decode()
    # LibreOffice reads the form back and computes it.
    assert office_csv(book, ws / "office", recalc=True)[0][2] == "33"
    v = data_of(docs(sellbox, ws, "validate", "--file", str(book)))
    assert v["valid"] is True and v["issues"] == [], v
    assert [(w["type"], w["cell"]) for w in v["warnings"]] == [("formula_peer_form", "C1")], v["warnings"]
    assert '"~" at character 10' in v["warnings"][0]["message"]
    # Written by a plan, the form is refused: the other programs would not read it.
    ops = [{"op": "set_formula", "sheet": "Data", "cell": "D1", "formula": "SUM(A1:A2~B1:B2)"}]
    err = error_of(docs(sellbox, ws, "apply", "--file", str(book), "--plan", str(plan(ws, book, ops)),
                        "--out", "out.xlsx"))
    assert "uses a form only some spreadsheet programs read" in err["message"], err
