"""`sellbox workflow rfq detail`, `quote-detail` and `quote-history` end to
end against the RFQ fake: target-file checks that stop before any call, the
confirmation for batch calls, per-target statuses (business codes, invalid
targets, repeated references, ambiguous batches recovered one by one, maps,
off-site lookups, a spent budget), the result, raw and target files, quote
chunks with their item retry and contacts, and the quote history's checks,
pages, filter and report."""

import json
import pathlib
import time

import pytest

from e2e_support import ok_data, program, run_in, error_with as failed
from rfq_fake import DETAIL, DETAIL_BATCH, EXTERNAL_DETAIL, HISTORY, QUOTE, QUOTE_BATCH

DETAIL_CMD = ["workflow", "rfq", "detail"]
QUOTE_CMD = ["workflow", "rfq", "quote-detail"]
HISTORY_CMD = ["workflow", "rfq", "quote-history"]


@pytest.fixture
def fake(rfq_fake):
    return rfq_fake


def targets_file(ws, targets, name="rfq_detail_targets.json", **extra):
    path = ws / name
    path.write_text(json.dumps({"targets": targets, **extra}), encoding="utf-8")
    return path


def plain(*ids, kind="plain_rfq_id"):
    return [{"type": kind, "value": str(i)} for i in ids]


def run(sellbox, fake, ws, command, *args):
    return run_in(sellbox, fake, ws, [program(sellbox), *command, *args])


def ok(r):
    return ok_data(r)


def result_file(ws, name="rfq_detail_result.json"):
    path = ws / name
    assert oct(path.stat().st_mode & 0o777) == "0o600"
    return json.loads(path.read_text(encoding="utf-8"))


def by_ref(doc):
    return {item["target_ref"]: item for item in doc["items"]}


# --- detail -------------------------------------------------------------------------------

FILE_CHECKS = [
    # (target file content or None, exit, reason, message part)
    (None, 33, "missing_required_parameter", "must provide --json-file with RFQ query targets"),
    ({"targets": []}, 33, "missing_required_parameter", "target input must contain at least one target"),
    ({"targets": plain(*range(1, 52))}, 30, "input_limit_exceeded",
     "input_limit_exceeded: at most 50 RFQ targets are allowed"),
    ({"targets": [{"type": "plain_rfq_id", "value": 7}]}, 30, "invalid_parameter_value",
     "--json-file has invalid RFQ target shape"),
    ({"targets": [{"target_ref": "a", **plain(1)[0]}, {"target_ref": "a", **plain(2)[0]}]}, 30,
     "invalid_parameter_value", 'duplicate target_ref "a"'),
    ({"targets": plain(1, 2, 3)}, 30, "confirmation_required", "confirmation_required: RFQ batch detail requires --yes"),
]


@pytest.mark.parametrize("content,code,reason,part", FILE_CHECKS)
def test_detail_target_file_checks_make_no_call_and_keep_the_file(sellbox, fake, ws, content, code, reason, part):
    args = []
    if content is not None:
        (ws / "rfq_detail_targets.json").write_text(json.dumps(content), encoding="utf-8")
        args = ["--json-file", "rfq_detail_targets.json"]
    err = failed(run(sellbox, fake, ws, DETAIL_CMD, *args), code, reason)
    assert part in err["message"], err
    assert fake.tool_names() == []
    assert not (ws / "rfq_detail_result.json").exists()
    if content is not None:
        assert (ws / "rfq_detail_targets.json").exists()


def test_detail_single_lookups_statuses_and_the_consumed_file(sellbox, fake, ws):
    fake.lookups.codes = {"404": 4005}
    targets = [{"target_ref": "ok", "type": "plain_rfq_id", "value": "0042"},
               {"target_ref": "same", "type": "plain_rfq_id", "value": "42"},
               {"target_ref": "gone", "type": "rfq_url", "value": "https://www.example.com/rfq/404"},
               {"type": "quote_id", "value": "5"},
               {"type": "rfq_url", "value": "https://www.example.com/rfq/quotation/9"}]
    fake.lookups.codes["https://www.example.com/rfq/404"] = 4005
    targets_file(ws, targets)
    data = ok(run(sellbox, fake, ws, DETAIL_CMD, "--json-file", "rfq_detail_targets.json"))
    assert not (ws / "rfq_detail_targets.json").exists()  # consumed inside the run root
    assert data["items_mode"] == "inline" and data["calls_used"] == 2
    items = by_ref(data)
    assert items["ok"]["status"] == "success" and items["ok"]["detail"]["rfqId"] == 42
    assert items["same"]["detail"] == items["ok"]["detail"]
    assert items["gone"]["status"] == "not_found" and items["gone"]["error"]["reason"] == "rfq_not_found"
    assert items["target-0004"]["error"] == {"reason": "unsupported_target_type", "retryable": False}
    assert items["target-0005"]["error"]["reason"] == "target_url_type_mismatch"
    assert data["summary"] == {"requested": 5, "success": 2, "recovered": 0, "not_found": 1, "invalid": 2,
                               "forbidden": 0, "unresolved": 0}
    assert data["complete"] is True
    assert [args for args in fake.calls_of(DETAIL)] == [{"rfqId": 42}, {"rfqUrl": "https://www.example.com/rfq/404"}]
    stored = result_file(ws)
    assert stored["items_mode"] == "file_only"
    assert by_ref(stored)["ok"]["target"] == {"type": "plain_rfq_id", "value": "0042"}


def test_detail_all_invalid_needs_no_catalog_and_a_file_outside_the_root_stays(sellbox, fake, ws):
    outside = targets_file(ws, [{"type": "plain_rfq_id", "value": "0"}, {"type": "rfq_url", "value": "ftp://x/y"}])
    data = ok(run(sellbox, fake, ws, DETAIL_CMD, "--json-file", str(outside), "--run-root", "run"))
    assert data["calls_used"] == 0 and data["complete"] is True
    assert [i["error"]["reason"] for i in data["items"]] == ["invalid_numeric_target", "invalid_target_url"]
    assert fake.requests == []  # not even the catalog
    assert outside.exists()
    assert data["result_file"] == "run/rfq_detail_result.json"
    assert oct((ws / "run").stat().st_mode & 0o777) == "0o700"


def test_detail_missing_tool_names_it_with_a_hint(sellbox, fake, ws):
    fake.drop_tool(DETAIL_BATCH)
    targets_file(ws, plain(1, 2))
    err = failed(run(sellbox, fake, ws, DETAIL_CMD, "--json-file", "rfq_detail_targets.json", "--yes"), 30,
                 "rfq_tool_not_found")
    assert err["message"].endswith("RFQ tool rfq-detail-search-batch not found in catalog")
    assert err["next_action"] == "Run sellbox schema --search rfq --format json to inspect available tools."


def test_detail_ambiguous_batch_is_recovered_by_three_concurrent_singles(sellbox, fake, ws):
    fake.lookups.batch_mode = "ambiguous"
    fake.lookups.delays = {DETAIL: 0.3}
    targets_file(ws, plain(*range(1, 8)))
    data = ok(run(sellbox, fake, ws, DETAIL_CMD, "--json-file", "rfq_detail_targets.json", "--yes", "--keep-raw"))
    assert len(fake.calls_of(DETAIL_BATCH)) == 1 and len(fake.calls_of(DETAIL)) == 7
    assert fake.peak == 3
    assert data["summary"]["recovered"] == 7 and data["complete"] is True
    assert all(i["status"] == "recovered" and i["attempts"] == 2 for i in data["items"])
    raw = ws / "rfq_raw"
    assert oct(raw.stat().st_mode & 0o777) == "0o700"
    names = sorted(p.name for p in raw.iterdir())
    assert names == ["detail_batch_001.json"] + [f"detail_recovery_{n:03d}.json" for n in range(2, 9)]
    assert all(oct(p.stat().st_mode & 0o777) == "0o600" for p in raw.iterdir())


def test_detail_batch_maps_and_off_site_lookups(sellbox, fake, ws):
    fake.lookups.batch_mode = "maps"
    fake.lookups.codes = {"2": 4005}
    targets = plain(1, 2) + [{"type": "external_rfq_id", "value": "MIC-9"},
                             {"type": "external_rfq_url", "value": "https://www.tradewheel.com/rfq/7"}]
    targets_file(ws, targets)
    data = ok(run(sellbox, fake, ws, DETAIL_CMD, "--json-file", "rfq_detail_targets.json", "--yes"))
    items = data["items"]
    assert [i["status"] for i in items] == ["success", "not_found", "success", "success"]
    assert items[1]["error"]["reason"] == "rfq_not_found"
    assert items[2]["detail"]["rfqId"] == "MIC-9" and items[2]["detail"]["source_platform"] == "TRADEWHEEL"
    assert items[3]["detail"]["country"] == "Kenya"
    assert fake.calls_of(EXTERNAL_DETAIL) == [{"rfqId": "MIC-9"}, {"rfqUrl": "https://www.tradewheel.com/rfq/7"}]


def test_detail_budget_of_sixty_leaves_the_rest_unresolved(sellbox, fake, ws):
    # 50 off-site targets that all fail retryably: two attempts each, so the
    # budget of 60 runs out after 30 targets.
    fake.lookups.codes = {f"E{n}": 500 for n in range(50)}
    targets_file(ws, [{"type": "external_rfq_id", "value": f"E{n}"} for n in range(50)])
    data = ok(run(sellbox, fake, ws, DETAIL_CMD, "--json-file", "rfq_detail_targets.json"))
    assert data["calls_used"] == 60 and len(fake.calls_of(EXTERNAL_DETAIL)) == 60
    assert data["complete"] is False and data["items_mode"] == "file_only"
    items = result_file(ws)["items"]
    assert [i["error"]["reason"] for i in items[29:32]] == ["system_error", "not_dispatched", "not_dispatched"]
    assert data["summary"]["unresolved"] == 50


def test_detail_keep_json_file_and_the_output_path_protect_the_targets(sellbox, fake, ws):
    targets_file(ws, plain(1))
    data = ok(run(sellbox, fake, ws, DETAIL_CMD, "--json-file", "rfq_detail_targets.json", "--keep-json-file"))
    assert "target_input_cleanup_failed" not in data and (ws / "rfq_detail_targets.json").exists()
    ok(run(sellbox, fake, ws, DETAIL_CMD, "--json-file", "rfq_detail_targets.json", "--keep-raw"))
    assert sorted(p.name for p in (ws / "rfq_raw").iterdir()) == ["detail_single_001.json"]


# --- quote-detail --------------------------------------------------------------------------


def quote_targets(ws, targets, **extra):
    return targets_file(ws, targets, name="rfq_quote_detail_targets.json", **extra)


def test_quote_detail_confirmation_and_form_links(sellbox, fake, ws):
    quote_targets(ws, plain(1, 2, kind="quote_id"))
    failed(run(sellbox, fake, ws, QUOTE_CMD, "--json-file", "rfq_quote_detail_targets.json"), 30,
           "confirmation_required")
    assert (ws / "rfq_quote_detail_targets.json").exists() and fake.tool_names() == []

    quote_targets(ws, [{"type": "quote_form_url", "value": "https://www.example.com/quote/form"},
                       {"type": "external_rfq_id", "value": "E1"}])
    data = ok(run(sellbox, fake, ws, QUOTE_CMD, "--json-file", "rfq_quote_detail_targets.json"))
    assert [i["error"]["reason"] for i in data["items"]] == ["quote_form_url_not_allowed", "unsupported_target_type"]
    assert data["calls_used"] == 0 and fake.requests == []


def test_quote_detail_chunks_of_ten_three_in_flight_with_one_item_retry(sellbox, fake, ws):
    fake.lookups.delays = {QUOTE_BATCH: 0.3}
    fake.lookups.rate_limited = {3}
    quote_targets(ws, plain(*range(1, 36), kind="quote_id"))
    data = ok(run(sellbox, fake, ws, QUOTE_CMD, "--json-file", "rfq_quote_detail_targets.json", "--yes",
                  "--keep-raw"))
    calls = fake.calls_of(QUOTE_BATCH)
    assert sorted(len(c["quoteIds"]) for c in calls) == [1, 5, 10, 10, 10]
    assert {"quoteIds": [3]} in calls
    assert max(fake.in_flight) == 3
    items = result_file(ws, "rfq_quote_detail_result.json")["items"]
    assert all(i["status"] == "success" for i in items)
    assert items[2]["attempts"] == 2 and items[3]["attempts"] == 1
    assert "buyerEmail" not in items[0]["detail"] and "compliance_notice" not in data
    raws = sorted(p.name for p in (ws / "rfq_raw").iterdir())
    assert raws == [f"quote_batch_{n:03d}.json" for n in range(1, 5)]
    first = json.loads((ws / "rfq_raw" / "quote_batch_001.json").read_text(encoding="utf-8"))
    assert isinstance(first, list) and len(first) == 2  # the chunk's reply and its retry's


def test_quote_detail_contacts_only_when_asked_and_never_inline(sellbox, fake, ws):
    fake.lookups.contacts = True
    quote_targets(ws, plain(7, kind="quote_id"))
    data = ok(run(sellbox, fake, ws, QUOTE_CMD, "--json-file", "rfq_quote_detail_targets.json", "--keep-raw"))
    assert data["items_mode"] == "inline" and "buyerEmail" not in data["items"][0]["detail"]
    assert fake.calls_of(QUOTE) == [{"quoteId": 7}]

    quote_targets(ws, plain(7, kind="quote_id"), include_contacts=True)
    data = ok(run(sellbox, fake, ws, QUOTE_CMD, "--json-file", "rfq_quote_detail_targets.json", "--keep-raw"))
    assert data["items_mode"] == "file_only" and "items" not in data
    assert data["compliance_notice"] == "以上联系方式仅在您成功报价后可见，请勿用于非业务目的"
    assert result_file(ws, "rfq_quote_detail_result.json")["items"][0]["detail"]["buyerEmail"] == "buyer@example.com"
    raw = ws / "rfq_raw" / "quote_single_001.json"
    assert oct(raw.stat().st_mode & 0o777) == "0o600"


def test_quote_detail_thirty_targets_take_about_one_reply_time(sellbox, fake, ws):
    fake.lookups.delays = {QUOTE_BATCH: 0.2}
    quote_targets(ws, plain(*range(1, 31), kind="quote_id"))
    started = time.monotonic()
    ok(run(sellbox, fake, ws, QUOTE_CMD, "--json-file", "rfq_quote_detail_targets.json", "--yes"))
    assert len(fake.calls_of(QUOTE_BATCH)) == 3
    calls_span = fake.last_answer - fake.first_arrival
    print(f"quote-detail 30 targets: calls {calls_span:.3f}s, command {time.monotonic() - started:.3f}s")
    assert calls_span < 0.3  # the three chunks overlap: 1.5x one reply at most


# --- quote-history -------------------------------------------------------------------------


def history_record(n, **extra):
    return {"rfqId": 1000 + n, "rfqTitle": f"LED panel {n}", "rfqUrl": f"https://www.example.com/rfq/{n}",
            "quoteId": 5000 + n, "quoteTitle": f"Offer {n}", "quoteUrl": f"//www.example.com/quote/{n}",
            "quoteCreateTime": f"2025-03-{1 + n % 28:02d} 10:00:00", "loginId": "seller1",
            "documentaryStatus": "open", "quotationTags": ["top_quotation"], **extra}


HISTORY_CHECKS = [
    (["--start-date", "2024-1-5"], "invalid start-date format, expected YYYY-MM-DD"),
    (["--start-date", "2024-01-01", "--end-date", "2024-04-01"], "date range exceeds 90 days maximum"),
    (["--start-date", "2024-03-02", "--end-date", "2024-03-01"], "end-date 2024-03-01 is before start-date 2024-03-02"),
    (["--start-date", "2024-01-01", "--end-date", "2024-03-31", "--columns", "foo,quote_id,bar"],
     "unsupported quote history columns: bar, foo"),
    (["--columns", " , "], "columns is empty after parsing"),
]


@pytest.mark.parametrize("args,message", HISTORY_CHECKS)
def test_quote_history_checks_come_before_any_page(sellbox, fake, ws, args, message):
    err = failed(run(sellbox, fake, ws, HISTORY_CMD, *args), 30, "invalid_parameter_value")
    assert err["message"].endswith(message), err
    assert fake.calls_of(HISTORY) == []


def test_quote_history_ninety_days_empty_first_page(sellbox, fake, ws):
    data = ok(run(sellbox, fake, ws, HISTORY_CMD, "--start-date", "2024-01-01", "--end-date", "2024-03-31",
                  "--status", "open"))
    assert fake.calls_of(HISTORY) == [{"gmtCreateFrom": "2024-01-01 00:00:00", "gmtCreateTo": "2024-03-31 23:59:59",
                                       "documentaryStatus": "open", "currentPage": 1, "pageSize": 20}]
    assert data["render_plan"]["display_mode"] == "empty" and data["render_plan"]["main_table_limit"] == 0
    assert data["files"] == {"report": "", "raw_data": "rfq_quote_history.json"}
    assert not (ws / "RFQ报价历史记录.md").exists()
    raw = json.loads((ws / "rfq_quote_history.json").read_text(encoding="utf-8"))
    assert raw["items"] == [] and len(raw["meta"]) == 13


def test_quote_history_first_page_refused_with_4002(sellbox, fake, ws):
    fake.lookups.history_failures = {1: "4002"}
    err = failed(run(sellbox, fake, ws, HISTORY_CMD), 30, "missing_search_condition")
    assert "refused with 4002" in err["message"]
    assert not (ws / "rfq_quote_history.json").exists()


def test_quote_history_answer_without_data_is_the_services_invalid_response(sellbox, fake, ws):
    fake.lookups.history_failures = {1: "no_data"}
    err = failed(run(sellbox, fake, ws, HISTORY_CMD), 12, "mcp_invalid_response")
    assert "malformed response: missing data object" in err["message"], err
    assert "--help" not in err["next_action"] and "input" not in err["next_action"], err


def test_quote_history_page_two_failing_keeps_page_one(sellbox, fake, ws):
    fake.lookups.history = [history_record(n) for n in range(30)]
    fake.lookups.history_failures = {2: "500"}
    data = ok(run(sellbox, fake, ws, HISTORY_CMD, "--output-dir", "out"))
    assert data["stopped_reason"] == "page_error" and data["next_page"] == 2 and data["failed_page"] == 2
    assert data["source_complete"] is False and data["fetched_records"] == 20 and data["total_records"] == 30
    assert data["render_plan"]["display_mode"] == "preview_plus_md" and data["render_plan"]["main_table_limit"] == 5
    assert (ws / "out" / "RFQ报价历史记录.md").exists()


def test_quote_history_keyword_report_and_duplicates(sellbox, fake, ws):
    records = [history_record(n) for n in range(3)]
    records[1]["rfqTitle"] = "Steel | pipes [EU]"
    records[1]["quoteTitle"] = "Pipes offer"
    fake.lookups.history = records + [dict(records[0])]  # the first record listed twice
    data = ok(run(sellbox, fake, ws, HISTORY_CMD, "--keyword", " PIPES ", "--columns", "rfq,quote_url,tags"))
    assert data["fetched_records"] == 3 and data["display_records"] == 1 and data["filter_keyword"] == "PIPES"
    assert data["render_plan"]["columns"] == ["rfq_title", "quote_url", "quotation_tags"]
    assert data["render_plan"]["display_columns"] == ["RFQ标题", "报价链接", "跟单标签"]
    report = (ws / "RFQ报价历史记录.md").read_text(encoding="utf-8")
    assert report == (
        "# RFQ 报价历史记录\n\n"
        f"查询周期：{data['date_range']['start']} 至 {data['date_range']['end']}\n"
        "筛选关键词：PIPES\n"
        "报价总数：1 条\n\n"
        "| # | RFQ标题 | 报价链接 | 跟单标签 |\n"
        "|---|---|---|---|\n"
        "| 1 | [Steel \\| pipes \\[EU\\]](https://www.example.com/rfq/1) | https://www.example.com/quote/1 | 报价置顶 |\n")
    assert oct((ws / "RFQ报价历史记录.md").stat().st_mode & 0o777) == "0o644"
    raw = json.loads((ws / "rfq_quote_history.json").read_text(encoding="utf-8"))
    assert raw["meta"]["filterKeyword"] == "PIPES" and raw["items"][0]["quoteCreateTime"] == "2025-03-02 10:00"



@pytest.mark.parametrize("code, subreason", [("E42", "upstream_error"), ("SYSTEM_ERROR", "system_error")])
def test_quote_history_first_page_refused_by_the_service_is_its_refusal(sellbox, fake, ws, code, subreason):
    fake.lookups.history_failures = {1: code}
    err = failed(run(sellbox, fake, ws, HISTORY_CMD), 11, "mcp_upstream_rejected")
    assert err["subreason"] == subreason and f"refused with {code}" in err["message"], err
    assert not (ws / "rfq_quote_history.json").exists()


def test_quote_history_first_page_without_an_answer_in_time_writes_nothing(sellbox, fake, ws):
    fake.lookups.delays[HISTORY] = 3
    err = failed(run(sellbox, fake, ws, HISTORY_CMD, "--timeout", "1"), 10, "gateway_timeout")
    assert err["retryable"] is True, err
    assert not (ws / "rfq_quote_history.json").exists()


def test_quote_history_first_page_rate_limited_is_the_services_limit(sellbox, fake, ws):
    fake.lookups.history_failures = {1: "429"}
    err = failed(run(sellbox, fake, ws, HISTORY_CMD), 11, "mcp_rate_limited")
    assert err["retryable"] is True and err["retry_after_ms"] > 0, err
    assert not (ws / "rfq_quote_history.json").exists()
    # The whole run's check compares codes only: 11 is declared for the
    # refusal already, so the limit's own row is looked for here.
    schema = ok(run(sellbox, fake, ws, ["schema", "workflow.rfq.quote-history", "--format", "json"]))
    assert (11, "mcp_rate_limited") in {(e["code"], e["reason"]) for e in schema["exit_codes"]}, schema
