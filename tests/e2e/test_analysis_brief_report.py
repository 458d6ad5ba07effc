"""`sellbox workflow analysis-brief collect-default-report-data` against the
loopback fake gateway serving the seed tools: the weekly bundle with its
receipt and the collector's files beside it, and the flag and window errors
that stop before any remote call or file."""

import datetime
import hashlib
import json
import pathlib

import pytest

from e2e_support import SLOWDOWN, ok_data

ROOT = pathlib.Path(__file__).resolve().parents[2]
SEED = ROOT / "src" / "backend" / "kestrel" / "seed_tools.json"
PATH = ["workflow", "analysis-brief", "collect-default-report-data"]
CST = datetime.timezone(datetime.timedelta(hours=8))


def _seed_tools():
    doc = json.loads(SEED.read_text(encoding="utf-8"))
    return doc["tools"] if isinstance(doc, dict) else doc


MEMBERS = {"success": True, "data": {"data": [
    {"self": True, "admin": True, "zelId": 20001234, "loginId": "seller", "shopName": "Report Shop"}]}}
ANSWERS = {
    "subaccount_query": MEMBERS,
    "data_compass_shop_summary": {"success": True, "data": {"uvCnt": 120, "pvCnt": 300, "statDate": "2026-01-11"}},
    "queryTradeListMcp": {"success": True, "data": {"totalCount": 3, "tradeList": []}},
}


def answer(request):
    return ANSWERS.get(request.json()["name"], {"success": True, "data": {}})


@pytest.fixture
def gw(gateway):
    tools = _seed_tools()
    gateway.serve_tools(tools)
    gateway.reply("POST", "/mcp/proxy", 200, answer)
    return gateway


def tool_calls(gateway):
    return gateway.received("POST", "/mcp/proxy")


def test_weekly_bundle_receipt_and_files(sellbox, gw, tmp_path):
    out = tmp_path / "reports" / "weekly" / "bundle.json"
    r = sellbox.run(*PATH, "--report-period", "weekly", "--output", str(out), env=gw.env(), timeout=120 * SLOWDOWN)
    assert r.returncode == 0, r.stdout + r.stderr
    assert r.stdout.count("\n") == 1 and r.stdout.endswith("\n")
    receipt = json.loads(r.stdout)
    assert receipt["success"] is True and "meta" in receipt
    data = ok_data(r)

    raw = out.read_bytes()
    assert raw.endswith(b"\n")
    assert data["sha256"] == hashlib.sha256(raw).hexdigest()
    assert data["size_bytes"] == len(raw)
    assert data["output_path"] == str(out)
    assert data["next_action"] == "prepare_ai_content"
    assert data["status"] in ("success", "partial_success", "no_data_found")
    assert data["report_period"] == "weekly"

    anchor = (datetime.datetime.now(CST) - datetime.timedelta(days=2)).date()
    start = datetime.date.fromisoformat(data["start_date"])
    end = datetime.date.fromisoformat(data["end_date"])
    assert data["data_compassy_date"] == anchor.isoformat()
    # The last full Monday-to-Sunday week that ends on or before the anchor.
    assert (start.isoweekday(), end.isoweekday(), (end - start).days) == (1, 7, 6)
    assert 0 <= (anchor - end).days <= 6
    assert data["end_date_clamped"] is False
    assert data["beijing_cutoff_display"]

    bundle = json.loads(raw)
    assert bundle["success"] is True and isinstance(bundle["data"], dict) and "meta" in bundle
    assert list(bundle) == sorted(bundle)
    # The collector's full results land beside the bundle, never in the
    # working directory.
    assert (out.parent / ".sellbox_tmp" / "full_results.json").is_file()
    leftovers = [p.name for p in out.parent.iterdir() if p.name.startswith(".analysis-brief-default-report-")]
    assert leftovers == []
    assert tool_calls(gw), "the collector called no tool"

    # A second run replaces the bundle in place.
    again = sellbox.run(*PATH, "--report-period", "WEEKLY", "--output", str(out), env=gw.env(), timeout=120 * SLOWDOWN)
    assert again.returncode == 0, again.stdout + again.stderr
    assert ok_data(again)["start_date"] == data["start_date"]


@pytest.mark.parametrize("args, code, reason, message", [
    (["--report-period", "weekly"], 33, "missing_required_parameter", "--output is required"),
    (["--report-period", "weekly", "--output", "{out}", "--format", "markdown"], 30, "invalid_parameter_value",
     "--format must be json"),
    (["--report-period", "yearly", "--output", "{out}"], 30, "invalid_parameter_value",
     "--report-period must be daily, weekly, or monthly"),
    (["--report-period", "weekly", "--start-date", "2026-01-05", "--output", "{out}"], 33,
     "missing_required_parameter", "--start-date and --end-date must be provided together"),
    (["--report-period", "weekly", "--start-date", "2026/01/05", "--end-date", "2026-01-11", "--output", "{out}"], 30,
     "invalid_parameter_value", "--start-date must use YYYY-MM-DD"),
    (["--report-period", "daily", "--start-date", "2026-01-12", "--end-date", "2026-01-11", "--output", "{out}"], 30,
     "invalid_parameter_value", "effective report start date is after end date"),
])
def test_flag_and_window_errors_stop_before_any_call(sellbox, gw, tmp_path, args, code, reason, message):
    out = tmp_path / "bundle.json"
    out.write_text("earlier")
    r = sellbox.run(*PATH, *[a.replace("{out}", str(out)) for a in args], env=gw.env())
    assert r.returncode == code, r.stdout + r.stderr
    assert message in r.stdout
    if "--format" not in args:  # the frame renders errors in the requested format
        err = json.loads(r.stdout)["error"]
        assert (err["reason"], message in err["message"]) == (reason, True)
    assert out.read_text() == "earlier"
    assert tool_calls(gw) == []
