"""The question and query commands of `sellbox workflow business-data` as the
built binary runs them: resolve-query routing and its refusals, the
capability list, the translation contract, and start-query files that
compile-query accepts within its row and filter limits (control characters
in a filter value refused)."""

import json

import pytest

from e2e_support import error_with

GROUP = ["workflow", "business-data"]
QUERY_DIR = ".sellbox_tmp/business-data/query"


def data_of(r):
    assert r.returncode == 0, r.stdout + r.stderr
    doc = json.loads(r.stdout)
    assert doc["success"] is True, doc
    return doc.get("data") or {k: v for k, v in doc.items() if k not in ("success", "meta")}


def error_of(r, subreason):
    return error_with(r, 30, subreason=subreason)


def start_query(sellbox, ws, *args):
    return sellbox.run(*GROUP, "start-query", "--workspace-root", str(ws), *args)


def compile_query(sellbox, ws):
    return sellbox.run(*GROUP, "compile-query", "--workspace-root", str(ws),
                       "--query", f"{QUERY_DIR}/query.json", "--plan", f"{QUERY_DIR}/plan.json",
                       "--coverage-request", f"{QUERY_DIR}/coverage-request.json")


@pytest.mark.parametrize("question,expected", [
    ("广告花费怎么样", {"status": "unsupported", "terminal": True}),
    ("店铺周报", {"status": "supported", "workflow": "full_report", "report_days": 7, "terminal": False}),
    ("2023年全年经营状况", {"workflow": "full_report", "period_start": "2023-01-01",
                         "period_end_exclusive": "2024-01-01"}),
])
def test_resolve_query_routes(sellbox, question, expected):
    data = data_of(sellbox.run(*GROUP, "resolve-query", "--question", question))
    assert data["schema"] == "business-data-query-resolution/v1"
    for key, value in expected.items():
        assert data[key] == value, data
    if data["terminal"]:
        assert "workflow" not in data and "profile" not in data and data["final_response"]
    if "period_start" in expected:
        assert "report_days" not in data


@pytest.mark.parametrize("question,subreason,message", [
    ("2024/3/1-2024.3.31 店铺日报", "query_period_invalid",
     "explicit report date range must use one consistent separator"),
    ("   ", "query_question_invalid", "query question is required"),
])
def test_resolve_query_refusals(sellbox, question, subreason, message):
    err = error_of(sellbox.run(*GROUP, "resolve-query", "--question", question), subreason)
    assert message in err["message"]


def test_capabilities_all_one_unknown(sellbox):
    everything = data_of(sellbox.run(*GROUP, "capabilities"))
    profiles = [row["profile"] for row in everything["capabilities"]]
    assert len(profiles) == 18 and profiles == sorted(profiles)
    one = data_of(sellbox.run(*GROUP, "capabilities", "--profile", " traffic_channels "))
    assert one["profile"] == "traffic_channels" and "capabilities" not in one
    assert one["metrics"] == ["sum_daily_visitors", "sum_daily_qk_visitors", "sum_daily_inquiry_visitors"]
    error_of(sellbox.run(*GROUP, "capabilities", "--profile", "ad_performance"), "query_profile_invalid")


def test_translation_contract_is_stable(sellbox):
    first = data_of(sellbox.run(*GROUP, "translation-contract"))
    assert first["schema"] == "fetch-all-data-translation-contract/v1"
    assert [s["legacy_keys"][0] for s in first["sources"]] == [
        "account_summary", "ads", "advisor", "channel_cur", "im", "member", "orders", "region_imps"]
    assert len(first["followup_sources"]) == 13
    assert data_of(sellbox.run(*GROUP, "translation-contract")) == first


def test_compile_query_limits_over_start_query_files(sellbox, ws):
    started = data_of(start_query(sellbox, ws, "--profile", "store_overview",
                                  "--start", "2025-06-01", "--end-exclusive", "2025-06-08"))
    assert started["workspace_root"] == str(ws)
    query_path = ws / started["query_path"]
    original = json.loads(query_path.read_text(encoding="utf-8"))

    def compiled_with(**changes):
        query_path.write_text(json.dumps({**original, **changes}), encoding="utf-8")
        return compile_query(sellbox, ws)

    assert data_of(compiled_with(limit=0))["next"]["arguments"]["max_rows"] == 100
    error_of(compiled_with(limit=201), "query_limit_invalid")
    error_of(compiled_with(filters={"channel_types": [f"c{i}" for i in range(31)]}), "query_filter_invalid")
    for value in ["US\x00' OR 1=1 --", "line one\nline two", "\x1b[2J"]:
        err = error_of(compiled_with(filters={"regions": ["DE", value]}), "query_filter_invalid")
        assert "query filter regions" in err["message"], err


def test_morning_brief_start_compiles(sellbox, ws):
    started = data_of(start_query(sellbox, ws, "--profile", "morning_brief", "--as-of", "2025-06-10"))
    assert started["next"] == {"kind": "builtin_tool", "name": "local_data_check_coverage",
                               "arguments": {"request_path": started["coverage_request_path"]}}
    coverage = json.loads((ws / started["coverage_request_path"]).read_text(encoding="utf-8"))
    assert coverage["output_path"] == started["coverage_result_path"]
    assert coverage["request_id"] == started["plan_hash"]

    compiled = data_of(compile_query(sellbox, ws))
    assert [w["label"] for w in compiled["windows"]] == ["current", "comparison"]
    args = compiled["next"]["arguments"]
    assert compiled["next"]["name"] == "local_data_query"
    assert args["request_path"] == started["coverage_request_path"]
    assert set(args) == {"max_rows", "mode", "question", "request_path", "sql"}


@pytest.mark.parametrize("command, dir_, first, second", [
    ("start-query", QUERY_DIR, ["--profile", "morning_brief", "--as-of", "2025-06-10"],
     ["--profile", "morning_brief", "--as-of", "2025-06-11"]),
    ("plan-report", ".sellbox_tmp/business-data/report", ["--as-of", "2025-06-10", "--days", "7"],
     ["--as-of", "2025-06-10", "--days", "30"]),
])
def test_a_start_refused_by_the_frozen_plan_writes_nothing(sellbox, ws, command, dir_, first, second):
    data_of(sellbox.run(*GROUP, command, "--workspace-root", str(ws), *first))
    folder = ws / dir_
    before = {p.name: p.read_bytes() for p in folder.iterdir()}
    error_of(sellbox.run(*GROUP, command, "--workspace-root", str(ws), *second), "plan_already_frozen")
    assert {p.name: p.read_bytes() for p in folder.iterdir()} == before


@pytest.mark.parametrize("first, dir_, last, step", [
    ("start-query", QUERY_DIR, ["collect-query", "--query", f"{QUERY_DIR}/query.json",
                                "--coverage-request", f"{QUERY_DIR}/coverage-request.json"], "compile-query"),
    ("plan-report", ".sellbox_tmp/business-data/report", ["format-brief"], "compile-report"),
])
def test_a_query_result_not_yet_saved_names_the_host_call_to_make(sellbox, ws, first, dir_, last, step):
    """Before the host's answer is saved, the round's last step still says
    the path is invalid, and what to run to have it."""
    flags = ["--profile", "morning_brief"] if first == "start-query" else []
    data_of(sellbox.run(*GROUP, first, "--workspace-root", str(ws), *flags))
    r = sellbox.run(*GROUP, *last, "--workspace-root", str(ws), "--plan", f"{dir_}/plan.json",
                    "--query-result", "query_result.json")
    err = error_with(r, 30, "invalid_parameter_value", "workspace_path_invalid",
                     '--query-result path "query_result.json"')
    assert "local_data_query" in err["next_action"] and f"next.arguments {step}" in err["next_action"], err
