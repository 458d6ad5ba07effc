"""`sellbox workflow analysis-brief fetch-all-data` and `get-date` against the
loopback fake gateway, which answers each store tool by name: date errors
stop before any request, a store without a main account still collects
with the advisor reported unavailable, empty answers are "no_data_found",
nothing usable is "failed" (exit 1, the result in error.details), and a full
run places every section."""

import datetime
import json
import re

import pytest

from fake_gateway import domain_tool as tool
from e2e_support import SLOWDOWN, error_with

PATH = ["workflow", "analysis-brief", "fetch-all-data"]


TOOLS = [
    tool("member", "list"),
    tool("ads", "list"),
    tool("trade", "list_trade_list_mcp"),
    tool("qk", "query_recent_conversation"),
] + [tool("advisor", name) for name in (
    "data_compass_shop_summary", "ulvo_starrating_jexa_pc_page_data_open", "data_compass_shop_channel",
    "data_compass_shop_region", "data_compass_account_summary", "data_compass_shop_product",
    "data_compass_visitor_detail", "data_compass_shop_channel_trend")]

MEMBER = {"success": True, "data": [
    {"self": True, "admin": True, "zelId": 1234567, "loginId": "shop-login", "shopName": "Shop A"}]}
NO_ADMIN = {"success": True, "data": [{"self": True, "admin": False, "zelId": 5, "loginId": "clerk"}]}
EMPTY = {"success": True, "data": {}}  # the gateway refuses data null
FAIL = {"success": False, "errorMsg": "service unavailable"}


def args_of(call):
    args = call["arguments"]
    return args.get("request", args) if isinstance(args.get("request"), dict) else args


def kind(call):
    """The store tool a proxy call is for ("member" and "ads" share a name)."""
    name = call["name"]
    if name == "list":
        return "ads" if "entityType" in args_of(call) else "member"
    return name


class Store:
    """Answers by tool kind; unknown tools answer with empty data."""

    def __init__(self, answers):
        self.answers = answers

    def __call__(self, request):
        call = request.json()
        answer = self.answers.get(kind(call), EMPTY)
        return answer(call) if callable(answer) else answer


def serve(gateway, answers):
    gateway.serve_tools(TOOLS)
    gateway.reply("POST", "/mcp/proxy", 200, Store(answers))
    return gateway


def fetch(sellbox, gateway, tmp_path, *extra):
    r = sellbox.run(*PATH, "--data-compassy-date", "2026-12-12", "--output-dir", str(tmp_path / "out"), *extra,
                    env=gateway.env(), timeout=60 * SLOWDOWN)
    assert r.returncode == 0, r.stdout + r.stderr
    # Agent mode prints the data fields at the top of the envelope.
    doc = json.loads(r.stdout)
    assert doc["success"] is True
    return doc


def fetch_failed(sellbox, gateway, tmp_path, env=None):
    """A collection that brought nothing usable: exit 1, named, the result
    (status "failed") in error.details."""
    r = sellbox.run(*PATH, "--data-compassy-date", "2026-12-12", "--output-dir", str(tmp_path / "out"),
                    env=env or gateway.env(), timeout=60 * SLOWDOWN)
    err = error_with(r, 1, "command_reported_failure", "fetch_all_data_failed")
    return err["details"]


@pytest.mark.parametrize("args,message", [
    ([], "--data-compassy-date is required"),
    (["--data-compassy-date", "2026/12/12"], "--data-compassy-date must use YYYY-MM-DD"),
    (["--yesterday", "12-12-2026"], "--data-compassy-date must use YYYY-MM-DD"),
    (["--yesterday", "2026-12-12", "--seven-days-ago", "2026-12-32"],
     "--data-compassy-seven-days-ago must use YYYY-MM-DD"),
    (["--data-compassy-date", "2026-12-12", "--start-date", "20261201"], "--start-date must use YYYY-MM-DD"),
    (["--data-compassy-date", "2026-12-12", "--end-date", "x"], "--end-date must use YYYY-MM-DD"),
])
def test_date_errors_stop_before_any_request(sellbox, gateway, tmp_path, args, message):
    serve(gateway, {})
    r = sellbox.run(*PATH, *args, "--output-dir", str(tmp_path / "out"), env=gateway.env())
    assert r.returncode != 0
    error = json.loads(r.stdout)["error"]
    assert error["message"].endswith(message), error
    assert error["reason"] == ("missing_required_parameter" if args == [] else "invalid_parameter_value")
    assert gateway.received("POST", "/mcp/proxy") == []
    assert not (tmp_path / "out").exists()


def test_no_main_account_still_collects_and_reports_advisor_unavailable(sellbox, gateway, tmp_path):
    serve(gateway, {"member": NO_ADMIN})
    data = fetch_failed(sellbox, gateway, tmp_path)
    assert data["status"] == "failed"
    assert data["errors"] == ["advisor: 主账号 zelId 不可用"]
    assert data["warnings"][0].startswith("member: 未找到 self=true 且 admin=true 的主账号 zelId")
    assert data["advisor"] is None and data["im"] is None
    sent = gateway.tool_calls()
    assert not [c for c in sent if c["name"].startswith("data_compass") or c["name"].startswith("ulvo_starrating")]
    assert not [c for c in sent if c["name"] == "query_recent_conversation"]
    assert [kind(c) for c in sent].count("list_trade_list_mcp") == 4
    assert "ads" in [kind(c) for c in sent]
    full = tmp_path / "out" / "full_results.json"
    assert data["full_result_path"] == str(full)
    raw = json.loads(full.read_text())
    assert raw["_summary"]["status"] == "failed"
    assert raw["member"]["data"] == NO_ADMIN["data"]


def test_empty_answers_are_no_data_found_and_nothing_usable_is_failed(sellbox, gateway, tmp_path):
    zero = {"success": True, "data": {"totalCount": 0, "tradeList": []}}
    serve(gateway, {"member": MEMBER, "list_trade_list_mcp": zero, "data_compass_shop_summary": EMPTY})
    data = fetch(sellbox, gateway, tmp_path)
    assert data["status"] == "no_data_found", data
    assert data["message"] == "No business data found for 2026-12-12. All core indicators are empty."
    assert "errors" not in data

    gateway.requests.clear()
    serve(gateway, {"member": MEMBER, "list_trade_list_mcp": FAIL, "ads": FAIL, "query_recent_conversation": FAIL})
    data = fetch_failed(sellbox, gateway, tmp_path)
    assert data["status"] == "failed", data
    assert data["ads"]["available"] is False
    assert [e.split(":")[0] for e in data["errors"]] == ["ads"]


def trend(call):
    args = args_of(call)
    return {"success": True, "data": [{"shop_uv": [{"statDate": args.get("startDate"), "detailUv": 5}]}]}


def test_full_run_places_sections(sellbox, gateway, tmp_path):
    def summary(call):
        # The comparison week is the day before the one-day window.
        prev = args_of(call)["startDate"] == "2026-12-11"
        return {"success": True, "data": {"uvCnt": 100 if prev else 120, "pvCnt": 300, "fbCnt": 4}}

    trades = {"success": True, "data": {"totalCount": 2, "tradeList": [
        {"id": 1, "createDate": "2026-12-12 10:00:00", "status": {"status": "undeliver"}},
        {"id": 2, "createDate": "2026-12-12 11:00:00", "status": {"status": "undeliver"}}]}}
    serve(gateway, {
        "member": MEMBER,
        "data_compass_shop_summary": summary,
        "list_trade_list_mcp": trades,
        "query_recent_conversation": {"success": True, "data": {"list": [{"unreadCount": 1}], "total": 1}},
        "data_compass_shop_channel_trend": trend,
    })
    data = fetch(sellbox, gateway, tmp_path, "--end-date", "2026-12-20")
    assert data["status"] == "success", data
    assert "errors" not in data
    assert data["advisor_query"] == {"startDate": "2026-12-12", "endDate": "2026-12-12", "statisticsType": "day"}
    assert data["advisor"]["uvCnt"] == 120
    assert data["advisor"]["cycleCrc"]["uvCnt"] == 20
    assert data["advisor"]["cycleCrc"]["pvCnt"] == 0
    assert data["orders"]["wait_seller_ship_count"] == 2
    assert data["orders"]["period_created_count"] == 2
    assert data["im"] is not None
    assert (data["shop_id"], data["shop_name"]) == ("shop-login", "Shop A")
    assert data["channel_trend"] is not None

    sent = gateway.tool_calls()
    for c in sent:
        if c["name"].startswith("data_compass") and c["name"] != "data_compass_shop_channel":
            assert args_of(c)["zelId"] == 1234567, c
    (im,) = [c for c in sent if c["name"] == "query_recent_conversation"]
    assert args_of(im)["selfZelId"] == 1234567
    (ads,) = [c for c in sent if kind(c) == "ads" and args_of(c)["entityType"] == "report"]
    assert re.fullmatch(r"ADS_BRIEF_[A-Z2-7]{26}", args_of(ads)["filters"]["tempTableName"])

    text = (tmp_path / "out" / "full_results.json").read_text()
    assert not text.endswith("\n") and "\n" not in text
    raw = json.loads(text)
    assert list(raw) == sorted(raw)
    assert not [k for k in raw if k.startswith("channel_trend_")]
    assert raw["_summary"] == {"status": "success", "warnings": data["warnings"]} if "warnings" in data \
        else raw["_summary"] == {"status": "success"}


def test_get_date_payload(sellbox):
    r = sellbox.run("workflow", "analysis-brief", "get-date", "--days", "8,0,-3")
    assert r.returncode == 0, r.stdout + r.stderr
    data = json.loads(r.stdout)
    today = datetime.date.fromisoformat(data["today"])
    cst = datetime.datetime.now(datetime.timezone(datetime.timedelta(hours=8))).date()
    assert abs((today - cst).days) <= 1
    assert data["data_compassy_date"] == str(today - datetime.timedelta(days=2))
    assert data["n_days_ago"] == {"8": str(today - datetime.timedelta(days=8))}
    assert re.fullmatch(r"\d\d-\d\d (15|16):00", data["beijing_cutoff_display"])


def test_telemetry_event_measures_the_collection(sellbox, gateway, tmp_path):
    serve(gateway, {"member": NO_ADMIN})
    env = dict(gateway.env(), SELLBOX_TELEMETRY_DISABLED="",
               TARVO_TRACE_CONTEXT=json.dumps({"traceId": "t-1", "agentId": "a-1", "requestId": "r-1"}))
    assert fetch_failed(sellbox, gateway, tmp_path, env=env)["status"] == "failed"
    kind_ = "sellbox.workflow.analysis_brief_fetch_all_data_metrics"
    [event] = [e for e in (q.json() for q in gateway.received("POST", "/trace")) if e["type"] == kind_]
    assert event["dimensions"]["status"] == "failed"
    assert event["output"]["mcpCallCount"] == len(gateway.tool_calls())
    assert event["output"]["fullResultPathSet"] is True
    assert event["output"]["fullResultFileBytes"] == (tmp_path / "out" / "full_results.json").stat().st_size
