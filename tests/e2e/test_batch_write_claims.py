"""The mutating steps of `batch call` and `workflow run` are claimed as the
tool command's write is, by the request they send, tried against the
loopback gateway: after a lost answer the same step from a rerun, from a copy
of the batch file elsewhere, or the tool command sends nothing, while the file's
other steps still run; a made write's claim is settled, a refused one leaves
none, and a run killed or stopped in the middle of the write sends nothing
twice."""

import json
import os
import pathlib
import shutil
import signal
import subprocess
import time

import pytest

from e2e_support import SLOWDOWN, error_of, past_the_answers_tick, wait_for
from fake_gateway import FakeGateway
from test_claimed_write_stops import HeldWrites, launch
from test_gateway_calls import listing
from test_write_claim_request import FIXTURES, tools_of

ROADS = [("batch call", ["batch", "call"]), ("workflow run", ["workflow", "run"])]
TOOLS = tools_of(FIXTURES / "tool_commands_catalog.json")
PATH = "ulvo.trade.update-order-note"
LOST = {"orderId": 42, "note": "gift wrap"}
TOOL_COMMAND = ["ulvo", "trade", "update-order-note", "--yes", "--order-id", "42", "--note", "gift wrap"]


def notes(gateway, note):
    return [c for c in gateway.tool_calls()
            if c["name"] == "update_order_note" and c["arguments"].get("note") == note]


def write_spec(folder, *steps):
    folder.mkdir(parents=True, exist_ok=True)
    spec = folder / "spec.json"
    spec.write_text(json.dumps({"steps": [{"name": n, "path": p, "params": q} for n, p, q in steps]}))
    return spec


def spec_result(code, stdout, out_file):
    """The batch's result: its output file, or, when no step succeeded, the
    error it ended with (under the reason every step shares, else 1)."""
    if code == 0:
        return json.loads(out_file.read_text())["data"]
    error = json.loads(stdout)["error"]
    assert error["details"]["summary"]["succeeded"] == 0, error
    reasons = {f["error_reason"] for f in error["details"]["failed"]}
    assert error["reason"] == (reasons.pop() if len(reasons) == 1 else "command_reported_failure"), error
    return error["details"]


def run_spec(sellbox, gateway, road, spec, cwd=None):
    r = sellbox.run(*road, "--file", str(spec), "--allow-mutating", "--yes", "--format", "json", "-o",
                    str(spec.parent / "out.json"), env=gateway.env(), cwd=cwd)
    assert r.returncode != 70, r.stdout + r.stderr
    return spec_result(r.returncode, r.stdout, spec.parent / "out.json")


def claims(sellbox):
    return sorted((sellbox.config_dir / "write-claims").glob("*.claim"))


@pytest.mark.parametrize("lost", ["500", "reset"])
@pytest.mark.parametrize("road", ROADS, ids=[r[0] for r in ROADS])
def test_a_lost_step_is_not_sent_again_from_any_spec_or_the_tool_command(sellbox, gateway, tmp_path, road, lost):
    _, argv = road
    gateway.reply("GET", "/mcp/proxy/tools", 200, listing(TOOLS))

    def answer(request):
        body = request.json()
        if body["name"] == "update_order_note" and body["arguments"].get("note") == LOST["note"]:
            return (500, {"success": False, "errorMsg": "upstream exploded"}) if lost == "500" else \
                (FakeGateway.RESET, None)
        return 200, {"success": True, "data": {"orderId": 42, "items": []}}

    gateway.reply("POST", "/mcp/proxy", 200, answer)
    # workflow run stops at its first failure: the lost write comes last.
    steps = [("read", "ulvo.trade.get-order-detail", {"orderId": 42}),
             ("other", PATH, {"orderId": 42, "note": "other words"}),
             ("lost", PATH, LOST)]
    spec = write_spec(tmp_path / "a", *steps)
    first = run_spec(sellbox, gateway, argv, spec)
    [failure] = first["failed"]
    assert failure["name"] == "lost" and failure["error_reason"] == "remote_write_outcome_unknown", failure
    claim = failure["claim_path"]
    assert pathlib.Path(claim).exists() and claim in failure["next_action"], failure
    assert failure["next_action"].startswith("Do not send it again"), failure
    assert "delete the claim in claim_path" in failure["next_action"], failure
    assert [p.as_posix() for p in claims(sellbox)] == [claim]
    # The same spec again, and a copy of it run from another folder.
    copy = tmp_path / "b" / "elsewhere"
    copy.mkdir(parents=True)
    shutil.copy(spec, copy / "spec.json")
    for again_spec, cwd in [(spec, None), (copy / "spec.json", copy)]:
        past_the_answers_tick()  # the step with other words is sent again on purpose
        again = run_spec(sellbox, gateway, argv, again_spec, cwd=cwd)
        [refused] = again["failed"]
        assert (refused["name"], refused["error_reason"], refused["claim_path"]) == \
            ("lost", "remote_write_outcome_unknown", claim), refused
        assert refused["next_action"] == failure["next_action"], (refused, failure)
        assert [s["success"] for s in again["results"]] == [True, True, False], again
    tool = sellbox.run(*TOOL_COMMAND, "--format", "json", env=gateway.env())
    assert tool.returncode == 11, tool.stdout + tool.stderr
    assert error_of(tool)["details"]["claimPath"] == claim
    assert len(notes(gateway, LOST["note"])) == 1
    # The step with other parameters went out with every run.
    assert len(notes(gateway, "other words")) == 3
    assert [p.as_posix() for p in claims(sellbox)] == [claim]


@pytest.mark.parametrize("road", ROADS, ids=[r[0] for r in ROADS])
def test_the_tool_command_s_lost_write_stops_the_same_step_of_a_spec(sellbox, gateway, tmp_path, road):
    _, argv = road
    gateway.reply("GET", "/mcp/proxy/tools", 200, listing(TOOLS))
    gateway.reply("POST", "/mcp/proxy", 500, {"success": False, "errorMsg": "upstream exploded"})
    tool = sellbox.run(*TOOL_COMMAND, "--format", "json", env=gateway.env())
    assert tool.returncode == 11, tool.stdout + tool.stderr
    gateway.reply("POST", "/mcp/proxy", 200, {"success": True, "data": {"orderId": 42}})
    # Keys in another order and the id as a string: the request sent is the same.
    data = run_spec(sellbox, gateway, argv, write_spec(tmp_path, ("w", PATH, {"note": "gift wrap", "orderId": "42"})))
    [refused] = data["failed"]
    assert refused["error_reason"] == "remote_write_outcome_unknown", refused
    assert refused["claim_path"] == error_of(tool)["details"]["claimPath"], refused
    assert len(notes(gateway, LOST["note"])) == 1


# How the service answers the step, whether its claim may stand after.
ANSWERS = [
    ("made", 200, {"success": True, "data": {"orderId": 42, "note": "gift wrap"}}),
    ("refused by status", 400, {"success": False, "errorMsg": "note too long"}),
    ("rate limited", 429, {"success": False, "errorMsg": "slow down"}),
]


@pytest.mark.parametrize("case", ANSWERS, ids=[c[0] for c in ANSWERS])
@pytest.mark.parametrize("road", ROADS, ids=[r[0] for r in ROADS])
def test_a_made_or_refused_step_leaves_no_claim_standing(sellbox, gateway, tmp_path, road, case):
    _, argv = road
    kind, status, body = case
    gateway.reply("GET", "/mcp/proxy/tools", 200, listing(TOOLS))
    gateway.reply("POST", "/mcp/proxy", status, body)
    spec = write_spec(tmp_path, ("w", PATH, LOST))
    first = run_spec(sellbox, gateway, argv, spec)
    if kind == "made":
        assert first["summary"]["succeeded"] == 1 and not first.get("failed"), first
    else:
        [failure] = first["failed"]
        assert "claim_path" not in failure and failure["error_reason"] != "remote_write_outcome_unknown", failure
    assert claims(sellbox) == []
    # A rerun begun after the answer is a deliberate one: nothing stands in its way.
    past_the_answers_tick()
    run_spec(sellbox, gateway, argv, spec)
    assert len(notes(gateway, LOST["note"])) == 2


@pytest.mark.parametrize("road", ROADS, ids=[r[0] for r in ROADS])
def test_the_same_write_twice_in_one_spec_is_sent_once(sellbox, gateway, tmp_path, road):
    argv = road[1]
    gateway.reply("GET", "/mcp/proxy/tools", 200, listing(TOOLS))
    gateway.reply("POST", "/mcp/proxy", 200, {"success": True, "data": {"orderId": 42, "note": "gift wrap"}})
    data = run_spec(sellbox, gateway, argv, write_spec(tmp_path, ("one", PATH, LOST), ("two", PATH, LOST)))
    [failure] = data["failed"]
    assert failure["error_reason"] == "remote_write_in_progress", failure
    assert failure["claim_path"] and failure["next_action"], failure
    assert "error.details" not in failure["next_action"], failure
    if road[0] == "workflow run":
        # Steps one after another: the second meets the first's answer, and
        # the step it names is the entry's own member.
        assert failure["answer"] == {"orderId": 42, "note": "gift wrap"}, failure
        assert "answer" in failure["next_action"], failure
        # Made by this run's own first step, and said so.
        assert "earlier step of this run" in json.dumps(failure), failure
        assert "launched with this one" not in json.dumps(failure), failure
    else:
        # Steps at once: the second most often meets the first in flight, with
        # no answer yet; on a loaded machine the first may already be answered.
        assert failure.get("answer", {"orderId": 42, "note": "gift wrap"}) == {"orderId": 42, "note": "gift wrap"}, failure
    assert len(notes(gateway, LOST["note"])) == 1


@pytest.mark.parametrize("road", ROADS, ids=[r[0] for r in ROADS])
def test_the_tool_command_launched_with_a_spec_is_answered_by_its_step(sellbox, gateway, tmp_path, road):
    _, argv = road
    gateway.reply("GET", "/mcp/proxy/tools", 200, listing(TOOLS))
    answer = {"success": True, "data": {"orderId": 42, "note": "gift wrap"}}
    writes = HeldWrites(gateway, lambda body: body["name"] == "update_order_note", answer)
    spec = write_spec(tmp_path, ("w", PATH, LOST))
    proc = launch(sellbox, gateway, [*argv, "--file", str(spec), "--allow-mutating", "--yes", "-o",
                                     str(tmp_path / "out.json")], tmp_path)
    try:
        wait_for(lambda: writes.gate.held >= 1 or proc.poll() is not None)
        assert proc.poll() is None, proc.communicate()
        # Started while the step's write is at the service, going on once it was answered.
        tool = subprocess.Popen(["sh", "-c", 'read _ && exec "$0" "$@"', str(sellbox.binary), "--format", "json",
                                 *TOOL_COMMAND], env=dict(sellbox.env, **gateway.env()), cwd=str(tmp_path),
                                stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        time.sleep(0.3)  # its start lies clearly before the answer (the start is read in clock ticks)
    finally:
        writes.gate.opened()
    out, err = proc.communicate(timeout=60 * SLOWDOWN)
    assert proc.returncode == 0 and json.loads((tmp_path / "out.json").read_text())["data"]["summary"]["failed"] == 0
    out, err = tool.communicate("\n", timeout=60 * SLOWDOWN)
    assert tool.returncode == 30, out + err
    error = json.loads(out)["error"]
    assert (error["reason"], error["retryable"]) == ("remote_write_in_progress", False), error
    assert error["details"]["answer"] == answer["data"], error
    assert writes.count == 1


# A stop and the exit its run ends with (a kill: none).
STOPS = [("SIGKILL", signal.SIGKILL, None), ("SIGTERM", signal.SIGTERM, 143), ("SIGINT", signal.SIGINT, 130)]


@pytest.mark.parametrize("stop", STOPS, ids=[s[0] for s in STOPS])
@pytest.mark.parametrize("road", ROADS, ids=[r[0] for r in ROADS])
def test_a_spec_stopped_in_the_middle_of_its_write_sends_nothing_twice(sellbox, gateway, tmp_path, road, stop):
    _, argv = road
    _, number, code = stop
    gateway.reply("GET", "/mcp/proxy/tools", 200, listing(TOOLS))
    writes = HeldWrites(gateway, lambda body: body["name"] == "update_order_note",
                        {"success": True, "data": {"orderId": 42}})
    spec = write_spec(tmp_path, ("w", PATH, LOST))
    command = [*argv, "--file", str(spec), "--allow-mutating", "--yes"]
    proc = launch(sellbox, gateway, command, tmp_path)
    try:
        wait_for(lambda: writes.gate.held >= 1 or proc.poll() is not None)
        assert proc.poll() is None, proc.communicate()
        assert claims(sellbox), "no claim while the write is at the service"
        os.killpg(proc.pid, number)
        out, err = proc.communicate(timeout=60 * SLOWDOWN)
    finally:
        writes.gate.release()
    if code is not None:
        assert proc.returncode == code, out + err
        error = json.loads(out)["error"]
        assert error["reason"] == "remote_write_outcome_unknown", error
        assert pathlib.Path(error["details"]["claimPath"]).exists(), error
        declared = json.loads(sellbox.run("schema", ".".join(argv), "--format", "json").stdout)["exit_codes"]
        assert {"code": code, "reason": error["reason"]} in [{k: e[k] for k in ("code", "reason")}
                                                             for e in declared], declared
    writes.gate.opened()
    rerun = launch(sellbox, gateway, [*command, "-o", str(tmp_path / "out.json")], tmp_path)
    out, err = rerun.communicate(timeout=120 * SLOWDOWN)
    [failure] = spec_result(rerun.returncode, out, tmp_path / "out.json")["failed"]
    assert failure["error_reason"] == "remote_write_outcome_unknown" and failure["claim_path"], failure
    assert writes.count == 1


@pytest.mark.parametrize("road", ROADS, ids=[r[0] for r in ROADS])
def test_the_schema_says_the_steps_writes_are_claimed(sellbox, road):
    _, argv = road
    r = sellbox.run("schema", ".".join(argv), "--format", "json")
    assert r.returncode == 0, r.stdout + r.stderr
    doc = json.loads(r.stdout)
    assert any("claimed before it is sent" in c["description"] for c in doc["constraints"]), doc["constraints"]
    [failed] = [f for f in doc["output"]["data_fields"] if f["name"] == "failed"]
    assert "claim_path" in failed["description"], failed


SECOND = {"orderId": 42, "note": "second words"}
STOPS = {"SIGKILL": (signal.SIGKILL, None), "SIGTERM": (signal.SIGTERM, 143), "SIGINT": (signal.SIGINT, 130)}


def answers_kept(sellbox):
    folder = sellbox.config_dir / "write-claims"
    return [p for p in folder.glob("*.answer") if p.stat().st_size > 0] if folder.exists() else []


@pytest.mark.parametrize("sig", sorted(STOPS))
@pytest.mark.parametrize("road", ROADS, ids=[r[0] for r in ROADS])
def test_a_spec_stopped_during_its_second_write_is_rerun_without_resending_its_first(sellbox, gateway, tmp_path,
                                                                                      road, sig):
    _, argv = road
    gateway.reply("GET", "/mcp/proxy/tools", 200, listing(TOOLS))
    first_answer = {"orderId": 42, "note": "gift wrap", "version": 7}
    writes = HeldWrites(gateway, lambda body: body["arguments"].get("note") == SECOND["note"],
                        lambda request: {"success": True, "data": first_answer})
    spec = write_spec(tmp_path, ("one", PATH, LOST), ("two", PATH, SECOND))
    cmd = [*argv, "--file", str(spec), "--allow-mutating", "--yes"]
    proc = launch(sellbox, gateway, cmd, tmp_path)
    try:
        # The first write answered and its answer kept, the second at the service.
        wait_for(lambda: (writes.gate.held >= 1 and answers_kept(sellbox)) or proc.poll() is not None)
        assert proc.poll() is None, proc.communicate()
        number, code = STOPS[sig]
        os.killpg(proc.pid, number)
        out, err = proc.communicate(timeout=60 * SLOWDOWN)
    finally:
        writes.gate.release()
    if code is not None:
        assert proc.returncode == code, out + err
        error = json.loads(out)["error"]
        assert error["reason"] == "remote_write_outcome_unknown", error
        # The caller never saw the first step's answer: the stop says it was made.
        assert error["details"]["madeSteps"] == [f"one ({PATH})"], error
        assert f"one ({PATH})" in error["next_action"], error
    writes.gate.opened()
    r = sellbox.run(*cmd, "--format", "json", env=gateway.env(), cwd=tmp_path)
    assert r.returncode == 0, r.stdout + r.stderr
    data = json.loads(r.stdout)
    data = data.get("data", data)
    assert len(notes(gateway, LOST["note"])) == 1 and len(notes(gateway, SECOND["note"])) == 1
    [failure] = data["failed"]
    assert (failure["name"], failure["error_reason"]) == ("two", "remote_write_outcome_unknown"), failure
    # The unknown outcome's check leads, before how to read the results.
    assert data["next_action"].startswith('Step "two": ' + failure["next_action"]), data
    assert "sellbox artifact get" in data["next_action"], data
    stored = sellbox.run("artifact", "get", data["artifact_id"], "--jq", ".results", env=gateway.env())
    results = json.loads(stored.stdout)
    # The first step is answered by the answer its stopped run kept.
    assert (results[0]["success"], results[0]["output"]) == (True, first_answer), results
    # Printed now: a later run is a deliberate one and sends the first again.
    again = sellbox.run(*cmd, "--format", "json", env=gateway.env(), cwd=tmp_path)
    assert again.returncode == 0, again.stdout + again.stderr
    assert len(notes(gateway, LOST["note"])) == 2 and len(notes(gateway, SECOND["note"])) == 1
