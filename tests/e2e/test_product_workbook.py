"""Product and completeness workbooks end to end: rendered by the program,
read back by a plain ZIP reader (and LibreOffice where it is installed),
edited by the seller with openpyxl and parsed back into JSON."""

import json
import re
import time
import xml.etree.ElementTree as ET
import zipfile

import openpyxl
import pytest

from e2e_support import SLOWDOWN, error_with, office, office_csv, ok_data

NS = {"m": "http://schemas.openxmlformats.org/spreadsheetml/2006/main",
      "r": "http://schemas.openxmlformats.org/officeDocument/2006/relationships"}
M = "{%s}" % NS["m"]


def col_index(ref):
    n = 0
    for ch in re.match(r"[A-Z]+", ref).group(0):
        n = n * 26 + ord(ch) - ord("A") + 1
    return n - 1


def read_book(path):
    """{sheet name: rows as lists of texts} in workbook order, and per sheet
    the font colour of each cell ({(row, col): "FFFF0000"})."""
    with zipfile.ZipFile(path) as z:
        book = ET.fromstring(z.read("xl/workbook.xml"))
        rels = ET.fromstring(z.read("xl/_rels/workbook.xml.rels"))
        targets = {r.get("Id"): r.get("Target") for r in rels}
        shared = []
        if "xl/sharedStrings.xml" in z.namelist():
            for si in ET.fromstring(z.read("xl/sharedStrings.xml")).findall("m:si", NS):
                shared.append("".join(t.text or "" for t in si.iter(M + "t")))
        styles = ET.fromstring(z.read("xl/styles.xml"))
        fonts = []
        for font in styles.find("m:fonts", NS):
            color = font.find("m:color", NS)
            fonts.append(color.get("rgb") if color is not None else None)
        xfs = [fonts[int(xf.get("fontId", "0"))] for xf in styles.find("m:cellXfs", NS)]
        sheets, colours = {}, {}
        for s in book.find("m:sheets", NS):
            target = targets[s.get("{%s}id" % NS["r"])].lstrip("/")
            part = target if target.startswith("xl/") else "xl/" + target
            root = ET.fromstring(z.read(part))
            rows, colour = [], {}
            for row in root.find("m:sheetData", NS):
                r = int(row.get("r")) - 1
                while len(rows) <= r:
                    rows.append([])
                for c in row.findall("m:c", NS):
                    ci = col_index(c.get("r"))
                    colour[(r, ci)] = xfs[int(c.get("s", "0"))]
                    v = c.find("m:v", NS)
                    text = shared[int(v.text)] if v is not None and c.get("t") == "s" else (v.text if v is not None else "")
                    if text:
                        rows[r].extend([""] * (ci + 1 - len(rows[r])))
                        rows[r][ci] = text
            sheets[s.get("name")] = rows
            colours[s.get("name")] = colour
    return sheets, colours


def by_header(rows, r=1):
    return {h: (rows[r][i] if i < len(rows[r]) else "") for i, h in enumerate(rows[0])}


def run_json(sellbox, *args):
    return sellbox.run("--format", "json", "publishflow", *args)


PRODUCTS = [
    {"basicInfo": {"productTitle": "Steel bottle", "categoryName": "Bottles",
                   "images": [{"newImageUrl": f"https://img/{i}.jpg", "imageSetId": "k"} for i in range(3)]},
     "trade": {"sku": [{"skuCode": "S1", "unitPrice": 12.0}, {"skuCode": "S2", "unitPrice": 12.5}]},
     "fulfillment": {"pkgWeight": 1.2}, "categoryId": 7, "productId": "keep-me"},
    {"product": {"basicInfo": {"productTitle": "Cup",
                               "images": [{"newImageUrl": f"https://cup/{i}.jpg"} for i in range(5)]}},
     "publish_result": {"success": True}},
]


def test_render_then_parse_back_with_seller_edits(sellbox, tmp_path):
    src = tmp_path / "product.json"
    src.write_text(json.dumps(PRODUCTS))
    data = ok_data(run_json(sellbox, "render-product-excel", "--in", str(src)))
    xlsx = tmp_path / "Product.xlsx"
    assert data == {"excelPath": str(xlsx), "productCount": 2}
    sheets, _ = read_book(xlsx)
    assert list(sheets) == ["商品信息", "基线JSON"]
    info = sheets["商品信息"]
    headers = info[0]
    assert [h for h in headers if h.startswith("图片")] == ["图片1", "图片2", "图片3", "图片4", "图片5"]
    assert "阶梯价(最小起订量).1" in headers and "阶梯价(单件价格).1" in headers
    first, second = by_header(info, 1), by_header(info, 2)
    assert first["SKU1单价"] == "12" and first["SKU2单价"] == "12.5" and first["毛重"] == "1.2"
    assert first["图片4"] == "" and second["图片5"] == "https://cup/4.jpg"
    assert first["阶梯价(最小起订量).1"] == "" and first["阶梯价(单件价格).1"] == ""
    # The envelope's baseline is the inner product only.
    baseline = json.loads(sheets["基线JSON"][2][1])
    assert "publish_result" not in baseline and baseline["basicInfo"]["productTitle"] == "Cup"

    if office():
        rows = office_csv(xlsx, tmp_path / "office")
        assert rows[0][:3] == ["英文标题", "类目", "关键词"] and rows[1][0] == "Steel bottle"

    wb = openpyxl.load_workbook(xlsx)
    ws = wb["商品信息"]
    col = {c.value: c.column for c in ws[1]}
    ws.cell(row=2, column=col["英文标题"], value="  Steel bottle 2  ")
    ws.cell(row=2, column=col["图片1"]).value = None
    ws.cell(row=2, column=col["SKU2单价"], value="约 13.5 元")
    ws.cell(row=3, column=col["毛重"], value="2kg")
    wb.save(xlsx)

    data = ok_data(run_json(sellbox, "parse-product-excel", "--in", str(xlsx), "--require-image"))
    edited = tmp_path / "product_edited.json"
    assert data == {"jsonPath": str(edited), "productCount": 2}
    assert edited.read_text().endswith("}\n]\n")
    bottle, cup = json.loads(edited.read_text())
    assert bottle["basicInfo"]["productTitle"] == "Steel bottle 2"
    assert [i["newImageUrl"] for i in bottle["basicInfo"]["images"]] == ["https://img/1.jpg", "https://img/2.jpg"]
    assert bottle["basicInfo"]["images"][0]["imageSetId"] == "k"
    assert [s["unitPrice"] for s in bottle["trade"]["sku"]] == [12, 13.5]
    assert "categoryId" not in bottle and bottle["productId"] == "keep-me"
    assert cup["fulfillment"]["pkgWeight"] == 2


def test_baseline_cell_limit_writes_nothing(sellbox, tmp_path):
    base = json.dumps({"a": ""}, indent=2)
    for extra, ok in ((0, True), (1, False)):
        src = tmp_path / f"p{extra}.json"
        src.write_text(json.dumps({"a": "x" * (32700 - len(base) + extra)}))
        out = tmp_path / f"o{extra}.xlsx"
        r = run_json(sellbox, "render-product-excel", "--in", str(src), "--out", str(out))
        if ok:
            ok_data(r)
            assert out.exists()
        else:
            assert r.returncode == 30, r.stdout
            assert json.loads(r.stdout)["error"]["reason"] == "excel_cell_limit"
            assert not out.exists()
            assert [p.name for p in tmp_path.iterdir() if p.name.startswith(".o1")] == []


def seller_book(path, info_rows, baselines, sheets=("商品信息", "基线JSON")):
    wb = openpyxl.Workbook()
    ws = wb.active
    ws.title = sheets[0]
    for row in info_rows:
        ws.append(row)
    if len(sheets) > 1:
        b = wb.create_sheet(sheets[1])
        b.append(["英文标题", "基线JSON"])
        for text in baselines:
            b.append(["", text])
    wb.save(path)
    return str(path)


@pytest.mark.parametrize("sheets, baselines, probe", [
    (("商品信息", "基线JSON"), ['{"a": 1}'], {"isProductXlsx": True}),
    (("商品信息", "基线JSON"), ["null"], {"isProductXlsx": True}),
    (("Sheet", "基线JSON"), ['{"a": 1}'], {"isProductXlsx": False, "reason": "缺少 Sheet「商品信息」"}),
    (("商品信息",), [], {"isProductXlsx": False, "reason": "缺少 Sheet「基线JSON」"}),
    (("商品信息", "基线JSON"), ["[1]"], {"isProductXlsx": False, "reason": "Sheet「基线JSON」无有效 JSON 数据"}),
])
def test_probe_reasons(sellbox, tmp_path, sheets, baselines, probe):
    path = seller_book(tmp_path / "x.xlsx", [["英文标题"], ["t"]], baselines, sheets)
    assert ok_data(run_json(sellbox, "parse-product-excel", "--in", path, "--probe")) == probe
    assert not (tmp_path / "product_edited.json").exists()


def test_fission_and_count_mismatch(sellbox, tmp_path):
    rows = [["英文标题", "毛重"], ["A", "1"], ["B", "2"], ["C", "3"]]
    path = seller_book(tmp_path / "f.xlsx", rows, ['{"basicInfo": {"categoryName": "k"}, "catDesc": "d"}'])
    out = tmp_path / "out.json"
    assert ok_data(run_json(sellbox, "parse-product-excel", "--in", path, "--out", str(out)))["productCount"] == 3
    products = json.loads(out.read_text())
    assert [p["basicInfo"]["productTitle"] for p in products] == ["A", "B", "C"]
    assert [p["fulfillment"]["pkgWeight"] for p in products] == [1, 2, 3]
    assert all(p["basicInfo"]["categoryName"] == "k" and "catDesc" not in p for p in products)

    path = seller_book(tmp_path / "m.xlsx", rows, ["{}", "{}"])
    data = ok_data(run_json(sellbox, "parse-product-excel", "--in", path))
    assert data["status"] == "pending_fix" and data["details"] == {"code": "EXCEL_BAD_STRUCTURE"}
    assert data["message"] == "Sheet 1 有 3 行数据, Sheet 2 有 2 行基线 JSON, 数量不一致"
    assert data["next_step"].endswith("。修正后重试 parse-product-excel")


def test_formulas_without_a_cached_value_leave_the_baseline(sellbox, tmp_path):
    # openpyxl writes formulas without cached values; their text is no title,
    # and read for a number "=C2*3" would give 2.
    rows = [["英文标题", "毛重", "长"], ["=A1&B1", "=C2*3", "5"]]
    path = seller_book(tmp_path / "f.xlsx", rows, ['{"basicInfo": {"productTitle": "T"}, "fulfillment": {"pkgWeight": 1.5}}'])
    out = tmp_path / "out.json"
    assert ok_data(run_json(sellbox, "parse-product-excel", "--in", path, "--out", str(out)))["productCount"] == 1
    product = json.loads(out.read_text())
    assert product["basicInfo"]["productTitle"] == "T"
    assert product["fulfillment"] == {"pkgLength": 5, "pkgWeight": 1.5}


def test_completeness_then_parse_completed(sellbox, tmp_path):
    item = tmp_path / "item_001.json"
    item.write_text(json.dumps({"basicInfo": {"productTitle": "T", "categoryName": "C"},
                                "trade": {"sku": [{"skuCode": "A", "unitPrice": 3}, {"skuCode": "B"}]},
                                "detail": {"x": 1}}))
    out = tmp_path / "check.xlsx"
    data = ok_data(run_json(sellbox, "render-completeness-excel", "--product", str(item), "--out", str(out),
                            "--missing-fields", "trade.sku[4].unitPrice"))
    assert data["status"] == "done" and data["highlightedCols"] == 4
    sheets, colours = read_book(out)
    assert list(sheets) == ["商品信息"]
    rows = sheets["商品信息"]
    headers = rows[0]
    assert [h for h in headers if h.startswith("SKU") and h.endswith("编码")] == [f"SKU{n}编码" for n in range(1, 6)]
    red = {headers[c] for (r, c), colour in colours["商品信息"].items() if r == 1 and colour == "FFFF0000"}
    assert red == {"SKU5编码", "SKU5规格", "SKU5图片", "SKU5单价"}
    assert all(by_header(rows)[h] == "【待补充】" for h in red)
    assert by_header(rows)["SKU1单价"] == "3"

    wb = openpyxl.load_workbook(out)
    ws = wb.active
    col = {c.value: c.column for c in ws[1]}
    ws.cell(row=2, column=col["SKU5单价"], value="8.5")
    ws.cell(row=2, column=col["SKU3单价"], value="约 12 元")
    # A formula openpyxl writes has no cached value: nothing to write back
    # (read for a number, its text would give the 2 of C2).
    ws.cell(row=2, column=col["SKU1单价"], value="=C2*3")
    wb.save(out)
    done = tmp_path / "item_fixed.json"
    data = ok_data(run_json(sellbox, "parse-completed-excel", "--in", str(out), "--base", str(item),
                            "--out", str(done)))
    assert data["outPath"] == str(done)
    assert data["next_step"] == f"用更新后的 item JSON 重新发品: publish-from-json --input {done}"
    assert "SKU3单价" in data["appliedFields"] and "SKU5单价" in data["appliedFields"]
    assert "SKU1单价" not in data["appliedFields"]
    fixed = json.loads(done.read_text())
    skus = fixed["trade"]["sku"]
    assert len(skus) == 5 and skus[2] == {"skuAttributes": [], "unitPrice": 12} and skus[4]["unitPrice"] == 8.5
    assert skus[0]["unitPrice"] == 3
    assert fixed["basicInfo"]["categoryName"] == "C" and fixed["fulfillment"] == {}
    assert done.read_text().startswith('{"basicInfo":')

    r = run_json(sellbox, "render-completeness-excel", "--product", str(item), "--out", str(out),
                 "--missing-fields", "trade.sku[99999].unitPrice")
    assert ok_data(r)["status"] == "pending_fix"


def test_the_product_json_written_from_its_schema_example_renders_and_parses_back(sellbox, tmp_path):
    node = ok_data(sellbox.run("schema", "publishflow.render-product-excel", "--detail", "full"))
    described = node["input_files"]["in"]
    assert described["format"] == "json" and set(node["input_files"]) == {"in", "work_dir"}
    example = described["schema"]["example"]
    src = tmp_path / "product.json"
    src.write_text(json.dumps(example), encoding="utf-8")
    data = ok_data(run_json(sellbox, "render-product-excel", "--in", str(src)))
    assert data["productCount"] == 1
    parse = ok_data(sellbox.run("schema", "publishflow.parse-product-excel", "--detail", "full"))
    assert parse["input_files"]["in"]["format"] == "xlsx"
    assert ok_data(run_json(sellbox, "parse-product-excel", "--in", data["excelPath"]))["productCount"] == 1
    back = json.loads((tmp_path / "product_edited.json").read_text())
    back = back[0] if isinstance(back, list) else back
    assert back["basicInfo"]["productTitle"] == example["basicInfo"]["productTitle"]


@pytest.mark.parametrize("args, code, reason, named", [
    (["render-product-excel"], 33, "missing_required_parameter", "--in"),
    (["publish-from-json", "--input", "{d}/none.json"], 30, "missing_required_file", "{d}/none.json"),
    (["export-template-excel", "--in", "{d}/none.json", "--category", "c"], 30, "missing_required_file",
     "{d}/none.json"),
    (["parse-completed-excel", "--in", "{d}/none.xlsx", "--base", "{d}/base.json"], 30, "missing_required_file",
     "{d}/none.xlsx"),
    (["parse-completed-excel", "--in", "{d}/base.json", "--base", "{d}/none.json"], 30, "missing_required_file",
     "{d}/none.json"),
    (["parse-completed-excel", "--in", "{d}/base.json", "--base", "{d}/base.json"], 30, "invalid_input_file",
     "{d}/base.json"),
], ids=["render-no-in", "publish", "export", "parse-no-in", "parse-no-base", "parse-not-a-workbook"])
def test_an_input_the_caller_must_provide_is_refused_not_deferred(sellbox, tmp_path, args, code, reason, named):
    """A missing input ends in a named refusal, never exit 0 with an answer
    that asks for a retry; the late-file wait stays inside the run."""
    (tmp_path / "base.json").write_text('{"basicInfo": {}}', encoding="utf-8")
    started = time.monotonic()
    r = run_json(sellbox, *[a.format(d=tmp_path) for a in args])
    err = error_with(r, code, reason)
    assert named.format(d=tmp_path) in err["message"], err
    assert "retry_after_ms" not in r.stdout and time.monotonic() - started < 10 * SLOWDOWN


@pytest.mark.parametrize("rows,message", [
    # An ordinary workbook, not the completed template.
    ([["Name", "Price", "Weight"], ["Widget", "9.5", "2"]], "补全 Excel 不是补全表: 首个工作表「Goods」缺少必需列: 英文标题"),
    # The template whose every filled value fails its column.
    ([["英文标题", "毛重", "SKU1单价"], ["【待补充】", "N/A", "ask"]], "补全 Excel 中没有可回填的值"),
], ids=["ordinary workbook", "nothing applicable"])
def test_parse_completed_excel_writes_nothing_for_nothing_applied(sellbox, tmp_path, rows, message):
    wb = openpyxl.Workbook()
    wb.active.title = "Goods"
    for row in rows:
        wb.active.append(row)
    wb.save(tmp_path / "in.xlsx")
    item = tmp_path / "item.json"
    item.write_text('{"basicInfo": {"productTitle": "T"}}', encoding="utf-8")
    data = ok_data(run_json(sellbox, "parse-completed-excel", "--in", str(tmp_path / "in.xlsx"), "--base", str(item)))
    assert (data["status"], data["ready"], data["message"]) == ("pending_fix", False, message), data
    assert item.read_text(encoding="utf-8") == '{"basicInfo": {"productTitle": "T"}}'
