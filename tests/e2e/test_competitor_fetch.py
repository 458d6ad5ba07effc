"""`infer-category` of a competitor-analysis run through the binary against
the fake gateway, which lists the category tool with the embedded catalog's
schema: the category frozen with its receipt and reused, an empty or failing
category service blocking the run, an interrupted publication completed by
the rerun without a call, and a record of another run refused."""

import hashlib
import json
import pathlib
import pytest

from competitor_support import RUN_ID, SEED, put as _put, stage_killed_publication, write_scope_ready_run, data_of
from e2e_support import SLOWDOWN

CATEGORY_TOOL = next(t for t in SEED if t["name"] == "data_compass_category_infer")
INFER = ("workflow", "competitor-analysis", "infer-category")

FOUND = {"success": True, "data": {"cateId": 127726, "cateLevel": 3, "parentCateId": 127720, "catePath": "a/b/c"}}
EMPTY = {"success": True, "data": {"cateId": 0}}
FAIL = {"success": False, "errorMsg": "service unavailable"}
UNREADABLE = {"success": True, "data": "no category today"}


def make_run(root: pathlib.Path) -> pathlib.Path:
    """A category-discovery run just started: plan, state and the frozen
    category request."""
    run = write_scope_ready_run(root / "run")
    _put(run / "mcp-requests" / "category-infer.json", {"categoryDesc": " LED strip lights "})
    return run


@pytest.fixture
def fake(sellbox, gateway):
    sellbox.env.update(gateway.env())
    gateway.serve_tools([CATEGORY_TOOL])
    return gateway


def infer(sellbox, run):
    return sellbox.run(*INFER, "--run-dir", str(run), timeout=120 * SLOWDOWN)


def state_of(run):
    return json.loads((run / "workflow_state.json").read_text(encoding="utf-8"))


def category_calls(gateway):
    return [c for c in gateway.tool_calls() if c.get("name") == "data_compass_category_infer"]


def test_the_category_is_frozen_once_and_reused(sellbox, fake, ws):
    run = make_run(ws)
    fake.reply("POST", "/mcp/proxy", 200, FOUND)
    data_of(infer(sellbox, run))
    calls = category_calls(fake)
    assert [c["arguments"] for c in calls] == [{"categoryDesc": " LED strip lights "}]
    response = run / "category-infer-response.json"
    assert json.loads(response.read_bytes()) == FOUND
    receipt = json.loads((run / "category_infer_receipt.json").read_text())
    assert receipt["category_id"] == 127726
    assert receipt["response_sha256"] == hashlib.sha256(response.read_bytes()).hexdigest()
    assert not (run / ".competitor-fetch-category-infer.json").exists()
    assert oct((run / "category_infer_receipt.json").stat().st_mode & 0o777) == "0o600"

    # A rerun answers from the receipt without calling the service.
    data_of(infer(sellbox, run))
    assert len(category_calls(fake)) == 1
    assert state_of(run)["status"] != "blocked"


@pytest.mark.parametrize("reply, calls, reason", [
    (EMPTY, 1, 'no_category_match: category service returned no positive category ID for "LED strip lights"'),
    # An answer of no shape it reads blocks the run too: the step never ends on its shape.
    (UNREADABLE, 1, "no_category_match: "),
])
def test_an_empty_answer_blocks_the_run(sellbox, fake, ws, reply, calls, reason):
    run = make_run(ws)
    fake.reply("POST", "/mcp/proxy", 200, reply)
    data = data_of(infer(sellbox, run))
    assert len(category_calls(fake)) == calls
    state = state_of(run)
    assert state["status"] == "blocked"
    assert state["block_reason"].startswith(reason), state["block_reason"]
    assert data["status"] == "blocked"
    assert not (run / "category_infer_receipt.json").exists()
    assert (run / "category-infer-response.json").exists() == (reply is not FAIL)
    # The blocked run answers with its payload and calls nothing.
    data_of(infer(sellbox, run))
    assert len(category_calls(fake)) == calls


@pytest.mark.parametrize("body, calls, code, reason, words", [
    # The service's refusal, by the gateway or inside the tool's answer: asked once, its words kept.
    (FAIL, 1, 11, "mcp_upstream_rejected", "service unavailable"),
    ({"success": False, "errorMsg": "额度不足"}, 1, 11, "mcp_upstream_rejected", "额度不足"),
    ({"success": True, "data": {"success": False, "errorMsg": "额度不足"}}, 1, 11, "mcp_upstream_rejected", "额度不足"),
    # An answer the program cannot use.
    (b"<html><body>502 Bad Gateway</body></html>", None, 12, None, ""),
])
def test_a_call_that_made_nothing_fails_and_leaves_the_run(sellbox, fake, ws, body, calls, code, reason, words):
    run = make_run(ws)
    before = (run / "workflow_state.json").read_bytes()
    fake.reply("POST", "/mcp/proxy", 200, body)
    r = infer(sellbox, run)
    assert r.returncode == code, r.stdout + r.stderr
    error = json.loads(r.stdout)["error"]
    if reason:
        assert error["reason"] == reason, error
    assert words in json.dumps(error, ensure_ascii=False), error
    assert "infer-category" in error["next_action"], error
    if calls is not None:
        assert len(category_calls(fake)) == calls
    # Nothing was made: the run is as it was and the next call asks again.
    assert (run / "workflow_state.json").read_bytes() == before
    assert not (run / "category-infer-response.json").exists()
    assert not (run / "category_infer_receipt.json").exists()
    fake.reply("POST", "/mcp/proxy", 200, FOUND)
    data_of(infer(sellbox, run))
    assert json.loads((run / "category_infer_receipt.json").read_text())["category_id"] == 127726


def test_an_interrupted_publication_is_completed_without_a_call(sellbox, fake, ws):
    run = make_run(ws)
    fake.reply("POST", "/mcp/proxy", 200, FOUND)
    data_of(infer(sellbox, run))
    response, receipt = run / "category-infer-response.json", run / "category_infer_receipt.json"
    committed = {p.name: p.read_bytes() for p in (response, receipt)}
    binding = json.loads(receipt.read_text())
    # Put the publication back to where a killed publisher leaves it: staged
    # copies and the record, with none, one or both of the files in place.
    for moved in (0, 1, 2):
        plan_sha = hashlib.sha256((run / "workflow_plan.json").read_bytes()).hexdigest()
        input_sha = hashlib.sha256((run / "mcp-requests" / "category-infer.json").read_bytes()).hexdigest()
        assert binding["plan_sha256"] == plan_sha
        stage = stage_killed_publication(run, "category-infer", committed, moved, {
            "workflow_run_id": RUN_ID, "workflow_plan_sha256": plan_sha, "input_sha256": input_sha})
        data_of(infer(sellbox, run))
        assert len(category_calls(fake)) == 1, moved
        assert {p.name: p.read_bytes() for p in (response, receipt)} == committed
        assert not (run / ".competitor-fetch-category-infer.json").exists()
        assert not stage.exists()


def test_a_foreign_record_is_refused(sellbox, fake, ws):
    run = make_run(ws)
    _put(run / ".competitor-fetch-category-infer.json",
         {"schema_version": "competitor_fetch_transaction/v1", "name": "category-infer", "output_dir": str(run),
          "binding": {"workflow_run_id": "another-run"}, "entries": []})
    r = infer(sellbox, run)
    assert r.returncode == 70, r.stdout + r.stderr
    error = json.loads(r.stdout)["error"]
    assert error["reason"] == "write_output_failed"
    assert "recover category inference transaction" in error["message"]
    # The step names the foreign record; the mismatch itself is the cause.
    assert ".competitor-fetch-category-infer.json" in error["next_action"], error
    assert error["details"]["cause"] == "fetch transaction identity mismatch"
    assert category_calls(fake) == []


def leaf_rankings_short(run):
    """One store of the three the run needs, bound to the category receipt."""
    _put(run / "mcp-requests" / "gmv.json", {"orderBy": "rec_ord_amt"})
    _put(run / "supplier_candidate_summary.json",
         {"schema_version": "supplier_candidate_summary/v1", "delivery_status": "success", "request_scope": {},
          "candidate_count": 1,
          "suppliers": [{"domain": "a.en.veltrix.com", "source_rankings": {"rec_ord_amt": 1}}]})

    def sha(name):
        return hashlib.sha256((run / name).read_bytes()).hexdigest()

    _put(run / "supplier_candidate_fetch_receipt.json",
         {"schema_version": "supplier_candidate_fetch_receipt/v1",
          "binding": {"workflow_run_id": RUN_ID, "workflow_plan_sha256": sha("workflow_plan.json"),
                      "input_sha256": sha("category_infer_receipt.json")},
          "request_set_sha256": hashlib.sha256((sha("mcp-requests/gmv.json") + "\0").encode()).hexdigest(),
          "summary_sha256": sha("supplier_candidate_summary.json"),
          "requests": [{"request_file": "mcp-requests/gmv.json"}]})


def test_parent_category_attempts_are_bounded(sellbox, fake, ws):
    run = make_run(ws)
    fake.reply("POST", "/mcp/proxy", 200, {"success": True, "data": {"cateId": 127726, "cateLevel": 3}})
    data_of(infer(sellbox, run))
    leaf_rankings_short(run)
    parent = ("workflow", "competitor-analysis", "infer-parent-category", "--run-dir", str(run))
    # The same level is no broader category: the attempt is recorded as rejected.
    data_of(sellbox.run(*parent, "--parent-category", "  LED   lighting ", timeout=120 * SLOWDOWN))
    assert json.loads((run / "mcp-requests" / "parent-category-infer-attempt-1.json").read_text()) == {
        "categoryDesc": "LED lighting"}
    assert json.loads((run / "parent_category_infer_attempt_1_receipt.json").read_text())["status"] == "rejected"
    fake.reply("POST", "/mcp/proxy", 200, {"success": True, "data": {"cateId": 127700, "cateLevel": 2}})
    data_of(sellbox.run(*parent, "--parent-category", "lighting", timeout=120 * SLOWDOWN))
    receipt = json.loads((run / "parent_category_infer_attempt_2_receipt.json").read_text())
    assert receipt["status"] == "accepted" and receipt["parent_category_id"] == 127700
    calls = len(category_calls(fake))
    data_of(sellbox.run(*parent, "--parent-category", "home", timeout=120 * SLOWDOWN))
    assert len(category_calls(fake)) == calls
    r = sellbox.run(*parent, "--parent-category", "x" * 81, timeout=60 * SLOWDOWN)
    assert r.returncode == 30, r.stdout
    assert "--parent-category must be one concise broader category term" in r.stdout
