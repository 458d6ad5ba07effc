"""workflow market end to end: the extract commands on saved tool outputs and
saved envelopes, their refusals, score and score-blue-ocean, fetch-buyer
against the buyer data fake (fallbacks, downgrades, failing tools, the raw
dump that score reads, an interrupt), and the two workbook exports read back
as ZIP archives."""

import json
import os
import pathlib
import signal
import subprocess
import time
import zipfile

import pytest

from e2e_support import SLOWDOWN, data_of, error_with, program, wait_for
from market_fake import CHANNEL, CROWD, INFER, PROFILE, MarketFake

FULL = {"SELLBOX_AGENT_MODE": "off"}  # the whole envelope, not the agent projection


def market(sellbox, cwd, *args, env=None):
    return subprocess.run([program(sellbox), "workflow", "market", *args], cwd=cwd,
                          env={**sellbox.env, **FULL, **(env or {})}, capture_output=True, text=True, timeout=60 * SLOWDOWN)


def data_of(r):
    assert r.returncode == 0, r.stdout + r.stderr
    body = json.loads(r.stdout)
    assert body["success"] is True, body
    return body["data"]


def error_of(r, code=30):
    return error_with(r, code)


def write(path, value):
    path.parent.mkdir(parents=True, exist_ok=True)
    path.write_text(value if isinstance(value, str) else json.dumps(value, ensure_ascii=False), encoding="utf-8")
    return path.name


def tool_reply(payload):
    """A tool's reply as saved: JSON text in its first content part."""
    return {"content": [{"type": "text", "text": json.dumps(payload)}]}


VELTRIX = {"data": [{"prodName": f"Lamp {n}", "prodId": str(n), "recOrdAmtIndex": n, "abCntIndex": 10 - n,
                     "price": "2.5~4", "supplierCnName": f"S{n % 2}", "minOrdQty": 10 + n} for n in range(5)]}
INPUTS = {
    "extract-amazon-topn": {"data": [{"id": "us/B01", "attributes": {"title": "Lamp",
                                                                    "approximate_30_day_units_sold": 9}}]},
    "extract-global-topn": {"data": [{"title": "G", "sales_cnt_30d": 4, "prod_url": "https://g.example/p?x=1"}]},
    "extract-veltrix-topn": VELTRIX,
    "extract-topn": VELTRIX,
    "extract-blue-ocean-opportunity": {"data": [{"sceneName": "a", "busProdRate": 0.1, "needsIndex": 40,
                                                 "supplyNeedsRate": 2.5, "needsIndexQoq": 0.2,
                                                 "busProdRateQoq": 0.05}]},
    "extract-demand": [{"title": "D", "unitsSold": 3, "price": 9.5}],
    "extract-market": {"data": [{"cateId": 1, "cateName": "Lamps", "abCntIndex": 80, "avgPrice": 4.5}]},
    "extract-opportunity": {"data": [{"cateLeafCnDesc": "灯", "needsIndex": 200, "supplyIndex": 50}]},
    "extract-market-detail": {"abCnt": 600000, "abCntYoy": 25, "cateName": "Lamps"},
    "extract-seller": {"star3CompCntRatio": 0.6, "list": [{"compName": "A", "starLevel": 3}]},
}


# --- extract --------------------------------------------------------------

# Fields a command prints only when a flag asks for them.
ONLY_WITH_A_FLAG = {"extract-market-detail": {"trend"}}  # --trend

@pytest.mark.parametrize("command", sorted(INPUTS))
def test_extract_reads_a_tool_reply_and_a_saved_envelope_alike(sellbox, tmp_path, command):
    payload = INPUTS[command]
    reply = data_of(market(sellbox, tmp_path, command, write(tmp_path / "reply.json", tool_reply(payload))))
    saved = {"success": True, "data": payload, "meta": {"command": "tool"}}
    assert data_of(market(sellbox, tmp_path, command, write(tmp_path / "saved.json", saved))) == reply
    assert reply  # every fixture gives rows
    # What schema says the command returns is what it returns.
    node = json.loads(sellbox.run("schema", f"workflow.market.{command}", "--detail", "full", "--compact-output", "off",
                                  env=FULL).stdout)
    declared = [f["name"] for f in node.get("data", node)["output"]["data_fields"]]
    if isinstance(reply, dict):
        assert set(declared) - ONLY_WITH_A_FLAG.get(command, set()) <= set(reply), (declared, sorted(reply))


def test_extract_supply_merges_a_reply_and_a_saved_envelope(sellbox, tmp_path):
    first = write(tmp_path / "ab.json", tool_reply({"data": VELTRIX["data"][:3]}))
    newer = [dict(VELTRIX["data"][0], prodName="newer"), *VELTRIX["data"][3:]]
    second = write(tmp_path / "gmv.json", {"success": True, "data": {"data": newer}})
    out = data_of(market(sellbox, tmp_path, "extract-supply", first, second, "--limit", "2"))
    assert [p["prodName"] for p in out["products"]] == ["Lamp 4", "Lamp 3"]
    assert out["supply_metrics"]["total_products"] == 5 and out["supply_metrics"]["avg_moq"] == 14
    names = {p["prodName"] for p in data_of(market(sellbox, tmp_path, "extract-supply", first, second))["products"]}
    assert "newer" in names and "Lamp 0" not in names


def test_extract_result_saved_with_output_feeds_the_next_step(sellbox, tmp_path):
    write(tmp_path / "scenes.json", INPUTS["extract-blue-ocean-opportunity"])
    r = market(sellbox, tmp_path, "extract-blue-ocean-opportunity", "scenes.json", "--output", "extracted.json")
    assert r.returncode == 0, r.stdout + r.stderr
    saved = json.loads((tmp_path / "extracted.json").read_text(encoding="utf-8"))
    assert saved["success"] is True and saved["data"]["opportunities"][0]["sceneName"] == "a"
    scored = data_of(market(sellbox, tmp_path, "score-blue-ocean", "--opportunity", "extracted.json"))
    assert scored["score_model"] == "svgf" and scored["confidence"] == "high"
    assert scored["opportunities"][0]["s"] == 4 and scored["opportunities"][0]["g"] == 4


def test_limit_zero_keeps_every_row_and_a_limit_cuts_after_sorting(sellbox, tmp_path):
    name = write(tmp_path / "v.json", VELTRIX)
    assert len(data_of(market(sellbox, tmp_path, "extract-veltrix-topn", name, "--limit", "0"))) == 5
    two = data_of(market(sellbox, tmp_path, "extract-topn", name, "--limit", "2"))
    assert [p["gmvIdx"] for p in two["products"]] == [4, 3]
    assert two["metrics"]["total_products"] == 5 and two["price_band"]["range"] == "2.5-4.0"


def test_extract_refusals(sellbox, tmp_path):
    err = error_of(market(sellbox, tmp_path, "extract-demand", "missing.json", "--source", "ebay"))
    assert err["reason"] == "invalid_parameter_value" and err["message"].endswith("--source must be amazon or global")
    r = market(sellbox, tmp_path, "extract-supply", "one.json")
    assert r.returncode != 0 and "accepts 2 arg(s), received 1" in r.stdout + r.stderr
    err = error_of(market(sellbox, tmp_path, "extract-market", "missing.json"))
    assert (err["reason"], err["subreason"]) == ("invalid_parameter_value", "input_file_unreadable")
    err = error_of(market(sellbox, tmp_path, "extract-market", write(tmp_path / "two.json", "{} {}")))
    assert err["reason"] == "invalid_input_file" and err["message"].endswith("extra data after JSON value")
    err = error_of(market(sellbox, tmp_path, "extract-veltrix-topn", write(tmp_path / "e.json", {"data": []})))
    assert err["reason"] == "no_data" and "e.json" in err["message"]
    err = error_of(market(sellbox, tmp_path, "extract-amazon-topn", write(tmp_path / "o.json", {"rows": 1})))
    assert err["reason"] == "invalid_input_file" and "jungle-scout" in err["hint"]
    err = error_of(market(sellbox, tmp_path, "extract-market", "../outside.json"))
    assert err["reason"] == "invalid_parameter_value"
    name = write(tmp_path / "detail.json", INPUTS["extract-market-detail"])
    err = error_of(market(sellbox, tmp_path, "extract-market-detail", name, "--trend", write(tmp_path / "t.json", "{")))
    assert err["reason"] == "trend_file_invalid" and "failed to read trend file: invalid input file" in err["message"]


def test_hidden_extract_buyer_warns_and_checks_its_type(sellbox, tmp_path):
    name = write(tmp_path / "b.json", {"data": [{"indxKey": "PC", "indxVal": 3}, {"indxKey": "APP", "indxVal": 1}]})
    r = market(sellbox, tmp_path, "extract-buyer", name)
    assert "workflow market extract-buyer 已弃用，请迁移到 workflow market fetch-buyer\n" in r.stderr
    out = data_of(r)
    assert out["kind"] == "buyer-channel" and out["dominant_channel"] == "PC"
    r = market(sellbox, tmp_path, "extract-buyer", name, "--type", "Profile")
    assert "已弃用" in r.stderr
    err = error_of(r)
    assert err["reason"] == "invalid_buyer_type" and err["message"].endswith("unknown buyer type: Profile")
    listed = market(sellbox, tmp_path, "--help")
    assert "extract-buyer" not in listed.stdout and "fetch-buyer" in listed.stdout


# --- score ----------------------------------------------------------------

def test_score_without_inputs_and_with_an_unreadable_one(sellbox, tmp_path):
    out = data_of(market(sellbox, tmp_path, "score"))
    assert out == {"scores": {}, "total": 0, "label": "❓ 信息不足",
                   "missing_dimensions": ["demand", "competition", "growth", "fit"], "confidence": "low",
                   "reasoning": "数据不足，无法给出完整评估"}
    err = error_of(market(sellbox, tmp_path, "score", "--detail", "nope.json", "--category-context", "also.json"))
    # The first file read names the failure: --detail comes before --category-context.
    assert err["subreason"] == "input_file_unreadable" and err["message"].endswith("/nope.json")


def test_score_blue_ocean_refusals_and_fit(sellbox, tmp_path):
    err = error_of(market(sellbox, tmp_path, "score-blue-ocean"), code=33)
    assert err["reason"] == "missing_required_parameter" and "extract-blue-ocean-opportunity" in err["hint"]
    name = write(tmp_path / "none.json", {"opportunities": [], "data": [{"supplyNeedsRate": 1}]})
    assert error_of(market(sellbox, tmp_path, "score-blue-ocean", "--opportunity", name))["reason"] == "no_data"
    err = error_of(market(sellbox, tmp_path, "score-blue-ocean", "--opportunity", write(tmp_path / "x.json", "[1] 2")))
    assert err["reason"] == "invalid_parameter_value"
    name = write(tmp_path / "s.json", [{"supplyNeedsRate": 5, "needsIndex": 60, "busProdRate": 0.02}])
    out = data_of(market(sellbox, tmp_path, "score-blue-ocean", "--opportunity", name, "--fit", "9"))
    row = out["opportunities"][0]
    assert row["f"] == 5 and row["g"] is None and row["total"] == 5
    assert out["missing_dimensions"] == ["growth"] and out["confidence"] == "medium"


# --- fetch-buyer ----------------------------------------------------------

@pytest.fixture
def fake():
    server = MarketFake().start()
    try:
        yield server
    finally:
        server.stop()


def fetch(sellbox, fake, ws, *args):
    return market(sellbox, ws, "fetch-buyer", *args, env=fake.env())


def seed_leaf(fake, cate="123"):
    fake.profile[cate] = {"buyers_identity": [{"indxName": "零售商", "indxKey": "retail", "indxVal": 800,
                                                "highQualityIndxValue": 300}]}
    fake.channel[cate] = [{"indxKey": "PC", "indxVal": 3}, {"indxKey": "APP", "indxVal": 1},
                          {"indxKey": "WAP", "indxVal": 2}]
    fake.crowd[cate] = [{"age": [{"idxKey": "18-24", "idxValue": 7000}]}]


def test_fetch_buyer_argument_checks_and_missing_tool(sellbox, fake, ws):
    assert error_of(fetch(sellbox, fake, ws, "12a"))["message"].endswith("cateId must be a positive numeric category id")
    err = error_of(fetch(sellbox, fake, ws, "123", "--parent", "x"))
    assert err["message"].endswith("--parent must be a numeric category id")
    assert fake.tool_names() == []
    fake.drop_tool(CROWD)
    err = error_of(fetch(sellbox, fake, ws, "123"))
    assert err["reason"] == "source_contract_unavailable" and err["hint"] == "Refresh the sellbox catalog and retry."
    assert fake.tool_names() == []


def test_fetch_buyer_leaf_data_dumps_what_score_reads(sellbox, fake, ws):
    seed_leaf(fake)
    out = data_of(fetch(sellbox, fake, ws, " 123 ", "--nd", "7d", "--dump-dir", "dump", "--cate-name", "Lamps"))
    assert out["source_granularity"] == "self" and out["is_empty"] is False and out["partial"] is False
    assert out["warnings"] == [] and out["nd_used"] == "7d"
    assert out["profile"]["indexName"] == "buyers_identity"
    assert [c["channel"] for c in out["channel"]["channels"]] == ["PC", "WAP", "APP"]
    assert out["channel"]["channels"][0]["prefPct"] == 50
    assert fake.tool_names().count(PROFILE) == 2 and INFER not in fake.tool_names()
    assert [a["nd"] for a in fake.calls_of(CROWD)] == ["30d"]
    dump = ws / "dump"
    profile = (dump / "buyer-profile.json").read_text(encoding="utf-8")
    assert profile.endswith("\n") and json.loads(profile)["data"][0]["indxVal"] == 800
    crowd = json.loads((dump / "crowd-insight.json").read_text(encoding="utf-8"))
    assert crowd == {"data": [{"idxKey": "18-24", "idxType": "age", "idxValue": 7000}], "success": True}
    scored = data_of(market(sellbox, ws, "score", "--buyer-profile", "dump/buyer-profile.json",
                            "--buyer-channel", "dump/buyer-channel.json", "--crowd", "dump/crowd-insight.json"))
    assert scored["scores"] == {"fit": 4} and scored["missing_dimensions"] == ["demand", "competition", "growth"]


def test_fetch_buyer_parent_fallback_and_downgrade(sellbox, fake, ws):
    seed_leaf(fake, "456")
    out = data_of(fetch(sellbox, fake, ws, "123", "--parent", "456", "--nd", "90d"))
    codes = [w.split(":")[0] for w in out["warnings"]]
    assert codes == ["nd_downgraded", "parent_fallback", "source_is_parent"]
    assert 'nd="90d"' in out["warnings"][0]
    assert out["nd_used"] == "30d" and out["nd_requested"] == "90d"
    assert out["source_cate_id"] == "456" and out["partial"] is True and out["is_empty"] is False
    assert {a["nd"] for a in fake.calls_of(PROFILE)} == {"30d"}


def test_fetch_buyer_inferred_parent(sellbox, fake, ws):
    seed_leaf(fake, "77")
    fake.infer = [{"cateId": 123, "cateLevel": 1}, {"cateId": 9, "cateLevel": "x"}, {"cateId": 77, "cateLevel": 2}]
    out = data_of(fetch(sellbox, fake, ws, "123", "--cate-name", "Desk Lamps"))
    codes = [w.split(":")[0] for w in out["warnings"]]
    assert codes == ["parent_level_invalid", "parent_fallback", "source_is_parent"]
    assert fake.calls_of(INFER) == [{"categoryDesc": "Desk Lamps"}]


def test_fetch_buyer_nothing_anywhere(sellbox, fake, ws):
    out = data_of(fetch(sellbox, fake, ws, "123"))
    assert [w.split(":")[0] for w in out["warnings"]] == ["parent_skip", "no_parent_found"]
    assert out["is_empty"] is True and out["profile"]["segments"] == [] and out["crowd"]["crowds"] == []
    assert len(fake.tool_names()) == 5


# An unusable answer is a passing fault: asked again, then a warning.
@pytest.mark.parametrize("mode", ["html", "blank"])
def test_fetch_buyer_unusable_answer_is_retried_then_a_warning(sellbox, fake, ws, mode):
    seed_leaf(fake)
    fake.modes[CHANNEL] = mode
    out = data_of(fetch(sellbox, fake, ws, "123", "--retries", "1"))
    assert out["warnings"] == ["ulvo product data-compass-industry-buyer-channel: 重试 1 次仍失败（html_or_empty_response）"]
    assert len(fake.calls_of(CHANNEL)) == 2 and out["channel"]["channels"] == []
    assert out["partial"] is False and "refused_sources" not in out


# The service's refusal, in each form it reaches the program, is asked once,
# dumped as the refusal it was, and never scored as a category without buyers.
@pytest.mark.parametrize("mode", ["fail", "refuse_text", "refuse_result", "refuse_iserror", "refuse_envelope"])
def test_fetch_buyer_refused_source_is_a_refusal(sellbox, fake, ws, mode):
    seed_leaf(fake)
    words = "upstream refused" if mode == "fail" else "额度不足"
    for tool in (PROFILE, CHANNEL, CROWD):
        fake.modes[tool] = mode
    out = data_of(fetch(sellbox, fake, ws, "123", "--dump-dir", "dump", "--cate-name", "Lamps"))
    assert out["partial"] is True and out["is_empty"] is False
    assert out["refused_sources"] == [{"source": s, "error": words} for s in ("profile", "channel", "crowd")]
    assert [len(fake.calls_of(t)) for t in (PROFILE, CHANNEL, CROWD, INFER)] == [1, 1, 1, 0]
    for name in ("buyer-profile.json", "buyer-channel.json", "crowd-insight.json"):
        saved = json.loads((ws / "dump" / name).read_text(encoding="utf-8"))
        assert saved == {"data": [], "errorMsg": words, "success": False}
    scored = data_of(market(sellbox, ws, "score", "--buyer-profile", "dump/buyer-profile.json",
                            "--buyer-channel", "dump/buyer-channel.json", "--crowd", "dump/crowd-insight.json"))
    assert scored["label"] == "❓ 信息不足" and scored["scores"] == {}
    assert [r["input"] for r in scored["refused_inputs"]] == ["buyer-profile", "buyer-channel", "crowd"]


def test_fetch_buyer_rate_limit_keeps_its_delay(sellbox, fake, ws):
    seed_leaf(fake)
    fake.modes[CHANNEL] = "limit"
    out = data_of(fetch(sellbox, fake, ws, "123", "--dump-dir", "dump"))
    assert len(fake.calls_of(CHANNEL)) == 1
    assert out["partial"] is True
    [limited] = out["refused_sources"]
    assert limited["source"] == "channel" and limited["rate_limited"] is True and limited["retry_after_ms"] == 4000
    assert "请求过于频繁" in limited["error"]
    scored = data_of(market(sellbox, ws, "score", "--buyer-profile", "dump/buyer-profile.json",
                            "--buyer-channel", "dump/buyer-channel.json", "--crowd", "dump/crowd-insight.json"))
    assert scored["label"].endswith("（仅基于 1/4 个维度）")


def test_fetch_buyer_dump_is_all_or_nothing(sellbox, fake, ws):
    seed_leaf(fake)
    dump = ws / "dump"
    dump.mkdir()
    (dump / "buyer-profile.json").write_text("old", encoding="utf-8")
    (dump / "buyer-channel.json").symlink_to(ws / "target.json")
    r = fetch(sellbox, fake, ws, "123", "--dump-dir", "dump")
    assert r.returncode == 30, r.stdout + r.stderr
    body = json.loads(r.stdout)
    assert body["success"] is False and body["error"]["reason"] == "write_output_failed"
    assert "is a symlink" in body["error"]["hint"]
    assert (dump / "buyer-profile.json").read_text(encoding="utf-8") == "old"
    assert sorted(p.name for p in dump.iterdir()) == ["buyer-channel.json", "buyer-profile.json"]
    assert not (ws / "target.json").exists()


def test_fetch_buyer_interrupt_during_a_slow_reply(sellbox, fake, ws):
    seed_leaf(fake)
    fake.slow_tools[PROFILE] = 30
    env = {**sellbox.env, **FULL, **fake.env()}
    proc = subprocess.Popen([program(sellbox), "workflow", "market", "fetch-buyer", "123", "--dump-dir", "dump"],
                            cwd=ws, env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    try:
        wait_for(lambda: fake.calls_of(PROFILE) or proc.poll() is not None, timeout=30 * SLOWDOWN)
        proc.send_signal(signal.SIGINT)
        out, err = proc.communicate(timeout=10 * SLOWDOWN)
    finally:
        if proc.poll() is None:
            proc.kill()
    assert proc.returncode == 130, out + err
    body = json.loads(out)
    assert body["success"] is False and body["error"]["reason"] == "request_canceled"
    assert not (ws / "dump").exists()
    assert len(fake.calls_of(PROFILE)) == 1


# --- workbook exports -----------------------------------------------------

def export(sellbox, cwd, command, report, *args, env=None):
    return market(sellbox, cwd, command, report, *args, env=env)


def test_market_workbook_reads_back(sellbox, tmp_path):
    report = {"market_overview": [{"name": "规模", "value": 12.50, "note": "x"}],
              "top_products": [{"name": "Lamp", "price": "$3", "url": "https://x.example/p?a=1&b=2"}, 7],
              "buyer_profile": [{"dimension": "age", "distribution": "40%"}, {"dimension": "role", "ratio": "20%"}],
              "country_demand": "not a list", "recommended_products": []}
    r = export(sellbox, tmp_path, "export-xlsx", write(tmp_path / "r.json", report), "--output", "out/market.xlsx")
    assert data_of(r) == {"ok": True, "path": str(tmp_path / "out" / "market.xlsx"), "rows_total": 5, "sheets": 3}
    with zipfile.ZipFile(tmp_path / "out" / "market.xlsx") as book:
        workbook = book.read("xl/workbook.xml").decode()
        for name in ("行业大盘", "商品排行", "买家画像"):
            assert f'name="{name}"' in workbook
        assert "国家需求" not in workbook
        assert "$3" in book.read("xl/sharedStrings.xml").decode()
        # The buyer sheet's note column has no value in any row: dropped.
        header = book.read("xl/worksheets/sheet3.xml").decode().split("</row>")[0]
        assert header.count("<c ") == 2


def test_blue_ocean_workbook_keeps_header_only_sheets(sellbox, tmp_path):
    report = {"score_model": " SVGF ", "listing_strategy": [{"direction": "d", "keywords": "k"}]}
    r = export(sellbox, tmp_path, "export-xlsx-blue-ocean", write(tmp_path / "r.json", report), "--output", "b.xlsx")
    assert data_of(r) == {"ok": True, "path": str(tmp_path / "b.xlsx"), "rows_total": 1, "sheets": 4}
    with zipfile.ZipFile(tmp_path / "b.xlsx") as book:
        names = [n for n in book.namelist() if n.startswith("xl/worksheets/sheet")]
        assert len(names) == 4
        assert "S（供需缺口）" in book.read("xl/sharedStrings.xml").decode()


def test_export_refusals(sellbox, tmp_path):
    arr = write(tmp_path / "arr.json", [{"opportunities": []}])
    err = error_of(export(sellbox, tmp_path, "export-xlsx", arr, "--output", "a.xlsx"))
    assert err["reason"] == "invalid_json_structure" and err["message"].endswith("input JSON must be an object")
    empty = write(tmp_path / "empty.json", {"opportunities": [], "opportunity_detail": [], "recommended_products": [],
                                            "listing_strategy": []})
    for command, subject in (("export-xlsx", "market"), ("export-xlsx-blue-ocean", "blue-ocean")):
        err = error_of(export(sellbox, tmp_path, command, empty, "--output", "e.xlsx"))
        assert err["reason"] == "no_data" and err["message"].endswith(f"no exportable data for {subject} export: empty.json")
    assert not (tmp_path / "e.xlsx").exists()
    r = export(sellbox, tmp_path, "export-xlsx", "missing.json", "--output", "f.xlsx",
               env={"SELLBOX_INJECT_FAULT": "export_fail"})
    err = error_of(r)
    assert err["reason"] == "no_data" and "fault injection" in err["message"]
    assert not (tmp_path / "f.xlsx").exists()
    err = error_of(export(sellbox, tmp_path, "export-xlsx", empty), 33)
    assert err["reason"] == "missing_required_parameter"
