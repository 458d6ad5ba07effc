"""`sellbox workflow analysis-brief export-detail` against the loopback fake
gateway: a product export paged to its reported total gives the receipt and
a workbook read back here, an export that cannot prove completeness writes
no file, and unsafe output paths or bad flags fail before any request."""

import hashlib
import json
import os

import pytest

from e2e_support import SLOWDOWN, read_xlsx_sheet
from fake_gateway import domain_tool

PATH = ["workflow", "analysis-brief", "export-detail"]
NS = {"m": "http://schemas.openxmlformats.org/spreadsheetml/2006/main"}


def tool(name):
    return domain_tool("advisor", name)


TOOLS = [tool(n) for n in ("data_compass_shop_product", "data_compass_visitor_detail",
                           "data_compass_account_summary")]


def args_of(call):
    args = call["arguments"]
    return args.get("request", args) if isinstance(args.get("request"), dict) else args


def product_rows(start, count):
    return [{"productId": 10000000000000000000 + i, "views": 100 - i, "title": f"P{i}"} for i in range(start, start + count)]


def serve(gateway, pages):
    """Answers the n-th proxy call with pages[n] (a product-shaped reply)."""
    answers = list(pages)

    def answer(request):
        return answers.pop(0) if answers else {"success": False, "errorMsg": "no more pages"}

    gateway.serve_tools(TOOLS)
    gateway.reply("POST", "/mcp/proxy", 200, answer)
    return gateway


def page(rows, total=None):
    data = {"data": rows}
    if total is not None:
        data["recordCount"] = total
    return {"success": True, "data": data}


def export(sellbox, gateway, root, *extra, agent=True):
    """Runs the export; agent=False prints the full error payload (agent mode
    keeps only its compact core)."""
    env = gateway.env() if agent else dict(gateway.env(), SELLBOX_AGENT_MODE="0")
    return sellbox.run(*PATH, "--workspace-root", str(root), *extra, env=env, timeout=60 * SLOWDOWN)


# Error messages carry the envelope's localised category label in front.


def receipt(r):
    """The receipt: agent mode prints its members beside success and meta."""
    out = json.loads(r.stdout)
    assert out["success"] is True
    return {k: v for k, v in out.items() if k not in ("success", "meta")}


def test_product_export_pages_to_total_and_writes_workbook(sellbox, gateway, tmp_path):
    serve(gateway, [page(product_rows(0, 20), 45), page(product_rows(20, 20), "45"), page(product_rows(40, 5), 45)])
    root = tmp_path / "ws"
    root.mkdir()
    r = export(sellbox, gateway, root, "--type", "product", "--start-date", "2026-01-01", "--end-date", "2026-01-07",
               "--output-file", "out/products.xlsx")
    assert r.returncode == 0, r.stdout + r.stderr
    data = receipt(r)
    out = root / "out" / "products.xlsx"
    assert data == {
        "type": "product", "source_complete": True, "status": "success", "row_count": 45, "pages_fetched": 3,
        "stop_reason": "total_reached", "output_path": str(out), "sha256": data["sha256"], "warnings": [],
        "enrichment_status": "not_applicable", "missing_field_counts": {},
    }
    assert data["sha256"] == hashlib.sha256(out.read_bytes()).hexdigest()
    sent = [args_of(c.json()) for c in gateway.received("POST", "/mcp/proxy")]
    assert [s["pageNo"] for s in sent] == [1, 2, 3]
    assert all(s["statDate"] == "2026-01-07" and "startDate" not in s for s in sent)

    names, sheet, rows = read_xlsx_sheet(out)
    assert names == ["商品明细"]
    assert len(rows) == 46
    assert rows[0] == {"A": "productId", "B": "title", "C": "views"}
    # A 20-digit id keeps every digit as text; views stay numbers.
    assert rows[1] == {"A": "10000000000000000000", "B": "P0", "C": "100"}
    assert rows[45]["A"] == "10000000000000000044"
    assert sheet.find("m:autoFilter", NS).get("ref") == "A1:C46"
    assert sheet.find(".//m:pane", NS).get("topLeftCell") == "A2"
    assert sorted(os.listdir(root / "out")) == ["products.xlsx"]


def test_json_output_of_an_empty_visitor_export(sellbox, gateway, tmp_path):
    serve(gateway, [{"success": True, "data": {"data": {"data": []}}}])
    r = export(sellbox, gateway, tmp_path, "--type", "visitor", "--start-date", "2026-01-01",
               "--end-date", "2026-01-07", "--output-file", "v.json")
    assert r.returncode == 0, r.stdout + r.stderr
    data = receipt(r)
    assert (data["row_count"], data["pages_fetched"], data["stop_reason"]) == (0, 1, "empty_first_page")
    assert (tmp_path / "v.json").read_text() == '{\n  "rows": [],\n  "type": "visitor"\n}'
    sent = args_of(gateway.received("POST", "/mcp/proxy")[0].json())
    assert (sent["pageNO"], sent["orderModel"], sent["startDate"]) == (1, "desc", "2026-01-01")


def test_incomplete_export_writes_no_file(sellbox, gateway, tmp_path):
    serve(gateway, [page(product_rows(0, 20)), page([])])
    r = export(sellbox, gateway, tmp_path, "--type", "product", "--end-date", "2026-01-07",
               "--output-file", "p.xlsx", agent=False)
    assert r.returncode == 30, r.stdout + r.stderr
    error = json.loads(r.stdout)["error"]
    assert error["reason"] == "pagination_incomplete"
    assert error["message"].endswith("detail source returned an empty page after a full page")
    assert (error["source_complete"], error["row_count"], error["pages_fetched"], error["stop_reason"]) == (
        False, 20, 2, "unexpected_empty_page")
    assert not (tmp_path / "p.xlsx").exists()
    assert [p.name for p in tmp_path.iterdir() if p.name.startswith(".analysis-brief")] == []


@pytest.mark.parametrize("pages", [[{"success": True, "data": {}}], [page(product_rows(0, 20), 10)]],
                         ids=["empty answer", "rows over total"])
def test_an_answer_the_export_cannot_use_is_the_service_s(sellbox, gateway, tmp_path, pages):
    serve(gateway, pages)
    r = export(sellbox, gateway, tmp_path, "--type", "product", "--end-date", "2026-01-07",
               "--output-file", "p.xlsx", agent=False)
    assert r.returncode == 12, r.stdout + r.stderr
    error = json.loads(r.stdout)["error"]
    assert (error["reason"], error.get("subreason")) == ("mcp_invalid_response", "response_structure_conflict"), error
    assert not (tmp_path / "p.xlsx").exists()


@pytest.mark.parametrize("output,extra,reason,message", [
    ("a/../p.xlsx", [], "invalid_parameter_value", "--output-file must not contain parent traversal"),
    ("{outside}/p.xlsx", [], "invalid_parameter_value", "--output-file must stay within --workspace-root"),
    ("linked/p.xlsx", [], "invalid_parameter_value", "--output-file path must not contain symbolic links"),
    ("p.csv", [], "invalid_parameter_value", "--output-file extension does not match detail type"),
    ("exists.xlsx", [], "output_would_overwrite_input",
     "detail output already exists; choose a new path or explicitly use --overwrite"),
    ("p.xlsx", ["--trade-status", "all"], "invalid_parameter_value",
     "--trade-status only supports all or undeliver with --type trade"),
    ("p.xlsx", ["--page-size", "201"], "invalid_parameter_value",
     "--page-size must be 1..200 and --max-pages must be 1..500"),
    ("p.xlsx", ["--max-duration", "0s"], "invalid_parameter_value",
     "--page-size must be 1..200 and --max-pages must be 1..500"),
])
def test_refusals_before_any_request(sellbox, gateway, tmp_path, output, extra, reason, message):
    serve(gateway, [])
    root = tmp_path / "ws"
    root.mkdir()
    outside = tmp_path / "outside"
    outside.mkdir()
    os.symlink(outside, root / "linked")
    (root / "exists.xlsx").write_bytes(b"keep")
    r = export(sellbox, gateway, root, "--type", "product", "--end-date", "2026-01-07",
               "--output-file", output.format(outside=outside), *extra)
    assert r.returncode == 30, r.stdout + r.stderr
    error = json.loads(r.stdout)["error"]
    assert error["reason"] == reason and error["message"].endswith(message), error
    assert gateway.received() == []
    assert (root / "exists.xlsx").read_bytes() == b"keep"
    assert os.listdir(outside) == []


def test_trade_page_size_limit_has_a_hint(sellbox, gateway, tmp_path):
    serve(gateway, [])
    r = export(sellbox, gateway, tmp_path, "--type", "trade", "--page-size", "60", "--start-date", "2026-01-01",
               "--end-date", "2026-01-02", agent=False)
    assert r.returncode == 30
    error = json.loads(r.stdout)["error"]
    assert error["message"].endswith("--page-size for trade must not exceed 50")
    assert error["hint"] == "Omit --page-size to use the safe default 20."
    assert gateway.received() == []
