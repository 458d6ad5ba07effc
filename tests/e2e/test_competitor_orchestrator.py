"""The commands that create and drive a durable competitor-analysis run,
through the binary: start with its refusals, its run directory and the
repetition of a managed request turn; finish on an unfinished, a filled and
a delivered run; submit-selection with its one repair round; extend with its
refusal and its fallback document. Runs past the category stage are written
by workflow_run_probe with the engine's own writers."""

import base64
import json
import os
import pathlib
import subprocess

import pytest

from competitor_support import seed_tools, serve_answering
from e2e_support import SLOWDOWN, ok_data
from mcp_servers import ROOT

GROUP = ("workflow", "competitor-analysis")
REQUEST = "找蓝牙耳机标杆商家"
STORES = [f"https://s{i}.en.veltrix.com/" for i in range(1, 4)]


def _probe_binary() -> pathlib.Path:
    sellbox = os.environ.get("SELLBOX_BIN")
    build = pathlib.Path(sellbox).resolve().parents[2] if sellbox else ROOT / "build"
    path = build / "tests" / "tools" / "workflow_run_probe"
    if not path.exists():
        pytest.fail(f"workflow_run_probe not built at {path}")
    return path


def probe(run_dir, plan, steps=(), files=None, note=None, stores=(), stores_failed=False):
    request = {"run_dir": str(run_dir), "plan": plan, "steps": list(steps), "files": files or {},
               "stores": list(stores), "stores_failed": stores_failed}
    if note:
        request["note"] = note
    r = subprocess.run([str(_probe_binary())], input=json.dumps(request), capture_output=True, text=True, timeout=60 * SLOWDOWN)
    answer = json.loads(r.stdout)
    assert answer["ok"], answer
    return answer


def full_plan(**params):
    parameters = {
        "count": 3,
        "selection_count": 3,
        "analysis_count": 3,
        "selection_mode": "custom",
        "selection_purpose": "full_report",
        "platform_scope": "veltrix_only",
        "requested_platforms": ["veltrix"],
        "excluded_platforms": ["wexo"],
        "platform_targets": {"veltrix": 3, "wexo": 0},
        "selection_metric": "balanced",
        "stat_date": "2026-12-15",
    }
    parameters.update(params)
    return {
        "schema_version": "competitor_workflow_plan/v1",
        "run_id": "ca_20261217T000000_0123456789abcdef",
        "mode": "benchmark",
        "output_level": "full_report",
        "category_description": "蓝牙耳机",
        "report_title": "蓝牙耳机竞品分析报告",
        "report_stem": "bluetooth-report",
        "parameters": parameters,
        "focus": {"topics": []},
        "modules": {"include": ["default"], "exclude": []},
        "renderers": ["md", "html", "xlsx"],
        "open_analysis_enabled": True,
        "browser_task_version": 2,
        "created_at": "2026-12-17T00:00:00Z",
    }


def counted_plan():
    """A full report of the older kind, without a selection count."""
    plan = full_plan(selection_mode="rankings")
    for key in ("selection_count", "analysis_count", "selection_purpose"):
        plan["parameters"].pop(key)
    return plan


def data_summary_plan():
    plan = full_plan(count=3, selection_count=0, analysis_count=0, selection_mode="rankings",
                     selection_purpose="delivery")
    plan["parameters"].pop("selection_count")
    plan["parameters"].pop("analysis_count")
    plan["output_level"] = "data_summary"
    plan["modules"]["exclude"] = ["homepage", "listing", "cross_platform"]
    plan["renderers"] = []
    plan["open_analysis_enabled"] = False
    return plan


def envelope(r, code=0):
    assert r.returncode == code, r.stdout + r.stderr
    return json.loads(r.stdout)


def answer(r):
    """The payload of a success: the envelope's members besides its own."""
    body = envelope(r)
    assert body["success"] is True
    return {k: v for k, v in body.items() if k not in ("success", "meta")}


def error_of(r, code):
    err = envelope(r, code)["error"]
    # The frame prefixes validation messages with its own category label.
    err["message"] = err["message"].split("：", 1)[-1]
    return err


def start(sellbox, *args):
    return sellbox.run(*GROUP, "start", *args)


def tree(path: pathlib.Path):
    return sorted(str(p.relative_to(path)) for p in path.rglob("*")) if path.exists() else []


# --- start ------------------------------------------------------------------

@pytest.mark.parametrize("extra, reason, message", [
    (["--mode", "product"], "invalid_parameter_value",
     "new competitor-analysis Workflow runs require --mode benchmark; specified products use atomic commands"),
    (["--output-level", "data_summary"], "invalid_parameter_value",
     "new competitor-analysis Workflow runs expose only --output-level store_list or full_report"),
    ([a for i in range(6) for a in ("--competitor-url", f"https://s{i}.en.veltrix.com/")], "invalid_parameter_value",
     "full_report accepts at most five explicit --competitor-url values"),
    (["--request-file", "/nonexistent/request.txt"], "invalid_parameter_value",
     "--request-text cannot be combined with --request-file or --request-base64"),
])
def test_start_refusals_write_nothing(sellbox, tmp_path, extra, reason, message):
    parent = tmp_path / "runs"
    r = start(sellbox, "--request-text", REQUEST, "--output-parent", str(parent), *extra)
    err = error_of(r, 30)
    assert (err["reason"], err["message"]) == (reason, message)
    assert not parent.exists()


def test_a_start_without_a_request_is_a_missing_input(sellbox, tmp_path):
    parent = tmp_path / "runs"
    err = error_of(start(sellbox, "--category", "蓝牙耳机", "--output-parent", str(parent)), 33)
    assert err["reason"] == "missing_required_parameter", err
    assert err["message"] == "provide --request-text, --request-file, or --request-base64"
    assert not parent.exists()


def test_start_refuses_both_outputs_and_pure_wexo(sellbox, tmp_path):
    work = tmp_path / "work"
    work.mkdir()
    both = start(sellbox, "--request-text", REQUEST, "--category", "蓝牙耳机",
                 "--output-parent", str(work / "p"), "--output-dir", str(work / "d"))
    assert error_of(both, 30)["message"] == "provide exactly one of --output-parent or --output-dir"
    wexo = start(sellbox, "--request-text", "不要博易站，只看Wexo", "--output-parent", str(work / "p"))
    assert error_of(wexo, 30)["message"] == "pure Wexo competitor-analysis workflow is not supported"
    assert tree(work) == []
    taken = work / "taken"
    taken.mkdir()
    (taken / "keep.txt").write_text("mine")
    occupied = start(sellbox, "--request-text", REQUEST, "--category", "蓝牙耳机", "--output-dir", str(taken))
    err = error_of(occupied, 30)
    assert (err["reason"], err["message"]) == ("invalid_data", "initialize competitor-analysis workflow")
    assert tree(work) == ["taken", "taken/keep.txt"]


def test_start_request_size_bounds(sellbox, tmp_path):
    parent = tmp_path / "runs"
    request = tmp_path / "request.txt"
    request.write_bytes(b"x" * 131073)
    r = start(sellbox, "--request-file", str(request), "--category", "蓝牙耳机", "--output-parent", str(parent))
    # Refused by the bound its flag declares, before a byte is read.
    err = error_of(r, 30)
    assert err["subreason"] == "input_file_too_large" and "over the 131072 bytes limit" in err["message"], err
    assert not parent.exists()
    request.write_bytes(b"x" * 131072)
    r = start(sellbox, "--request-file", str(request), "--category", "蓝牙耳机", "--output-parent", str(parent))
    data = answer(r)
    run = pathlib.Path(data["state_path"]).parent
    assert (run / ".competitor-workflow" / "request.txt").read_bytes() == b"x" * 131072 + b"\n"


def test_start_lists_its_request_flags_and_runs_from_the_described_file(sellbox, tmp_path):
    """An agent that has only --help and schema finds how to give the request
    and what the request file holds, and a start from that file runs."""
    r = sellbox.run(*GROUP, "start", "--help")
    assert r.returncode == 0, r.stdout + r.stderr
    for flag in ("--request-file", "--request-text", "--request-base64", "--category", "--competitor-url"):
        assert flag in r.stdout, flag
    node = ok_data(sellbox.run("schema", "workflow.competitor-analysis.start", "--detail", "full"))
    described = node["input_files"]["request-file"]
    assert described["format"] == "text" and described["example"].strip()
    request = tmp_path / "request.txt"
    request.write_text(described["example"], encoding="utf-8")
    data = answer(start(sellbox, "--request-file", str(request), "--category", "yoga mat",
                        "--output-parent", str(tmp_path / "runs")))
    run = pathlib.Path(data["state_path"]).parent
    assert (run / ".competitor-workflow" / "request.txt").read_text() == described["example"].strip() + "\n"


def test_start_creates_a_run_named_by_its_stem(sellbox, tmp_path):
    parent = tmp_path / "runs"
    args = ["--request-text", REQUEST, "--category", "蓝牙耳机", "--output-parent", str(parent)]
    data = answer(start(sellbox, *args))
    run = pathlib.Path(data["state_path"]).parent
    plan = json.loads((run / "workflow_plan.json").read_text())
    assert run.parent == parent and run.name == plan["report_stem"]
    assert data["next_action"]["id"] == "infer_category"
    assert data["next_action"]["command_args"] == [
        "sellbox", "workflow", "competitor-analysis", "infer-category", "--run-dir", str(run), "--format", "json"]
    state = json.loads((run / "workflow_state.json").read_text())
    assert state["next_action"]["id"] == "infer_category"
    assert (run / "mcp-requests" / "category-infer.json").exists()

    again = answer(start(sellbox, *args))
    assert pathlib.Path(again["state_path"]).parent.name == plan["report_stem"] + "-v2"
    assert again["run_id"] != data["run_id"]


def test_start_with_named_stores_freezes_them(sellbox, tmp_path):
    parent = tmp_path / "runs"
    data = answer(start(sellbox, "--request-text", "对比这两家店", "--output-parent", str(parent),
                        "--competitor-url", STORES[1] + "," + STORES[0], "--selection-count", "5",
                        "--required-ranking", "gmv"))
    run = pathlib.Path(data["state_path"]).parent
    plan = json.loads((run / "workflow_plan.json").read_text())["parameters"]
    assert (plan["count"], plan["selection_count"], plan["selection_mode"]) == (2, 2, "custom")
    assert "required_rankings" not in plan
    selected = json.loads((run / "selected_supplier_candidates.json").read_text())
    assert [s["store_url"] for s in selected["suppliers"]] == [STORES[1], STORES[0]]
    assert not (run / "mcp-requests" / "category-infer.json").exists()
    assert data["next_action"]["id"] != "infer_category"


def test_start_repeated_request_turn(sellbox, tmp_path):
    parent = tmp_path / "runs"
    args = ["--category", "蓝牙耳机", "--output-parent", str(parent), "--request-turn", "turn-1"]
    first = answer(start(sellbox, "--request-text", REQUEST, *args))
    before = tree(parent)
    second = answer(start(sellbox, "--request-text", REQUEST, *args))
    assert second["run_id"] == first["run_id"]
    assert second["next_action"] == first["next_action"]
    assert tree(parent) == before

    other = start(sellbox, "--request-text", "找户外电源标杆商家", *args)
    err = error_of(other, 30)
    assert err["reason"] == "scope_mismatch"
    assert err["message"] == "the managed request-turn is already bound to a different competitor-analysis start"
    assert tree(parent) == before

    # Another selection purpose is no repetition of that start.
    listed = answer(start(sellbox, "--request-text", REQUEST, *args, "--output-level", "store_list"))
    assert listed["run_id"] != first["run_id"]
    assert len([p for p in parent.iterdir() if p.is_dir()]) == 2


@pytest.mark.parametrize("where", ["--output-parent", "--output-dir"])
def test_concurrent_starts_of_one_request_turn_all_answer_with_the_one_run(sellbox, tmp_path, where):
    target = tmp_path / "runs"
    args = ["--request-text", REQUEST, "--category", "蓝牙耳机", where, str(target if where == "--output-parent"
                                                                           else target / "run"),
            "--request-turn", "turn-6"]
    argv = [str(sellbox.binary), *GROUP, "start", *args]
    procs = [subprocess.Popen(argv, env=sellbox.env, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
             for _ in range(6)]
    results = [(p.communicate(timeout=120 * SLOWDOWN), p.returncode) for p in procs]
    runs = set()
    for (out, err), code in results:
        assert code == 0, out + err
        body = json.loads(out)
        assert body["success"] is True, body
        assert body["next_action"]["id"] == "infer_category", body
        runs.add((body["run_id"], body["state_path"]))
    assert len(runs) == 1, runs
    made = [p for p in (target.iterdir() if where == "--output-parent" else [target / "run"]) if p.is_dir()]
    assert len(made) == 1 and not [p for p in target.iterdir() if ".staging-" in p.name]


# --- finish -----------------------------------------------------------------

def test_finish_waits_for_the_analysis(sellbox, tmp_path):
    run = tmp_path / "run"
    probe(run, counted_plan(), steps=["snapshot", "templates"])
    r = sellbox.run(*GROUP, "finish", "--run-dir", str(run))
    err = error_of(r, 33)
    assert err["reason"] == "missing_required_parameter"
    assert err["message"] == "competitor-analysis workflow is awaiting analysis"
    assert not (run / "bluetooth-report.md").exists()
    assert not (run / "workflow_delivery_receipt.json").exists()


def test_finish_init_from_report_and_submit_selection_too_early_name_the_step_to_take(sellbox, tmp_path):
    run = tmp_path / "run"
    answer(start(sellbox, "--request-text", REQUEST, "--category", "蓝牙耳机", "--output-dir", str(run)))
    before = tree(run)
    err = error_of(sellbox.run(*GROUP, "finish", "--run-dir", str(run)), 30)
    assert (err["reason"], err["message"]) == (
        "workflow_step_pending", "competitor-analysis workflow is at stage scope_ready, before its analysis"), err
    assert f"competitor-analysis infer-category --run-dir {run}" in err["next_action"], err
    err = error_of(sellbox.run(*GROUP, "monitor", "init-from-report", "--run-dir", str(run), "--root",
                               str(tmp_path / "monitor")), 30)
    assert err["reason"] == "workflow_not_delivered" and f"resume --run-dir {run}" in err["next_action"], err
    # No selection offered, so no file to fill: the step that leads on, not the file.
    slot = run / ".competitor-workflow" / "agent_supplier_selection.input.json"
    err = error_of(submit(sellbox, run, slot), 30)
    assert (err["reason"], err["message"]) == ("workflow_step_pending", "competitor-analysis workflow is at stage "
                                               f"scope_ready and has not offered its supplier selection; no selection "
                                               f"file at {slot}"), err
    assert f"competitor-analysis infer-category --run-dir {run}" in err["next_action"], err
    # A folder no run was started in names the file it lacks and start.
    err = error_of(sellbox.run(*GROUP, "finish", "--run-dir", str(tmp_path)), 30)
    assert err["reason"] == "missing_required_file" and str(tmp_path / "workflow_state.json") in err["message"], err
    assert "competitor-analysis start" in err["next_action"], err
    assert tree(run) == before and not (tmp_path / "monitor").exists()


def test_finish_on_a_delivered_run_rewrites_nothing(sellbox, tmp_path):
    run = tmp_path / "run"
    probe(run, counted_plan(), steps=["snapshot", "report_files", "delivery_receipt"])
    files = {p: p.read_bytes() for p in run.rglob("*") if p.is_file()}
    r = sellbox.run(*GROUP, "finish", "--run-dir", str(run))
    data = answer(r)
    assert data["next_action"]["id"] == "complete"
    assert "delivery" not in data
    assert {p: p.read_bytes() for p in run.rglob("*") if p.is_file()} == files


def product_plan():
    plan = counted_plan()
    plan["mode"] = "product"
    plan["category_description"] = ""
    plan["parameters"].update(count=1, product_url="https://shop.example.test/p/1.html",
                              platform_targets={"veltrix": 1, "wexo": 0})
    return plan


def test_finish_delivers_a_filled_run(sellbox, tmp_path):
    run = tmp_path / "work" / "run"
    note = "这款产品的主图卖点清晰，店铺首页装修的楼层完整，价格区间与起订量对比同类更具竞争力，详情页的认证与物流信息完整。" * 8
    probe(run, product_plan(), steps=["snapshot", "templates", "fill_notes"], note=note)
    r = sellbox.run(*GROUP, "finish", "--run-dir", str(run), timeout=300 * SLOWDOWN)
    data = answer(r)
    assert data["next_action"]["id"] == "complete"
    assert data["delivery"]["delivery_status"] in ("complete", "partial")
    for ext in ("md", "html", "xlsx"):
        assert (run / f"bluetooth-report.{ext}").stat().st_size > 0
    receipt = json.loads((run / "workflow_delivery_receipt.json").read_text())
    assert receipt["schema_version"] == "competitor_workflow_delivery_receipt/v1"
    assert set(receipt["artifacts"]) >= {"report_md", "report_html", "report_xlsx"}
    assert json.loads((run / "workflow_state.json").read_text())["stage"] in ("delivered", "delivered_partial")


# --- submit-selection -------------------------------------------------------

def selection_run(tmp_path):
    run = tmp_path / "run"
    answer = probe(run, full_plan(), steps=["selection_slot"])
    return run, pathlib.Path(answer["selection_input"])


def write_selection(path, reasons, criteria=(), names=None, stores=STORES):
    slot = json.loads(path.read_text())
    slot["suppliers"] = []
    for i, (url, reason) in enumerate(zip(stores, reasons)):
        row = {"store_url": url, "store_name": (names or {}).get(i, f"Store {i + 1}")}
        if reason:
            row["selection_reason"] = reason
        slot["suppliers"].append(row)
    slot["unavailable_criteria"] = list(criteria)
    path.write_text(json.dumps(slot, ensure_ascii=False))


def submit(sellbox, run, path):
    return sellbox.run(*GROUP, "submit-selection", "--run-dir", str(run), "--input", str(path))


def test_submit_selection_refuses_a_copy_of_the_input(sellbox, tmp_path):
    run, slot = selection_run(tmp_path)
    write_selection(slot, ["a", "b", "c"])
    copy = tmp_path / "copy.json"
    copy.write_text(slot.read_text())
    err = error_of(submit(sellbox, run, copy), 30)
    assert err["reason"] == "path_invalid"
    assert not (run / "selected_supplier_candidates.json").exists()


def test_submit_selection_repair_round(sellbox, tmp_path):
    run, slot = selection_run(tmp_path)
    write_selection(slot, ["a", "", "c"])
    first = answer(submit(sellbox, run, slot))
    assert first["missing_reason_indexes"] == [1]
    assert first["retryable"] is True
    assert not (run / "selected_supplier_candidates.json").exists()
    state = json.loads((run / "workflow_state.json").read_text())
    assert state["selection_submit_attempts"] == 1
    assert len(state["pending_selection_repair_sha256"]) == 64

    # Filling the reason while renaming another row is not a repair.
    write_selection(slot, ["a", "b", "c"], names={0: "Renamed"})
    err = error_of(submit(sellbox, run, slot), 30)
    assert err["reason"] == "scope_mismatch"
    assert not (run / "selected_supplier_candidates.json").exists()

    write_selection(slot, ["a", "b", "c"])
    frozen = answer(submit(sellbox, run, slot))
    assert frozen["selection_status"] == "complete"
    assert frozen["selected_count"] == 3
    assert (run / "selected_supplier_candidates.json").exists()
    before = (run / "selected_supplier_candidates.json").read_bytes()
    replay = answer(submit(sellbox, run, slot))
    assert replay["selected_count"] == 3
    assert (run / "selected_supplier_candidates.json").read_bytes() == before

    # The input rewritten after the freeze is refused by name, never answered
    # with the old count; the frozen selection stands.
    write_selection(slot, ["a", "b"], stores=STORES[:2])
    err = error_of(submit(sellbox, run, slot), 30)
    assert (err["reason"], err["subreason"]) == ("scope_mismatch", "selection_already_frozen"), err
    assert "already frozen with 3 store(s)" in err["message"] and str(slot) in err["message"]
    assert "status --run-dir" in err["next_action"]
    assert (run / "selected_supplier_candidates.json").read_bytes() == before


def test_submit_selection_repair_may_leave_the_reason_missing(sellbox, tmp_path):
    run, slot = selection_run(tmp_path)
    write_selection(slot, ["a", "", "c"])
    assert answer(submit(sellbox, run, slot))["retryable"] is True
    frozen = answer(submit(sellbox, run, slot))
    assert (frozen["selection_status"], frozen["missing_reason_indexes"]) == ("partial", [1])


def test_submit_selection_refusals(sellbox, tmp_path):
    run, slot = selection_run(tmp_path)
    slot_text = slot.read_text()
    write_selection(slot, ["a", "b", "c"])
    rows = json.loads(slot.read_text())
    rows["suppliers"][1]["store_url"] = "https://example.com/shop"
    slot.write_text(json.dumps(rows))
    err = error_of(submit(sellbox, run, slot), 30)
    assert (err["reason"], err["message"]) == ("invalid_data", "normalize external supplier selection")
    assert "supplier 1" in err["next_action"]

    historical = tmp_path / "historical"
    plan = counted_plan()
    probe(historical, plan)
    copy = historical / ".competitor-workflow" / "agent_supplier_selection.input.json"
    copy.write_text(slot_text)
    err = error_of(submit(sellbox, historical, copy), 30)
    assert err["message"] == "submit-selection is unavailable for a historical Workflow run"


def test_submit_selection_empty_list_blocks_the_run(sellbox, tmp_path):
    run, slot = selection_run(tmp_path)
    write_selection(slot, [])
    data = answer(submit(sellbox, run, slot))
    assert data["next_action"]["id"] == "no_qualified_candidates"
    state = json.loads((run / "workflow_state.json").read_text())
    assert (state["stage"], state["status"]) == ("blocked", "failed")
    assert state["block_reason"] == "no_qualified_candidates: external supplier selection is empty"


# --- extend -----------------------------------------------------------------

def request_b64(text="继续做完整报告"):
    return base64.b64encode(text.encode()).decode()


def test_extend_to_the_parent_level_is_refused(sellbox, tmp_path):
    parent = tmp_path / "work" / "parent"
    probe(parent, data_summary_plan(), files={"competitor_data_summary_summary.md": "# 摘要\n"})
    r = sellbox.run(*GROUP, "extend", "--from-run-dir", str(parent), "--output-level", "data_summary",
                    "--request-base64", request_b64())
    err = error_of(r, 30)
    assert (err["reason"], err["message"]) == ("invalid_parameter_value", "extend competitor-analysis workflow")
    assert err["next_action"] == "parent already delivered the requested output level"
    assert sorted(p.name for p in parent.parent.iterdir()) == ["parent"]


def test_extend_from_an_undelivered_parent_answers_with_the_fallback(sellbox, tmp_path):
    parent = tmp_path / "work" / "parent"
    probe(parent, data_summary_plan())
    r = sellbox.run(*GROUP, "extend", "--from-run-dir", str(parent), "--output-level", "full_report",
                    "--request-base64", request_b64())
    data = answer(r)
    assert data == {
        "schema_version": "competitor_workflow_extend_fallback/v1",
        "status": "blocked",
        "fallback_allowed": False,
        "fallback_reason": "parent Workflow is not a delivered lightweight run",
        "fallback_route": "stop",
        "canonical_urls": [],
    }
    assert sorted(p.name for p in parent.parent.iterdir()) == ["parent"]



def store_list_plan():
    plan = full_plan(selection_purpose="delivery")
    plan["output_level"] = "store_list"
    plan["modules"]["exclude"] = ["buyer_profile", "product_richness", "top_products", "homepage", "listing",
                                  "cross_platform"]
    plan["renderers"] = []
    plan["open_analysis_enabled"] = False
    return plan


def test_extend_a_delivered_store_list_into_a_full_report(sellbox, tmp_path):
    parent = tmp_path / "work" / "parent"
    slot = pathlib.Path(probe(parent, store_list_plan(), steps=["selection_slot"])["selection_input"])
    write_selection(slot, ["a", "b", "c"])
    delivered = answer(submit(sellbox, run=parent, path=slot))
    assert delivered["stage"] == "delivered", delivered

    args = ["--from-run-dir", str(parent), "--output-level", "full_report", "--request-base64", request_b64(),
            "--competitor-url", STORES[2], "--competitor-url", STORES[0]]
    child = answer(sellbox.run(*GROUP, "extend", *args))
    child_dir = pathlib.Path(child["state_path"]).parent
    assert child_dir.parent == parent.parent
    assert child_dir.name.startswith("parent-full_report-stores-")
    plan = json.loads((child_dir / "workflow_plan.json").read_text())
    assert plan["parameters"]["competitor_urls"] == [STORES[2], STORES[0]]
    assert plan["parameters"]["selection_policy"] == "explicit_subset"
    assert (plan["parameters"]["count"], plan["parameters"]["analysis_count"]) == (2, 2)
    assert (child_dir / "workflow_extension_receipt.json").exists()

    again = answer(sellbox.run(*GROUP, "extend", *args))
    assert again["run_id"] == child["run_id"]
    assert sorted(p.name for p in parent.parent.iterdir()) == ["parent", child_dir.name]

    # A foreign directory where a child would go: the fallback names the
    # parent's receipt-bound stores for free orchestration.
    foreign = parent.parent / "parent-data_summary"
    foreign.mkdir()
    (foreign / "notes.txt").write_text("not a run")
    fallback = answer(sellbox.run(*GROUP, "extend", "--from-run-dir", str(parent), "--output-level", "data_summary",
                                  "--request-base64", request_b64()))
    assert fallback["fallback_reason"] == "extension output directory exists but is not a matching valid child run"
    assert (fallback["status"], fallback["fallback_allowed"], fallback["fallback_route"]) == (
        "fallback_required", True, "free_orchestration")
    assert fallback["canonical_urls"] == STORES
    assert fallback["parent_run_id"] == delivered["run_id"]


def supplier_metrics(request):
    """The supplier-selection tool's 30-day row for the store asked."""
    store = str((request.json().get("arguments") or {}).get("domainId", ""))
    return {"success": True, "data": [{"companyName": f"{store} Co.", "domainId": store,
                                       "url": f"https://{store}.en.veltrix.com/",
                                       "uvDetailIndex": [{"ds": "20260101", "tagValue": 2}]}]}


@pytest.mark.parametrize("level", ["data_summary", "page_audit"])
def test_an_extended_lighter_run_goes_on_from_its_printed_next_action(sellbox, gateway, tmp_path, level):
    # The child's next action fetches the metrics of the frozen selection it
    # names; the run must then count that step as done, not as no progress.
    serve_answering(sellbox, gateway, seed_tools("data_compass_supplier_selection"), supplier_metrics)
    parent = tmp_path / "work" / "parent"
    slot = pathlib.Path(probe(parent, store_list_plan(), steps=["selection_slot"])["selection_input"])
    write_selection(slot, ["a", "b", "c"])
    assert answer(submit(sellbox, run=parent, path=slot))["stage"] == "delivered"

    child = answer(sellbox.run(*GROUP, "extend", "--from-run-dir", str(parent), "--output-level", level,
                               "--request-base64", request_b64()))
    step = child["next_action"]
    assert step["id"] == "fetch_supplier_metrics"
    child_dir = pathlib.Path(child["state_path"]).parent
    assert step["command_args"][step["command_args"].index("--selected-input") + 1] == str(
        child_dir / "selected_supplier_candidates.json")
    advanced = answer(sellbox.run(*step["command_args"][1:], timeout=120 * SLOWDOWN))
    assert (advanced["completed_action"], advanced["stage"]) == ("fetch-supplier-metrics", "suppliers_ready")
    assert advanced["next_action"]["id"] == "fetch_shop_products"


def test_extend_without_named_stores_takes_the_first_five(sellbox, tmp_path):
    stores = [f"https://s{i}.en.veltrix.com/" for i in range(1, 8)]
    parent = tmp_path / "work" / "parent"
    plan = store_list_plan()
    plan["parameters"].update(selection_count=7, analysis_count=5, count=5, platform_targets={"veltrix": 5, "wexo": 0})
    slot = pathlib.Path(probe(parent, plan, steps=["selection_slot"])["selection_input"])
    write_selection(slot, [f"r{i}" for i in range(7)], stores=stores)
    assert answer(submit(sellbox, run=parent, path=slot))["stage"] == "delivered"

    child = answer(sellbox.run(*GROUP, "extend", "--from-run-dir", str(parent), "--output-level", "full_report",
                               "--request-base64", request_b64()))
    child_dir = pathlib.Path(child["state_path"]).parent
    assert child_dir == parent.parent / "parent-full_report"
    params = json.loads((child_dir / "workflow_plan.json").read_text())["parameters"]
    assert (params["count"], params["analysis_count"], params["selection_count"]) == (5, 5, 7)
    assert params["selection_policy"] == "frozen_top5"
    assert params["competitor_urls"] == stores[:5]
