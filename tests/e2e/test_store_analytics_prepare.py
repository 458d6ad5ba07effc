"""`sellbox workflow local-store-analytics prepare` end to end against the
store analytics fake: the refusals before anything runs, a hand-edited plan,
a plan prepared into a LocalDataBundle v2 that loads into SQLite, a time
budget that stops the run with a resumable state and the printed argv that
finishes it, the single-manifest road, and a run in which every shard fails,
which exits non-zero and leaves an earlier --output file alone."""

import json
import sqlite3

import pytest

from e2e_support import ok_data, program, run_in, error_with as error_of
from store_analytics_fake import SUMMARY

GROUP = ["workflow", "local-store-analytics"]
ROUND = ".sellbox_tmp/local-store-analytics/r1"
PLAN = f"{ROUND}/plan.json"
OUT = ".sellbox_tmp/local-store-analytics/prepare"
AS_OF = "2026-06-10"


def sa(sellbox, store_fake, ws, command, *args):
    return run_in(sellbox, store_fake, ws, [program(sellbox), *GROUP, command, "--workspace-root", str(ws), *args])


def prepare(sellbox, store_fake, ws, *args):
    return sa(sellbox, store_fake, ws, "prepare", *args)


def read_json(path):
    return json.loads(path.read_text(encoding="utf-8"))


def make_plan(sellbox, store_fake, ws, start, end_exclusive):
    """A frozen plan of store_overview over [start, end_exclusive) at PLAN."""
    req = {"schema": "local-store-analytics-requirement/v1", "timezone": "Asia/Shanghai",
           "needs": [{"dataset": "store_overview", "period": {"start": start, "end_exclusive": end_exclusive}}]}
    (ws / "req.json").write_text(json.dumps(req), encoding="utf-8")
    ok_data(sa(sellbox, store_fake, ws, "plan", "--requirements", "req.json", "--as-of", AS_OF, "--output", PLAN))
    plan = read_json(ws / PLAN)["data"]
    (planned,) = plan["datasets"]
    window = planned["coverage_requirement"]
    assert (window["start"], window["end_exclusive"]) == (start, end_exclusive), planned
    return plan


def stat_dates(ws, bundle):
    (entry,) = bundle["datasets"]
    return [row["metric_date"] for row in read_json(ws / entry["rowsPath"])]


def assert_ready_bundle(ws, data, out, days):
    """A ready prepare result and the bundle files it names, for store_overview over `days`."""
    assert (data["status"], data["datasets"], data["rows"]) == ("ready", ["store_overview"], len(days)), data
    assert (data["bundle_path"], data["validation_path"]) == (f"{out}/bundle.json", f"{out}/validation.json")
    assert "resume_argv" not in data and "state_path" not in data
    bundle = read_json(ws / data["bundle_path"])
    assert (bundle["version"], bundle["namespace"]) == (2, "veltrix_store")
    assert bundle["providerVersion"] == "sellbox/local-store-analytics"
    (entry,) = bundle["datasets"]
    assert entry["id"] == "store_overview"
    assert entry["rowsPath"].startswith(f"{out}/runs/") and entry["rowsPath"].endswith("/canonical/store_overview.rows.json")
    assert entry["columns"] and entry["businessKeys"]
    assert sorted(stat_dates(ws, bundle)) == days
    validation = read_json(ws / data["validation_path"])
    assert validation == {"schema": "local-store-analytics-validation/v1", "status": "ready",
                          "manifest_path": f"{out}/manifest.json", "bundle_path": data["bundle_path"],
                          "datasets": ["store_overview"], "rows": len(days)}
    assert read_json(ws / out / "manifest.json")["schema"] == "local-store-analytics-prepare-manifest/v1"
    return bundle


# --- refusals before anything runs --------------------------------------------


@pytest.mark.parametrize("args,code,reason,subreason,says", [
    (["extra"], 30, "invalid_parameter_value", "prepare_force_datasets_argument_invalid",
     'positional dataset arguments "extra"; pass forced datasets with --force-datasets'),
    (["a", "b", "--plan", PLAN], 30, "invalid_parameter_value", "prepare_force_datasets_argument_invalid",
     'positional dataset arguments "a b";'),
    (["--manifest", "m.json", "--plan", PLAN], 30, "invalid_parameter_value", "sync_mode_parameter_conflict",
     "--manifest cannot be combined with --plan"),
    ([], 33, "missing_required_parameter", "sync_mode_parameter_missing",
     "prepare requires either --manifest or --plan"),
    (["--plan", PLAN, "--max-parallel", "6"], 30, "invalid_parameter_value", "prepare_max_parallel_invalid",
     "max-parallel must be in 1-5"),
    (["--plan", PLAN, "--max-parallel", "0"], 30, "invalid_parameter_value", "prepare_max_parallel_invalid", None),
    (["--plan", PLAN, "--shard-days", "32"], 30, "invalid_parameter_value", "prepare_shard_days_invalid",
     "shard-days must be in 1-31"),
    (["--plan", PLAN, "--shard-days", "-1"], 30, "invalid_parameter_value", "prepare_shard_days_invalid", None),
    (["--plan", PLAN, "--prepare-retries", "6"], 30, "invalid_parameter_value", "prepare_retries_invalid",
     "prepare-retries must be in 0-5"),
    (["--plan", PLAN, "--time-budget-seconds", "3601"], 30, "invalid_parameter_value", "prepare_time_budget_invalid",
     "time-budget-seconds must be in 0-3600"),
    # One refusal before any shard, not one failure per shard.
    (["--plan", PLAN, "--output-dir", "../escape"], 30, "invalid_parameter_value", None, "--output-dir"),
    (["--plan", PLAN, "--output-dir", "req.json"], 30, "invalid_parameter_value", "input_directory_unusable",
     "not a directory"),
])
def test_refusals_call_nothing_and_write_nothing(sellbox, store_fake, ws, args, code, reason, subreason, says):
    make_plan(sellbox, store_fake, ws, "2026-06-01", "2026-06-02")
    before = sorted(p.relative_to(ws).as_posix() for p in ws.rglob("*"))
    err = error_of(prepare(sellbox, store_fake, ws, *args), code, reason, subreason)
    if says:
        assert says in err["message"], err
    assert store_fake.tool_names() == []
    assert sorted(p.relative_to(ws).as_posix() for p in ws.rglob("*")) == before


def test_a_hand_edited_plan_is_refused(sellbox, store_fake, ws):
    make_plan(sellbox, store_fake, ws, "2026-06-01", "2026-06-02")
    doc = read_json(ws / PLAN)
    doc["data"]["datasets"][0]["coverage_requirement"]["end_exclusive"] = "2026-06-03"
    (ws / PLAN).write_text(json.dumps(doc, indent=2), encoding="utf-8")
    error_of(prepare(sellbox, store_fake, ws, "--plan", PLAN), 30, "invalid_parameter_value", "prepare_plan_hash_mismatch")
    assert store_fake.tool_names() == []
    assert not (ws / OUT).exists()


# --- the plan road ------------------------------------------------------------


def column_type(kind):
    return {"integer": "INTEGER", "int": "INTEGER", "number": "REAL", "float": "REAL", "decimal": "REAL",
            "boolean": "INTEGER", "bool": "INTEGER"}.get(str(kind).lower(), "TEXT")


def sql_value(value):
    if isinstance(value, (dict, list)):
        return json.dumps(value, ensure_ascii=False, sort_keys=True)
    if isinstance(value, bool):
        return int(value)
    return value


def load_into_sqlite(ws, bundle):
    """What the host's import does with a bundle, reduced: one table per
    dataset view from the declared columns, unique on the business keys,
    every row inserted. Returns the row count per view."""
    db = sqlite3.connect(":memory:")
    counts = {}
    for entry in bundle["datasets"]:
        names = [c["name"] for c in entry["columns"]]
        assert len(set(names)) == len(names), names
        assert set(entry["businessKeys"]) <= set(names), entry["businessKeys"]
        table = '"' + entry["view"].replace('"', '""') + '"'
        cols = ", ".join('"{}" {}'.format(c["name"], column_type(c["type"])) for c in entry["columns"])
        keys = ", ".join(f'"{k}"' for k in entry["businessKeys"])
        db.execute(f"CREATE TABLE {table} ({cols}, UNIQUE ({keys}))")
        rows = read_json(ws / entry["rowsPath"])
        for row in rows:
            assert set(row) <= set(names), sorted(set(row) - set(names))
        marks = ", ".join("?" for _ in names)
        db.executemany(f"INSERT INTO {table} VALUES ({marks})",
                       [[sql_value(row.get(n)) for n in names] for row in rows])
        (counts[entry["view"]],) = db.execute(f"SELECT COUNT(*) FROM {table}").fetchone()
    db.close()
    return counts


def test_plan_road_prepares_one_day_into_a_bundle_that_loads_into_sqlite(sellbox, store_fake, ws):
    plan = make_plan(sellbox, store_fake, ws, "2026-06-01", "2026-06-02")
    data = ok_data(prepare(sellbox, store_fake, ws, "--plan", PLAN))
    bundle = assert_ready_bundle(ws, data, OUT, ["2026-06-01"])
    (entry,) = bundle["datasets"]
    assert entry["coverage"]["requestedStartDate"] == "2026-06-01"
    assert entry["coverage"]["requestedEndDate"] == "2026-06-01"
    assert bundle["collection"]["requiredDatasets"] == ["store_overview"]
    (asked,) = store_fake.calls_of(SUMMARY)
    assert (asked["startDate"], asked["endDate"]) == ("2026-06-01", "2026-06-01")
    # The shard's own part bundle and collect run stay beside the final one.
    assert (ws / OUT / "parts" / "00-store_overview" / "bundle.json").is_file()
    assert list((ws / OUT / "collect").glob("*/manifest.json"))
    assert plan["plan_hash"]

    assert load_into_sqlite(ws, bundle) == {entry["view"]: 1}


def test_a_time_budget_leaves_a_state_that_the_printed_argv_finishes(sellbox, store_fake, ws):
    make_plan(sellbox, store_fake, ws, "2026-06-01", "2026-06-04")
    # The summary answers after the budget has run out. The budget is printed
    # in the resume argv, so it must also leave a loaded machine time to finish
    # a shard on the runs that follow.
    store_fake.slow = {(SUMMARY, 1): 10.0}
    data = ok_data(prepare(sellbox, store_fake, ws, "--plan", PLAN, "--shard-days", "1", "--max-parallel", "1",
                           "--time-budget-seconds", "4", "--force-datasets", " store_overview,",
                           "--force-datasets", "store_overview"))
    state_path = f"{OUT}/prepare-state.json"
    assert (data["status"], data["state_path"]) == ("in_progress", state_path), data
    assert "bundle_path" not in data and data["rows"] == 0
    assert data["resume_argv"] == [
        "sellbox", *GROUP, "prepare", "--plan", PLAN, "--workspace-root", str(ws), "--output-dir", OUT,
        "--max-parallel", "1", "--shard-days", "1", "--prepare-retries", "1", "--time-budget-seconds", "4",
        "--resume", state_path, "--provider-version", "sellbox/local-store-analytics",
        "--force-datasets", "store_overview,store_overview", "--format", "json"]
    remaining = [(s["start"], s["end_exclusive"]) for s in data["remaining_shards"]]
    # Never-started shards first, then the one the deadline stopped.
    assert remaining == [("2026-06-02", "2026-06-03"), ("2026-06-03", "2026-06-04"), ("2026-06-01", "2026-06-02")]
    assert [f["start"] for f in data["failures"]] == ["2026-06-01"]
    state = read_json(ws / state_path)
    assert (state["schema"], state["status"], state["shard_days"]) == (
        "local-store-analytics-prepare-state/v1", "in_progress", 1)
    assert state["resume_argv"] == data["resume_argv"]
    assert not (ws / OUT / "bundle.json").exists()
    saved = (ws / state_path).read_bytes()

    # The resume meets the slow answer again: a shard the deadline stops a
    # second time is a terminal failure, so resuming cannot loop forever on it.
    # Nothing else starts, and the state stays as it was for a later resume.
    argv = [program(sellbox), *data["resume_argv"][1:]]
    details = error_of(run_in(sellbox, store_fake, ws, argv), 30, "collection_incomplete", "prepare_failed")["details"]
    assert (details["status"], details["datasets"]) == ("failed", [])
    assert [(f["start"], f["error"]["reason"]) for f in details["failures"]] == [
        ("2026-06-01", data["failures"][0]["error"]["reason"])]
    assert (ws / state_path).read_bytes() == saved
    assert not (ws / OUT / "bundle.json").exists()

    # The agent runs the printed argv as it stands, again while it says in_progress.
    store_fake.slow = {}
    for _ in range(5):
        data = ok_data(run_in(sellbox, store_fake, ws, argv))
        if data["status"] != "in_progress":
            break
    assert_ready_bundle(ws, data, OUT, ["2026-06-01", "2026-06-02", "2026-06-03"])


def test_manifest_road_ignores_the_plan_only_flags(sellbox, store_fake, ws):
    collected = ok_data(sa(sellbox, store_fake, ws, "collect", "--sync-mode", "full", "--datasets", "store_overview",
                           "--start-date", "2026-06-01", "--end-date", "2026-06-03", "--require-complete"))
    out = "bundles/one"
    data = ok_data(prepare(sellbox, store_fake, ws, "--manifest", collected["manifest_path"], "--plan", "   ",
                           "--output-dir", out, "--max-parallel", "9", "--shard-days", "99"))
    assert (data["status"], data["datasets"], data["rows"]) == ("ready", ["store_overview"], 3), data
    assert data["bundle_path"] == f"{out}/bundle.json"
    bundle = read_json(ws / data["bundle_path"])
    assert (bundle["version"], bundle["namespace"]) == (2, "veltrix_store")
    assert sorted(stat_dates(ws, bundle)) == ["2026-06-01", "2026-06-02", "2026-06-03"]
    assert read_json(ws / data["validation_path"])["manifest_path"] == collected["manifest_path"]


def test_a_run_whose_every_shard_fails_exits_non_zero_and_keeps_the_earlier_output(sellbox, store_fake, ws):
    make_plan(sellbox, store_fake, ws, "2026-06-01", "2026-06-02")
    result = ws / "result.json"
    first = prepare(sellbox, store_fake, ws, "--plan", PLAN, "--output", str(result))
    assert first.returncode == 0, first.stdout + first.stderr
    earlier = result.read_bytes()
    assert json.loads(earlier)["data"]["status"] == "ready"

    # Another output directory, so nothing of the first run is reused.
    store_fake.failing = {SUMMARY}
    r = prepare(sellbox, store_fake, ws, "--plan", PLAN, "--output-dir", f"{ROUND}/prepare", "--output", str(result))
    err = error_of(r, 30, "collection_incomplete", "prepare_failed")
    details = err["details"]
    assert (details["status"], details["datasets"]) == ("failed", [])
    (failure,) = details["failures"]
    assert (failure["source_dataset"], failure["start"], failure["end_exclusive"]) == (
        "store_overview", "2026-06-01", "2026-06-02")
    assert failure["error"]["reason"] == "source_business_failure"
    assert result.read_bytes() == earlier
    assert not (ws / ROUND / "prepare" / "bundle.json").exists()
