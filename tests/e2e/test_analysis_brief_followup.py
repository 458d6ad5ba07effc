"""`sellbox workflow analysis-brief format-followup` and `prepare-context`:
local commands over a JSON answer read from standard input or a file, with
their validation errors (exit 30) and the size bounds they keep."""

import json

import pytest

from e2e_support import lifted_data as _ok

FOLLOWUP = ["workflow", "analysis-brief", "format-followup"]
CONTEXT = ["workflow", "analysis-brief", "prepare-context"]


def _error(r, code=30, reason="invalid_parameter_value"):
    assert r.returncode == code, r.stdout + r.stderr
    error = json.loads(r.stdout)["error"]
    assert error["reason"] == reason
    # Agent mode prefixes the message and carries the hint as next_action.
    error["message"] = error["message"].split("：", 1)[-1]
    error.setdefault("hint", error.get("next_action"))
    return error


MISSING = (33, "missing_required_parameter")
BAD = (30, "invalid_parameter_value")


@pytest.mark.parametrize("args, message, subreason, answer", [
    ([], "--type is required", "analysis_brief_followup_type_required", MISSING),
    (["--type", "  "], "--type is required", "analysis_brief_followup_type_required", MISSING),
    (["--type", "Trade"], 'unsupported type "Trade"; valid types: account, ads, advisor, flow, logistics, '
                          "product, trade, visitor, weekly", "analysis_brief_followup_type_invalid", BAD),
    (["--type", "orders", "--input", "/nonexistent/answer.json"], 'unsupported type "orders"',
     "analysis_brief_followup_type_invalid", BAD),
])
def test_followup_type_errors_come_before_input(sellbox, args, message, subreason, answer):
    # Standard input is not JSON: only the type may be judged.
    error = _error(sellbox.run(*FOLLOWUP, *args, input="not json"), *answer)
    assert error["message"].startswith(message), error
    assert error["subreason"] == subreason
    assert error["hint"] == ("Pass --type with one of: account, ads, advisor, flow, logistics, product, trade, "
                             "visitor, weekly.")


@pytest.mark.parametrize("command", [[*FOLLOWUP, "--type", " trade "], CONTEXT,
                                     ["workflow", "analysis-brief", "format-brief"]])
def test_an_unreadable_input_file_is_the_callers_error(sellbox, tmp_path, command):
    missing = tmp_path / "missing.json"
    error = _error(sellbox.run(*command, "--input", str(missing)))
    assert error["message"].startswith(f'--input "{missing}" could not be read: ')
    assert error["subreason"] == "json_file_read_failed"
    assert error["hint"] == "Check the input and rerun with --input <file.json>."


def test_followup_input_errors(sellbox, tmp_path):
    _error(sellbox.run(*FOLLOWUP, "--type", "ads", input='{"a":1} {"b":2}'))
    _error(sellbox.run(*FOLLOWUP, "--type", "ads", input=""))


def test_followup_ads_rows_cut_to_ten(sellbox, tmp_path):
    rows = [{"n": i, "买家ID": f"b{i}", "引流商品ID": i} for i in range(25)]
    answer = tmp_path / "ads.json"
    answer.write_text(json.dumps({"success": False, "data": {"table_meta": {"data": rows}, "pageSize": 25}},
                                 ensure_ascii=False), encoding="utf-8")
    data = _ok(sellbox.run(*FOLLOWUP, "--type", "ads", "--input", str(answer)))
    assert data == {"compressed": {"table_meta": {
        "data": [{"n": i} for i in range(10)], "_truncated": True, "_total_rows": 25}}}


def test_followup_product_table_counts_the_total(sellbox):
    answer = {"success": True, "data": {"recordCount": 120, "returnValue": [
        {"subject": "Steel bolt", "sumProdShowNum": 1500, "sumProdClickRate": 0.0520, "prodImage": "x.png",
         "uvDayList": [1, 2]}]}}
    text = json.dumps(answer).replace("0.052", "0.0520")
    data = _ok(sellbox.run(*FOLLOWUP, "--type", "product", input=text))
    lines = data["compressed"].split("\n")
    assert lines[0] == "## 商品效果数据 (共120条)" and lines[1] == ""
    assert lines[2].startswith("| 商品名称 | 等级 | 曝光 |") and lines[3].startswith("| --- |")
    assert lines[4] == "| Steel bolt | - | 1500 | - | 0.0520 |" + " - |" * 14
    assert len(lines) == 5


def test_followup_reads_utf16_input_file(sellbox, tmp_path):
    answer = tmp_path / "answer.json"
    answer.write_bytes('{"returnValue":[{"uv":1,"uvRate":0.5,"day":"周一"}]}'.encode("utf-16"))
    data = _ok(sellbox.run(*FOLLOWUP, "--type", "advisor", "--input", str(answer)))
    assert data == {"compressed": {"returnValue": [{"day": "周一"}]}}


@pytest.mark.parametrize("args, message, hint", [
    (["--profile", "Targeted_Data"], 'unsupported profile "Targeted_Data"',
     "Use one of: default_report, detail_export, followup, quick_answer, targeted_data."),
    (["--max-bytes", "0"], "--max-bytes must be between 1 and 24576", None),
    (["--max-bytes", "24577"], "--max-bytes must be between 1 and 24576", None),
])
def test_context_flag_errors(sellbox, args, message, hint):
    error = _error(sellbox.run(*CONTEXT, *args, input="{}"))
    assert error["message"] == message
    if hint:
        assert error["hint"] == hint


@pytest.mark.parametrize("text", ["", '{"a":1} x', "{"])
def test_context_rejects_invalid_json(sellbox, text):
    assert _error(sellbox.run(*CONTEXT, input=text))["message"] == "input must be valid JSON"


def test_context_keeps_fifty_items_and_exact_ids(sellbox):
    answer = ('{"success":true,"data":{"status":"ok","secret_extra":1,"markdown":null,'
              '"orders":[' + ",".join(str(i) for i in range(60)) + '],'
              '"advisor":{"shopId":123456789012345678901234,"id":9007199254740993}}}')
    r = sellbox.run(*CONTEXT, "--profile", "  targeted_data ", input=answer)
    data = _ok(r)
    assert data["profile"] == "targeted_data" and data["truncated"] is True and data["max_bytes"] == 24576
    assert set(data["context"]) == {"status", "orders", "advisor"}
    assert data["context"]["orders"] == list(range(50)) + [{"_omitted_items": 10}]
    assert "123456789012345678901234" in r.stdout and "9007199254740993" in r.stdout
    compact = json.dumps(data["context"], separators=(",", ":"), sort_keys=True)
    assert data["context_bytes"] == len(compact.encode())


def test_context_budget_too_small_and_non_object(sellbox):
    data = _ok(sellbox.run(*CONTEXT, "--max-bytes", "1", input='{"status":"ok"}'))
    assert data["context"] == {"truncated": True, "reason": "context_exceeded_budget"}
    assert data["truncated"] is True and data["context_bytes"] > data["max_bytes"] == 1
    data = _ok(sellbox.run(*CONTEXT, "--profile", "followup", input="[1,2]"))
    assert data["context"] == {"value": [1, 2]} and data["truncated"] is False
