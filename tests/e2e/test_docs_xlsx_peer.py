"""Workbook edits read back by the peer: every edit operation of docs apply and
the workbook of workflow xlsx generate are opened with openpyxl, which must see
exactly what the edit made of the peer's own workbook and nothing else changed;
edits a workbook cannot hold are refused, and validate and every view name
what is wrong with a workbook that is broken."""

import copy
import csv
import hashlib
import json
import re
import subprocess
import zipfile
import xml.etree.ElementTree as ET

import openpyxl
import pytest
from openpyxl.chart import BarChart, Reference
from openpyxl.workbook.defined_name import DefinedName
from openpyxl.worksheet.table import Table

from docs_support import data_of, docs, error_of
from e2e_support import SLOWDOWN, office_csv

ESCAPE = re.compile("_x([0-9A-Fa-f]{4})_")


def unescape(text):
    """A workbook string as the format defines it: _xHHHH_ is one character."""
    return ESCAPE.sub(lambda m: chr(int(m.group(1), 16)), text) if isinstance(text, str) else text


def sha(path):
    return hashlib.sha256(path.read_bytes()).hexdigest()


def peer_book(path):
    """Two sheets, formulas and defined names naming each other, as openpyxl writes them."""
    wb = openpyxl.Workbook()
    ws = wb.active
    ws.title = "Data"
    for row in (["Item", "Qty", "Price"], ["Cup", 2, 3], ["Bowl", 4, 5], ["Dish", 1, 7]):
        ws.append(row)
    ws["D2"] = "=B2*C2"
    ms = wb.create_sheet("My Sheet")
    ms["A1"] = "=SUM(Data!B2:B4)"
    ms["A2"] = "='Data'!C3"
    ms["B1"] = "note"
    wb.defined_names.append(DefinedName("Total", attr_text="Data!$D$2"))
    wb.defined_names.append(DefinedName("Back", attr_text="'My Sheet'!$A$1"))
    wb.save(path)
    return path


def snapshot(path):
    """What openpyxl sees: every non-empty cell per sheet, in sheet order, and the defined names."""
    wb = openpyxl.load_workbook(path)
    sheets = {ws.title: {c.coordinate: c.value for row in ws.iter_rows() for c in row if c.value is not None}
              for ws in wb.worksheets}
    return list(sheets.items()), {d.name: d.attr_text for d in wb.defined_names.definedName}


def moved(cells, where):
    """The cells at the places `where` gives their (column, row)."""
    out = {}
    for ref, value in cells.items():
        col, row = openpyxl.utils.cell.coordinate_from_string(ref)
        c, r = where(openpyxl.utils.column_index_from_string(col), row)
        out[f"{openpyxl.utils.get_column_letter(c)}{r}"] = value
    return out


def rename(sheets, old, new):
    return [(new if t == old else t, cells) for t, cells in sheets]


def expect_set(sheet, ref, value):
    def edit(sheets, names):
        dict(sheets)[sheet][ref] = value
    return edit


def expect_insert(sheets, names):
    data = dict(sheets)["Data"]
    shifted = moved(data, lambda c, r: (c, r + 1 if r >= 3 else r))
    shifted.update({"A3": "Jug", "B3": 6, "C3": 2})
    data.clear()
    data.update(shifted)
    dict(sheets)["My Sheet"].update({"A1": "=SUM(Data!B2:B5)", "A2": "='Data'!C4"})


def expect_column(sheets, names):
    data = dict(sheets)["Data"]
    shifted = moved(data, lambda c, r: (c + 1 if c >= 2 else c, r))
    shifted.update({"B1": "Region", "B2": "East", "B3": "West", "E2": "=C2*D2"})
    data.clear()
    data.update(shifted)
    dict(sheets)["My Sheet"].update({"A1": "=SUM(Data!C2:C4)", "A2": "='Data'!D3"})
    names["Total"] = "Data!$E$2"


def expect_append(sheets, names):
    dict(sheets)["Data"].update({"A5": "Pan", "B5": 3, "C5": 9.5})


def expect_rename_data(sheets, names):
    sheets[:] = rename(sheets, "Data", "Q1 Sales")
    dict(sheets)["My Sheet"].update({"A1": "=SUM('Q1 Sales'!B2:B4)", "A2": "='Q1 Sales'!C3"})
    names["Total"] = "'Q1 Sales'!$D$2"


def expect_rename_quoted(sheets, names):
    sheets[:] = rename(sheets, "My Sheet", "Summary")
    names["Back"] = "Summary!$A$1"


EDITS = [
    ("leading_zeros_stay_text", {"op": "set_cell", "cell": "B2", "value": "007"}, expect_set("Data", "B2", "007")),
    ("long_code_stays_text", {"op": "set_cell", "sheet": "My Sheet", "cell": "C1", "value": "12345678901234567"},
     expect_set("My Sheet", "C1", "12345678901234567")),
    ("plain_number", {"op": "set_cell", "cell": "c4", "value": "3.25"}, expect_set("Data", "C4", 3.25)),
    ("control_character", {"op": "set_cell", "cell": "A5", "value": "a\x0bb\x01"}, expect_set("Data", "A5", "a\x0bb\x01")),
    ("formula", {"op": "set_formula", "cell": "E1", "formula": "=SUM(B2:B4)", "value": "7"},
     expect_set("Data", "E1", "=SUM(B2:B4)")),
    ("append_rows", {"op": "append_rows", "rows": [["Pan", "3", "9.5"]]}, expect_append),
    ("insert_rows", {"op": "insert_rows", "row": 3, "rows": [["Jug", "6", "2"]]}, expect_insert),
    ("add_column", {"op": "add_column", "column": "B", "name": "Region", "values": ["East", "West"]}, expect_column),
    ("rename_sheet", {"op": "rename_sheet", "sheet": "Data", "name": "Q1 Sales"}, expect_rename_data),
    ("rename_quoted_sheet", {"op": "rename_sheet", "sheet": "My Sheet", "name": "Summary"}, expect_rename_quoted),
]


MAIN = "http://schemas.openxmlformats.org/spreadsheetml/2006/main"
NAMESPACES = {"r": "http://schemas.openxmlformats.org/officeDocument/2006/relationships",
              "mc": "http://schemas.openxmlformats.org/markup-compatibility/2006"}


def prefixed(source, prefix):
    """`source` as writers that prefix the workbook namespace save it: every part of the workbook's own namespace
    written with `prefix` on each of its elements (none for the peer's own spelling)."""
    if prefix is None:
        return source
    target = source.with_name(f"{prefix}-{source.name}")
    for name, uri in NAMESPACES.items():
        ET.register_namespace(name, uri)
    ET.register_namespace(prefix, MAIN)
    with zipfile.ZipFile(source) as src, zipfile.ZipFile(target, "w", zipfile.ZIP_DEFLATED) as out:
        for info in src.infolist():
            data = src.read(info.filename)
            if info.filename.endswith(".xml") and info.filename.startswith("xl/"):
                root = ET.fromstring(data)
                if root.tag.startswith("{" + MAIN + "}"):
                    data = ET.tostring(root, encoding="UTF-8", xml_declaration=True)
                    assert f"<{prefix}:".encode() in data
            out.writestr(info.filename, data)
    return target


PREFIXES = [None, "x", "s"]


def write_plan(path, source, operations):
    path.write_text(json.dumps({"version": "docs-plan/v1", "source_sha256": sha(source), "operations": operations}))
    return path


@pytest.mark.parametrize("prefix", PREFIXES, ids=["plain", "x_prefix", "s_prefix"])
@pytest.mark.parametrize("op,expect", [(op, expect) for _, op, expect in EDITS], ids=[e[0] for e in EDITS])
def test_the_peer_sees_exactly_what_the_edit_made(sellbox, ws, op, expect, prefix):
    source = prefixed(peer_book(ws / "book.xlsx"), prefix)
    sheets, names = snapshot(source)
    assert (sheets, names) == snapshot(ws / "book.xlsx")
    write_plan(ws / "plan.json", source, [op])
    d = data_of(docs(sellbox, ws, "apply", "--file", source.name, "--plan", "plan.json", "--out", "out.xlsx"))
    assert d["applied_count"] == 1 and d["generated_sha256"] == sha(ws / "out.xlsx")
    want_sheets, want_names = copy.deepcopy(sheets), dict(names)
    expect(want_sheets, want_names)
    got_sheets, got_names = snapshot(ws / "out.xlsx")
    got_sheets = [(t, {ref: unescape(v) for ref, v in cells.items()}) for t, cells in got_sheets]
    assert got_sheets == want_sheets
    assert got_names == want_names
    v = data_of(docs(sellbox, ws, "validate", "--file", "out.xlsx"))
    assert v["valid"] is True, v["issues"]
    if op["op"] == "set_cell":
        assert op["value"] in data_of(docs(sellbox, ws, "read", "--file", "out.xlsx"))["markdown"]


REFUSALS = [
    ({"op": "rename_sheet", "sheet": "Data", "name": "my sheet"}, 'is taken by sheet "My Sheet"'),
    ({"op": "rename_sheet", "sheet": "Data", "name": "Bad[name]"}, "contains one of []:*?/\\"),
    ({"op": "rename_sheet", "sheet": "Data", "name": "a/b"}, "contains one of []:*?/\\"),
    ({"op": "rename_sheet", "sheet": "Data", "name": "n" * 40}, "is longer than 31 characters"),
    ({"op": "rename_sheet", "sheet": "Data", "name": "'lead"}, "starts or ends with an apostrophe"),
    ({"op": "rename_sheet", "sheet": "Data", "name": "trail'"}, "starts or ends with an apostrophe"),
    ({"op": "set_cell", "cell": "XFE1", "value": "x"}, "cell XFE1 lies beyond the sheet's last column XFD"),
    ({"op": "set_cell", "cell": "A1048577", "value": "x"}, "cell A1048577 lies beyond the sheet's last row 1048576"),
    ({"op": "set_formula", "cell": "XFE2", "formula": "1"}, "cell XFE2 lies beyond the sheet's last column XFD"),
    ({"op": "add_column", "column": "XFE", "name": "h"}, "lies beyond the sheet's last column XFD"),
]


@pytest.mark.parametrize("op,message", REFUSALS, ids=[f"{o['op']}-{i}" for i, (o, _) in enumerate(REFUSALS)])
def test_edits_a_workbook_cannot_hold_are_refused(sellbox, ws, op, message):
    source = peer_book(ws / "book.xlsx")
    write_plan(ws / "plan.json", source, [op])
    e = error_of(docs(sellbox, ws, "apply", "--file", "book.xlsx", "--plan", "plan.json", "--out", "out.xlsx"))
    assert e["reason"] == "invalid_parameter_value" and message in e["message"], e
    assert not (ws / "out.xlsx").exists()


def rewritten(source, target, **parts):
    """`source` with the named parts' texts edited by (old, new) pairs."""
    with zipfile.ZipFile(source) as src, zipfile.ZipFile(target, "w", zipfile.ZIP_DEFLATED) as out:
        assert set(parts) <= set(src.namelist()), parts
        for info in src.infolist():
            data = src.read(info.filename)
            for old, new in parts.get(info.filename, []):
                assert old.encode() in data, (info.filename, old)
                data = data.replace(old.encode(), new.encode(), 1)
            out.writestr(info.filename, data)
    return target


BROKEN = [
    ("invalid_sheet_name", {"xl/workbook.xml": [('name="My Sheet"', 'name="Bad[name]"')]}),
    ("duplicate_sheet_name", {"xl/workbook.xml": [('name="My Sheet"', 'name="DATA"')]}),
    ("broken_defined_name", {"xl/workbook.xml": [("Data!$D$2", "Gone!$D$2")]}),
    ("cell_out_of_range", {"xl/worksheets/sheet1.xml": [('<c r="A1"', '<c r="XFE1"><v>1</v></c><c r="A1"')]}),
    ("cell_out_of_range", {"xl/worksheets/sheet1.xml": [("</sheetData>", '<row r="1048577"><c r="A1048577"><v>1</v>'
                                                                         "</c></row></sheetData>")]}),
]


@pytest.mark.parametrize("issue,parts", BROKEN, ids=[f"{t}-{i}" for i, (t, _) in enumerate(BROKEN)])
def test_validate_names_what_a_workbook_cannot_hold(sellbox, ws, issue, parts):
    rewritten(peer_book(ws / "peer.xlsx"), ws / "broken.xlsx", **parts)
    v = data_of(docs(sellbox, ws, "validate", "--file", "broken.xlsx"))
    assert v["valid"] is False
    assert issue in [i["type"] for i in v["issues"]], v["issues"]


def test_a_defined_name_whose_cells_are_gone_is_a_warning(sellbox, ws):
    """The spreadsheet program opens it without a repair and computes #REF!."""
    rewritten(peer_book(ws / "peer.xlsx"), ws / "gone.xlsx", **{"xl/workbook.xml": [("Data!$D$2", "#REF!")]})
    v = data_of(docs(sellbox, ws, "validate", "--file", "gone.xlsx"))
    assert v["valid"] is True, v["issues"]
    assert "broken_defined_name" in [w["type"] for w in v["warnings"]], v["warnings"]


def generate(sellbox, ws, sheets, output):
    (ws / "cfg.json").write_text(json.dumps({"sheets": sheets}))
    r = subprocess.run([str(sellbox.binary.resolve()), "workflow", "xlsx", "generate", "cfg.json", "--output",
                        output], cwd=ws, env=sellbox.env, capture_output=True, text=True, timeout=60 * SLOWDOWN)
    assert r.returncode == 0, r.stdout + r.stderr
    return ws / output


def raw_control_book(sellbox, ws):
    """A workbook whose shared strings hold a raw control character, which XML cannot carry."""
    made = generate(sellbox, ws, [{"name": "S", "headers": ["h"], "rows": [["a\x0bb"], ["later"]]}], "made.xlsx")
    return rewritten(made, ws / "broken.xlsx", **{"xl/sharedStrings.xml": [("_x000B_", "\x0b")]})


@pytest.mark.parametrize("view", ["read", "inspect", "digest", "chunk", "validate"])
def test_every_view_refuses_shared_strings_that_do_not_parse(sellbox, ws, view):
    raw_control_book(sellbox, ws)
    if view == "validate":
        v = data_of(docs(sellbox, ws, "validate", "--file", "broken.xlsx"))
        assert v["valid"] is False and [i["type"] for i in v["issues"]] == ["invalid_xml_part"], v["issues"]
        return
    e = error_of(docs(sellbox, ws, view, "--file", "broken.xlsx"))
    assert e["reason"] == "invalid_parameter_value" and e.get("subreason") == "invalid_xml_part", e
    assert "xl/sharedStrings.xml is not well-formed XML" in e["message"]


# The generated style sheet has no cell style records; the peer warns and fills in its own.
@pytest.mark.filterwarnings("ignore:Workbook contains no default style")
def test_generated_workbook_opens_in_the_peer_with_every_text_as_given(sellbox, ws):
    texts = ["007", "12345678901234567", "bell\x07and\x0bvt", "after"]
    # A text that looks like an escape: the peer undoes the escaped underscore itself.
    literal = "_x0041_ literal"
    gen = generate(sellbox, ws, [{"name": "Codes", "headers": ["code", "n"],
                                  "rows": [[t, 1.5] for t in texts + [literal]]}], "gen.xlsx")
    got = dict(snapshot(gen)[0])["Codes"]
    assert [unescape(got[f"A{i}"]) for i in range(2, 2 + len(texts))] == texts
    assert got[f"A{2 + len(texts)}"] == literal
    assert [got[f"B{i}"] for i in range(2, 3 + len(texts))] == [1.5] * (len(texts) + 1)
    assert data_of(docs(sellbox, ws, "validate", "--file", "gen.xlsx"))["valid"] is True
    md = data_of(docs(sellbox, ws, "read", "--file", "gen.xlsx"))["markdown"]
    for t in texts + [literal]:
        assert t in md, md


def test_read_keeps_every_column_of_every_row(sellbox, ws):
    wb = openpyxl.Workbook()
    wb.active["A1"] = "Report title"
    for row in (["Item", "Qty", "Price"], ["Cup", 2, 3]):
        wb.active.append(row)
    wb.save(ws / "titled.xlsx")
    with open(ws / "titled.csv", "w", newline="") as f:
        csv.writer(f).writerows([["Report title"], ["Item", "Qty", "Price"], ["Cup", 2, 3]])
    for name in ("titled.xlsx", "titled.csv"):
        md = data_of(docs(sellbox, ws, "read", "--file", name))["markdown"]
        assert "| Report title |  |  |" in md and "| Item | Qty | Price |" in md and "| Cup | 2 | 3 |" in md, md


def feature_book(path):
    """What openpyxl writes beyond cells: a chart in its default chart namespace, a table, a frozen
    header, and on a second sheet a formula and an internal link written as a relationship target."""
    wb = openpyxl.Workbook()
    ws = wb.active
    ws.title = "Data"
    for row in (["Item", "Qty"], ["Cup", 2], ["Bowl", 4], ["Dish", 1]):
        ws.append(row)
    ws.freeze_panes = "A2"
    ws.add_table(Table(displayName="Stock", ref="A1:B4"))
    chart = BarChart()
    chart.add_data(Reference(ws, min_col=2, min_row=1, max_row=4), titles_from_data=True)
    chart.set_categories(Reference(ws, min_col=1, min_row=2, max_row=4))
    ws.add_chart(chart, "E2")
    summary = wb.create_sheet("Summary")
    summary["A1"] = "=SUM(Data!B2:B4)"
    summary["B1"] = "go"
    summary["B1"].hyperlink = "#Data!A1"
    wb.save(path)
    return path


def features(path):
    """Per sheet what openpyxl reads beside the cells: chart ranges, link targets, tables and their
    filters, the frozen pane."""
    wb = openpyxl.load_workbook(path)
    out = {}
    for ws in wb.worksheets:
        ranges = []
        for chart in ws._charts:
            for s in chart.series:
                for part in (s.tx, s.cat, s.val):
                    for kind in ("strRef", "numRef"):
                        ref = getattr(part, kind, None) if part is not None else None
                        if ref is not None:
                            ranges.append(ref.f)
        out[ws.title] = {
            "charts": ranges,
            "links": {c.coordinate: c.hyperlink.target or c.hyperlink.location
                      for row in ws.iter_rows() for c in row if c.hyperlink},
            "tables": {t.displayName: (t.ref, t.autoFilter.ref if t.autoFilter else None) for t in ws.tables.values()},
            "freeze": ws.freeze_panes,
            "anchors": [(c.anchor._from.col, c.anchor._from.row) for c in ws._charts],
        }
    return out


def feature_rename(sheets, names, feats):
    sheets[:] = rename(sheets, "Data", "Q1 Sales")
    dict(sheets)["Summary"]["A1"] = "=SUM('Q1 Sales'!B2:B4)"
    feats["Q1 Sales"] = feats.pop("Data")
    feats["Q1 Sales"]["charts"] = ["'Q1 Sales'!B1", "'Q1 Sales'!$A$2:$A$4", "'Q1 Sales'!$B$2:$B$4"]
    feats["Summary"]["links"] = {"B1": "#'Q1 Sales'!A1"}


def feature_insert(sheets, names, feats):
    data = dict(sheets)["Data"]
    shifted = moved(data, lambda c, r: (c, r + 1 if r >= 2 else r))
    shifted.update({"A2": "Jug", "B2": 6})
    data.clear()
    data.update(shifted)
    dict(sheets)["Summary"]["A1"] = "=SUM(Data!B3:B5)"
    # The header row stays frozen with the first row under it on top.
    # The chart below the new row moves down with its cells.
    feats["Data"].update(charts=["'Data'!B1", "'Data'!$A$3:$A$5", "'Data'!$B$3:$B$5"],
                         tables={"Stock": ("A1:B5", "A1:B5")}, anchors=[(4, 2)])


def feature_column(sheets, names, feats):
    data = dict(sheets)["Data"]
    shifted = moved(data, lambda c, r: (c + 1, r))
    shifted.update({"A1": "Id", "A2": 1, "A3": 2, "A4": 3})
    data.clear()
    data.update(shifted)
    dict(sheets)["Summary"]["A1"] = "=SUM(Data!C2:C4)"
    feats["Summary"]["links"] = {"B1": "#Data!B1"}
    feats["Data"].update(charts=["'Data'!C1", "'Data'!$B$2:$B$4", "'Data'!$C$2:$C$4"],
                         tables={"Stock": ("B1:C4", "B1:C4")}, anchors=[(5, 1)])


def feature_append(sheets, names, feats):
    dict(sheets)["Data"].update({"A5": "Pan", "B5": 3})
    feats["Data"]["tables"] = {"Stock": ("A1:B5", "A1:B5")}


FEATURE_EDITS = [
    ("rename_sheet", {"op": "rename_sheet", "sheet": "Data", "name": "Q1 Sales"}, feature_rename),
    ("insert_rows_under_frozen_header", {"op": "insert_rows", "row": 2, "rows": [["Jug", "6"]]}, feature_insert),
    ("add_column", {"op": "add_column", "column": "A", "name": "Id", "values": ["1", "2", "3"]}, feature_column),
    ("append_rows_under_table", {"op": "append_rows", "rows": [["Pan", "3"]]}, feature_append),
]


@pytest.mark.parametrize("prefix", PREFIXES, ids=["plain", "x_prefix", "s_prefix"])
@pytest.mark.parametrize("op,expect", [(op, e) for _, op, e in FEATURE_EDITS], ids=[e[0] for e in FEATURE_EDITS])
def test_charts_links_tables_and_panes_move_with_the_edit(sellbox, ws, op, expect, prefix):
    source = prefixed(feature_book(ws / "book.xlsx"), prefix)
    sheets, names = snapshot(source)
    feats = features(source)
    write_plan(ws / "plan.json", source, [op])
    data_of(docs(sellbox, ws, "apply", "--file", source.name, "--plan", "plan.json", "--out", "out.xlsx"))
    want_sheets, want_names, want_feats = copy.deepcopy(sheets), dict(names), copy.deepcopy(feats)
    expect(want_sheets, want_names, want_feats)
    assert snapshot(ws / "out.xlsx") == (want_sheets, want_names)
    assert features(ws / "out.xlsx") == want_feats
    openpyxl.load_workbook(ws / "out.xlsx", data_only=True)
    v = data_of(docs(sellbox, ws, "validate", "--file", "out.xlsx"))
    assert v["valid"] is True, v["issues"]


CACHED = [("7", 7), ("xy", "xy"), ("  x y ", "  x y "), ("TRUE", True), ("false", False), ("#N/A", "#N/A"),
          ("", None)]


@pytest.mark.parametrize("cached,seen", CACHED, ids=[repr(c) for c, _ in CACHED])
def test_cached_formula_values_keep_their_type(sellbox, ws, cached, seen):
    source = peer_book(ws / "book.xlsx")
    write_plan(ws / "plan.json", source, [{"op": "set_formula", "cell": "E1", "formula": "=A1", "value": cached}])
    data_of(docs(sellbox, ws, "apply", "--file", "book.xlsx", "--plan", "plan.json", "--out", "out.xlsx"))
    assert openpyxl.load_workbook(ws / "out.xlsx")["Data"]["E1"].value == "=A1"
    assert openpyxl.load_workbook(ws / "out.xlsx", data_only=True)["Data"]["E1"].value == seen
    # A cached error value is what the formula computed, not damage.
    assert data_of(docs(sellbox, ws, "validate", "--file", "out.xlsx"))["valid"] is True


def test_values_are_written_as_given_and_a_cell_has_one_spelling(sellbox, ws):
    source = peer_book(ws / "book.xlsx")
    sheets, names = snapshot(source)
    write_plan(ws / "plan.json", source, [
        {"op": "set_cell", "cell": "A01", "value": "first"},
        {"op": "set_cell", "cell": "a1", "value": "second"},
        {"op": "set_cell", "cell": "B2", "value": "  padded  "},
        {"op": "set_cell", "cell": "C2", "value": " 42"},
        {"op": "append_rows", "rows": [[" lead", "7 ", "8"]]},
        {"op": "insert_rows", "row": 6, "rows": [[" 42", "  ", "9"]]},
    ])
    data_of(docs(sellbox, ws, "apply", "--file", "book.xlsx", "--plan", "plan.json", "--out", "out.xlsx"))
    want = copy.deepcopy(sheets)
    dict(want)["Data"].update({"A1": "second", "B2": "  padded  ", "C2": " 42", "A5": " lead", "B5": "7 ", "C5": 8,
                            "A6": " 42", "B6": "  ", "C6": 9})
    assert snapshot(ws / "out.xlsx") == (want, names)
    with zipfile.ZipFile(ws / "out.xlsx") as z:
        assert z.read("xl/worksheets/sheet1.xml").count(b'r="A1"') == 1
    md = data_of(docs(sellbox, ws, "read", "--file", "out.xlsx"))["markdown"]
    assert "second" in md and "first" not in md, md


def test_rename_finds_a_sheet_whose_name_holds_an_apostrophe(sellbox, ws):
    wb = openpyxl.Workbook()
    wb.active.title = "It's"
    wb.active["A1"] = 5
    wb.create_sheet("Sum")["A1"] = "='It''s'!A1*2"
    wb.save(ws / "book.xlsx")
    write_plan(ws / "plan.json", ws / "book.xlsx", [{"op": "rename_sheet", "sheet": "It's", "name": "Its"},
                                                    {"op": "set_cell", "sheet": "Its", "cell": "B1", "value": "x"}])
    data_of(docs(sellbox, ws, "apply", "--file", "book.xlsx", "--plan", "plan.json", "--out", "out.xlsx"))
    got = openpyxl.load_workbook(ws / "out.xlsx")
    assert got.sheetnames == ["Its", "Sum"]
    assert got["Sum"]["A1"].value == "=Its!A1*2" and got["Its"]["B1"].value == "x"


# A formula on sheet Summary, what it reads after Data is renamed Jan, and whether the workbook is valid.
AFTER_RENAME = [
    ('=IF(A2="Data!x",1,0)', '=IF(A2="Data!x",1,0)', True),
    ("=SUM('Sales 2026:Summary'!A2)", "=SUM('Sales 2026:Summary'!A2)", True),
    ("=SUM(Data:Summary!A2)", "=SUM(Jan:Summary!A2)", True),
    ("=[1]Data!A2+[1]Gone!A1", "=[1]Data!A2+[1]Gone!A1", True),
    ("=Data!A2+'Sales 2026'!A2", "=Jan!A2+'Sales 2026'!A2", True),
    ("=SUM('Sales 2026:Gone'!A2)", "=SUM('Sales 2026:Gone'!A2)", False),
    ("=Gone!A2", "=Gone!A2", False),
]


@pytest.mark.parametrize("formula,after,valid", AFTER_RENAME, ids=[f for f, _, _ in AFTER_RENAME])
def test_validate_after_rename_judges_references_as_the_edit_reads_them(sellbox, ws, formula, after, valid):
    wb = openpyxl.Workbook()
    wb.active.title = "Data"
    wb.create_sheet("Sales 2026")
    wb.create_sheet("Summary")["A1"] = formula
    wb.save(ws / "book.xlsx")
    write_plan(ws / "plan.json", ws / "book.xlsx", [{"op": "rename_sheet", "sheet": "Data", "name": "Jan"}])
    data_of(docs(sellbox, ws, "apply", "--file", "book.xlsx", "--plan", "plan.json", "--out", "out.xlsx"))
    assert openpyxl.load_workbook(ws / "out.xlsx")["Summary"]["A1"].value == after
    v = data_of(docs(sellbox, ws, "validate", "--file", "out.xlsx"))
    assert v["valid"] is valid, v.get("issues")
    if not valid:
        assert [i["type"] for i in v["issues"]] == ["broken_sheet_ref"]


def structure_book(path):
    """A sheet whose cells structures own: a shared formula B1:B5 (written shared, as spreadsheet programs save a
    filled-down formula), an array formula C1:C3 (both put in the peer's part by hand), a merged range A7:B8 and table Stock with a sheet that reads its
    Qty column."""
    wb = openpyxl.Workbook()
    ws = wb.active
    ws.title = "Data"
    for r in range(1, 6):
        ws[f"A{r}"] = r
        ws[f"B{r}"] = f"=A{r}*2"
    ws["C1"] = "=A1:A3*10"
    ws["A7"] = "merged"
    ws.merge_cells("A7:B8")
    for row in (["Item", "Qty"], ["Cup", 2], ["Bowl", 4]):
        ws.append([None, None, None] + row)
    ws.add_table(Table(displayName="Stock", ref="D8:E10"))
    wb.create_sheet("Sum")["A1"] = "=SUM(Stock[Qty])"
    wb.save(path)
    shared = [('<f>A1*2</f>', '<f t="shared" ref="B1:B5" si="0">A1*2</f>'),
              ("<f>A1:A3*10</f>", '<f t="array" ref="C1:C3">A1:A3*10</f>')]
    shared += [(f"<f>A{r}*2</f>", '<f t="shared" si="0"/>') for r in range(2, 6)]
    return rewritten(path, path.with_name("shared.xlsx"), **{"xl/worksheets/sheet1.xml": shared})


def expect_overwrite(ref, value):
    def edit(sheets, names, tables):
        dict(sheets)["Data"][ref] = value
    return edit


def expect_header(sheets, names, tables):
    dict(sheets)["Data"]["E8"] = "Units"
    dict(sheets)["Sum"]["A1"] = "=SUM(Stock[Units])"
    tables["Stock"] = ["Item", "Units"]


STRUCTURE_EDITS = [
    ("shared_master_value", {"op": "set_cell", "cell": "B1", "value": "5"}, expect_overwrite("B1", 5)),
    ("shared_master_formula", {"op": "set_formula", "cell": "B1", "formula": "=A1+1"}, expect_overwrite("B1", "=A1+1")),
    ("shared_member", {"op": "set_cell", "cell": "B3", "value": "x"}, expect_overwrite("B3", "x")),
    ("merged_first_cell", {"op": "set_cell", "cell": "A7", "value": "top"}, expect_overwrite("A7", "top")),
    ("table_header", {"op": "set_cell", "cell": "E8", "value": "Units"}, expect_header),
    # An array formula is rewritten as a whole, over the range it fills.
    ("array_whole", {"op": "set_formula", "cell": "C1", "formula": "{=A1:A3*5}"}, expect_overwrite("C1", "=A1:A3*5")),
]


def structures(path):
    wb = openpyxl.load_workbook(path)
    sheets, names = snapshot(path)
    # The array formula is one value at its first cell for the peer.
    sheets = [(t, {ref: str(v.text) if hasattr(v, "text") else v for ref, v in cells.items()}) for t, cells in sheets]
    tables = {t.displayName: [c.name for c in t.tableColumns] for t in wb["Data"].tables.values()}
    return sheets, names, tables


@pytest.mark.parametrize("op,expect", [(op, e) for _, op, e in STRUCTURE_EDITS], ids=[e[0] for e in STRUCTURE_EDITS])
def test_edits_carry_the_structures_of_the_cells_they_write(sellbox, ws, op, expect):
    source = structure_book(ws / "book.xlsx")
    sheets, names, tables = structures(source)
    # The peer reads every member of the shared group as its own formula.
    assert [dict(sheets)["Data"][f"B{r}"] for r in range(1, 6)] == [f"=A{r}*2" for r in range(1, 6)]
    write_plan(ws / "plan.json", source, [op])
    data_of(docs(sellbox, ws, "apply", "--file", source.name, "--plan", "plan.json", "--out", "out.xlsx"))
    expect(sheets, names, tables)
    assert structures(ws / "out.xlsx") == (sheets, names, tables)
    if op["cell"].startswith("B"):
        # The group was written out per cell, none of it left to a master that is gone.
        with zipfile.ZipFile(ws / "out.xlsx") as z:
            assert b'si="0"' not in z.read("xl/worksheets/sheet1.xml")
    v = data_of(docs(sellbox, ws, "validate", "--file", "out.xlsx"))
    assert v["valid"] is True, v["issues"]


STRUCTURE_REFUSALS = [
    ({"op": "set_cell", "cell": "C2", "value": "9"},
     "cell C2 lies inside the array formula C1:C3 of cell C1"),
    # Written alone, the array's first cell would leave C2:C3 empty.
    ({"op": "set_cell", "cell": "C1", "value": "5"},
     "cell C1 starts the array formula C1:C3, whose other cells a write of this cell alone would empty"),
    ({"op": "set_formula", "cell": "C1", "formula": "=A1*5"},
     "cell C1 starts the array formula C1:C3, whose other cells a write of this cell alone would empty"),
    ({"op": "set_formula", "cell": "B8", "formula": "=1"},
     "cell B8 is hidden under the merged range A7:B8; write its first cell A7 instead"),
    ({"op": "set_cell", "cell": "E8", "value": "item"},
     "cell E8 is a header of table Stock, which has a column named \"item\" already"),
]


@pytest.mark.parametrize("op,message", STRUCTURE_REFUSALS,
                         ids=["array", "array_first_value", "array_first_formula", "merged", "header"])
def test_a_write_a_structure_cannot_take_is_refused_by_name(sellbox, ws, op, message):
    source = structure_book(ws / "book.xlsx")
    before = sha(source)
    write_plan(ws / "plan.json", source, [{"op": "set_cell", "cell": "A1", "value": "1"}, op])
    e = error_of(docs(sellbox, ws, "apply", "--file", source.name, "--plan", "plan.json", "--out", "out.xlsx"))
    assert e["reason"] == "invalid_parameter_value" and f"docs apply plan operation 2 ({op['op']}): {message}" in e["message"], e
    assert sha(source) == before and not (ws / "out.xlsx").exists()


def cached_book(path):
    """Totals with the cached values a spreadsheet program leaves: Data!B2:B6 = A*2, B7 their sum, Sum!A1 reads
    B7 and Sum!B1 reads nothing."""
    wb = openpyxl.Workbook()
    ws = wb.active
    ws.title = "Data"
    ws.append(["n", "double"])
    for i in range(2, 7):
        ws.append([i - 1, f"=A{i}*2"])
    ws["B7"] = "=SUM(B2:B6)"
    summary = wb.create_sheet("Sum")
    summary["A1"] = "=Data!B7"
    summary["B1"] = "=2*3"
    wb.save(path)
    values = [(f"<f>A{i}*2</f><v></v>", f"<f>A{i}*2</f><v>{2 * (i - 1)}</v>") for i in range(2, 7)]
    values.append(("<f>SUM(B2:B6)</f><v></v>", "<f>SUM(B2:B6)</f><v>30</v>"))
    return rewritten(path, path.with_name("cached.xlsx"), **{
        "xl/worksheets/sheet1.xml": values,
        "xl/worksheets/sheet2.xml": [("<f>Data!B7</f><v></v>", "<f>Data!B7</f><v>30</v>"),
                                     ("<f>2*3</f><v></v>", "<f>2*3</f><v>6</v>")]})


@pytest.mark.parametrize("op", [{"op": "set_cell", "sheet": "Data", "cell": "A2", "value": "10"},
                                {"op": "insert_rows", "sheet": "Data", "row": 3, "rows": [["7"]]}],
                         ids=["set_cell", "insert_rows"])
def test_no_cached_value_contradicts_the_edit(sellbox, ws, op):
    source = cached_book(ws / "book.xlsx")
    write_plan(ws / "plan.json", source, [op])
    data_of(docs(sellbox, ws, "apply", "--file", source.name, "--plan", "plan.json", "--out", "out.xlsx"))
    seen = openpyxl.load_workbook(ws / "out.xlsx", data_only=True)
    data, summary = seen["Data"], seen["Sum"]
    last = 7 if op["op"] == "set_cell" else 8
    # What read the edited cells shows no value until recalculated; what did not keeps its own.
    assert data[f"B{last}"].value is None and summary["A1"].value is None
    assert summary["B1"].value == 6
    if op["op"] == "set_cell":
        assert data["B2"].value is None and [data[f"B{i}"].value for i in range(3, 7)] == [4, 6, 8, 10]
    md = data_of(docs(sellbox, ws, "read", "--file", "out.xlsx"))["markdown"]
    assert "| 30 |" not in md, md
    with zipfile.ZipFile(ws / "out.xlsx") as z:
        assert b'fullCalcOnLoad="1"' in z.read("xl/workbook.xml")
    # LibreOffice's default load shows what the edit means.
    totals = {"set_cell": ("48", "48"), "insert_rows": ("30", "30")}[op["op"]]
    sheets = office_csv(ws / "out.xlsx", ws / "office", every_sheet=True)
    assert sheets["Data"][last - 1][1] == totals[0], sheets
    assert sheets["Sum"][0][:2] == [totals[1], "6"]


def test_json_values_are_written_as_their_type_and_a_missing_sheet_names_the_sheets(sellbox, ws):
    """A workbook whose only sheet is named after its file, as some office programs save one: the plan example's
    "Sheet1" is refused naming the sheet there is; JSON numbers and booleans land as numbers and truth values."""
    wb = openpyxl.Workbook()
    wb.active.title = "report"
    wb.active["A1"] = "x"
    wb.save(ws / "report.xlsx")
    source = ws / "report.xlsx"
    write_plan(ws / "plan.json", source, [{"op": "set_cell", "sheet": "Sheet1", "cell": "B2", "value": "1"}])
    e = error_of(docs(sellbox, ws, "apply", "--file", source.name, "--plan", "plan.json", "--out", "out.xlsx"))
    assert "worksheet not found: Sheet1; the workbook's sheets are \"report\"" in e["message"], e
    assert "Name one of the sheets the message lists" in e["hint"], e
    ops = [{"op": "set_cell", "cell": ref, "value": v}
           for ref, v in [("B1", 42), ("B2", 2.5), ("B3", True), ("B4", False), ("B5", "007"), ("B6", 1e21)]]
    ops.append({"op": "set_formula", "cell": "C1", "formula": "=B3", "value": True})
    write_plan(ws / "plan.json", source, ops)
    data_of(docs(sellbox, ws, "apply", "--file", source.name, "--plan", "plan.json", "--out", "out.xlsx"))
    seen = openpyxl.load_workbook(ws / "out.xlsx", data_only=True)["report"]
    got = [seen[f"B{r}"].value for r in range(1, 7)]
    assert got == [42, 2.5, True, False, "007", 1e21] and [type(v) for v in got[:4]] == [int, float, bool, bool]
    assert seen["C1"].value is True
    # Any other document takes the text of the number.
    (ws / "t.csv").write_text("a,b\n")
    write_plan(ws / "plan.json", ws / "t.csv", [{"op": "set_cell", "cell": "B1", "value": 2.50},
                                                {"op": "set_cell", "cell": "A2", "value": True}])
    data_of(docs(sellbox, ws, "apply", "--file", "t.csv", "--plan", "plan.json", "--out", "o.csv"))
    assert (ws / "o.csv").read_text() == "a,2.5\nTRUE\n"
