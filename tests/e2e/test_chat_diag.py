"""`sellbox workflow chat-analysis collect-diag-data`: window errors stop
before any gateway is needed; a full run against the fake gateway with a
failing tool is a partial success that still writes diag_data.json."""

import datetime
import hashlib
import json

import pytest

CST = datetime.timezone(datetime.timedelta(hours=8))
PATH = ["workflow", "chat-analysis", "collect-diag-data"]
SHOP, ACCT, QUALITY = ("query_seller_shop_dim_diag_data", "query_seller_acct_dim_diag_data",
                       "query_seller_chat_quality_check_detail")


def day(offset):
    return datetime.datetime.now(CST).date() + datetime.timedelta(days=offset)


@pytest.mark.parametrize("args,reason,message", [
    ([], "missing_required_parameter", "--end-date is required"),
    (["--end-date", "20260301"], "invalid_parameter_value", "--end-date must use YYYY-MM-DD"),
    (["--end-date", str(day(-1))], "invalid_parameter_value",
     "diagnostic APIs are offline T+2; end-date is too recent"),
    (["--start-date", str(day(-10)), "--end-date", str(day(-3))], "invalid_parameter_value",
     "diagnostic APIs require exactly 7 consecutive days"),
    (["--start-date", str(day(-2)), "--end-date", str(day(-3))], "invalid_parameter_value",
     "start-date cannot be after end-date"),
])
def test_window_errors_need_no_gateway(sellbox, tmp_path, args, reason, message):
    r = sellbox.run(*PATH, *args, "--output-dir", str(tmp_path / "data"))
    assert r.returncode != 0
    err = json.loads(r.stdout)["error"]
    assert err["reason"] == reason
    assert err["message"].endswith(message)  # after the localised category prefix
    assert err["exit_code"] == r.returncode
    assert not (tmp_path / "data").exists()


def answer(request):
    call = request.json()
    args = call["arguments"]
    args = args.get("request", args)
    date = args["queryDate"]
    if call["name"] == SHOP:
        if int(args["buyerType"]) == 1:
            # The service itself answers that it holds no data.
            return {"success": True, "data": {"success": False, "errorCode": "300", "errorMsg": "no data"}}
        rows = [{"statsDate": str(day(-8 + i)), "fiveMinReplyRate": 0.8523, "fiveMinReplyRate20th": 0.95,
                 "fiveMinReplyRateAvg": 0.8, "replyTime": 1.5, "replyTimeAvg": 2.0} for i in range(7)]
        return {"success": True, "data": {"list": rows}}
    if call["name"] == ACCT:
        return {"success": True, "data": {"list": [
            {"loginId": "ann", "firstName": "Ann", "lastName": "Lee", "newBuyerNum": int(args["buyerType"]) + 1,
             "fiveMinReplyRate": 0.5, "replyTime": 2}]}}
    assert call["name"] == QUALITY
    if date == str(day(-4)):
        return {"success": False, "errorMsg": "quality service unavailable"}
    return {"success": True, "data": {"list": [{"loginId": "ann", "firstName": "Ann", "notFollow": 1}]}}


def test_full_run_with_failing_calls_is_partial_success(sellbox, gateway, tmp_path):
    # An empty listing leaves the embedded seed catalog, which holds the tools.
    gateway.serve_tools([])
    gateway.reply("POST", "/mcp/proxy", 200, answer)
    r = sellbox.run(*PATH, "--end-date", str(day(-2)), "--output-dir", str(tmp_path / "data"), env=gateway.env())
    assert r.returncode == 0, r.stdout + r.stderr
    data = json.loads(r.stdout)
    out = tmp_path / "data" / "diag_data.json"
    assert (data["status"], data["partial"], data["output_file"]) == ("partial_success", True, str(out))
    assert (data["startDate"], data["endDate"], data["timezone"]) == (str(day(-8)), str(day(-2)), "Asia/Shanghai")

    sent = [c.json() for c in gateway.received("POST", "/mcp/proxy")]
    assert [c["name"] for c in sent] == [SHOP] * 2 + [ACCT] * 14 + [QUALITY] * 7

    doc = json.loads(out.read_text())
    meta = doc["meta"]
    assert (meta["totalDays"], meta["acctCalls"], meta["qualityCalls"], meta["partial"]) == (7, 14, 7, True)
    assert meta["responseDigest"] == data["responseDigest"]
    compact = json.dumps(meta["responseSummaries"], sort_keys=True, separators=(",", ":"), ensure_ascii=False)
    assert hashlib.sha1(compact.encode()).hexdigest() == data["responseDigest"]
    statuses = [(s["tool"], s["status"]) for s in meta["responseSummaries"]]
    assert statuses[:2] == [(SHOP, "ok"), (SHOP, "no_data")]
    assert statuses[2:16] == [(ACCT, "ok")] * 14
    assert [s for _, s in statuses[16:]] == ["ok", "ok", "ok", "ok", "error", "ok", "ok"]
    failed = meta["responseSummaries"][20]
    assert failed["errorMsg"] and failed["recordCount"] == 0 and "dataHash" not in failed

    shop = doc["shop"]
    assert shop["table_1_1"]["fiveMinReplyRate"]["value"] == "85.23%"
    assert shop["table_1_1"]["fiveMinReplyRate"]["rating"] == "✅"
    assert shop["table_1_1"]["replyTime"] == {
        "value": "1.50", "industryTop": "暂无数据", "industryAvg": "2.00", "rating": "✅",
        "raw_value": 1.5, "raw_top": None, "raw_avg": 2.0, "unit": "hours"}
    assert shop["table_1_1_l1plus"]["buyerAb3Rate"]["value"] == "暂无数据"
    assert shop["daily_trend_l1plus"] == [] and len(shop["daily_trend"]) == 7
    (acct,) = doc["account"]["table_2_1"]
    assert (acct["name"], acct["newBuyerNum"], acct["fiveMinReplyRate"]["value"]) == ("Ann Lee", 7, "50.00%")
    assert doc["account"]["table_2_1_l1plus"][0]["newBuyerNum"] == 14
    (quality,) = doc["qualityCheck"]["table_2_2"]
    assert (quality["totalRecords"], quality["notFollow"]) == (6, 6)
    assert "shop.daily_trend" not in doc["precomputed"]
    assert doc["precomputed"]["shop.daily_trend_l1plus"] == []
