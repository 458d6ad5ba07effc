"""`sellbox workflow business-data` end to end: the catalog views, a plan
frozen into its round directory with the exact coverage call, and prepare
against the store analytics fake: a coverage gap fetched into a bundle with
the import call, a fully covered plan found through --query, a time budget
whose printed resume action finishes the run, and an all-failed run that
exits non-zero."""

import json

import pytest

from e2e_support import error_with, ok_data, program, run_in
from store_analytics_fake import SUMMARY

GROUP = ["workflow", "business-data"]
ROUND = ".sellbox_tmp/business-data/current"
OUT = ".sellbox_tmp/business-data/prepare"
NAMESPACE = "veltrix_store_business_v3"


def bd(sellbox, store_fake, ws, command, *args):
    return run_in(sellbox, store_fake, ws, [program(sellbox), *GROUP, command, "--workspace-root", str(ws), *args])


def error_of(r, code, subreason):
    return error_with(r, code, subreason=subreason)


def read_json(path):
    return json.loads(path.read_text(encoding="utf-8"))


def write_requirement(ws, start, end_exclusive, name="req.json"):
    req = {"schema": "local-store-analytics-requirement/v1", "timezone": "Asia/Shanghai",
           "needs": [{"dataset": "store_overview", "period": {"start": start, "end_exclusive": end_exclusive}}]}
    (ws / name).write_text(json.dumps(req), encoding="utf-8")


def make_plan(sellbox, store_fake, ws, start, end_exclusive):
    write_requirement(ws, start, end_exclusive)
    return ok_data(bd(sellbox, store_fake, ws, "plan", "--requirements", "req.json", "--as-of", "2026-06-10"))


def host_coverage(ws, plan, ready):
    """What the host's coverage tool writes for the plan's request: every
    dataset ready over its window, or every window missing."""
    request = read_json(ws / plan["coverage_request_path"])
    datasets = []
    for need in request["requirements"]:
        window = {"start": need["start"], "end_exclusive": need["end_exclusive"]}
        entry = {"dataset": need["dataset"], "ready": ready}
        entry["covered" if ready else "missing"] = [window]
        datasets.append(entry)
    doc = {"schema": "local-data-coverage-check/v1", "request_id": request["request_id"],
           "namespace": request["namespace"], "ready": ready, "datasets": datasets}
    (ws / request["output_path"]).write_text(json.dumps(doc), encoding="utf-8")
    return request["output_path"]


@pytest.mark.parametrize("flags,schema", [
    ([], "local-store-analytics-dataset-catalog/v2"),
    (["--planning"], "local-store-analytics-planning-catalog/v1"),
])
def test_catalog_views(sellbox, flags, schema):
    # The full catalog is too large to print inline: it prints a receipt;
    # --jq reads the whole catalog on the command and on artifact get alike,
    # and the whole envelope with --compact-output off.
    lifted = "{schema: .schema, ids: [.datasets[].id]}"
    reads = [([*GROUP, "catalog", *flags, "--compact-output", "off"], "{schema: .data.schema, ids: [.data.datasets[].id]}"),
             ([*GROUP, "catalog", *flags], lifted)]
    printed = json.loads(sellbox.run(*GROUP, "catalog", *flags).stdout)
    if printed.get("truncated"):
        reads.append((["artifact", "get", printed["artifact_id"]], lifted))
    for argv, selector in reads:
        r = sellbox.run(*argv, "--jq", selector)
        assert r.returncode == 0, r.stdout + r.stderr
        doc = json.loads(r.stdout)
        assert doc["schema"] == schema
        assert "store_overview" in doc["ids"], doc


def test_plan_freezes_its_round_and_refuses_another_plan_there(sellbox, store_fake, ws):
    data = make_plan(sellbox, store_fake, ws, "2026-06-01", "2026-06-02")
    assert data == {
        "schema": "local-store-analytics-data-plan/v1",
        "plan_hash": data["plan_hash"],
        "plan_path": f"{ROUND}/plan.json",
        "coverage_request_path": f"{ROUND}/coverage-request.json",
        "coverage_result_path": f"{ROUND}/coverage.json",
        "next": {"kind": "builtin_tool", "name": "local_data_check_coverage",
                 "arguments": {"request_path": f"{ROUND}/coverage-request.json"}},
    }
    plan = read_json(ws / ROUND / "plan.json")
    assert (plan["namespace"], plan["plan_hash"]) == (NAMESPACE, data["plan_hash"])
    request = read_json(ws / ROUND / "coverage-request.json")
    assert (request["request_id"], request["namespace"], request["output_path"]) == (
        data["plan_hash"], NAMESPACE, f"{ROUND}/coverage.json")

    assert make_plan(sellbox, store_fake, ws, "2026-06-01", "2026-06-02") == data
    frozen = (ws / ROUND / "plan.json").read_bytes()
    write_requirement(ws, "2026-06-01", "2026-06-03")
    r = bd(sellbox, store_fake, ws, "plan", "--requirements", "req.json", "--as-of", "2026-06-10")
    error_of(r, 30, "plan_already_frozen")
    assert (ws / ROUND / "plan.json").read_bytes() == frozen
    # Paths that leave the workspace are refused before anything is written.
    r = bd(sellbox, store_fake, ws, "plan", "--requirements", "req.json", "--output-dir", "../elsewhere")
    assert r.returncode != 0 and not (ws.parent / "elsewhere").exists()
    assert store_fake.calls == []


def test_prepare_fetches_the_gap_and_prints_the_import_call(sellbox, store_fake, ws):
    plan = make_plan(sellbox, store_fake, ws, "2026-06-01", "2026-06-02")
    coverage = host_coverage(ws, plan, ready=False)
    data = ok_data(bd(sellbox, store_fake, ws, "prepare", "--plan", plan["plan_path"], "--coverage-result", coverage))
    assert (data["status"], data["bundle_path"]) == ("ready", f"{OUT}/bundle.json"), data
    assert data["next"] == {"kind": "builtin_tool", "name": "local_data_import",
                            "arguments": {"bundle_path": f"{OUT}/bundle.json"}, "serial_barrier": True}
    bundle = read_json(ws / data["bundle_path"])
    assert (bundle["version"], bundle["namespace"], bundle["providerVersion"]) == (
        2, NAMESPACE, "sellbox/business-data")
    (asked,) = store_fake.calls_of(SUMMARY)
    assert (asked["startDate"], asked["endDate"]) == ("2026-06-01", "2026-06-01")


def test_prepare_of_a_covered_plan_found_through_query(sellbox, store_fake, ws):
    plan = make_plan(sellbox, store_fake, ws, "2026-06-01", "2026-06-02")
    coverage = host_coverage(ws, plan, ready=True)
    data = ok_data(bd(sellbox, store_fake, ws, "prepare-query", "--query", f"{ROUND}/query.json",
                      "--coverage-result", coverage))
    assert data["status"] == "covered" and "next" not in data, data
    assert store_fake.calls == []
    r = bd(sellbox, store_fake, ws, "prepare", "--coverage-result", coverage)
    error_of(r, 30, "prepare_plan_missing")


def test_time_budget_prints_a_resume_action_that_finishes(sellbox, store_fake, ws):
    plan = make_plan(sellbox, store_fake, ws, "2026-06-01", "2026-06-03")
    coverage = host_coverage(ws, plan, ready=False)
    store_fake.slow = {(SUMMARY, 1): 5.0}
    data = ok_data(bd(sellbox, store_fake, ws, "prepare", "--plan", plan["plan_path"], "--coverage-result", coverage,
                      "--shard-days", "1", "--max-parallel", "1", "--time-budget-seconds", "1"))
    assert data["status"] == "in_progress", data
    assert data["next"] == {"kind": "cli", "argv": data["resume_argv"]}
    assert data["resume_argv"][:4] == ["sellbox", *GROUP, "prepare"]

    store_fake.slow = {}
    argv = [program(sellbox), *data["next"]["argv"][1:]]
    for _ in range(5):
        data = ok_data(run_in(sellbox, store_fake, ws, argv))
        if data["status"] != "in_progress":
            break
    assert data["status"] == "ready", data
    assert data["next"]["name"] == "local_data_import"


def test_prepare_whose_every_source_fails_exits_non_zero(sellbox, store_fake, ws):
    plan = make_plan(sellbox, store_fake, ws, "2026-06-01", "2026-06-02")
    coverage = host_coverage(ws, plan, ready=False)
    store_fake.failing = {SUMMARY}
    r = bd(sellbox, store_fake, ws, "prepare", "--plan", plan["plan_path"], "--coverage-result", coverage)
    err = error_of(r, 30, "prepare_failed")
    assert err["details"]["status"] == "failed" and "next" not in err["details"]
    assert [f["source_dataset"] for f in err["details"]["failures"]] == ["store_overview"]
    assert not (ws / OUT / "bundle.json").exists()


@pytest.mark.parametrize("command", ["plan", "plan-report", "start-query"])
def test_the_coverage_call_says_whose_tool_it_is_and_where_it_writes(sellbox, command):
    node = ok_data(sellbox.run("schema", f"workflow.business-data.{command}", "--detail", "full"))
    nxt = next(f for f in node["output"]["data_fields"] if f["name"] == "next")["description"]
    assert "agent host's own tool local_data_check_coverage" in nxt and "coverage_result_path" in nxt, nxt


@pytest.mark.parametrize("command", ["prepare", "prepare-report", "compile-report"])
def test_the_coverage_result_names_its_writer_and_its_shape(sellbox, command):
    node = ok_data(sellbox.run("schema", f"workflow.business-data.{command}", "--detail", "full"))
    described = node["input_files"]["coverage-result"]["description"]
    for words in ("local_data_check_coverage", "coverage_result_path", "No sellbox command writes it",
                  "local-data-coverage-check/v1", "end_exclusive"):
        assert words in described, described


@pytest.mark.parametrize("command", ["prepare", "prepare-report", "compile-report"])
def test_a_coverage_result_the_host_never_wrote_is_refused_as_the_host_step_not_run(sellbox, store_fake, ws, command):
    if command == "prepare":
        plan = make_plan(sellbox, store_fake, ws, "2026-06-01", "2026-06-02")
    else:
        plan = ok_data(bd(sellbox, store_fake, ws, "plan-report", "--as-of", "2026-06-10", "--days", "7"))
    args = ["--plan", plan["plan_path"], "--coverage-result", plan["coverage_result_path"]]
    if command == "compile-report":
        args += ["--coverage-request", plan["coverage_request_path"]]
    err = error_with(bd(sellbox, store_fake, ws, command, *args), 30, "missing_required_file", "coverage_result_missing",
                     message="coverage check has not run")
    step = err["next_action"]
    assert "local_data_check_coverage" in step and plan["coverage_result_path"] in step, err
    assert "invalid local parameter" not in step, err
    assert not store_fake.tool_names()
