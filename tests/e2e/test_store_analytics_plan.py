"""The store-analytics `catalog` and `plan` commands end to end: the catalog
document, plan refusals, period presets, the freshness rule, a plan frozen
into a round directory with its coverage request, and the per-turn guard."""

import json
import os
import pathlib
import subprocess

import pytest

from e2e_support import SLOWDOWN, error_with

GROUP = ["workflow", "local-store-analytics"]
REQ_SCHEMA = "local-store-analytics-requirement/v1"
ROUND = ".sellbox_tmp/local-store-analytics/r1"


def run_in(sellbox, cwd, *args, env=None):
    full_env = dict(sellbox.env)
    if env:
        full_env.update(env)
    return subprocess.run([str(pathlib.Path(sellbox.binary).resolve()), *args], env=full_env, cwd=str(cwd),
                          capture_output=True, text=True, timeout=60 * SLOWDOWN)


def ok_data(r):
    assert r.returncode == 0, r.stdout + r.stderr
    doc = json.loads(r.stdout)
    assert doc["success"] is True
    if "data" in doc:
        return doc["data"]
    # The agent output contract lifts an object's members to the top.
    return {k: v for k, v in doc.items() if k not in ("success", "meta")}


def error_of(r):
    return error_with(r)


@pytest.fixture
def workspace(tmp_path):
    ws = tmp_path / "ws"
    ws.mkdir()
    return ws


def catalog_file(sellbox, path, *args):
    """The catalog written with --output (inline output of this size becomes an artifact reference)."""
    r = sellbox.run(*GROUP, "catalog", *args, "--output", str(path))
    assert r.returncode == 0, r.stdout + r.stderr
    doc = json.loads(path.read_text(encoding="utf-8"))
    assert doc["success"] is True
    return doc["data"]


@pytest.fixture
def planning(sellbox, tmp_path):
    return {d["id"]: d for d in catalog_file(sellbox, tmp_path / "planning.json", "--planning")["datasets"]}


def pick(planning, delay, grain):
    for ident, d in sorted(planning.items()):
        if (d["freshness_delay_days"] == delay and d["time_grain"] == grain and not d.get("dependencies")
                and d["max_span_days"] >= 62):
            return ident
    pytest.skip(f"no T+{delay} {grain} dataset in the catalog")


def write_req(ws, needs, name="req.json", **extra):
    doc = {"schema": REQ_SCHEMA, "timezone": "Asia/Shanghai", "needs": needs, **extra}
    (ws / name).write_text(json.dumps(doc), encoding="utf-8")
    return name


def plan(sellbox, ws, *args, cwd=None, env=None):
    return run_in(sellbox, cwd or ws, *GROUP, "plan", "--workspace-root", str(ws), *args, env=env)


def full_plan(sellbox, ws, *args, env=None):
    """The whole plan, written to the workspace root's plan.json."""
    summary = ok_data(plan(sellbox, ws, *args, "--output", "plan.json", env=env))
    doc = json.loads((ws / "plan.json").read_text(encoding="utf-8"))
    assert doc["success"] is True and doc["data"]["plan_hash"] == summary["plan_hash"]
    (ws / "plan.json").unlink()
    return doc["data"]


def test_catalog_full_and_planning(sellbox, tmp_path):
    full = catalog_file(sellbox, tmp_path / "c1.json")
    catalog_file(sellbox, tmp_path / "c2.json")
    assert (tmp_path / "c1.json").read_bytes() == (tmp_path / "c2.json").read_bytes()
    assert full["schema"] == "local-store-analytics-dataset-catalog/v2"
    ids = [d["id"] for d in full["datasets"]]
    assert len(ids) == 50 and ids == sorted(ids)
    assert ids[0] == "account_performance" and ids[-1] == "visitor_detail"
    assert all(d["columns"] for d in full["datasets"])

    compact = catalog_file(sellbox, tmp_path / "p.json", "--planning")
    assert compact["schema"] == "local-store-analytics-planning-catalog/v1"
    assert [d["id"] for d in compact["datasets"]] == ids
    assert all("columns" not in d and "source_adapters" not in d for d in compact["datasets"])


def test_plan_refusals(sellbox, workspace, tmp_path, planning):
    ds = pick(planning, 1, "point")
    good = {"dataset": ds, "period": {"preset": "last_complete_days", "days": 7}}
    write_req(workspace, [good])
    write_req(workspace, [good], name="unknown.json", namespace="x")
    write_req(workspace, [good] * 33, name="many.json")
    write_req(workspace, [{"dataset": ds, "period": {"preset": "last_complete_days", "days": 0}}], name="zero.json")
    outside = tmp_path / "outside"
    outside.mkdir()
    write_req(outside, [good])
    (workspace / "escape").symlink_to(outside)

    base = ["workflow", "local-store-analytics", "plan"]
    env_free = {k: v for k, v in sellbox.env.items() if k != "TARVO_WORKSPACE_ROOT"}
    r = subprocess.run([str(pathlib.Path(sellbox.binary).resolve()), *base, "--requirements", "req.json"], env=env_free,
                       capture_output=True, text=True, timeout=60 * SLOWDOWN, cwd=str(workspace))
    assert error_of(r)["reason"] == "workspace_context_required"

    cases = [
        (["--workspace-root", "ws", "--requirements", "req.json"], "workspace_root_not_absolute"),
        (["--workspace-root", str(workspace), "--requirements", "../x.json"], "workspace_path_traversal"),
        (["--workspace-root", str(workspace), "--requirements", "C:/x.json"], "workspace_path_absolute"),
        (["--workspace-root", str(workspace), "--requirements", "escape/req.json"], "workspace_symlink_escape"),
        (["--workspace-root", str(workspace), "--requirements", "unknown.json"], "requirements_invalid"),
        (["--workspace-root", str(workspace), "--requirements", "many.json", "--as-of", "2025-06-11"],
         "requirement_needs_invalid"),
        (["--workspace-root", str(workspace), "--requirements", "zero.json", "--as-of", "2025-06-11"],
         "requirement_period_invalid"),
    ]
    for args, subreason in cases:
        r = run_in(sellbox, tmp_path, *base, *args)
        err = error_of(r)
        assert r.returncode == 30, (args, r.stdout)
        assert err["reason"] == "invalid_parameter_value" and err["subreason"] == subreason, (args, err)
    # Nothing was planned, so nothing was written into the workspace.
    assert not (workspace / ".sellbox_tmp").exists()


@pytest.mark.parametrize("period, comparison, want", [
    ({"preset": "last_complete_days", "days": 7}, None, [("2025-06-04", "2025-06-11", "primary")]),
    ({"preset": " Previous_Complete_Day "}, None, [("2025-06-10", "2025-06-11", "primary")]),
    ({"preset": "last_complete_week"}, None, [("2025-06-02", "2025-06-09", "primary")]),
    ({"preset": "last_complete_week_sun_sat"}, None, [("2025-06-01", "2025-06-08", "primary")]),
    ({"preset": "last_complete_month"}, None, [("2025-05-01", "2025-06-01", "primary")]),
    ({"start": "2025-05-01", "end_exclusive": "2025-05-08"}, None, [("2025-05-01", "2025-05-08", "primary")]),
    ({"preset": "last_complete_days", "days": 7}, {"preset": "previous_period"},
     [("2025-05-28", "2025-06-04", "comparison"), ("2025-06-04", "2025-06-11", "primary")]),
])
def test_plan_presets(sellbox, workspace, planning, period, comparison, want):
    ds = pick(planning, 1, "point")
    need = {"dataset": ds, "period": period}
    if comparison:
        need["comparison"] = comparison
    write_req(workspace, [need])
    data = full_plan(sellbox, workspace, "--requirements", "req.json", "--as-of", "2025-06-11")
    assert data["as_of"] == "2025-06-11" and len(data["plan_hash"]) == 64
    [planned] = data["datasets"]
    assert [(w["start"], w["end_exclusive"], w["purpose"]) for w in planned["windows"]] == want


def test_plan_strict_and_latest_complete(sellbox, workspace, planning):
    ds = pick(planning, 2, "day")
    need = {"dataset": ds, "period": {"preset": "last_complete_days", "days": 7}}
    write_req(workspace, [need])
    err = error_of(plan(sellbox, workspace, "--requirements", "req.json", "--as-of", "2025-06-11"))
    assert err["subreason"] == "requirement_data_not_ready"

    write_req(workspace, [need], date_policy="latest_complete")
    data = full_plan(sellbox, workspace, "--requirements", "req.json", "--as-of", "2025-06-11")
    assert data["date_resolution"]["latest_complete_end_exclusive"] == "2025-06-10"
    assert data["date_resolution"]["fallback_applied"] is True
    [planned] = data["datasets"]
    assert [(w["start"], w["end_exclusive"]) for w in planned["windows"]] == [("2025-06-03", "2025-06-10")]
    assert planned["coverage_requirement"]["end_exclusive"] == "2025-06-10"


def test_plan_into_round_directory(sellbox, workspace, tmp_path, planning):
    ds = pick(planning, 1, "point")
    write_req(workspace, [{"dataset": ds, "period": {"preset": "last_complete_days", "days": 7}}])
    rnd = workspace / ROUND
    (rnd / "prepare").mkdir(parents=True)
    (rnd / "prepare" / "state.json").write_text("{}")
    (rnd / "coverage.json").write_text("{}")
    default_req = workspace / ".sellbox_tmp/local-store-analytics/coverage-request.json"
    default_req.write_text("{}")
    elsewhere = tmp_path / "cwd"
    elsewhere.mkdir()

    out = f"{ROUND}/plan.json"
    args = ["--requirements", "req.json", "--as-of", "2025-06-11", "--output", out]
    first = plan(sellbox, workspace, *args, cwd=elsewhere)
    summary = ok_data(first)
    assert "cleaning stale artifacts under .sellbox_tmp/local-store-analytics/r1" in first.stderr
    assert set(summary) == {"schema", "plan_hash", "timezone", "as_of", "date_resolution", "plan_path", "datasets",
                            "next_action"}
    assert summary["plan_path"] == out and summary["datasets"] == [ds]
    assert "prepare with --plan" in summary["next_action"]
    assert not (elsewhere / ".sellbox_tmp").exists()
    assert not (rnd / "prepare").exists() and not (rnd / "coverage.json").exists()
    assert not default_req.exists()

    plan_file = rnd / "plan.json"
    envelope = json.loads(plan_file.read_text())
    assert envelope["success"] is True and envelope["data"]["plan_hash"] == summary["plan_hash"]
    request = json.loads((rnd / "coverage-request.json").read_text())
    assert request["output_path"] == f"{ROUND}/coverage.json"
    assert request["request_id"] == summary["plan_hash"]

    before = plan_file.read_bytes()
    (rnd / "coverage-request.json").unlink()
    (rnd / "coverage.json").write_text("{}")
    again = ok_data(plan(sellbox, workspace, *args))
    assert again == summary
    assert plan_file.read_bytes() == before
    assert (rnd / "coverage-request.json").exists() and not (rnd / "coverage.json").exists()

    other = plan(sellbox, workspace, "--requirements", "req.json", "--as-of", "2025-06-12", "--output", out)
    err = error_of(other)
    assert err["subreason"] == "plan_already_frozen"
    assert plan_file.read_bytes() == before
    assert err["message"].endswith("plan output already contains a frozen plan for a different requirement or "
                              "as-of date"), err


def test_plan_turn_guard(sellbox, workspace, tmp_path, planning):
    ds = pick(planning, 1, "point")
    write_req(workspace, [{"dataset": ds, "period": {"preset": "last_complete_days", "days": 7}}])
    cache = tmp_path / "cache"
    env = {"XDG_CACHE_HOME": str(cache),
           "TARVO_TRACE_CONTEXT": json.dumps({"conversationId": "c1", "userRequestId": "u1"})}
    out = ["--output", f"{ROUND}/plan.json"]
    first = ok_data(plan(sellbox, workspace, "--requirements", "req.json", "--as-of", "2025-06-11", *out, env=env))
    guards = list((cache / "sellbox/local-store-analytics/frozen-plans").glob("*.json"))
    assert len(guards) == 1
    guard = json.loads(guards[0].read_text())
    assert guard["status"] == "frozen" and guard["plan_hash"] == first["plan_hash"]

    (workspace / ROUND / "coverage.json").write_text("{}")
    repeat = ok_data(plan(sellbox, workspace, "--requirements", "req.json", "--as-of", "2025-06-11", *out, env=env))
    assert repeat["plan_hash"] == first["plan_hash"]
    assert (workspace / ROUND / "coverage.json").exists()  # a repeat in the turn cleans nothing

    plan_bytes = (workspace / ROUND / "plan.json").read_bytes()
    err = error_of(plan(sellbox, workspace, "--requirements", "req.json", "--as-of", "2025-06-12", *out, env=env))
    assert err["subreason"] == "plan_already_frozen"
    assert "turn already contains a frozen plan" in err["message"]
    # The refusal leaves the frozen plan in place.
    assert (workspace / ROUND / "plan.json").read_bytes() == plan_bytes

    # Another turn is free to plan another date.
    other = dict(env, TARVO_TRACE_CONTEXT=json.dumps({"conversationId": "c1", "userRequestId": "u2"}))
    assert ok_data(plan(sellbox, workspace, "--requirements", "req.json", "--as-of", "2025-06-12",
                        "--output", "other/plan.json", env=other))["as_of"] == "2025-06-12"


@pytest.mark.parametrize("out, content, replaced", [
    ("plan.json", "junk", False),
    ("plan.json", '{"success": false, "error": null}', True),
    (".sellbox_tmp/local-store-analytics/plan.json", "junk", True),
])
def test_plan_unreadable_output(sellbox, workspace, planning, out, content, replaced):
    ds = pick(planning, 1, "point")
    write_req(workspace, [{"dataset": ds, "period": {"preset": "last_complete_days", "days": 7}}])
    target = workspace / out
    target.parent.mkdir(parents=True, exist_ok=True)
    target.write_text(content)
    r = plan(sellbox, workspace, "--requirements", "req.json", "--as-of", "2025-06-11", "--output", out)
    if replaced:
        ok_data(r)
        assert json.loads(target.read_text())["success"] is True
    else:
        assert error_of(r)["subreason"] == "prepare_plan_invalid"
        assert target.read_text() == content
