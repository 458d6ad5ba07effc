"""The tiered brief end to end: `format-brief` from --input and from standard
input, malformed input refused, `fetch-all-data --brief` and
`collect-default-report-data` against the fake gateway with the detail
files placed under the directory they belong to, and one golden input whose
brief must come out byte for byte the same."""

import json
import pathlib
import subprocess

import pytest

import test_analysis_brief_fetch as fetchcase
import test_analysis_brief_report as reportcase
from e2e_support import SLOWDOWN

FORMAT = ["workflow", "analysis-brief", "format-brief"]
GOLDEN_DIR = pathlib.Path(__file__).resolve().parent / "fixtures" / "analysis_brief_format"

SAMPLE = {
    "status": "success",
    "shop_name": "Shop A",
    "advisor": {"statDate": "2026-12-12", "uvCnt": 120, "seCtr": 0.0345, "sucOrdAmt": 1234.5,
                "category": {"zhDisplay": "机械"},
                "rival": {"uvCnt": {"RivalAvg": 100, "RivalGood": 300}},
                "cycleCrc": {"uvCnt": 20, "seCtr": "-12.5%"}},
    "orders": {"count_source": "trade_status_total_count", "snapshot_complete": True,
               "wait_buyer_payment_count": 2, "wait_seller_ship_count": 3, "wait_confirm_receipt_count": 0,
               "period_created_count": 5},
    "im": {"total": 4, "unread": 1},
    "ads": {"available": True, "data_rows_available": True, "total_rows": 2,
            "sample_rows": [{"日期": "2026-12-12", "花费": 1.5, "曝光量": 300}]},
    "warnings": ["w1"],
}


def run_in(sellbox, cwd, *args, env=None, input=None, timeout=60 * SLOWDOWN):
    """The binary run from `cwd`, so files it places by the working directory stay there."""
    full_env = dict(sellbox.env)
    if env:
        full_env.update(env)
    return subprocess.run([str(pathlib.Path(sellbox.binary).resolve()), *args], env=full_env, input=input, cwd=str(cwd),
                          capture_output=True, text=True, timeout=timeout)


def ok_data(r):
    assert r.returncode == 0, r.stdout + r.stderr
    doc = json.loads(r.stdout)
    assert doc["success"] is True
    return doc.get("data", doc)


def test_format_brief_from_input_file_and_stdin(sellbox, tmp_path):
    src = tmp_path / "in.json"
    src.write_text(json.dumps({"success": True, "data": SAMPLE}, ensure_ascii=False), encoding="utf-8")
    from_file = ok_data(run_in(sellbox, tmp_path, *FORMAT, "--input", str(src)))
    from_stdin = ok_data(run_in(sellbox, tmp_path, *FORMAT, input=json.dumps(SAMPLE, ensure_ascii=False)))
    assert from_file == from_stdin

    md = from_file["markdown"]
    assert md.startswith("# 经营数据摘要\n统计日期: 2026-12-12 | 数据状态: success | 行业: 机械\n💡 警告: w1\n\n---\n\n"
                         "## 核心经营指标\n")
    assert "| 店铺访问人数 | 120 | ↑20.0% | 100 | 300 | 🟢 |" in md
    assert "| 搜索点击率 | 3.5% | ↓12.5% | - | - | 🔴 |" in md
    assert "- 周期创建订单 5笔 | 订单待办快照 5笔(待付款2/待发货3/待确认收货0)" in md
    assert "- IM消息 总4条, 未读1条 | 广告 2行指标明细就绪" in md
    assert "| 2026-12-12 | 1.5 | 300 | - | - | - | - | - | - | - |" in md
    assert not md.endswith("---\n\n")

    tier2 = tmp_path / ".sellbox_tmp" / "tier2"
    assert from_file["tier2_paths"]["visitor_detail"] == str(tier2 / "visitor_detail.json")
    for path in from_file["tier2_paths"].values():
        assert pathlib.Path(path).parent == tier2
        assert pathlib.Path(path).stat().st_mode & 0o777 == 0o644
    assert from_file["report_context"]["shop_name"] == "Shop A"
    assert from_file["status"] == "success" and from_file["warnings"] == ["w1"]


@pytest.mark.parametrize("doc,status", [
    ({"success": False, "data": {"status": "inner", "advisor": None}, "status": "outer"}, "inner"),
    ({"success": None, "data": {"status": "inner", "advisor": None}, "status": "outer"}, "inner"),
    ({"data": {"status": "inner"}, "status": "outer", "advisor": None}, "outer"),
    ({"success": True, "data": "text", "status": "outer", "advisor": None}, "outer"),
])
def test_format_brief_unwraps_envelopes_only(sellbox, tmp_path, doc, status):
    data = ok_data(run_in(sellbox, tmp_path, *FORMAT, input=json.dumps(doc)))
    assert data["markdown"].startswith(f"# 经营数据摘要\n数据状态: {status}\n")


def test_format_brief_reads_utf16_input_file(sellbox, tmp_path):
    src = tmp_path / "in16.json"
    src.write_bytes(json.dumps(SAMPLE, ensure_ascii=False).encode("utf-16"))
    data = ok_data(run_in(sellbox, tmp_path, *FORMAT, "--input", str(src)))
    assert "行业: 机械" in data["markdown"]


@pytest.mark.parametrize("doc", [
    {}, None,
    # A chat download: a status of its own, none of the brief's sections.
    {"status": "completed", "analysisRequestId": "a1", "conversations": [{"conversationId": "c1"}]},
    {"success": True, "data": {"status": "completed", "messages": []}},
    # Sections without a status.
    {"advisor": None, "orders": None},
])
def test_format_brief_refuses_what_is_not_a_fetch_answer(sellbox, tmp_path, doc):
    r = run_in(sellbox, tmp_path, *FORMAT, input=json.dumps(doc))
    assert r.returncode == 30, r.stdout + r.stderr
    error = json.loads(r.stdout)["error"]
    assert error["reason"] == "invalid_parameter_value" and "fetch-all-data" in error["message"], error
    assert not (tmp_path / ".sellbox_tmp").exists()


def test_format_brief_of_an_answer_that_collected_nothing(sellbox, tmp_path):
    data = ok_data(run_in(sellbox, tmp_path, *FORMAT, input=json.dumps({"status": "no_data_found", "advisor": None})))
    assert data["markdown"].startswith("# 经营数据摘要\n数据状态: no_data_found\n")
    assert list(data["tier2_paths"]) == ["visitor_detail"]


@pytest.mark.parametrize("text", ["[1,2]", "{\"a\":", "\"text\"", "42", ""])
def test_format_brief_refuses_bad_input(sellbox, tmp_path, text):
    r = run_in(sellbox, tmp_path, *FORMAT, input=text)
    assert r.returncode == 30, r.stdout + r.stderr
    error = json.loads(r.stdout)["error"]
    assert error["reason"] == "invalid_parameter_value"
    assert "JSON parse failed: " in error["message"]
    assert error["details"]["raw_length"] == len(text.encode())
    assert not (tmp_path / ".sellbox_tmp").exists()


def test_format_brief_missing_input_file_fails(sellbox, tmp_path):
    r = run_in(sellbox, tmp_path, *FORMAT, "--input", str(tmp_path / "absent.json"))
    assert r.returncode != 0
    assert json.loads(r.stdout)["success"] is False
    assert not (tmp_path / ".sellbox_tmp").exists()


def test_golden_brief_is_byte_stable(sellbox, tmp_path):
    work = tmp_path / "work"
    work.mkdir()
    src = GOLDEN_DIR / "input.json"
    first = run_in(sellbox, work, *FORMAT, "--input", str(src))
    data = ok_data(first)
    golden = (GOLDEN_DIR / "markdown.md").read_text(encoding="utf-8")
    index_at = data["markdown"].find("\n\n---\n\n## 详细数据")
    tier1 = data["markdown"] if index_at < 0 else data["markdown"][:index_at]
    assert tier1 == golden
    files = {p.name: p.read_bytes() for p in (work / ".sellbox_tmp" / "tier2").iterdir()}
    second = run_in(sellbox, work, *FORMAT, "--input", str(src))
    assert second.stdout == first.stdout
    assert {p.name: p.read_bytes() for p in (work / ".sellbox_tmp" / "tier2").iterdir()} == files


def test_fetch_all_data_brief(sellbox, gateway, tmp_path):
    fetchcase.serve(gateway, {
        "member": fetchcase.MEMBER,
        "data_compass_shop_summary": {"success": True, "data": {"uvCnt": 120, "pvCnt": 300, "statDate": "2026-12-12"}},
        "query_recent_conversation": {"success": True, "data": {"list": [{"unreadCount": 1}], "total": 1}},
    })
    cwd = tmp_path / "cwd"
    cwd.mkdir()
    r = run_in(sellbox, cwd, *fetchcase.PATH, "--data-compassy-date", "2026-12-12", "--output-dir",
               str(tmp_path / "out"), "--brief", env=gateway.env())
    data = ok_data(r)
    assert set(data) >= {"markdown", "tier2_paths", "report_context"}
    assert data["markdown"].startswith("# 经营数据摘要\n统计日期: 2026-12-12 | 数据状态: ")
    assert "| 店铺访问人数 | 120 |" in data["markdown"]
    assert data["status"] == data["report_context"]["status"]
    assert data["full_result_path"] == str(tmp_path / "out" / "full_results.json")
    tier2 = cwd / ".sellbox_tmp" / "tier2"
    assert data["tier2_paths"]["visitor_detail"] == str(tier2 / "visitor_detail.json")
    assert all(pathlib.Path(p).is_file() for p in data["tier2_paths"].values())


def test_format_brief_takes_a_failed_fetch_s_answer_and_says_it_failed(sellbox, gateway, tmp_path):
    fetchcase.serve(gateway, {"member": fetchcase.MEMBER, "list_trade_list_mcp": fetchcase.FAIL,
                              "ads": fetchcase.FAIL, "query_recent_conversation": fetchcase.FAIL})
    fetched = run_in(sellbox, tmp_path, *fetchcase.PATH, "--data-compassy-date", "2026-12-12", "--output-dir",
                     str(tmp_path / "out"), env=gateway.env())
    assert fetched.returncode == 1, fetched.stdout + fetched.stderr
    data = ok_data(run_in(sellbox, tmp_path, *FORMAT, input=fetched.stdout))
    assert data["status"] == "failed" and "数据状态: failed" in data["markdown"], data
    assert (data["fetch_error"]["reason"], data["fetch_error"]["subreason"]) == (
        "command_reported_failure", "fetch_all_data_failed")


def test_default_report_places_tier2_in_bundle_dir(sellbox, gateway, tmp_path):
    tools = reportcase._seed_tools()
    gateway.serve_tools(tools)
    gateway.reply("POST", "/mcp/proxy", 200, reportcase.answer)
    cwd = tmp_path / "elsewhere"
    cwd.mkdir()
    out = tmp_path / "reports" / "bundle.json"
    r = run_in(sellbox, cwd, *reportcase.PATH, "--report-period", "weekly", "--output", str(out),
               env=gateway.env(), timeout=120 * SLOWDOWN)
    assert r.returncode == 0, r.stdout + r.stderr
    brief = json.loads(out.read_text(encoding="utf-8"))["data"]
    assert brief["markdown"].startswith("# 经营数据摘要")
    tier2 = out.parent / ".sellbox_tmp" / "tier2"
    assert brief["tier2_paths"]["visitor_detail"] == str(tier2 / "visitor_detail.json")
    assert all(pathlib.Path(p).parent == tier2 for p in brief["tier2_paths"].values())
    assert (tier2 / "visitor_detail.json").is_file()
    assert list(cwd.iterdir()) == []
