"""`sellbox workflow rfq search` end to end against the RFQ fake: the request
checks that stop before anything is written, a missing tool, batches of one
run directory sharing the budget, empty and timed-out searches, a spent
budget, rate limits, the 4001 fallback, the combined search with its split
and cross-source de-duplication, raw files, the disposable request file, two
searches on one run directory at once, and the width of the call gate."""

import json
import os
import pathlib
import random
import subprocess
import time

import pytest

from e2e_support import SLOWDOWN, error_with as error_of, kill_when, ok_data, run_in
from rfq_fake import EXTERNAL, INTERNAL

SEARCH = ["workflow", "rfq", "search"]


def internal_call(call_id="q1", **params):
    params = params or {"searchText": "led"}
    return {"call_id": call_id, "dimension": "keyword", "params": {"pageSize": 10, **params}}


def external_call(call_id="x1", **params):
    params = params or {"keywords": ["led"]}
    return {"call_id": call_id, "dimension": "keyword", "params": {"pageSize": 10, **params}}


def search(sellbox, fake, ws, spec=None, *args, spec_name="spec.json"):
    argv = [str(pathlib.Path(sellbox.binary).resolve()), *SEARCH]
    if spec is not None:
        (ws / spec_name).write_text(json.dumps(spec), encoding="utf-8")
        argv += ["--spec-file", spec_name]
    return run_in(sellbox, fake, ws, argv + list(args))


def output(r):
    """The answer with its payload under data, as printed without agent mode
    (agent mode lifts a found search's members beside success)."""
    assert r.returncode == 0, r.stdout + r.stderr
    doc = json.loads(r.stdout)
    if "data" not in doc:
        doc = {"success": doc["success"], "meta": doc.get("meta"),
               "data": {k: v for k, v in doc.items() if k not in ("success", "meta")}}
    return doc


def failed_output(r, reason="command_reported_failure", exit_code=1):
    """The search output of a search that found nothing to show: printed as
    the details of the error envelope, with the output's own reason as the
    error's subreason, and a failed exit."""
    assert r.returncode == exit_code, r.stdout + r.stderr
    err = json.loads(r.stdout)["error"]
    assert err["reason"] == reason and err["exit_code"] == exit_code, err
    doc = err["details"]
    assert doc["success"] is False
    if reason == "command_reported_failure":
        assert err["subreason"] == doc["error"]["reason"], err
    assert err["message"].endswith(doc["error"]["message"]), err
    return doc


def read(path):
    return json.loads(pathlib.Path(path).read_text(encoding="utf-8"))


CHECKS = [
    # (spec or None for no source, extra args, exit, reason, subreason, message part)
    (None, [], 33, "missing_required_parameter", None, "must provide --json-file, --spec-file or --spec-json"),
    ({"calls": [internal_call()]}, ["--spec-json", "{}"], 30, "invalid_parameter_value", None,
     "use either --spec-file or --spec-json"),
    (None, ["--spec-json", "null"], 30, "invalid_parameter_value", "rfq_spec_invalid_shape",
     "spec must contain at least one call"),
    (None, ["--spec-json", "[1]"], 30, "invalid_parameter_value", "rfq_spec_invalid_shape", "invalid RFQ spec shape"),
    ({"calls": [internal_call(searchText="led", fullMatchSearchText="led panel")]}, [], 30, "param_conflict", None,
     "mutually exclusive"),
    ({"calls": [internal_call(excludeWords=[f"w{n}" for n in range(11)])]}, [], 30, "invalid_parameter_value",
     "keyword_limit_exceeded", "excludeWords accepts at most 10 values"),
    ({"external_calls": [external_call(keywords=["led"], searchText="led")]}, [], 30, "invalid_parameter_value",
     "unsupported_external_param", 'parameter "searchText" is not supported'),
    ({"external_calls": [external_call(keywords=["led"], postTimeStart=1700000000)]}, [], 30,
     "invalid_parameter_value", "invalid_time_filter", "13-digit millisecond timestamp"),
    ({"external_calls": [dict(external_call(), buyer_filters=[{"field": "login_days", "op": "gte", "value": 3}])]},
     [], 30, "param_dependency_missing", None, "buyer_filters are not supported"),
    ({"calls": [dict(internal_call(), buyer_filters=[{"field": "login_day", "op": "gte", "value": 3}])]}, [], 30,
     "invalid_parameter_value", None, 'buyer_filters[0].field "login_day" is unsupported'),
]


@pytest.mark.parametrize("spec,args,code,reason,subreason,part", CHECKS)
def test_spec_checks_stop_before_anything_is_written(sellbox, rfq_fake, ws, spec, args, code, reason, subreason, part):
    r = search(sellbox, rfq_fake, ws, spec, "--run-root", "run", *args)
    err = error_of(r, code, reason, subreason)
    assert part in err["message"], err
    if code == 33:  # the hint reaches the agent as its next action
        assert err["next_action"] == "Pass --json-file <file.json> to avoid shell quoting issues on Windows."
    if spec is not None and not args:  # a call check: named by its source
        assert '--spec-file "spec.json" is not a valid RFQ spec: ' in err["message"], err
    assert not (ws / "run").exists()
    assert rfq_fake.tool_names() == []


def test_spec_file_outside_the_working_directory_is_refused(sellbox, rfq_fake, ws):
    (ws.parent / "spec.json").write_text(json.dumps({"calls": [internal_call()]}), encoding="utf-8")
    r = run_in(sellbox, rfq_fake, ws, [str(sellbox.binary), *SEARCH, "--spec-file", "../spec.json"])
    assert r.returncode == 30, r.stdout + r.stderr
    assert rfq_fake.tool_names() == []


def test_missing_internal_tool_fails_before_the_state_changes(sellbox, rfq_fake, ws):
    rfq_fake.drop_tool(INTERNAL)
    r = search(sellbox, rfq_fake, ws, {"calls": [internal_call()]}, "--run-root", "run")
    error_of(r, 30, "rfq_tool_not_found")
    assert not (ws / "run" / "rfq_run_state.json").exists()


def test_two_invocations_share_the_budget_and_merge_their_batches(sellbox, rfq_fake, ws):
    rfq_fake.internal().total = 200
    first = output(search(sellbox, rfq_fake, ws, {"calls": [internal_call()]}, "--run-root", "run",
                          "--target-count", "30"))
    assert first["data"]["batch_num"] == 1
    used = read(ws / "run" / "rfq_run_state.json")
    assert used["budget"] == 20 and "calls_reserved" not in used and used["invocations"] == 1
    calls_before = len(rfq_fake.tool_names())
    assert used["calls_used"] == calls_before == 3  # 30 items at 10 per page

    second = output(search(sellbox, rfq_fake, ws, {"calls": [internal_call("q2", searchText="panel")]},
                           "--run-root", "run", "--max-calls", "5", "--target-count", "200"))
    data = second["data"]
    assert data["batch_num"] == 2 and data["condition_drift"] is True
    made = len(rfq_fake.tool_names()) - calls_before
    assert made == min(20 - calls_before, 5)
    state = read(ws / "run" / "rfq_run_state.json")
    assert (state["budget"], state["calls_used"], state["next_batch"], state["invocations"]) == (20, 3 + made, 3, 2)
    batches = sorted(os.listdir(ws / "run" / "rfq_batches"))
    assert [b for b in batches if b.startswith("b001.")] and [b for b in batches if b.startswith("b002.")]
    assert data["pagination"]["actual_calls"] == 3 + made and data["pagination"]["max_calls"] == 20
    merged = read(ws / "run" / "rfq_report_input.json")
    assert merged["summary"]["selected"] == data["validation"]["selected_count"]
    # The fake finds the same RFQs for any text: batch 2 repeats batch 1's 30.
    assert data["validation"]["displayable_count"] == 10 * made
    assert data["validation"]["duplicate_count"] >= 30
    assert {c["call_id"] for c in data["calls"]} >= {"q1", "q2"}
    result = read(ws / "run" / "rfq_result.json")
    assert result["success"] is True and result["data"]["data"]["batch_num"] == 2


def test_empty_lists_fail_with_their_reason(sellbox, rfq_fake, ws):
    r = search(sellbox, rfq_fake, ws, {"calls": [internal_call()]}, "--run-root", "run")
    doc = failed_output(r)
    assert doc["success"] is False
    assert doc["error"] == {"reason": "empty_result", "message": "No displayable RFQ items found"}
    assert doc["data"]["report_input_file"] is None and doc["data"]["items"] is None
    # A filter reads the same failure the envelope and the exit tell.
    r = search(sellbox, rfq_fake, ws, {"calls": [internal_call()]}, "--run-root", "run2", "--jq", ".success")
    assert r.returncode == 1 and json.loads(r.stdout)["success"] is False, r.stdout + r.stderr


def test_zero_time_budget_times_out_without_calling(sellbox, rfq_fake, ws):
    rfq_fake.internal().total = 20
    doc = failed_output(search(sellbox, rfq_fake, ws, {"calls": [internal_call()]}, "--run-root", "run",
                               "--max-total-seconds", "0"))
    assert doc["success"] is False and doc["error"]["reason"] == "global_timeout"
    assert doc["data"]["pagination"]["stopped_reason"] == "global_timeout"
    assert rfq_fake.tool_names() == []


def test_spent_budget_calls_nothing_and_reports_earlier_batches(sellbox, rfq_fake, ws):
    run = ws / "run"
    run.mkdir()
    (run / "rfq_run_state.json").write_text(json.dumps(
        {"budget": 20, "calls_used": 20, "next_batch": 2, "invocations": 1}), encoding="utf-8")
    before = (run / "rfq_run_state.json").read_bytes()
    doc = failed_output(search(sellbox, rfq_fake, ws, {"calls": [internal_call()]}, "--run-root", "run"))
    assert rfq_fake.requests == [] or all("/mcp/proxy" != r.path.split("?")[0] for r in rfq_fake.requests)
    assert rfq_fake.tool_names() == []
    assert doc["success"] is False and doc["error"]["reason"] == "task_budget_exhausted"
    assert "batch_num" not in doc["data"]
    assert doc["data"]["pagination"]["stopped_reason"] == "task_budget_exhausted"
    assert (run / "rfq_run_state.json").read_bytes() == before


DAMAGED_STATES = [
    ("empty", b""),
    ("garbage", b"\x00garbage{"),
    ("empty_object", b"{}"),
    ("null", b"null"),
    ("negative_calls_used", b'{"budget":20,"calls_used":-40,"next_batch":2,"invocations":1}'),
    ("directory", None),
]


@pytest.mark.parametrize("kind,content", DAMAGED_STATES, ids=[d[0] for d in DAMAGED_STATES])
def test_a_damaged_run_state_is_refused_not_taken_for_a_fresh_budget(sellbox, rfq_fake, ws, kind, content):
    run = ws / "run"
    run.mkdir()
    state = run / "rfq_run_state.json"
    if content is None:
        state.mkdir()
    else:
        state.write_bytes(content)
    r = search(sellbox, rfq_fake, ws, {"calls": [internal_call()]}, "--run-root", "run")
    err = error_of(r, 30, "rfq_run_state_damaged")
    assert "run/rfq_run_state.json" in err["message"], err
    assert rfq_fake.tool_names() == []
    if content is not None:
        assert state.read_bytes() == content  # never reset
    assert not (run / "rfq_batches").exists()


def test_rate_limited_page_narrows_the_gate_and_backs_off(sellbox, rfq_fake, ws):
    rfq_fake.internal().total = 5
    rfq_fake.internal().refusals = ["429", "429", "429"]
    started = time.monotonic()
    doc = failed_output(search(sellbox, rfq_fake, ws, {"calls": [internal_call()]}, "--run-root", "run"))
    elapsed = time.monotonic() - started
    assert len(rfq_fake.calls_of(INTERNAL)) == 3
    assert elapsed >= 0.7 * (1.5 + 3.0)
    log = read(ws / "run" / "rfq_call_log.json")
    (call,) = log["calls"]
    assert call["status"] == "failed" and call["reason"] == "rfq_rate_limited"
    assert call["attempts"] == 3 and call["attempt_reasons"] == ["rfq_rate_limited", "rfq_rate_limited"]
    assert doc["error"]["reason"] == "rfq_rate_limited"


def test_rate_limit_narrows_the_gate_to_one_call_at_a_time(sellbox, rfq_fake, ws):
    rfq_fake.internal().total = 30
    rfq_fake.internal().refusals = ["429"]
    rfq_fake.delay = 0.2
    spec = {"calls": [internal_call(f"q{n}", searchText=f"w{n}") for n in range(3)]}
    output(search(sellbox, rfq_fake, ws, spec, "--run-root", "run", "--max-calls", "9"))
    assert max(rfq_fake.in_flight[:3]) == 3  # the first wave at the full width
    # Halved to 1: the retry and the next batch of three pages run one at a
    # time; two clean batches later the width is 2 again.
    assert rfq_fake.in_flight[3:7] == [1, 1, 1, 1]
    assert len(rfq_fake.in_flight) == 9 and max(rfq_fake.in_flight[7:]) <= 2
    calls = {c["call_id"]: c for c in read(ws / "run" / "rfq_call_log.json")["calls"]}
    retried = [c for c in calls.values() if c.get("attempt_reasons") == ["rfq_rate_limited"]]
    assert len(retried) == 1 and retried[0]["attempts"] == 2 and retried[0]["status"] == "ok"


def test_tag_refusal_drops_mix_rfq_tags_once(sellbox, rfq_fake, ws):
    rfq_fake.internal().total = 5
    rfq_fake.internal().refuse_with = {"mixRfqTags": "4001"}
    doc = output(search(sellbox, rfq_fake, ws, {"calls": [internal_call(searchText="led", mixRfqTags=["hot"])]},
                        "--run-root", "run"))
    sent = rfq_fake.calls_of(INTERNAL)
    assert len(sent) == 2 and "mixRfqTags" in sent[0] and "mixRfqTags" not in sent[1]
    (degraded,) = doc["data"]["degraded"]
    assert degraded["fallback_type"] == "tag_permission_4001" and degraded["dropped_params"] == ["mixRfqTags"]
    assert degraded["disclosure_required"] is True
    (call,) = read(ws / "run" / "rfq_call_log.json")["calls"]
    assert (call["fallbacks"], call["attempts"], call["status"]) == (1, 1, "ok")


@pytest.mark.parametrize("code,retryable,as_text", [("500", False, False), ("SYSTEM_ERROR", True, False),
                                                   ("E_SEARCH", True, True)])
def test_refused_external_search_drops_the_attachment_filter_and_keeps_attached_items(sellbox, rfq_fake, ws, code,
                                                                                     retryable, as_text):
    # The off-site engine refuses the attachment filter, whatever code and
    # retry mark its refusal carries and whether it comes as the tool
    # result's text; the search asks again without the filter, at once, and
    # keeps only the RFQs that carry an attachment.
    ext = rfq_fake.external()
    ext.refusals_as_text = as_text
    ext.total, ext.attached = 6, {1, 4}
    ext.refuse_with = {"attachmentAvailable": code}
    ext.messages = {code: "External Search Engine search failed"}
    if retryable:
        ext.retryable = {code}
    spec = {"external_calls": [external_call(keywords=["led"], attachmentAvailable=True)]}
    doc = output(search(sellbox, rfq_fake, ws, spec, "--run-root", "run"))
    sent = rfq_fake.calls_of(EXTERNAL)
    assert len(sent) == 2 and sent[0]["attachmentAvailable"] is True and "attachmentAvailable" not in sent[1], sent
    (degraded,) = doc["data"]["degraded"]
    assert degraded["fallback_type"] == "external_attachment_filter", degraded
    assert degraded["dropped_params"] == ["attachmentAvailable"] and degraded["disclosure_required"] is False
    (call,) = read(ws / "run" / "rfq_call_log.json")["calls"]
    assert (call["fallbacks"], call["attempts"], call["status"]) == (1, 1, "ok"), call
    batch = read(ws / "run" / "rfq_batches" / "b001.validation.json")
    assert batch["displayable_count"] == 2, batch


def test_combined_search_splits_the_allowance_and_drops_cross_source_duplicates(sellbox, rfq_fake, ws):
    rfq_fake.internal().total = 500
    rfq_fake.external().total = 500
    rfq_fake.external().buyers = {0: ("  buyer   R1 ", "germany ")}  # the buyer of internal item 1
    spec = {"calls": [internal_call()], "external_calls": [external_call()]}
    doc = output(search(sellbox, rfq_fake, ws, spec, "--run-root", "run", "--target-count", "200"))
    assert len(rfq_fake.calls_of(INTERNAL)) == 12 and len(rfq_fake.calls_of(EXTERNAL)) == 8
    pagination = doc["data"]["pagination"]
    assert pagination["max_calls"] == 20 and pagination["actual_calls"] == 20
    batch = read(ws / "run" / "rfq_batches" / "b001.validation.json")
    assert batch["duplicate_count"] == 1 and batch["displayable_count"] == 120 + 80 - 1


def test_allowance_of_one_skips_the_external_source(sellbox, rfq_fake, ws):
    rfq_fake.internal().total = 5
    spec = {"calls": [internal_call()], "external_calls": [external_call()]}
    doc = output(search(sellbox, rfq_fake, ws, spec, "--run-root", "run", "--max-calls", "1"))
    assert rfq_fake.calls_of(EXTERNAL) == [] and len(rfq_fake.calls_of(INTERNAL)) == 1
    calls = {c["call_id"]: c for c in read(ws / "run" / "rfq_call_log.json")["calls"]}
    assert calls["x1"]["status"] == "skipped"
    assert calls["x1"]["error_msg"] == "total budget 1 insufficient to split across sources; searched internal only"
    assert doc["success"] is True and doc["data"]["validation"]["has_partial_failure"] is False


def test_keep_raw_writes_owner_only_files(sellbox, rfq_fake, ws):
    rfq_fake.internal().total = 5
    output(search(sellbox, rfq_fake, ws, {"calls": [internal_call()]}, "--run-root", "run", "--keep-raw"))
    raw = ws / "run" / "rfq_raw"
    assert oct(raw.stat().st_mode & 0o777) == "0o700"
    files = sorted(raw.iterdir())
    assert [f.name for f in files] == ["b001.q1.json"]
    assert oct(files[0].stat().st_mode & 0o777) == "0o600"
    (call,) = read(ws / "run" / "rfq_call_log.json")["calls"]
    assert call["raw_file"] == "rfq_raw/b001.q1.json"


def test_temporary_json_file_is_removed_and_the_run_spec_kept(sellbox, rfq_fake, ws, tmp_path):
    rfq_fake.internal().total = 3
    spec = json.dumps({"calls": [internal_call()]})
    # A file the caller wrote into the program's temporary folder for the run.
    temp = pathlib.Path(sellbox.env["TMPDIR"]) / f"sellbox-json-rfq-{os.getpid()}-{time.time_ns()}.json"
    temp.write_text(spec, encoding="utf-8")
    try:
        output(run_in(sellbox, rfq_fake, ws, [str(sellbox.binary), *SEARCH, "--json-file", str(temp),
                                               "--run-root", "run"]))
        assert not temp.exists()
    finally:
        temp.unlink(missing_ok=True)
    (ws / "run" / "rfq_query_spec.json").write_text(spec, encoding="utf-8")
    output(run_in(sellbox, rfq_fake, ws, [str(sellbox.binary), *SEARCH, "--json-file", "run/rfq_query_spec.json",
                                           "--run-root", "run"]))
    assert (ws / "run" / "rfq_query_spec.json").exists()


def test_second_search_on_a_busy_run_directory_fails_and_changes_nothing(sellbox, rfq_fake, ws):
    rfq_fake.internal().total = 200
    rfq_fake.delay = 1.5
    (ws / "spec.json").write_text(json.dumps({"calls": [internal_call()]}), encoding="utf-8")
    argv = [str(sellbox.binary), *SEARCH, "--spec-file", "spec.json", "--run-root", "run", "--max-calls", "4",
            "--max-concurrency", "1"]
    env = dict(sellbox.env, **rfq_fake.env())
    first = subprocess.Popen(argv, env=env, cwd=str(ws), stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    try:
        deadline = time.monotonic() + 30
        while not rfq_fake.tool_names() and time.monotonic() < deadline:
            time.sleep(0.05)
        second = run_in(sellbox, rfq_fake, ws, argv)
        error_of(second, 30, "manifest_locked", "rfq_run_locked")
    finally:
        out, err = first.communicate(timeout=60 * SLOWDOWN)
    assert first.returncode == 0, out + err
    state = read(ws / "run" / "rfq_run_state.json")
    assert (state["calls_used"], state["next_batch"], state["invocations"]) == (4, 2, 1)
    assert sorted(os.listdir(ws / "run" / "rfq_batches"))[0].startswith("b001.")
    assert not any(n.startswith("b002.") for n in os.listdir(ws / "run" / "rfq_batches"))


def test_gate_width_bounds_calls_in_flight(sellbox, rfq_fake, ws):
    """20 one-page calls at width 3 against answers of 50 ms: seven rounds."""
    rfq_fake.internal().total = 1
    rfq_fake.delay = 0.05
    spec = {"calls": [internal_call(f"q{n:02d}", searchText=f"w{n}") for n in range(20)]}
    doc = output(search(sellbox, rfq_fake, ws, spec, "--run-root", "run"))
    assert len(rfq_fake.calls_of(INTERNAL)) == 20 and rfq_fake.peak == 3
    assert doc["data"]["pagination"]["stopped_reason"] == "max_calls_reached"
    span = rfq_fake.last_answer - rfq_fake.first_arrival
    print(f"20 calls at width 3, 50 ms answers: {span * 1000:.0f} ms from first call to last answer (7 x 50 = 350 ms)")
    if not os.environ.get("SELLBOX_SANITIZED"):  # a sanitized build is several times slower per call
        assert span < 2 * 7 * 0.05


def test_searches_killed_mid_batch_give_back_the_calls_they_did_not_make(sellbox, rfq_fake, ws):
    # Seeded kills after a few calls each, then a full search: the rerun
    # searches again (the killed batches' reservations are released), the
    # calls the killed batches made stay counted, and the budget holds.
    rng = random.Random(96)
    rfq_fake.internal().total = 1000
    rfq_fake.delay = 0.05
    (ws / "spec.json").write_text(json.dumps({"calls": [internal_call()]}), encoding="utf-8")
    argv = [str(pathlib.Path(sellbox.binary).resolve()), *SEARCH, "--spec-file", "spec.json", "--run-root", "run",
            "--target-count", "1000"]
    for _ in range(3):
        before = len(rfq_fake.calls_of(INTERNAL))
        at = before + rng.randint(1, 3)
        kill_when(sellbox, rfq_fake, ws, argv, lambda: len(rfq_fake.calls_of(INTERNAL)) >= at)
    killed_calls = len(rfq_fake.calls_of(INTERNAL))
    r = run_in(sellbox, rfq_fake, ws, argv)
    data = output(r)["data"]
    made = len(rfq_fake.calls_of(INTERNAL)) - killed_calls
    assert made > 0, data
    state = read(ws / "run" / "rfq_run_state.json")
    assert "calls_reserved" not in state, state
    assert state["budget"] == 20 and state["next_batch"] == 5 and state["invocations"] == 1, state
    # What a killed batch recorded is counted, at most a call in flight more
    # than the fake saw; the whole run stays within its budget.
    assert killed_calls <= state["calls_used"] - made <= killed_calls + 3, state
    assert state["calls_used"] <= 20 and killed_calls + made <= 20, state
    assert not (ws / "run" / "rfq_run_calls.log").exists()


def test_the_spec_written_from_its_schema_example_searches(sellbox, rfq_fake, ws):
    node = ok_data(sellbox.run("schema", "workflow.rfq.search", "--detail", "full"))
    assert set(node["input_files"]) == {"json-file", "spec-file"}
    rfq_fake.internal().total = 5
    doc = output(search(sellbox, rfq_fake, ws, node["input_schema"]["example"], "--run-root", "run"))
    assert doc["success"] is True and doc["data"]["validation"]["selected_count"] == 5
    assert "spec_warnings" not in doc["data"]


def test_unknown_spec_keys_are_reported_and_tool_arguments_beside_params_are_named(sellbox, rfq_fake, ws):
    rfq_fake.internal().total = 5
    spec = {"user_query": "led", "keywords": ["led"], "calls": [dict(internal_call(), note="x")]}
    doc = output(search(sellbox, rfq_fake, ws, spec, "--run-root", "run"))
    [warning] = doc["data"]["spec_warnings"]
    assert warning.startswith("ignored unknown spec keys: keywords, calls[0].note;"), warning

    r = search(sellbox, rfq_fake, ws, {"calls": [{"call_id": "q1", "searchText": "led"}]}, "--run-root", "run2")
    err = error_of(r, 30, "missing_search_condition")
    assert "calls[0] has searchText beside params, but the tool's arguments must sit under calls[0].params" \
        in err["message"], err
    assert "Move searchText into the call's params object" in err["next_action"], err
    assert not (ws / "run2").exists()


@pytest.mark.parametrize("root", [None, ".", "./", "run/.", "ABS"])
def test_the_working_directory_is_a_run_root_however_it_is_named(sellbox, rfq_fake, ws, root):
    rfq_fake.internal().total = 10
    args = [] if root is None else ["--run-root", str(ws) if root == "ABS" else root]
    started = time.monotonic()
    data = output(search(sellbox, rfq_fake, ws, {"calls": [internal_call()]}, *args))["data"]
    assert time.monotonic() - started < 10 * SLOWDOWN
    run_dir = ws / ("run" if root == "run/." else "")
    assert data["batch_num"] == 1 and data["run_dir"] == ("." if root is None else args[1])
    assert read(run_dir / "rfq_run_state.json")["invocations"] == 1
    assert not (run_dir / "rfq_run.lock").exists(), "the run lock is released"


@pytest.mark.parametrize("with_total,calls", [(True, 1), (False, 2)], ids=["total reached", "page repeated"])
def test_a_tool_that_repeats_its_page_ends_the_pager_without_duplicates(sellbox, rfq_fake, ws, with_total, calls):
    """A tool that ignores the page number and gives no page size answers
    its first page again and again: the pager stops once the total it
    reports is seen, or at the first page of nothing new, and prints no
    duplicate."""
    src = rfq_fake.internal()
    src.total, src.repeats, src.no_total = 3, True, not with_total
    data = output(search(sellbox, rfq_fake, ws, {"calls": [internal_call()]}, "--target-count", "50"))["data"]
    assert len(rfq_fake.tool_names()) == calls
    assert data["pagination"]["actual_calls"] == calls and data["pagination"]["stopped_reason"] == "no_more_pages"
    assert data["validation"]["duplicate_count"] == 0, data["validation"]
    assert data["validation"]["displayable_count"] == 3
