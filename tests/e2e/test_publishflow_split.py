"""The split stage end to end: a seller's multi-product workbook (written by
openpyxl) and a GBK CSV are scanned, then cut into one directory per product
whose single-row workbook a plain ZIP reader reads back."""

import datetime
import json
import time
import zipfile

import openpyxl

from e2e_support import ok_data, read_xlsx_sheet


def read_rows(path):
    """Sheet names and the first sheet's rows as lists from column A."""
    names, _, rows = read_xlsx_sheet(path)
    width = lambda cells: max((ord(col) - ord("A") + 1 for col in cells), default=0)  # within A..Z here
    return names, [[cells.get(chr(ord("A") + i), "") for i in range(width(cells))] for cells in rows]


def seller_workbook(path):
    wb = openpyxl.Workbook()
    ws = wb.active
    ws.title = "商品"
    ws.append(["2024 春季新品"])
    ws.append(["颜色", "名称", "折扣", "上架日期"])
    ws.append(["Red", "杯子", 0.125, datetime.date(2024, 1, 15)])
    ws.append([])
    ws.append([None, "盘子", 0.5, None])
    ws["C3"].number_format = "0.0%"
    ws["C5"].number_format = "0%"
    ws.merge_cells("A3:A5")
    wb.create_sheet("备注").append(["说明"])
    wb.save(path)


def test_scan_then_split_a_workbook_with_merged_cells(sellbox, tmp_path):
    work = tmp_path / "work"
    (work / "pics").mkdir(parents=True)
    seller_workbook(work / "list.xlsx")
    (work / "cover.png").write_bytes(b"cover")
    (work / "pics" / "a.jpg").write_bytes(b"a")

    data = ok_data(sellbox.run("--format", "json", "publishflow", "split-material", "--work_dir", str(work)))
    assert data == {"scanResultPath": str(work / "scan_result.json"), "filesCount": 1, "imageDirsCount": 1}
    scan = json.loads((work / "scan_result.json").read_text())
    sheet = scan["files"][0]["sheets"][0]
    assert [s["name"] for s in scan["files"][0]["sheets"]] == ["商品", "备注"]
    assert sheet["merged_ranges_detail"] == ["A3:A5"]
    assert sheet["row_stats"] == [1, 4, 4, 0, 2]
    assert sheet["sample_rows"][2] == {"A": "Red", "B": "杯子", "C": "12.5%", "D": "2024-01-15"}
    assert scan["image_dirs"] == [{"dir": "pics", "image_count": 1, "images": ["a.jpg"]}]

    data = ok_data(sellbox.run("--format", "json", "publishflow", "split-material", "--work_dir", str(work),
                               "--split", "--target-file", "list.xlsx", "--target-sheet", "商品",
                               "--header-row", "2"))
    assert data == {"splitManifestPath": str(work / "split_manifest.json"), "split": True, "count": 3,
                    "cleanedOldDirs": 0}
    manifest = json.loads((work / "split_manifest.json").read_text())
    # The merged A3:A5 reaches rows 4 and 5, so the otherwise blank row 4
    # becomes a product carrying only the colour.
    assert [(p["index"], p["source_row"], p["non_empty_cells"]) for p in manifest["products"]] == \
        [(1, 3, 4), (2, 4, 1), (3, 5, 3)]
    assert manifest["source_sheet"] == "商品" and manifest["header_row"] == 2 and manifest["image_dirs"] is None

    header = ["颜色", "名称", "折扣", "上架日期"]
    expected = {1: ["Red", "杯子", "12.5%", "2024-01-15"], 3: ["Red", "盘子", "50%"]}
    for index, row in expected.items():
        product = work / f"split_product_{index:03d}"
        names, rows = read_rows(product / f"product_{index:03d}.xlsx")
        assert names == ["商品"]
        assert rows == [header, row]
        assert (product / "cover.png").read_bytes() == b"cover"
        assert not (product / "a.jpg").exists()


def test_gbk_csv_splits_into_csv_sheets(sellbox, tmp_path):
    work = tmp_path / "work"
    work.mkdir()
    (work / "goods.csv").write_bytes("名称,价格\r\n红色杯子,12\r\n\r\n蓝色碗,\"8,5\"\r\n".encode("gbk"))
    (work / "split_product_old").mkdir()

    scan = ok_data(sellbox.run("--format", "json", "publishflow", "split-material", "--work_dir", str(work)))
    assert scan["filesCount"] == 1
    data = ok_data(sellbox.run("--format", "json", "publishflow", "split-material", "--work_dir", str(work),
                               "--split", "--target-file", "goods.csv"))
    assert data["count"] == 2 and data["cleanedOldDirs"] == 1
    assert not (work / "split_product_old").exists()
    names, rows = read_rows(work / "split_product_002" / "product_002.xlsx")
    assert names == ["CSV"]
    assert rows == [["名称", "价格"], ["蓝色碗", "8,5"]]
    manifest = json.loads((work / "split_manifest.json").read_text())
    assert manifest["source_sheet"] == "CSV" and manifest["source_file"] == "goods.csv"


def test_halts_are_successes_a_missing_input_is_refused_and_the_legacy_line_reaches_the_stage(sellbox, tmp_path):
    work = tmp_path / "work"
    work.mkdir()
    (work / "old.xls").write_bytes(b"legacy")
    data = ok_data(sellbox.run("--format", "json", "publishflow", "split-material", "--work_dir", str(work)))
    assert data["status"] == "pending_fix" and data["details"] == ["old.xls"] and data["workDir"] == str(work)

    # A work directory or target file still missing after a short wait is
    # refused by name, not answered as a halt to retry.
    for extra in ([], ["--split", "--target-file", "none.csv"]):
        folder = work / "late" if not extra else work
        started = time.monotonic()
        r = sellbox.run("--format", "json", "publishflow", "split-material", "--work_dir", str(folder), *extra)
        error = json.loads(r.stdout)["error"]
        assert r.returncode == 30 and error["reason"] == "missing_required_file", r.stdout
        assert str(folder / ("none.csv" if extra else "")).rstrip("/") in error["message"]
        assert time.monotonic() - started >= 1.9

    r = sellbox.run("ulvo", "product", "split-material", "--work_dir", str(work), "--split", "--target-file",
                    "a.xlsm", "--format", "json")
    assert "[deprecated] `sellbox ulvo product split-material`" in r.stderr
    assert ok_data(r)["message"] == "不支持的文件格式: .xlsm"
    assert sorted(p.name for p in work.iterdir()) == ["old.xls"]


def test_fractions_and_the_builtin_short_date_read_as_shown(sellbox, tmp_path):
    work = tmp_path / "work"
    work.mkdir()
    wb = openpyxl.Workbook()
    ws = wb.active
    ws.append(["尺寸", "比例", "日期"])
    ws.append([1.5, 0.3125, datetime.date(2024, 1, 15)])
    # openpyxl stores these three codes as the built-in formats 12, 13 and 14.
    ws["A2"].number_format = "# ?/?"
    ws["B2"].number_format = "# ??/??"
    ws["C2"].number_format = "mm-dd-yy"
    wb.save(work / "sizes.xlsx")
    with zipfile.ZipFile(work / "sizes.xlsx") as z:
        styles = z.read("xl/styles.xml").decode()
    assert all(f'numFmtId="{n}"' in styles for n in (12, 13, 14))

    ok_data(sellbox.run("--format", "json", "publishflow", "split-material", "--work_dir", str(work)))
    scan = json.loads((work / "scan_result.json").read_text())
    assert scan["files"][0]["sheets"][0]["sample_rows"][1] == {"A": "1 1/2", "B": "5/16", "C": "2024-01-15"}


def test_a_formula_without_a_cached_value_is_scanned_and_split_as_its_formula(sellbox, tmp_path):
    work = tmp_path / "work"
    work.mkdir()
    wb = openpyxl.Workbook()  # openpyxl stores no cached values
    ws = wb.active
    ws.title = "商品"
    ws.append(["名称", "价格", "数量"])
    ws.append(["杯子", "=C2*2", 3])
    ws.append([None, "=_xlfn.CONCAT(A2)", None])
    wb.save(work / "list.xlsx")

    ok_data(sellbox.run("--format", "json", "publishflow", "split-material", "--work_dir", str(work)))
    sheet = json.loads((work / "scan_result.json").read_text())["files"][0]["sheets"][0]
    assert sheet["sample_rows"][1:] == [{"A": "杯子", "B": "=C2*2", "C": "3"}, {"A": "", "B": "=CONCAT(A2)"}]
    assert sheet["row_stats"] == [3, 3, 1] and sheet["data_rows"] == 3

    data = ok_data(sellbox.run("--format", "json", "publishflow", "split-material", "--work_dir", str(work),
                               "--split", "--target-file", "list.xlsx", "--target-sheet", "商品"))
    assert data["count"] == 2
    _, rows = read_rows(work / "split_product_001" / "product_001.xlsx")
    assert rows == [["名称", "价格", "数量"], ["杯子", "=C2*2", "3"]]


def rewritten_sheet(path, cell, replacement):
    """`path` with the cell `cell` of its first sheet replaced by `replacement` (raw XML)."""
    import re
    with zipfile.ZipFile(path) as z:
        parts = {n: z.read(n) for n in z.namelist()}
    xml = parts["xl/worksheets/sheet1.xml"].decode()
    parts["xl/worksheets/sheet1.xml"] = re.sub(rf'<c r="{cell}"[^>]*?(?:/>|>.*?</c>)', replacement, xml).encode()
    with zipfile.ZipFile(path, "w") as z:
        for n, b in parts.items():
            z.writestr(n, b)


def test_a_cell_past_the_workbook_limit_is_named_before_anything_is_written(sellbox, tmp_path):
    work = tmp_path / "work"
    work.mkdir()
    wb = openpyxl.Workbook()
    wb.active.title = "S"
    for row in (["名称", "说明"], ["a", "x"], ["b", "y"]):
        wb.active.append(row)
    wb.save(work / "list.xlsx")
    rewritten_sheet(work / "list.xlsx", "B3", '<c r="B3" t="inlineStr"><is><t>' + "长" * 32768 + "</t></is></c>")
    data = ok_data(sellbox.run("--format", "json", "publishflow", "split-material", "--work_dir", str(work),
                               "--split", "--target-file", "list.xlsx", "--target-sheet", "S", "--header-row", "1"))
    assert data["status"] == "pending_fix" and "第 3 行 B 列" in data["message"] and "32768" in data["message"], data
    assert sorted(p.name for p in work.iterdir()) == ["list.xlsx"]


def test_a_phonetic_guide_is_not_written_into_the_product(sellbox, tmp_path):
    work = tmp_path / "work"
    work.mkdir()
    wb = openpyxl.Workbook()
    wb.active.title = "S"
    for row in (["名称", "说明"], ["a", "x"]):
        wb.active.append(row)
    wb.save(work / "list.xlsx")
    rewritten_sheet(work / "list.xlsx", "B2", '<c r="B2" t="inlineStr"><is><r><t>豊田</t></r>'
                                              '<rPh sb="0" eb="2"><t>トヨタ</t></rPh></is></c>')
    ok_data(sellbox.run("--format", "json", "publishflow", "split-material", "--work_dir", str(work),
                        "--split", "--target-file", "list.xlsx", "--target-sheet", "S", "--header-row", "1"))
    _, rows = read_rows(work / "split_product_001" / "product_001.xlsx")
    assert rows == [["名称", "说明"], ["a", "豊田"]]
