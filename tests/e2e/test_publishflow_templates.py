"""Template stages of `publishflow` end to end: template workbooks exported
from a product JSON, a reference template built from a store product on the
fake gateway, and the category check against the marketplace's prediction."""

import json
import time
import zipfile
import xml.etree.ElementTree as ET

import pytest

from e2e_support import XLSX_NS, office, office_csv, ok_data

CDN = "https://img1.ulvo-static.com/"


def tool_text(body):
    return {"success": True, "data": {"content": [{"type": "text", "text": json.dumps(body)}]}}


def unknown_tool(name):
    return {"success": True, "data": {"isError": True, "content": [{"type": "text", "text": "Unknown tool: " + name}]}}


def stage(sellbox, gateway, *args):
    return sellbox.run("--format", "json", "publishflow", *args, env=gateway.env())


def sheet_xml(path, n):
    with zipfile.ZipFile(path) as z:
        return ET.fromstring(z.read("xl/worksheets/sheet%d.xml" % n))


def test_export_twice_in_a_day_then_reads_back(sellbox, gateway, tmp_path):
    product = {"basicInfo": {"productTitle": "Steel Cup", "images": ["https://cdn/a.jpg"]},
               "trade": {"sku": [{"unitPrice": 12.0}]}}
    src = tmp_path / "product.json"
    src.write_text(json.dumps(product), encoding="utf-8")
    args = ("export-template-excel", "--in", str(src), "--category", "杯子")
    first = ok_data(stage(sellbox, gateway, *args))
    second = ok_data(stage(sellbox, gateway, *args))
    today = time.strftime("%m%d")  # the machine's local date
    assert first["templatePaths"] == [str(tmp_path / "杯子发品模版.xlsx")]
    assert second["templatePaths"] == [str(tmp_path / ("杯子发品模版%s.xlsx" % today))]
    assert (first["templateName"], first["productCount"]) == ("杯子发品模版", 1)

    path = first["templatePaths"][0]
    with zipfile.ZipFile(path) as z:
        book = ET.fromstring(z.read("xl/workbook.xml"))
    names = [s.get("name") for s in book.find("m:sheets", XLSX_NS)]
    assert names == ["模版信息", "商品图策略", "使用说明", "基线JSON"]
    for n in range(1, 5):
        pane = sheet_xml(path, n).find(".//m:pane", XLSX_NS)
        assert (pane.get("topLeftCell"), pane.get("state"), pane.get("activePane")) == ("A2", "frozen", "bottomLeft")
    # Every header cell of the first sheet carries the one header style.
    header = sheet_xml(path, 1).find("m:sheetData", XLSX_NS)[0]
    assert len({c.get("s") for c in header.findall("m:c", XLSX_NS)}) == 1
    assert gateway.tool_calls() == []

    if office():
        rows = office_csv(path, tmp_path / "office")
        assert rows[0][0] == "模版名称" and rows[1][:2] == ["杯子发品模版", "Steel Cup"]


def test_export_refuses_a_category_leading_out_of_the_directory(sellbox, gateway, tmp_path):
    src = tmp_path / "product.json"
    src.write_text('{"basicInfo": {"productTitle": "A"}}', encoding="utf-8")
    data = ok_data(stage(sellbox, gateway, "export-template-excel", "--in", str(src), "--category", "../x"))
    assert data["status"] == "pending_fix" and "../x" in data["message"]
    assert list(tmp_path.parent.glob("*发品模版*")) == [] and list(tmp_path.glob("*.xlsx")) == []


def test_query_reference_product_writes_its_template(sellbox, gateway, tmp_path):
    reference = {
        "categoryId": 201234567890, "title": {"defaultText": "Steel Cup"}, "productId": 123,
        "mediaInfoDTO": {"companyImages": [{"imageUrl": CDN + "f.jpg?x=1", "imageSet": {"name": "Factory"}},
                                           {"imageUrl": "https://elsewhere.example/g.jpg"}]},
    }
    envelope = {"success": True, "model": {"productQueryResult": json.dumps(reference),
                                           "descComponentData": json.dumps({"bodyLayout": []})}}
    gateway.reply("POST", "/mcp/proxy", 200, tool_text({"data": json.dumps(envelope)}))
    data = ok_data(stage(sellbox, gateway, "query-template-info-by-id", "--productId", "00123",
                         "--work_dir", str(tmp_path)))
    [call] = gateway.tool_calls()
    assert call["name"] == "query_product_by_id" and call["arguments"] == {"productId": 123}
    saved = tmp_path / "template" / "ref_00123.json"
    assert data["savedPath"] == str(saved) and data["status"] == "done"
    assert (data["categoryId"], data["title"], data["textCount"], data["companyImageCount"]) == \
        ("201234567890", "Steel Cup", 3, 1)
    template = json.loads(saved.read_text(encoding="utf-8"))
    assert template == {"categoryId": "201234567890", "title": "Steel Cup",
                        "texts": ["Steel Cup", "Product Id: 123", "Company Image [Factory]: " + CDN + "f.jpg"]}
    assert "raw_response" not in data and "_raw_response" not in json.dumps(data)

    # The check reads the category id from the reference template.
    (tmp_path / "result").mkdir()
    (tmp_path / "result" / "extracted_texts.json").write_text('[{"content": "steel cup"}]', encoding="utf-8")
    (tmp_path / "result" / "image_list.json").write_text(json.dumps([CDN + "a.jpg", "local.jpg"]), encoding="utf-8")
    gateway.reply("POST", "/mcp/proxy", 200, tool_text(
        {"success": True, "data": json.dumps([{"cateId": 201234567890, "catePath": "Home > Cups"}])}))
    checked = ok_data(stage(sellbox, gateway, "check-category", "--work_dir", str(tmp_path)))
    assert (checked["status"], checked["conflict"], checked["templateCategoryId"]) == ("done", False, "201234567890")
    args = gateway.tool_calls()[-1]["arguments"]
    assert gateway.tool_calls()[-1]["name"] == "predict_category"
    assert (args["textInfo"], args["imageInfo"]) == ('["steel cup"]', json.dumps([CDN + "a.jpg"], separators=(",", ":")))


# A refusal keeps the service's words (11), a fault on the way keeps its
# transport reason (13).
@pytest.mark.parametrize("reply, code, reason, words", [
    ((200, unknown_tool("query_product_by_id")), 10, "mcp_tool_not_found", None),
    ((404, b"no route"), 13, "gateway_http_error", None),
    ((200, {"success": False, "error": "boom"}), 11, "mcp_upstream_rejected", "boom"),
    ((429, {"success": False, "errorMsg": "too many requests"}), 11, "mcp_rate_limited", None),
    ((200, b""), 12, "gateway_error", None),
], ids=["no such tool", "http error", "envelope failure", "rate limit", "blank answer"])
def test_a_query_that_fails_saves_nothing(sellbox, gateway, tmp_path, reply, code, reason, words):
    gateway.reply("POST", "/mcp/proxy", *reply)
    r = stage(sellbox, gateway, "query-template-info-by-id", "--productId", "42", "--work_dir", str(tmp_path))
    assert r.returncode == code, r.stdout + r.stderr
    err = json.loads(r.stdout)["error"]
    assert err["reason"] == reason, err
    assert words is None or words in err["message"], err
    assert not (tmp_path / "template").exists()


@pytest.mark.parametrize("reply", [
    (200, unknown_tool("predict_category")),
    (200, tool_text({"success": False, "errorMsg": "busy"})),
])
def test_check_category_is_skipped_when_the_prediction_fails(sellbox, gateway, tmp_path, reply):
    gateway.reply("POST", "/mcp/proxy", *reply)
    r = stage(sellbox, gateway, "check-category", "--work_dir", str(tmp_path), "--template-category-id", "201",
              "--text", "steel cup")
    data = ok_data(r)
    assert data["status"] == "skipped"
    assert data["next_step"] == "继续 material-collect --template 打包上传, 类目以云端解析结果为准"
