"""`sellbox workflow local-store-analytics collect` end to end against the
store analytics fake: a full run to a verified ready manifest, a business
failure or an unusable page that leaves a resumable partial manifest (the
service's fault, not the caller's), a run stopped by SIGTERM that says to
resume with its argv, a run killed while a page
is in flight and resumed with only that page fetched again, a tampered raw
page and a changed store refused on resume, a refused identity, a source
listed under a mutating name, a trade page without total, and the option
refusals that stop before anything is written."""

import hashlib
import json
import pathlib
import signal
import subprocess

import pytest

from e2e_support import SLOWDOWN, kill_when, ok_data, run_in, wait_for, error_with as error_of
from store_analytics_fake import (MEMBER, OTHER_ZEL_ID, PAGE_PARAMS, PRODUCT, SELF_ZEL_ID, SUMMARY, TRADE, VISITOR,
                                  StoreAnalyticsFake)

COLLECT = ["workflow", "local-store-analytics", "collect"]
FULL = ["--sync-mode", "full", "--start-date", "2026-06-01", "--end-date", "2026-06-03"]
RUNS = ".sellbox_tmp/local-store-analytics"


def argv(sellbox, ws, *args):
    return [str(pathlib.Path(sellbox.binary).resolve()), *COLLECT, "--workspace-root", str(ws), *args]


def collect(sellbox, store_fake, ws, *args):
    return run_in(sellbox, store_fake, ws, argv(sellbox, ws, *args))


def sha256(path):
    return hashlib.sha256(path.read_bytes()).hexdigest()


def assert_bound(ws, ref):
    """A file reference names an existing workspace file by its bytes and SHA-256."""
    path = ws / ref["path"]
    assert path.is_file(), ref
    assert (ref["bytes"], ref["sha256"].lower()) == (path.stat().st_size, sha256(path))
    return path


def run_dirs(ws):
    base = ws / RUNS
    return sorted(p for p in base.iterdir() if p.is_dir()) if base.exists() else []


def only_run_dir(ws):
    (run_dir,) = run_dirs(ws)
    return run_dir


def manifest_of(path):
    return json.loads(path.read_text(encoding="utf-8"))


def working_state_of(path):
    """The working manifest with the page steps of its ledger laid over it:
    each ledger line after the header carries one dataset entry without the
    lists it only adds to, and what those lists gained."""
    manifest = manifest_of(path)
    ledger = path.with_name(path.name[:-len(".json")] + ".ledger.jsonl")
    if ledger.exists():
        for line in ledger.read_text(encoding="utf-8").splitlines()[1:]:
            record = json.loads(line.split(" ", 1)[1])
            old, new = manifest["datasets"][record["dataset_index"]], record["entry"]
            for key in ("files", "source_paths"):
                joined = old.get(key, []) + record["added"].get(key, [])
                if joined:
                    new[key] = joined
            manifest["datasets"][record["dataset_index"]] = new
    return manifest


def test_full_run_reaches_a_ready_manifest_that_binds_every_file(sellbox, store_fake, ws):
    data = ok_data(collect(sellbox, store_fake, ws, *FULL, "--datasets", "store_overview", "--require-complete"))
    assert (data["status"], data["sync_mode"], data["datasets"]) == ("ready", "full", ["store_overview"])
    assert (data["resumed"], data["collection_started"], data["source_complete"], data["task_complete"]) == (
        False, True, True, True)
    assert "resume_argv" not in data and "next_action_format" not in data
    assert data["next_action"] == ("Use the final manifest as the verified collection package or the next "
                                   "incremental base.")

    run_dir = only_run_dir(ws)
    rel = run_dir.relative_to(ws).as_posix()
    assert run_dir.name == data["run_id"]
    assert data["manifest_path"] == f"{rel}/manifest.json"
    assert data["execution_plan_path"] == f"{rel}/execution-plan.json"
    manifest = manifest_of(run_dir / "manifest.json")
    plan = manifest_of(run_dir / "execution-plan.json")
    assert (manifest["status"], manifest["run_id"]) == ("ready", data["run_id"])
    assert manifest["plan_hash"] == data["plan_hash"]
    assert plan["plan_hash"] == data["plan_hash"] and manifest["completed_at"]
    assert assert_bound(ws, manifest["execution_plan"]) == run_dir / "execution-plan.json"

    identity = assert_bound(ws, manifest["source_identity_file"])
    assert identity == run_dir / "raw" / "identity" / "member_list.json"
    assert manifest["source_identity_path"] == manifest["source_identity_file"]["path"]
    assert str(SELF_ZEL_ID) in identity.read_text()

    (entry,) = manifest["datasets"]
    assert (entry["dataset"], entry["status"], entry["stop_reason"]) == ("store_overview", "ready", "source_exhausted")
    assert entry["task_complete"] and entry["source_complete"] and entry["error"] is None
    assert "checkpoint" not in entry
    assert entry["watermark_after"] == {"kind": "observed_date", "value": "2026-06-03"}
    page = run_dir / "raw" / "store_overview" / "000001_shop_summary_source.json"
    (ref,) = [f for f in entry["files"] if f["path"] == page.relative_to(ws).as_posix()]
    assert assert_bound(ws, ref) == page
    assert (ref["adapter_name"], ref["adapter_role"]) == ("shop_summary", "primary")
    assert [r["statDate"] for r in json.loads(page.read_text())["data"]["STORE_DATA_OVERVIEW"]] == [
        "2026-06-01", "2026-06-02", "2026-06-03"]
    assert [r["dataset"] for r in manifest["sync_requests"]] == ["store_overview"]

    assert store_fake.tool_names() == [MEMBER, SUMMARY]
    (asked,) = store_fake.calls_of(SUMMARY)
    assert (asked["startDate"], asked["endDate"]) == ("2026-06-01", "2026-06-03")


# A page the source answered that the collector cannot use is the service's
# fault, never the caller's input: refused (11) or unusable (12), its cause in
# the message, the source's own reason kept in the details and the manifest.
@pytest.mark.parametrize("switch,code,reason,subreason,source_reason,cause", [
    ("failing", 11, "mcp_upstream_rejected", "business_success_false", "source_business_failure",
     "returned an explicit business failure"),
    ("shapeless", 12, "mcp_invalid_response", "shop_summary_shape_invalid", "source_contract_invalid",
     "did not match its frozen business shape"),
])
def test_an_unusable_source_page_leaves_a_partial_manifest_that_the_printed_argv_resumes(
        sellbox, store_fake, ws, switch, code, reason, subreason, source_reason, cause):
    setattr(store_fake, switch, {SUMMARY})
    err = error_of(collect(sellbox, store_fake, ws, *FULL, "--datasets", "store_overview", "--require-complete"),
                   code, reason, subreason, message=cause)
    assert "参数校验" not in err["message"] and "--help" not in err["next_action"], err
    assert err["details"]["source_reason"] == source_reason and cause in err["details"]["cause"], err
    run_dir = only_run_dir(ws)
    partial = run_dir / "manifest.partial.json"
    assert err["manifest_path"] == partial.relative_to(ws).as_posix()
    assert err["workspace_root"] == str(ws)
    assert err["resume_argv"] == ["sellbox", *COLLECT, "--resume-manifest", err["manifest_path"],
                                  "--workspace-root", str(ws), "--completion-policy", "wait", "--format", "json"]
    assert "error.resume_argv" in err["next_action"] and err["manifest_path"] in err["next_action"], err
    assert not (run_dir / "manifest.json").exists()

    manifest = manifest_of(partial)
    assert manifest["status"] == "partial"
    (entry,) = manifest["datasets"]
    assert (entry["status"], entry["stop_reason"], entry["task_complete"]) == ("partial", "source_error", False)
    # Only the safe record of the error is kept, never the upstream text.
    assert entry["error"] == {"reason": source_reason, "subreason": subreason}
    assert [f.get("importable", False) for f in entry["files"]] == [False] and not entry.get("source_paths")

    # The printed argv is what the agent runs, as it stands.
    setattr(store_fake, switch, set())
    program = str(pathlib.Path(sellbox.binary).resolve())
    data = ok_data(run_in(sellbox, store_fake, ws, [program, *err["resume_argv"][1:]]))
    assert (data["status"], data["resumed"], data["run_id"]) == ("ready", True, manifest["run_id"])
    assert (run_dir / "manifest.json").is_file()
    assert store_fake.tool_names() == [MEMBER, SUMMARY, MEMBER, SUMMARY]


@pytest.mark.parametrize("dataset,tool", [("store_overview", SUMMARY), ("visitor_detail", VISITOR),
                                          ("product_performance", PRODUCT)])
def test_a_refused_source_page_is_a_refusal_with_the_service_s_words(sellbox, store_fake, ws, dataset, tool):
    store_fake.failing = {tool}
    err = error_of(collect(sellbox, store_fake, ws, *FULL, "--datasets", dataset, "--require-complete"),
                   11, "mcp_upstream_rejected", message="upstream refused")
    assert err["details"]["source_reason"] == "source_business_failure", err


def test_two_self_members_refuse_the_identity_before_any_source_call(sellbox, store_fake, ws):
    store_fake.self_ids = [SELF_ZEL_ID, OTHER_ZEL_ID]
    err = error_of(collect(sellbox, store_fake, ws, *FULL, "--datasets", "store_overview"),
                   30, "source_identity_invalid", "source_identity_not_unique")
    assert "found 2" in err["message"]
    run_dir = only_run_dir(ws)
    assert manifest_of(run_dir / "manifest.partial.json")["status"] == "planned"
    assert not (run_dir / "raw").exists()
    assert store_fake.tool_names() == [MEMBER]


# --- a run killed while a page is in flight ---------------------------------


def kill_mid_run(sellbox, store_fake, ws, dataset, tool):
    """Runs `dataset`, whose second page never answers, kills the run
    (SIGKILL) while that page is in flight and makes the fake answer at once
    again. Returns the partial manifest's workspace-relative path."""
    store_fake.slow = {(tool, 2): 600}
    kill_when(sellbox, store_fake, ws, argv(sellbox, ws, *FULL, "--datasets", dataset),
              lambda: len(store_fake.calls_of(tool)) == 2)
    store_fake.slow = {}
    return (only_run_dir(ws) / "manifest.partial.json").relative_to(ws).as_posix()


def pages_asked(store_fake, tool):
    return [args[PAGE_PARAMS[tool]] for args in store_fake.calls_of(tool)]


@pytest.fixture
def killed(sellbox, store_fake, ws):
    """A visitor list of three pages (10, 10, 5 visitors), killed on its second page."""
    return kill_mid_run(sellbox, store_fake, ws, "visitor_detail", VISITOR)


@pytest.mark.parametrize("dataset,tool,count", [("visitor_detail", VISITOR, "visitors"),
                                                ("product_performance", PRODUCT, "products")])
def test_a_killed_run_resumes_fetching_only_the_page_in_flight(sellbox, store_fake, ws, dataset, tool, count):
    partial = kill_mid_run(sellbox, store_fake, ws, dataset, tool)
    (entry,) = working_state_of(ws / partial)["datasets"]
    assert entry["status"] == "pending" and entry["checkpoint"]["next_params"][PAGE_PARAMS[tool]] == 2
    assert pages_asked(store_fake, tool) == [1, 2]

    data = ok_data(collect(sellbox, store_fake, ws, "--resume-manifest", partial, "--require-complete"))
    assert (data["status"], data["resumed"]) == ("ready", True)
    assert pages_asked(store_fake, tool) == [1, 2, 2, 3]
    assert store_fake.tool_names().count(MEMBER) == 2  # the resume proves the store is still the same
    (entry,) = manifest_of(ws / data["manifest_path"])["datasets"]
    total = getattr(store_fake, count)
    assert (entry["status"], entry["items_seen"], entry["unique_items"]) == ("ready", total, total)
    for ref in entry["files"]:
        assert_bound(ws, ref)


def test_a_run_stopped_by_sigterm_says_to_resume_with_its_argv(sellbox, store_fake, ws):
    store_fake.slow = {(VISITOR, 2): 600}
    proc = subprocess.Popen(argv(sellbox, ws, *FULL, "--datasets", "visitor_detail"),
                            env=dict(sellbox.env, **store_fake.env()), cwd=str(ws), stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE, text=True)
    try:
        wait_for(lambda: len(store_fake.calls_of(VISITOR)) == 2 or proc.poll() is not None)
        proc.send_signal(signal.SIGTERM)
        out, _ = proc.communicate(timeout=30 * SLOWDOWN)
    finally:
        if proc.poll() is None:
            proc.kill()
    store_fake.slow = {}
    assert proc.returncode == 143, out
    err = json.loads(out)["error"]
    resume = err["resume_argv"]
    assert resume[:5] == ["sellbox", *COLLECT, "--resume-manifest"], err
    assert "Start a new call" not in err["next_action"] and "error.resume_argv" in err["next_action"], err
    assert " ".join(resume[:5]) in err["next_action"], err

    # The recovery plan of the captured event says the same.
    r = sellbox.run("recovery", "plan", "--last", "--format", "json", env=store_fake.env(), cwd=ws)
    plan = ok_data(r)["plan"]
    assert plan["ShouldRetry"] is True and plan["ShouldStop"] is False, plan
    (action,) = plan["HumanActions"]
    assert "decide the next step manually" not in action and " ".join(resume[:5]) in action, plan

    # And it resumes as it says.
    program = str(pathlib.Path(sellbox.binary).resolve())
    data = ok_data(run_in(sellbox, store_fake, ws, [program, *resume[1:]]))
    assert (data["status"], data["resumed"]) == ("ready", True)
    assert pages_asked(store_fake, VISITOR) == [1, 2, 2, 3]


def test_resume_refuses_a_raw_page_changed_on_disk(sellbox, store_fake, ws, killed):
    (entry,) = working_state_of(ws / killed)["datasets"]
    (ref,) = entry["files"]
    page = assert_bound(ws, ref)
    assert page.name == "000001_visitor_detail_source.json"
    raw = bytearray(page.read_bytes())
    raw[raw.index(b"V00003") + 5] ^= 1  # one byte, same length
    page.write_bytes(bytes(raw))
    before = (ws / killed).read_bytes()

    error_of(collect(sellbox, store_fake, ws, "--resume-manifest", killed), 30, "file_integrity_failed")
    assert pages_asked(store_fake, VISITOR) == [1, 2]
    assert (ws / killed).read_bytes() == before


@pytest.mark.parametrize("keep", [0.5, 0], ids=["truncated", "empty"])
def test_resume_refuses_a_damaged_partial_manifest_with_a_way_out(sellbox, store_fake, ws, killed, keep):
    manifest = ws / killed
    raw = manifest.read_bytes()
    manifest.write_bytes(raw[:int(len(raw) * keep)])
    before = manifest.read_bytes()

    err = error_of(collect(sellbox, store_fake, ws, "--resume-manifest", killed), 30, "resume_manifest_invalid",
                   "resume_manifest_damaged")
    assert "resume manifest cannot be decoded" in err["message"], err
    assert "Start a new collect run without --resume-manifest" in err["next_action"], err
    assert pages_asked(store_fake, VISITOR) == [1, 2]
    assert manifest.read_bytes() == before
    # The way out the hint names: a new run collects the dataset whole.
    data = ok_data(collect(sellbox, store_fake, ws, *FULL, "--datasets", "visitor_detail", "--require-complete"))
    assert (data["status"], data["resumed"]) == ("ready", False)


def test_resume_refuses_a_runtime_that_now_serves_another_store(sellbox, store_fake, ws, killed):
    store_fake.self_ids = [OTHER_ZEL_ID]
    before = (ws / killed).read_bytes()
    error_of(collect(sellbox, store_fake, ws, "--resume-manifest", killed), 30, "source_identity_invalid",
             "runtime_source_identity_mismatch")
    assert pages_asked(store_fake, VISITOR) == [1, 2]
    assert (ws / killed).read_bytes() == before
    assert not (ws / killed).with_name("manifest.json").exists()


# --- sources the run must refuse ------------------------------------------------


def test_a_source_listed_under_a_mutating_name_is_never_called(sellbox, store_fake, ws):
    # A tool's command path follows its name, so the renamed tool no longer
    # stands where the frozen adapter looks: the run refuses rather than
    # calling it or anything else in its place.
    store_fake.rename("ulvo.advisor.data-compass-shop-summary", "delete_data_compass_shop_summary")
    err = error_of(collect(sellbox, store_fake, ws, *FULL, "--datasets", "store_overview", "--require-complete"),
                   30, "source_contract_unavailable", "source_command_missing")
    assert "ulvo.advisor.data-compass-shop-summary" in err["message"]
    assert store_fake.tool_names() == [MEMBER]
    assert not (only_run_dir(ws) / "manifest.json").exists()


def test_a_trade_page_without_total_is_refused(sellbox, store_fake, ws):
    store_fake.trade_total = False
    err = error_of(collect(sellbox, store_fake, ws, *FULL, "--datasets", "trade_orders", "--require-complete"),
                   30, "pagination_incomplete", "total_missing")
    assert store_fake.tool_names() == [MEMBER, TRADE]
    run_dir = only_run_dir(ws)
    assert not (run_dir / "manifest.json").exists()
    assert err["manifest_path"] == (run_dir / "manifest.partial.json").relative_to(ws).as_posix()


@pytest.mark.parametrize("args,code,reason,subreason", [
    (["--sync-mode", "full", "--start-date", "2026-06-01"], 33, "missing_required_parameter",
     "sync_mode_parameter_missing"),
    (["--sync-mode", "incremental", "--end-date", "2026-06-03"], 33, "missing_required_parameter",
     "sync_mode_parameter_missing"),
    (["--sync-mode", "sideways", *FULL[2:]], 30, "invalid_parameter_value", "sync_mode_invalid"),
    ([*FULL, "--datasets", "all,trade_orders"], 30, "invalid_parameter_value", "datasets_all_conflict"),
    ([*FULL, "--max-parallel", "2"], 30, "invalid_parameter_value", "max_parallel_invalid"),
    (["--sync-mode", "full", "--start-date", "2026-06-03", "--end-date", "2026-06-01"], 30,
     "invalid_parameter_value", "date_range_invalid"),
    (["--resume-manifest", f"{RUNS}/x/manifest.partial.json", "--datasets", "all"], 30, "invalid_parameter_value",
     "resume_parameter_conflict"),
])
def test_option_refusals_write_nothing_and_call_nothing(sellbox, store_fake, ws, args, code, reason, subreason):
    error_of(collect(sellbox, store_fake, ws, *args), code, reason, subreason)
    assert list(ws.iterdir()) == []
    assert store_fake.calls == []
