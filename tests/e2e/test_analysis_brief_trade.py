"""`sellbox workflow analysis-brief export-detail --type trade` against the
loopback fake gateway, which pages an order snapshot by `start`/`limit`: a
paid export of a few pages gives the receipt, the workbook and enriched
rows; the other scopes write JSON; a moving total fails and keeps the
checkpoint; retryable failures shrink the page size in batches of six."""

import hashlib
import json
import threading
import zipfile
import xml.etree.ElementTree as ET

import pytest

from fake_gateway import domain_tool as tool
from e2e_support import SLOWDOWN

PATH = ["workflow", "analysis-brief", "export-detail"]
NS = {"m": "http://schemas.openxmlformats.org/spreadsheetml/2006/main"}
RANGE = ["--start-date", "2025-12-31", "--end-date", "2026-01-02"]


TOOLS = [tool("trade", "list_trade_list_mcp"), tool("advisor", "data_compass_shop_product")]


def args_of(call):
    args = call["arguments"]
    return args.get("request", args) if isinstance(args.get("request"), dict) else args


def order(i, created="2026-01-01 10:00:00", status="undeliver"):
    """An order created on Pacific day 2025-12-31 (UTC+8 text), paid, one item."""
    return {
        "id": f"T{i:04d}", "createDate": created, "status": {"status": status},
        "payment": {"receivedAmount": {"amount": 10, "currency": {"currencyCode": "USD"}},
                    "totalAmount": {"amount": 12}},
        "subjectMatter": {"details": [{"productId": f"P{i % 3}", "name": f"Item {i % 3}", "skuCode": "S",
                                       "quantity": 1}]},
        "seller": "Ann",
    }


PRODUCTS = [{"productId": f"P{k}", "detailUrl": f"https://shop/p{k}", "prodImage": f"https://img/p{k}.jpg",
             "cateName": "Lamps", "prodLevel3": "A"} for k in range(3)]


class Snapshot:
    """Serves `orders` by start/limit; `total` and `fail` may bend replies."""

    def __init__(self, orders, total=None, fail=None):
        self.orders = orders
        self.total = total or (lambda start: len(orders))
        self.fail = fail or (lambda start, limit: False)
        self.lock = threading.Lock()
        self.trade_calls = []
        self.product_calls = []

    def __call__(self, request):
        call = request.json()
        args = args_of(call)
        if call["name"] == "data_compass_shop_product":
            with self.lock:
                self.product_calls.append(args)
            rows = PRODUCTS if args["pageNo"] == 1 else []
            return {"success": True, "data": {"data": rows}}
        start, limit = int(args["start"]), int(args["limit"])
        with self.lock:
            self.trade_calls.append((start, limit))
        if self.fail(start, limit):
            return {"success": False, "errorMsg": "upstream gateway timeout"}
        rows = self.orders[start:start + limit]
        return {"success": True, "data": {"tradeList": rows, "totalCount": self.total(start), "start": start}}


def serve(gateway, snapshot):
    gateway.serve_tools(TOOLS)
    gateway.reply("POST", "/mcp/proxy", 200, snapshot)
    return snapshot


def export(sellbox, gateway, root, *extra, agent=True):
    env = gateway.env() if agent else dict(gateway.env(), SELLBOX_AGENT_MODE="0")
    return sellbox.run(*PATH, "--type", "trade", "--workspace-root", str(root), *RANGE, *extra, env=env, timeout=120 * SLOWDOWN)


def receipt(r):
    out = json.loads(r.stdout)
    assert out["success"] is True
    return {k: v for k, v in out.items() if k not in ("success", "meta")}


def sheet_names(path):
    with zipfile.ZipFile(path) as z:
        book = ET.fromstring(z.read("xl/workbook.xml"))
    return [s.get("name") for s in book.find("m:sheets", NS)]


def test_paid_export_pages_enriches_and_writes_workbook(sellbox, gateway, tmp_path):
    orders = [order(i) for i in range(45)]
    orders[44] = order(44, created="2026-01-05 10:00:00")  # outside the range
    snap = serve(gateway, Snapshot(orders))
    r = export(sellbox, gateway, tmp_path, "--output-file", "out/paid.xlsx")
    assert r.returncode == 0, r.stdout + r.stderr
    data = receipt(r)
    out = tmp_path / "out" / "paid.xlsx"
    assert data == {
        "type": "trade", "source_complete": True, "status": "success", "output_path": str(out), "row_count": 44,
        "pages_fetched": 3, "stop_reason": "total_reached", "sha256": hashlib.sha256(out.read_bytes()).hexdigest(),
        "warnings": [], "enrichment_status": "success",
        "missing_field_counts": {"main_image": 0, "product_level": 0, "product_type": 0, "product_url": 0},
    }
    assert sorted(snap.trade_calls) == [(0, 20), (20, 20), (40, 20)]
    # One batch of six product pages; the first is short and ends the scan.
    assert sorted(c["pageNo"] for c in snap.product_calls) == [1, 2, 3, 4, 5, 6]
    assert all(c["statDate"] == "2026-01-01" and c["pageSize"] == 20 for c in snap.product_calls)
    assert sheet_names(out) == ["成交商品汇总", "订单商品明细", "数据口径与缺失说明"]
    assert not (tmp_path / "out" / ".sellbox_tmp" / "paid.xlsx.checkpoint.json").exists()
    assert sorted(p.name for p in (tmp_path / "out").iterdir()) == [".sellbox_tmp", "paid.xlsx"]


def test_paid_json_export_reports_missing_enrichment(sellbox, gateway, tmp_path):
    orders = [order(i) for i in range(4)]
    orders[3]["subjectMatter"]["details"][0]["productId"] = "P9"  # not in the product list
    serve(gateway, Snapshot(orders))
    r = export(sellbox, gateway, tmp_path, "--output-file", "paid.json")
    assert r.returncode == 0, r.stdout + r.stderr
    data = receipt(r)
    assert (data["status"], data["enrichment_status"]) == ("partial_success", "partial")
    assert data["missing_field_counts"]["main_image"] == 1
    doc = json.loads((tmp_path / "paid.json").read_text())
    by_product = {row["product_id"]: row for row in doc["details"]}
    assert by_product["P1"]["current_product_url"] == "https://shop/p1"
    assert (by_product["P1"]["order_received_amount"], by_product["P1"]["order_total_amount"]) == (10, 12)
    assert (by_product["P1"]["currency"], by_product["P1"]["quantity"]) == ("USD", 1)
    assert by_product["P9"]["missing_reason"] == "current_product_not_found"
    assert [s["product_id"] for s in doc["summary"]] == ["P0", "P1", "P2", "P9"]
    assert doc["notes"][0]["value"] == "[2025-12-31, 2026-01-02) America/Los_Angeles"


@pytest.mark.parametrize("scope,status,counts", [
    ("all", "success", {}),
    ("undeliver", "partial_success", {"actual_shipment_time": 2, "export_service_type": 2, "salesperson": 0}),
])
def test_order_scopes_write_json(sellbox, gateway, tmp_path, scope, status, counts):
    orders = [order(0), order(1, status="wait_seller_ship"), order(2, status="finished")]
    serve(gateway, Snapshot(orders))
    r = export(sellbox, gateway, tmp_path, "--trade-status", scope, "--output-file", "orders.JSON")
    assert r.returncode == 0, r.stdout + r.stderr
    data = receipt(r)
    assert (data["status"], data["enrichment_status"], data["missing_field_counts"]) == (status, "not_required", counts)
    text = (tmp_path / "orders.JSON").read_text()
    assert not text.endswith("\n")
    assert hashlib.sha256(text.encode()).hexdigest() == data["sha256"]
    doc = json.loads(text)
    assert list(doc) == ["details", "notes", "orders", "summary"]
    assert doc["summary"] is None
    assert len(doc["details"]) == data["row_count"] == (3 if scope == "all" else 2)
    assert len(doc["notes"]) == (2 if scope == "all" else 3)


def test_moving_total_fails_and_keeps_the_checkpoint(sellbox, gateway, tmp_path):
    orders = [order(i) for i in range(45)]
    serve(gateway, Snapshot(orders, total=lambda start: 45 if start == 0 else 46))
    r = export(sellbox, gateway, tmp_path, "--output-file", "t.xlsx", agent=False)
    assert r.returncode == 30, r.stdout + r.stderr
    error = json.loads(r.stdout)["error"]
    assert error["reason"] == "pagination_incomplete"
    assert error["message"].endswith("trade totalCount changed during pagination")
    assert error["hint"].startswith("No deliverable was written.")
    assert not (tmp_path / "t.xlsx").exists()
    checkpoint = json.loads((tmp_path / ".sellbox_tmp" / "t.xlsx.checkpoint.json").read_text())
    assert (checkpoint["offset"], checkpoint["total_count"], checkpoint["pages_fetched"]) == (20, 45, 1)
    assert [o["id"] for o in checkpoint["orders"]] == [o["id"] for o in orders[:20]]
    assert (checkpoint["start_date"], checkpoint["end_date_exclusive"]) == ("2025-12-31", "2026-01-02")


def test_retryable_failures_shrink_the_batch_page_size(sellbox, gateway, tmp_path):
    orders = [order(i) for i in range(130)]
    snap = serve(gateway, Snapshot(orders, fail=lambda start, limit: start >= 20 and limit == 20))
    r = export(sellbox, gateway, tmp_path, "--trade-status", "all", "--output-file", "t.json")
    assert r.returncode == 0, r.stdout + r.stderr
    data = receipt(r)
    assert (data["row_count"], data["pages_fetched"]) == (130, 12)
    calls = snap.trade_calls
    batch = list(range(20, 140, 20))
    # First page, then a batch of six at size 20 (each retried at 10 and
    # discarded), then the snapshot again in tens: six, then five pages.
    assert sorted(c for c in calls if c[1] == 20) == [(0, 20)] + [(s, 20) for s in batch]
    assert sorted(s for s, limit in calls if limit == 10) == sorted(batch + list(range(20, 130, 10)))
    assert len(calls) == 1 + 12 + 11


def test_a_page_failing_every_size_fails_the_export(sellbox, gateway, tmp_path):
    snap = serve(gateway, Snapshot([order(i) for i in range(30)], fail=lambda start, limit: start == 20))
    r = export(sellbox, gateway, tmp_path, "--output-file", "t.xlsx", agent=False)
    assert r.returncode == 30, r.stdout + r.stderr
    error = json.loads(r.stdout)["error"]
    assert error["message"].endswith("trade source did not return a complete page after bounded retries")
    assert [limit for start, limit in snap.trade_calls if start == 20] == [20, 10, 5]
    assert not (tmp_path / "t.xlsx").exists()


@pytest.mark.parametrize("extra,message", [
    (["--start-date", "2026-01-02"], "trade date range must satisfy start-date < end-date (exclusive)"),
    (["--start-date", "2026/01/01"], "--start-date must be YYYY-MM-DD for trade"),
])
def test_bad_dates_fail_before_any_request(sellbox, gateway, tmp_path, extra, message):
    serve(gateway, Snapshot([]))
    r = export(sellbox, gateway, tmp_path, "--output-file", "t.xlsx", *extra, agent=False)
    assert r.returncode == 30, r.stdout + r.stderr
    error = json.loads(r.stdout)["error"]
    assert error["reason"] == "invalid_parameter_value" and error["message"].endswith(message)
    assert gateway.received("POST", "/mcp/proxy") == []


def test_empty_snapshot_writes_header_only_workbook(sellbox, gateway, tmp_path):
    snap = serve(gateway, Snapshot([]))
    r = export(sellbox, gateway, tmp_path, "--output-file", "report.XLSX")
    assert r.returncode == 0, r.stdout + r.stderr
    data = receipt(r)
    assert (data["status"], data["enrichment_status"], data["row_count"], data["pages_fetched"],
            data["stop_reason"]) == ("success", "not_required", 0, 1, "empty_first_page")
    assert snap.trade_calls == [(0, 20)] and snap.product_calls == []
    assert sheet_names(tmp_path / "report.XLSX") == ["成交商品汇总", "订单商品明细", "数据口径与缺失说明"]
