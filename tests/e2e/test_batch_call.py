"""`sellbox batch call` against the loopback fake gateway: the steps of a spec
file run in-process, every step's outcome lands in one artifact (or the
--output file), failed steps never fail the command, and mutating steps run
only when both allowed and confirmed."""

import json
import time

import pytest

from e2e_support import error_with
from fake_gateway import order_tool

BIG = 9007199254740993  # 2**53 + 1: must reach the gateway unrounded
LIST = "ulvo.trade.list-orders"
CREATE = "ulvo.trade.create-order"

TOOLS = [
    order_tool("list_orders", {"orderId": {"type": "integer"}, "status": {"type": "string"}}),
    order_tool("create_order", {"status": {"type": "string"}}, required=["status"]),
]


def answer(request):
    call = request.json()
    return {"success": True, "data": {"tool": call["name"], "arguments": call["arguments"]}}


@pytest.fixture
def gw(gateway):
    gateway.serve_tools(TOOLS)
    gateway.reply("POST", "/mcp/proxy", 200, answer)
    return gateway


def spec_file(tmp_path, steps, name="batch.json"):
    path = tmp_path / name
    path.write_text(json.dumps({"steps": steps}))
    return path


def artifacts(sellbox):
    return [p for p in sellbox.config_dir.glob("artifacts/*/*.json") if not p.name.endswith(".meta.json")]


def stored(sellbox, artifact_id):
    (path,) = sellbox.config_dir.glob(f"artifacts/*/{artifact_id}.json")
    return json.loads(path.read_text())


def test_steps_land_in_one_artifact_and_failures_do_not_fail_the_command(sellbox, gw, tmp_path):
    path = tmp_path / "batch.json"
    path.write_text('{"steps": ['
                    '{"name": "", "path": "ulvo trade list-orders", "params": {"orderId": %d}},'
                    '{"name": "ghost", "path": "ulvo.trade.nope"},'
                    '{"name": "write", "path": "%s", "params": {"status": "new"}},'
                    '{"name": "paid", "path": "%s", "params": {"status": "paid"}}]}' % (BIG, CREATE, LIST))
    r = sellbox.run("batch", "call", "--file", str(path), env=gw.env())
    assert r.returncode == 0, r.stdout + r.stderr
    receipt = json.loads(r.stdout)
    assert receipt["materialization_reason"] == "batch_policy"
    assert receipt["summary"] == {"total": 4, "succeeded": 2, "failed": 2}
    assert sorted(receipt["failed"], key=lambda f: f["name"]) == [
        {"name": "ghost", "path": "ulvo.trade.nope", "reason": 'command path "ulvo.trade.nope" not found'},
        {"name": "write", "path": CREATE, "reason": "mutating command is not allowed in batch",
         "error_reason": "confirmation_required"},
    ]
    assert receipt["artifact_id"] in receipt["next_action"]

    result = stored(sellbox, receipt["artifact_id"])
    assert [(s["name"], s["path"], s["success"]) for s in result["results"]] == [
        ("ulvo trade list-orders", LIST, True), ("ghost", "ulvo.trade.nope", False),
        ("write", CREATE, False), ("paid", LIST, True)]
    assert result["results"][0]["output"]["data"]["arguments"] == {"orderId": BIG}
    assert sorted(gw.tool_calls(), key=lambda c: json.dumps(c)) == sorted([
        {"name": "list_orders", "arguments": {"orderId": BIG}},
        {"name": "list_orders", "arguments": {"status": "paid"}},
    ], key=lambda c: json.dumps(c))


def test_file_flag_always_names_a_file(sellbox, gw, tmp_path):
    spec = str(spec_file(tmp_path, [{"path": LIST}]))
    for value in (spec, "@" + spec):
        r = sellbox.run("batch", "call", "--file", value, env=gw.env())
        assert r.returncode == 0, r.stdout + r.stderr
    r = sellbox.run("batch", "call", "--file", json.dumps({"steps": [{"path": LIST}]}), env=gw.env())
    assert r.returncode == 30
    assert json.loads(r.stdout)["error"]["reason"] == "invalid_parameter_value"
    assert len(gw.tool_calls()) == 2


@pytest.mark.parametrize("content, code, message", [
    (None, 33, "batch spec is required"),
    ("{}", 30, "batch spec must contain at least one step"),
    ('{"steps": []}', 30, "batch spec must contain at least one step"),
    ("not json", 30, "invalid JSON"),
], ids=["no-file", "no-steps", "empty-steps", "invalid-json"])
def test_spec_problems_exit_before_any_call(sellbox, gw, tmp_path, content, code, message):
    args = []
    if content is not None:
        (tmp_path / "spec.json").write_text(content)
        args = ["--file", str(tmp_path / "spec.json")]
    r = sellbox.run("batch", "call", *args, env=gw.env())
    assert r.returncode == code, r.stdout + r.stderr
    assert message in json.loads(r.stdout)["error"]["message"]
    assert gw.tool_calls() == []


def test_output_file_holds_the_whole_result_and_no_artifact_is_made(sellbox, gw, tmp_path):
    out = tmp_path / "result.json"
    spec = spec_file(tmp_path, [{"name": "a", "path": LIST}, {"name": "b", "path": LIST}])
    r = sellbox.run("batch", "call", "--file", str(spec), "--output", str(out), env=gw.env())
    assert r.returncode == 0, r.stdout + r.stderr
    data = json.loads(out.read_text())["data"]
    assert data["summary"] == {"total": 2, "succeeded": 2, "failed": 0}
    assert [s["name"] for s in data["results"]] == ["a", "b"] and "failed" not in data
    assert artifacts(sellbox) == []


def test_unwritable_artifact_store_returns_results_inline(sellbox, gw, tmp_path):
    (tmp_path / "blocker").write_text("x")
    env = dict(gw.env(), SELLBOX_ARTIFACT_DIR=str(tmp_path / "blocker" / "artifacts"))
    r = sellbox.run("batch", "call", "--file", str(spec_file(tmp_path, [{"path": LIST}])), env=env)
    assert r.returncode == 0, r.stdout + r.stderr
    data = json.loads(r.stdout)
    assert data["summary"]["succeeded"] == 1 and len(data["results"]) == 1
    assert data["failed"] is None and data["artifact_error"]
    assert data["warnings"] == ["artifact storage is unavailable; returning inline batch results instead"]


def test_mutating_steps_need_allow_and_yes(sellbox, gw, tmp_path):
    spec = spec_file(tmp_path, [{"name": "read", "path": LIST}, {"name": "write", "path": CREATE,
                                                                 "params": {"status": "new"}}])
    r = sellbox.run("batch", "call", "--file", str(spec), "--allow-mutating", env=gw.env())
    assert r.returncode == 30, r.stdout + r.stderr
    error = json.loads(r.stdout)["error"]
    assert error["reason"] == "confirmation_required"
    assert f"write ({CREATE})" in error["message"]
    assert gw.tool_calls() == []

    r = sellbox.run("batch", "call", "--file", str(spec), "--allow-mutating", "--yes", env=gw.env())
    assert r.returncode == 0, r.stdout + r.stderr
    assert json.loads(r.stdout)["summary"] == {"total": 2, "succeeded": 2, "failed": 0}
    assert {"name": "create_order", "arguments": {"status": "new"}} in gw.tool_calls()

    # A mutating step missing a required parameter is stopped locally: the
    # batch's only step failed, so the batch did, with that step's reason.
    before = len(gw.tool_calls())
    bad = spec_file(tmp_path, [{"name": "write", "path": CREATE}], name="bad.json")
    r = sellbox.run("batch", "call", "--file", str(bad), "--allow-mutating", "--yes", env=gw.env())
    (failure,) = error_with(r, 33, "missing_required_parameter")["details"]["failed"]
    assert failure["error_reason"] == "missing_required_parameter"
    assert len(gw.tool_calls()) == before


@pytest.mark.parametrize("command", [("batch", "call"), ("workflow", "run")], ids=["batch", "workflow"])
def test_steps_that_all_time_out_end_the_run_with_the_time_out(sellbox, gateway, tmp_path, command):
    def slow(request):
        time.sleep(2.5)  # beyond the one-second --timeout
        return {"success": True, "data": {}}

    gateway.serve_tools(TOOLS)
    gateway.reply("POST", "/mcp/proxy", 200, slow)
    spec = spec_file(tmp_path, [{"name": "late", "path": LIST}, {"name": "later", "path": LIST}])
    r = sellbox.run(*command, "--file", str(spec), "--timeout", "1", env=gateway.env())
    error = error_with(r, 10, "gateway_timeout")
    # (a workflow stops at its first failed step)
    assert {f["error_reason"] for f in error["details"]["failed"]} == {"gateway_timeout"}, error
    # Each step's time-out may pass, so the run may too.
    assert error["retryable"] is True and "again later" in error["next_action"], error
    # A step that fails for good beside them leaves the run to be mended first.
    mixed = spec_file(tmp_path, [{"name": "ghost", "path": "ulvo.trade.nope"}, {"name": "late", "path": LIST}],
                      name="mixed.json")
    error = error_with(sellbox.run(*command, "--file", str(mixed), "--timeout", "1", env=gateway.env()), 1,
                       "command_reported_failure", "batch_all_failed")
    assert error.get("retryable") is not True, error
