"""`status` and `resume` of a competitor-analysis run through the binary.

The run is written here the way the run engine writes it: a data-summary
plan, the state file, and the leaf candidate and supplier metrics stages with
receipts that bind their raw request files by SHA-256 (large ones where a
test needs the reconcile to take a while)."""

import hashlib
import json
import pathlib
import socket
import subprocess
import time

import pytest

from competitor_support import RUN_ID, write_scope_ready_plan, write_scope_ready_state
from e2e_support import SLOWDOWN


def _sha(path: pathlib.Path) -> str:
    return hashlib.sha256(path.read_bytes()).hexdigest()


def _put(path: pathlib.Path, value) -> None:
    path.parent.mkdir(parents=True, exist_ok=True)
    if isinstance(value, (bytes, bytearray)):
        path.write_bytes(value)
    elif isinstance(value, str):
        path.write_text(value, encoding="utf-8")
    else:
        path.write_text(json.dumps(value, indent=2, ensure_ascii=False) + "\n", encoding="utf-8")


def make_run(root: pathlib.Path, raw_mib: int = 0) -> pathlib.Path:
    """A data-summary run whose supplier candidates and metrics are fetched
    and bound (stage suppliers_ready). With `raw_mib`, eight raw request
    files share that many MiB."""
    run = root / "run"
    run.mkdir()
    write_scope_ready_plan(run)
    _put(run / "category_infer_receipt.json", '{"category_id":7}\n')
    raw = []
    size = max(raw_mib, 1) * (1 << 20) // 8 if raw_mib else 64
    for i in range(8):
        name = f"mcp-requests/raw-{i}.json"
        block = bytes(((j + i) * 2654435761 >> 24) & 0xFF for j in range(min(size, 4096)))
        _put(run / name, (block * (size // len(block) + 1))[:size])
        raw.append(name)

    def request_set(names):
        return hashlib.sha256("".join(_sha(run / n) + "\0" for n in names).encode()).hexdigest()

    def binding(name):
        return {
            "workflow_run_id": RUN_ID,
            "workflow_plan_sha256": _sha(run / "workflow_plan.json"),
            "input_sha256": _sha(run / name),
        }

    domains = [f"{c}.en.veltrix.com" for c in "abcd"]
    suppliers = [
        {"domain": d, "store_url": f"https://{d}/", "source_rankings": {"rec_ord_amt": i + 1}}
        for i, d in enumerate(domains)
    ]
    _put(run / "supplier_candidate_summary.json",
         {"schema_version": "supplier_candidate_summary/v1", "delivery_status": "success",
          "candidate_count": 4, "suppliers": suppliers})
    _put(run / "supplier_candidate_fetch_receipt.json",
         {"schema_version": "supplier_candidate_fetch_receipt/v1", "binding": binding("category_infer_receipt.json"),
          "request_set_sha256": request_set(raw[:4]), "summary_sha256": _sha(run / "supplier_candidate_summary.json"),
          "requests": [{"request_file": n} for n in raw[:4]]})
    _put(run / "selected_supplier_candidates.json",
         {"schema_version": "selected_supplier_candidates/v1", "requested_count": 4, "suppliers": suppliers})
    _put(run / "supplier_selection_results.json", {"schema_version": "1.0", "accepted_count": 4})
    _put(run / "supplier_metrics_fetch_receipt.json",
         {"schema_version": "supplier_metrics_fetch_receipt/v1",
          "binding": binding("selected_supplier_candidates.json"),
          "selected_input": str(run / "selected_supplier_candidates.json"),
          "output_path": str(run / "supplier_selection_results.json"),
          "output_sha256": _sha(run / "supplier_selection_results.json"),
          "request_set_sha256": request_set(raw[4:]),
          "requests": [{"role": "competitor", "domain": d, "status": "success_with_data", "request_file": n}
                       for d, n in zip(domains, raw[4:])]})
    write_scope_ready_state(run, "stale")
    return run


def payload(result):
    assert result.returncode == 0, result.stdout + result.stderr
    doc = json.loads(result.stdout)
    return doc.get("data", doc)


def state_of(run: pathlib.Path):
    return json.loads((run / "workflow_state.json").read_text(encoding="utf-8"))


def test_status_keeps_the_revision_and_resume_raises_it(sellbox, ws):
    run = make_run(ws)
    shown = []
    for _ in range(2):
        data = payload(sellbox.run("workflow", "competitor-analysis", "status", "--run-dir", str(run)))
        assert data["revision"] == 1
        assert data["run_id"] == RUN_ID
        # Reconciled from the files, not the stale record.
        assert data["stage"] == "suppliers_ready"
        assert data["next_action"]["description"] != "stale"
        assert data["next_action"]["command_args"][:3] == ["sellbox", "workflow", "competitor-analysis"]
        assert data["artifacts"]["supplier_selection_results"] == str(run / "supplier_selection_results.json")
        shown.append(data["next_action"])
    assert shown[0] == shown[1]
    assert state_of(run)["revision"] == 1
    assert state_of(run)["next_action"]["description"] == "stale"

    for revision in (2, 3):
        data = payload(sellbox.run("workflow", "competitor-analysis", "resume", "--run-dir", str(run)))
        assert data["revision"] == revision
        assert data["next_action"] == shown[0]
        assert state_of(run)["revision"] == revision
        assert state_of(run)["stage"] == "suppliers_ready"
        assert state_of(run)["next_action"] == shown[0]
    # The alias reaches the same commands.
    data = payload(sellbox.run("workflow", "veltrix-competitor-analysis", "status", "--run-dir", str(run)))
    assert data["revision"] == 3


@pytest.mark.parametrize(
    "args, reason, code",
    [
        ([], "missing_required_parameter", 33),
        (["--run-dir", "nowhere"], "missing_required_file", 30),
    ],
)
def test_status_and_resume_refuse_a_missing_run(sellbox, ws, args, reason, code):
    for command in ("status", "resume"):
        result = sellbox.run("workflow", "competitor-analysis", command, *args)
        assert result.returncode == code, result.stdout + result.stderr
        assert reason in result.stdout


def test_resumes_at_once_lose_with_the_in_progress_answer(sellbox, ws):
    # Three resumes of one run at once, round after round: a loser met the
    # winner's save either in flight (its lock) or after it (the revision it
    # read is gone). Both are another run's update, never a disk fault: 30,
    # retryable, run again; no save is lost and no loser saves.
    raced = 0
    for attempt in range(12):
        root = ws / f"round-{attempt}"
        root.mkdir()
        run = make_run(root, raw_mib=16)
        cmd = [str(sellbox.binary), "workflow", "competitor-analysis", "resume", "--run-dir", str(run)]
        started = time.monotonic()
        procs = [subprocess.Popen(cmd, env=sellbox.env, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
                 for _ in range(3)]
        results = []
        for p in procs:
            out, err = p.communicate(timeout=60 * SLOWDOWN)
            results.append((p.returncode, out, err, time.monotonic() - started))
        assert {r[0] for r in results} <= {0, 30}, results
        winners = [r for r in results if r[0] == 0]
        assert winners, results
        assert state_of(run)["revision"] == 1 + len(winners), results
        for loser in (r for r in results if r[0] == 30):
            raced += 1
            err = json.loads(loser[1])["error"]
            assert (err["reason"], err["retryable"]) == ("remote_write_in_progress", True), err
            assert "run the command again" in err["next_action"], err
            assert "free space" not in loser[1], err
            # The loser does not wait for the winner's lock.
            assert loser[3] < max(w[3] for w in winners) + 5 * SLOWDOWN
        shown = {json.loads(w[1]).get("data", json.loads(w[1]))["revision"] for w in winners}
        assert shown == set(range(2, 2 + len(winners))), results
    if not raced:
        pytest.skip("the resumes never overlapped on this machine")


def test_a_state_update_another_live_run_holds_answers_30_naming_it(sellbox, ws):
    """The run's state locked by a process that still runs: not a disk
    fault but a run to wait for, named, and this run to be run again."""
    run = make_run(ws)
    holder = subprocess.Popen(["sleep", "120"])
    try:
        (run / "competitor-workflow-state.lock").write_text(json.dumps({
            "schemaVersion": "download_runtime_lock_v1", "lockId": "held-elsewhere", "downloadJobId": "",
            "owner": "competitor-analysis-workflow-state", "hostname": socket.gethostname(), "pid": holder.pid,
            "createdAt": time.strftime("%Y-%m-%dT%H:%M:%SZ", time.gmtime())}))
        result = sellbox.run("workflow", "competitor-analysis", "resume", "--run-dir", str(run))
    finally:
        holder.kill()
        holder.wait()
    assert result.returncode == 30, result.stdout + result.stderr
    err = json.loads(result.stdout)["error"]
    assert (err["reason"], err["retryable"]) == ("remote_write_in_progress", True), err
    assert err["details"]["holderPid"] == holder.pid, err
    assert str(holder.pid) in err["next_action"] and "run the command again" in err["next_action"], err
    assert state_of(run)["revision"] == 1
