"""Every cell where the spreadsheet program places it and with the text it
shows, in every view, cell by cell against openpyxl: cells and rows written
without a reference, phonetic guides over shared and inline strings, formulas
whose cached result is blank or spaces; the cells of an array formula after
an edit dropped their values; dates, times and percentages marked with the
workbook's date system, hidden sheets, and an uncached formula told apart
from a text that begins with "="."""

import datetime
import re
import zipfile

import openpyxl
import pytest

from docs_support import data_of, docs, plan_file

SHEET = (
    # A row without r and cells without r: the next row, the next column.
    '<row r="1"><c r="A1" t="s"><v>0</v></c><c t="s"><v>1</v></c><c><v>3</v></c></row>'
    '<row><c><v>4</v></c><c r="C2" t="inlineStr"><is><r><t>東京</t></r>'
    '<rPh sb="0" eb="2"><t>トウキョウ</t></rPh></is></c><c><v>5</v></c></row>'
    # Cached results that are blank or spaces; an uncached formula; text that begins with "=".
    '<row r="4"><c r="A4" t="str"><f>IF(A1="","x","")</f><v></v></c>'
    '<c r="B4" t="str"><f>REPT(" ",2)</f><v xml:space="preserve">  </v></c>'
    '<c r="C4"><f>A2*2</f></c><c r="D4" t="inlineStr"><is><t>=C2*D2</t></is></c></row>'
    '<row><c t="s"><v>2</v></c></row>'
)
STRINGS = ('<si><t>plain</t></si>'
           '<si><r><t>豊田</t></r><rPh sb="0" eb="2"><t>トヨタ</t></rPh><phoneticPr fontId="1"/></si>'
           '<si><t xml:space="preserve"> spaced </t></si>')


def book(path):
    wb = openpyxl.Workbook()
    wb.active.title = "Data"
    wb.active["A1"] = "seed"
    wb.save(path)
    with zipfile.ZipFile(path) as z:
        parts = {n: z.read(n) for n in z.namelist()}
    xml = parts["xl/worksheets/sheet1.xml"].decode()
    parts["xl/worksheets/sheet1.xml"] = re.sub(r"<sheetData>.*</sheetData>|<sheetData\s*/>",
                                               f"<sheetData>{SHEET}</sheetData>", xml, flags=re.S).encode()
    parts["xl/sharedStrings.xml"] = (
        '<?xml version="1.0" encoding="UTF-8"?><sst xmlns="http://schemas.openxmlformats.org/spreadsheetml/2006/main">'
        + STRINGS + "</sst>").encode()
    types = parts["[Content_Types].xml"].decode()
    if "sharedStrings" not in types:
        parts["[Content_Types].xml"] = types.replace("</Types>", '<Override PartName="/xl/sharedStrings.xml" '
                                                     'ContentType="application/vnd.openxmlformats-officedocument.'
                                                     'spreadsheetml.sharedStrings+xml"/></Types>').encode()
    rels = parts["xl/_rels/workbook.xml.rels"].decode()
    if "sharedStrings" not in rels:
        parts["xl/_rels/workbook.xml.rels"] = rels.replace(
            "</Relationships>", '<Relationship Id="rId99" Type="http://schemas.openxmlformats.org/officeDocument/'
            '2006/relationships/sharedStrings" Target="sharedStrings.xml"/></Relationships>').encode()
    with zipfile.ZipFile(path, "w") as z:
        for n, b in parts.items():
            z.writestr(n, b)
    return path


def peer_grid(path, last_row, last_col):
    """What openpyxl reads: cached values, and the formula where none is; a
    value that would read as such a formula after an apostrophe."""
    values = openpyxl.load_workbook(path, data_only=True)["Data"]
    formulas = openpyxl.load_workbook(path)["Data"]
    grid = []
    for r in range(1, last_row + 1):
        row = []
        for c in range(1, last_col + 1):
            v = values.cell(row=r, column=c).value
            formula = formulas.cell(row=r, column=c).data_type == "f"
            if v is None and isinstance(formulas.cell(row=r, column=c).value, str) and formula:
                v = formulas.cell(row=r, column=c).value
            elif isinstance(v, str) and v.lstrip("'").startswith(("=", "{=")):
                v = "'" + v
            row.append("" if v is None else str(v))
        grid.append(row)
    return grid


def test_every_view_places_and_shows_cells_as_the_peer_reads_them(sellbox, ws):
    path = book(ws / "cells.xlsx")
    want = peer_grid(path, 5, 4)
    # openpyxl reads A4's cached empty text as no value at all; the
    # spreadsheet program shows the blank it holds.
    assert want[3][0] == '=IF(A1="","x","")'
    want[3][0] = ""
    # The peer's reading, spelt out: nothing glued, nothing moved.
    assert want[0] == ["plain", "豊田", "3", ""] and want[1] == ["4", "", "東京", "5"]
    assert want[3][:2] == ["", "  "] and want[3][2] == "=A2*2" and want[3][3] == "'=C2*D2"
    assert want[4][0] == " spaced "
    content = data_of(docs(sellbox, ws, "extract", "--file", path.name, "--range", "A1:D5"))["content"]
    assert [line.split("\t") for line in content.split("\n")] == want
    # The sheet view keeps the rows in their places, the unstored row 3 an empty line.
    content = data_of(docs(sellbox, ws, "extract", "--file", path.name, "--sheet", "Data"))["content"]
    sheet_rows = [line.split("\t") for line in content.split("\n")]
    expected = [row[:len(s)] if s != [""] else [""] for row, s in zip(want, sheet_rows)]
    assert sheet_rows == expected and len(sheet_rows) == 5 and sheet_rows[2] == [""]
    markdown = data_of(docs(sellbox, ws, "read", "--file", path.name))["markdown"]
    assert "豊田" in markdown and "トヨタ" not in markdown and "トウキョウ" not in markdown


def test_the_cells_of_an_array_formula_read_as_its_members_after_an_edit(sellbox, ws):
    xlsxwriter = pytest.importorskip("xlsxwriter")
    src = ws / "array.xlsx"
    wb = xlsxwriter.Workbook(str(src))
    sheet = wb.add_worksheet("Data")
    for r, (a, b) in enumerate([(1, 2), (3, 4), (5, 6)]):
        sheet.write_number(r, 1, a)
        sheet.write_number(r, 2, b)
    sheet.write_array_formula("A1:A3", "{=B1:B3*C1:C3}", None, 2)
    wb.close()
    ops = [{"op": "set_cell", "sheet": "Data", "cell": "B1", "value": 10}]
    data_of(docs(sellbox, ws, "apply", "--file", src.name, "--plan", str(plan_file(ws, src, ops)), "--out", "out.xlsx"))
    content = data_of(docs(sellbox, ws, "extract", "--file", "out.xlsx", "--range", "A1:A3"))["content"]
    assert content.split("\n") == ["{=B1:B3*C1:C3}"] * 3
    rows = data_of(docs(sellbox, ws, "extract", "--file", "out.xlsx", "--sheet", "Data"))["content"].split("\n")
    assert [r.split("\t")[0] for r in rows] == ["{=B1:B3*C1:C3}"] * 3


# (cell, value, number format, kind the views give); None: no mark.
KINDS = [
    ("A2", datetime.datetime(2008, 3, 15), "mm-dd-yy", "date"),
    ("B2", datetime.datetime(2008, 3, 15), "yyyy-mm-dd", "date"),
    ("C2", datetime.datetime(2008, 3, 15, 13, 30), "yyyy-mm-dd h:mm:ss", "datetime"),
    ("D2", datetime.time(13, 30), "h:mm", "time"),
    ("E2", datetime.time(6, 15, 30), "mm:ss", "time"),
    ("F2", 0.25, "0%", "percent"),
    ("G2", 0.125, "0.00%", "percent"),
    ("H2", datetime.datetime(2024, 1, 31), "mmm-yy", "date"),
    # Letters and signs in quotes, escapes or colour brackets are no date or percent.
    ("I2", 7, '"d"0', None),
    ("J2", 7, '0.0"%"', None),
    ("K2", 7, "[Red]0.0", None),
    ("L2", 7, "0\\h", None),
]


def kinds_book(path, epoch):
    wb = openpyxl.Workbook()
    if epoch == 1904:
        wb.epoch = openpyxl.utils.datetime.CALENDAR_MAC_1904
    sheet = wb.active
    sheet.title = "Data"
    for ref, value, fmt, _ in KINDS:
        sheet[ref[0] + "1"] = "h" + ref[0]
        sheet[ref] = value
        sheet[ref].number_format = fmt
    sheet["M1"], sheet["N1"] = "formula", "text"
    sheet["M2"] = "=F2*2"  # openpyxl stores no cached result
    sheet["N2"] = "=C2*D2"
    sheet["N2"].data_type = "s"
    # A column of dates one below the other is one mark of that column.
    sheet["O1"] = "run"
    for row in (2, 3, 4):
        sheet[f"O{row}"] = datetime.datetime(2020, 1, row)
        sheet[f"O{row}"].number_format = "yyyy-mm-dd"
    wb.create_sheet("Hid")["A1"] = "h"
    wb["Hid"].sheet_state = "hidden"
    wb.create_sheet("VH")["A1"] = "v"
    wb["VH"].sheet_state = "veryHidden"
    wb.save(path)
    return path


@pytest.mark.parametrize("epoch", [1900, 1904])
def test_dates_percentages_hidden_sheets_and_formulas_are_marked_as_the_peer_reads_them(sellbox, ws, epoch):
    path = kinds_book(ws / f"kinds{epoch}.xlsx", epoch)
    peer = openpyxl.load_workbook(path)
    cells = peer["Data"]
    views = {
        "read": data_of(docs(sellbox, ws, "read", "--file", path.name))["xlsx"],
        "inspect": data_of(docs(sellbox, ws, "inspect", "--file", path.name))["xlsx"],
        "sheet": data_of(docs(sellbox, ws, "extract", "--file", path.name, "--sheet", "Data"))["xlsx"],
        "range": data_of(docs(sellbox, ws, "extract", "--file", path.name, "--range", "A1:O4"))["xlsx"],
    }
    for name, info in views.items():
        assert info["date_system"] == epoch, name
        marks = {m["cell"]: m for m in info["cells"]}
        for ref, _, _, kind in KINDS:
            if kind is None:
                assert ref not in marks, (name, ref)
                continue
            mark, value = marks[ref], cells[ref].value
            assert mark["kind"] == kind and mark["sheet"] == "Data", (name, ref, mark)
            if kind == "percent":
                assert float(mark["value"]) == value and "iso" not in mark, (name, ref)
                continue
            # The serial as the file stores it in its own date system, and the peer's date.
            serial = openpyxl.utils.datetime.to_excel(value, peer.epoch)
            assert float(mark["value"]) == pytest.approx(serial, abs=1e-9), (name, ref, mark)
            iso = {"date": lambda v: v.date().isoformat(), "time": lambda v: v.isoformat(),
                   "datetime": lambda v: v.isoformat()}[kind](value)
            assert mark["iso"] == iso, (name, ref, mark)
        assert cells["M2"].data_type == "f" and cells["N2"].data_type == "s"
        assert (marks["M2"]["kind"], marks["M2"]["formula"], marks["M2"]["cached"]) == ("formula", True, False)
        assert (marks["N2"]["kind"], marks["N2"]["formula"], marks["N2"]["cached"]) == ("text", False, True)
        assert [cells[f"O{r}"].is_date for r in (2, 3, 4)] == [True] * 3
        assert {k: marks["O2"][k] for k in ("kind", "range", "count")} == {"kind": "date", "range": "O2:O4", "count": 3}
        assert info["cell_count"] == len(info["cells"]) == 11, name
    # The sheets' states, on every sheet the views name.
    states = {ws_.title: ws_.sheet_state for ws_ in peer.worksheets}
    assert states == {"Data": "visible", "Hid": "hidden", "VH": "veryHidden"}
    for name in ("read", "inspect"):
        assert {s["name"]: (s["state"], s["hidden"]) for s in views[name]["sheets"]} == \
            {k: (v, v != "visible") for k, v in states.items()}, name
    tables = data_of(docs(sellbox, ws, "inspect", "--file", path.name))["tables"]
    assert [(t["state"], t["hidden"]) for t in tables] == [(v, v != "visible") for v in states.values()]
    for sheet, state in states.items():
        got = data_of(docs(sellbox, ws, "extract", "--file", path.name, "--sheet", sheet))["xlsx"]["sheets"]
        assert [(s["name"], s["state"], s["hidden"]) for s in got] == [(sheet, state, state != "visible")]
    # The text views: the formula as one, the text after an apostrophe.
    content = data_of(docs(sellbox, ws, "extract", "--file", path.name, "--range", "M2:N2"))["content"]
    assert content == "=F2*2\t'=C2*D2"
    assert "| =F2*2 | '=C2*D2 |" in data_of(docs(sellbox, ws, "read", "--file", path.name))["markdown"]


def test_a_boolean_is_marked_beside_the_numbers_it_reads_as(sellbox, ws):
    wb = openpyxl.Workbook()
    sheet = wb.active
    sheet.title = "Data"
    for row, value in enumerate([True, 1, False, 0, True, True], start=1):
        sheet.cell(row=row, column=1, value=value)
    wb.save(ws / "flags.xlsx")
    peer = [c.value for c in openpyxl.load_workbook(ws / "flags.xlsx")["Data"]["A"]]
    assert [type(v) for v in peer] == [bool, int, bool, int, bool, bool]
    for view in (["read"], ["extract", "--sheet", "Data"], ["extract", "--range", "A1:A6"]):
        info = data_of(docs(sellbox, ws, *view, "--file", "flags.xlsx"))["xlsx"]
        marks = [(m["cell"], m["kind"], m.get("value"), m.get("range")) for m in info["cells"]]
        # The text stays as stored; the mark tells a boolean from the number.
        assert marks == [("A1", "boolean", "1", None), ("A3", "boolean", "0", None),
                         ("A5", "boolean", None, "A5:A6")], (view, marks)
    content = data_of(docs(sellbox, ws, "extract", "--file", "flags.xlsx", "--range", "A1:A6"))["content"]
    assert content.split("\n") == ["1", "1", "0", "0", "1", "1"]


@pytest.mark.parametrize("epoch,last", [(1900, 2958465), (1904, 2957003)])
def test_a_conditional_percent_is_marked_and_no_date_past_the_last_day_is_given(sellbox, ws, epoch, last):
    wb = openpyxl.Workbook()
    if epoch == 1904:
        wb.epoch = openpyxl.utils.datetime.CALENDAR_MAC_1904
    sheet = wb.active
    sheet.title = "Data"
    sheet.append(["share", "last day", "after it"])
    sheet.append([0.25, last, last + 1])
    sheet.append([0])
    for ref, fmt in (("A2", '[=0]"-";0%'), ("A3", '[=0]"-";0%'), ("B2", "yyyy-mm-dd"), ("C2", "yyyy-mm-dd")):
        sheet[ref].number_format = fmt
    wb.save(ws / "edges.xlsx")
    info = data_of(docs(sellbox, ws, "extract", "--file", "edges.xlsx", "--sheet", "Data"))["xlsx"]
    marks = {m["cell"]: m for m in info["cells"]}
    # The section for 0 aside, the code shows percentages.
    assert (marks["A2"]["kind"], marks["A2"].get("range")) == ("percent", "A2:A3"), marks
    assert (marks["B2"]["kind"], marks["B2"]["iso"]) == ("date", "9999-12-31")
    # One day further has no calendar date: no five-digit year.
    assert marks["C2"]["kind"] == "date" and "iso" not in marks["C2"], marks["C2"]
