"""workflow xlsx generate: a {"sheets":[...]} configuration becomes a workbook
whose parts are read back with zipfile and xml.etree; the refusals follow the
command's exit-code contract and never touch the --output file."""

import json
import os
import subprocess
import xml.etree.ElementTree as ET
import zipfile

import openpyxl
import pytest

from e2e_support import SLOWDOWN, error_of, office, office_csv

NS = {"m": "http://schemas.openxmlformats.org/spreadsheetml/2006/main"}
PARTS = ["[Content_Types].xml", "_rels/.rels", "xl/workbook.xml", "xl/_rels/workbook.xml.rels", "xl/styles.xml",
         "xl/sharedStrings.xml"]


def generate(sellbox, cwd, *args, env=None):
    return subprocess.run([str(sellbox.binary.resolve()), "workflow", "xlsx", "generate", *args], cwd=cwd,
                          env={**sellbox.env, **(env or {})}, capture_output=True, text=True, timeout=30 * SLOWDOWN)


def write_config(path, sheets):
    path.write_text(json.dumps({"sheets": sheets}, ensure_ascii=False), encoding="utf-8")
    return path


def sheet_cells(book, index):
    """{ref: (type, style, value text)} of one worksheet, shared strings resolved."""
    strings = [si.find("m:t", NS).text or "" for si in ET.fromstring(book.read("xl/sharedStrings.xml"))]
    root = ET.fromstring(book.read(f"xl/worksheets/sheet{index}.xml"))
    out = {}
    for c in root.iter(f"{{{NS['m']}}}c"):
        v = c.find("m:v", NS).text
        if c.get("t") == "s":
            out[c.get("r")] = ("s", c.get("s"), strings[int(v)])
        else:
            out[c.get("r")] = (c.get("t", "n"), c.get("s"), v)
    return out, root


@pytest.fixture
def config(tmp_path):
    return write_config(tmp_path / "cfg.json", [
        {"name": "数据", "headers": ["名称", "空列", "数量"], "freeze_panes": True,
         "rows": [[" x", None, "007"], ["y" * 60, "-", 3.5], ["1e5", "", True]]},
        {"name": "Second", "headers": [], "rows": [["数据"]]},
    ])


def test_generate_writes_the_package_part_by_part(sellbox, tmp_path, config):
    r = generate(sellbox, tmp_path, str(config), "--output", "out/book.xlsx")
    assert r.returncode == 0, r.stdout + r.stderr
    target = tmp_path / "out" / "book.xlsx"
    body = json.loads(r.stdout)
    # The shared envelope; in agent mode the receipt's members stand beside success and meta.
    assert body["success"] is True and "meta" in body
    receipt = body.get("data", body)
    assert {k: receipt[k] for k in ("ok", "path", "rows_total", "sheets")} == {
        "ok": True, "path": str(target), "rows_total": 4, "sheets": 2}
    assert oct(os.stat(target).st_mode & 0o777) == "0o644"

    with zipfile.ZipFile(target) as book:
        infos = book.infolist()
        assert [i.filename for i in infos] == PARTS + ["xl/worksheets/sheet1.xml", "xl/worksheets/sheet2.xml"]
        for info in infos:
            assert info.compress_type == zipfile.ZIP_DEFLATED
            assert info.date_time == (1980, 1, 1, 0, 0, 0)
            assert info.extra == b""
        sst = ET.fromstring(book.read("xl/sharedStrings.xml"))
        assert sst.get("count") == sst.get("uniqueCount") == str(len(sst))
        assert book.read("xl/sharedStrings.xml").count(b'<t xml:space="preserve"> x</t>') == 1

        cells, root = sheet_cells(book, 1)
        # The all-empty column is pruned; 007 stays text, as a number would drop its zeros.
        assert cells["A1"] == ("s", "0", "名称") and cells["B1"] == ("s", "0", "数量")
        assert "C1" not in cells
        assert cells["A2"] == ("s", "2", " x")
        assert cells["B2"] == ("s", "2", "007")
        assert cells["B3"] == ("n", None, "3.5")
        assert cells["A4"] == ("s", "2", "1e5")
        assert cells["B4"] == ("b", "2", "1")
        widths = [int(c.get("width")) for c in root.iter(f"{{{NS['m']}}}col")]
        assert widths == [40, 10]
        pane = root.find("m:sheetViews/m:sheetView/m:pane", NS)
        assert pane.get("state") == "frozen" and pane.get("topLeftCell") == "A2"

        second, root2 = sheet_cells(book, 2)
        assert second == {"A2": ("s", "2", "数据")}
        assert root2.find("m:cols", NS) is None and root2.find("m:sheetViews", NS) is None

    again = generate(sellbox, tmp_path, str(config), "--output", str(target), "--format", "table")
    assert again.returncode == 0
    assert "rows_total" in again.stdout and "success" in again.stdout
    assert zipfile.is_zipfile(target)  # the receipt never goes into the workbook


@pytest.mark.parametrize("fmt", ["bogus", "text/plain"])
def test_an_unknown_format_is_refused_before_anything_is_written(sellbox, tmp_path, config, fmt):
    target = tmp_path / "keep.xlsx"
    target.write_bytes(b"old workbook")
    r = generate(sellbox, tmp_path, str(config), "--output", str(target), "--format", fmt)
    assert r.returncode == 30, r.stdout + r.stderr
    assert "--format must be one of json|table|raw|markdown" in r.stdout + r.stderr
    assert target.read_bytes() == b"old workbook"


def test_values_keep_their_json_kinds(sellbox, tmp_path):
    cfg = write_config(tmp_path / "cfg.json", [{"name": "V", "headers": ["flag", "big", "small"],
                                                "rows": [[True, 1e308, 1e20], [False, -1.5e300, 0.25]]}])
    assert generate(sellbox, tmp_path, str(cfg), "--output", "v.xlsx").returncode == 0
    with zipfile.ZipFile(tmp_path / "v.xlsx") as book:
        cells, _ = sheet_cells(book, 1)
    assert cells["A2"] == ("b", "2", "1") and cells["A3"] == ("b", "2", "0")
    assert float(cells["B2"][2]) == 1e308 and cells["B2"][:2] == ("n", None) and len(cells["B2"][2]) < 10
    assert float(cells["B3"][2]) == -1.5e300 and len(cells["B3"][2]) < 10
    assert cells["C2"] == ("n", None, "100000000000000000000") and cells["C3"] == ("n", None, "0.25")
    sheet = openpyxl.load_workbook(tmp_path / "v.xlsx")["V"]
    assert [[c.value for c in row] for row in sheet.iter_rows(min_row=2)] == [[True, 1e308, 1e20],
                                                                               [False, -1.5e300, 0.25]]


NUMBERS = '[12345678901234567890, -1e-300, 0.1, 123456789012345678901234, 1.5e-7, null, 7]'


def test_numbers_are_written_in_shortest_form_as_set_cell_writes_them_and_null_is_no_cell(sellbox, tmp_path):
    cfg = tmp_path / "cfg.json"
    cfg.write_text('{"sheets":[{"name":"N","rows":[%s,[1,2,3,4,5,6,7]]}]}' % NUMBERS)
    assert generate(sellbox, tmp_path, str(cfg), "--output", "n.xlsx").returncode == 0
    with zipfile.ZipFile(tmp_path / "n.xlsx") as book:
        cells, _ = sheet_cells(book, 1)
    shown = [cells.get(f"{col}2") for col in "ABCDEFG"]
    # 1.2345678901234568e+23 and ...569e+23 both read back as that double.
    assert float(shown[3][2]) == float("123456789012345678901234") and len(shown[3][2]) <= 22
    shown_texts = shown[:3] + shown[4:]
    assert shown_texts == [("n", None, "12345678901234567890"), ("n", None, "-1e-300"), ("n", None, "0.1"),
                           ("n", None, "0.00000015"), None, ("n", None, "7")]
    sheet = openpyxl.load_workbook(tmp_path / "n.xlsx")["N"]
    assert sheet["F2"].value is None and sheet["F2"].data_type == "n"
    # set_cell writes the same numbers in the same form.
    import hashlib
    given = [t.strip() for t in NUMBERS[1:-1].split(",") if t.strip() != "null"]
    ops = ",".join('{"op":"set_cell","sheet":"N","cell":"%s9","value":%s}' % (col, v) for col, v in zip("ABCDEG", given))
    sha = hashlib.sha256((tmp_path / "n.xlsx").read_bytes()).hexdigest()
    (tmp_path / "p.json").write_text('{"version":"docs-plan/v1","source_sha256":"%s","operations":[%s]}' % (sha, ops))
    r = subprocess.run([str(sellbox.binary.resolve()), "docs", "apply", "--file", "n.xlsx", "--plan", "p.json",
                        "--out", "m.xlsx"], cwd=tmp_path, env=sellbox.env, capture_output=True, text=True,
                       timeout=30 * SLOWDOWN)
    assert r.returncode == 0, r.stdout + r.stderr
    with zipfile.ZipFile(tmp_path / "m.xlsx") as book:
        root = ET.fromstring(book.read("xl/worksheets/sheet1.xml"))
    set_values = {c.get("r"): c.find("m:v", NS).text for c in root.iter(f"{{{NS['m']}}}c") if c.get("r").endswith("9")}
    assert [set_values[f"{col}9"] for col in "ABCDEG"] == [c[2] for c in shown if c]


def test_a_number_past_a_doubles_range_is_refused_by_where_it_stands(sellbox, tmp_path):
    cfg = tmp_path / "cfg.json"
    cfg.write_text('{"sheets":[{"name":"N","rows":[[1],[2,1e400]]}]}')
    r = generate(sellbox, tmp_path, str(cfg), "--output", "n.xlsx")
    assert r.returncode == 30 and "sheets[0].rows[1][1] holds the number 1e400" in error_of(r)["message"], r.stdout
    assert not (tmp_path / "n.xlsx").exists()


@pytest.mark.skipif(office() is None,
                    reason="LibreOffice is not installed (scripts/install-deps.sh installs libreoffice-calc-nogui)")
def test_generated_workbook_opens_in_libreoffice(sellbox, tmp_path, config):
    assert generate(sellbox, tmp_path, str(config), "--output", "book.xlsx").returncode == 0
    rows = office_csv(tmp_path / "book.xlsx", tmp_path / "office")
    assert rows[0] == ["名称", "数量"]
    assert rows[1][0] == " x" and rows[1][1] in ("7", "007")
    assert rows[3] == ["1e5", "TRUE"]  # a boolean cell, which LibreOffice spells in capitals


@pytest.mark.parametrize("content,reason", [
    (None, "invalid_parameter_value"),
    ("null", "invalid_data"),
    ('{"sheets":[]}', "invalid_data"),
    ('{"sheets":[{"name":"a","rows":"x"}]}', "invalid_json_structure"),
    ("{", "invalid_json_structure"),
    ('{"sheets":[{"name":"a"}]} trailing', "invalid_json_structure"),
])
def test_bad_configurations_follow_the_contract(sellbox, tmp_path, content, reason):
    cfg = tmp_path / "cfg.json"
    if content is not None:
        cfg.write_text(content)
    target = tmp_path / "keep.xlsx"
    target.write_bytes(b"old workbook")
    r = generate(sellbox, tmp_path, str(cfg), "--output", str(target))
    assert r.returncode == 30, r.stdout + r.stderr
    assert error_of(r)["reason"] == reason
    assert target.read_bytes() == b"old workbook"  # the workbook path never gets an envelope


def test_errors_come_in_contract_order(sellbox, tmp_path, config):
    bad = tmp_path / "bad.json"
    bad.write_text("{")
    # A malformed configuration is reported before a missing --output.
    assert error_of(generate(sellbox, tmp_path, str(bad)))["reason"] == "invalid_json_structure"
    missing = generate(sellbox, tmp_path, str(config))
    assert missing.returncode == 33 and error_of(missing)["reason"] == "missing_required_parameter"

    (tmp_path / "link").symlink_to(tmp_path.parent)
    for output in ("bad\x07name.xlsx", "link/escaped.xlsx"):
        refused = generate(sellbox, tmp_path, str(config), "--output", output)
        assert refused.returncode == 30 and error_of(refused)["reason"] == "invalid_parameter_value", output
    assert not (tmp_path.parent / "escaped.xlsx").exists()

    unnamed = write_config(tmp_path / "unnamed.json", [{"name": "a"}, {"name": ""}, {"name": "c"}])
    r = generate(sellbox, tmp_path, str(unnamed), "--output", "u.xlsx")
    assert r.returncode == 30
    err = error_of(r)
    assert err["reason"] == "invalid_data" and "sheet 1 missing name" in err["message"]
    assert not (tmp_path / "u.xlsx").exists()

    clash = write_config(tmp_path / "clash.json", [{"name": "Data"}, {"name": "DATA"}])
    r = generate(sellbox, tmp_path, str(clash), "--output", "c.xlsx")
    assert r.returncode == 30 and "repeats the name of sheet 0" in error_of(r)["message"]

    reserved = write_config(tmp_path / "reserved.json", [{"name": "Data"}, {"name": "History"}])
    r = generate(sellbox, tmp_path, str(reserved), "--output", "h.xlsx")
    assert r.returncode == 30 and 'sheet 1 name "History" is reserved' in error_of(r)["message"]
    assert not (tmp_path / "h.xlsx").exists()

    two = generate(sellbox, tmp_path, str(config), str(config), "--output", "x.xlsx")
    assert two.returncode != 0 and "accepts 1 arg(s), received 2" in two.stdout + two.stderr
