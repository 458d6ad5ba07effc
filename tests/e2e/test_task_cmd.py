"""`sellbox task` against the loopback fake gateway: a business task attached
to local management, polled to its terminal state by `task wait`, listed and
shown; a status no state names ending the wait at once; states the poll
command cannot return refused at attach; an interrupted wait that is resumed
later."""

import json
import signal
import subprocess

import pytest

from fake_gateway import order_tool
from e2e_support import SLOWDOWN, exit_table, wait_for

TOOLS = [order_tool("get_task", {"taskId": {"type": "string"}}, description="Task status")]
# A poll tool that says what its reply holds, and takes a request key.
DESCRIBED = dict(order_tool("get_request", {"requestKey": {"type": "string"}}, required=["requestKey"]),
                 outputSchema={"type": "object", "properties": {
                     "success": {"type": "boolean"},
                     "data": {"type": "object", "properties": {"taskStatus": {"type": "string"}}}}})
# A poll tool whose schema lists the statuses it answers.
LISTED = dict(order_tool("get_job", {"taskId": {"type": "string"}}),
              outputSchema={"type": "object", "properties": {
                  "success": {"type": "boolean"},
                  "data": {"type": "object", "properties": {
                      "taskStatus": {"type": "string", "enum": ["QUEUED", "BUSY", "OK", "BROKEN"]}}}}})
TEXT = {"SELLBOX_AGENT_MODE": "0"}


def status_reply(status):
    # Not "status": the gateway client reads a "status" of -1 as a business failure of the call itself.
    return 200, {"success": True, "data": {"taskStatus": status}}


@pytest.fixture
def gw(gateway):
    gateway.serve_tools(TOOLS + [DESCRIBED, LISTED])
    return gateway


def attach(sellbox, gw, task_id="T-1", status_path="data.taskStatus", *extra, command="ulvo.trade.get-task"):
    r = sellbox.run("task", "attach", "--task-id", task_id, "--poll-command", command,
                    "--poll-id-param", "taskId", "--status-path", status_path, "--default-interval", "50ms", *extra,
                    env=gw.env())
    assert r.returncode == 0, r.stdout + r.stderr
    return json.loads(r.stdout)


def stored(sellbox, batch_id):
    return json.loads((sellbox.home / ".sellbox" / "tasks" / f"{batch_id}.json").read_text())


def polled_ids(gw):
    return [r.json()["arguments"]["taskId"] for r in gw.received("POST", "/mcp/proxy")]


def test_empty_task_directory(sellbox):
    r = sellbox.run("task", "list", env=TEXT)
    assert (r.returncode, r.stdout) == (0, "(no batches found)\n")
    for env, flags in (({}, ()), (TEXT, ("--format", "json"))):
        r = sellbox.run("task", "list", *flags, env=env)
        doc = json.loads(r.stdout)
        assert doc["success"] is True and (doc.get("data") or doc)["batches"] == [], r.stdout
    r = sellbox.run("task", "status", "nope")
    assert r.returncode == 30
    error = json.loads(r.stdout)["error"]
    assert error["reason"] == "batch_not_found" and "sellbox task list" in error["next_action"]


@pytest.mark.parametrize("final, code, summary", [
    ("DONE", 0, "1 ok / 0 failed / 0 pending"),
    ("-1", 70, "0 ok / 1 failed / 0 pending"),
])
def test_attach_then_wait_to_terminal(sellbox, gw, final, code, summary):
    receipt = attach(sellbox, gw, " T-1 ")
    batch_id = receipt["batch_id"]
    assert receipt["task_id"] == " T-1 "
    assert receipt["next_action"] == f"Resume polling with `sellbox task wait {batch_id} --format json`."
    state = stored(sellbox, batch_id)
    assert state["items"][0]["input"] == {"taskId": " T-1 "} and state["items"][0]["task_id"] == "T-1"
    assert state["spec"]["success_states"] == ["SUCCESS", "success", "DONE", "FINISHED", "1"]

    gw.script("POST", "/mcp/proxy", [status_reply("RUNNING"), status_reply(final)])
    r = sellbox.run("task", "wait", batch_id, env=gw.env())
    assert r.returncode == code, r.stdout + r.stderr
    assert r.stderr.startswith(f"Resuming batch {batch_id} (1 pending)...\n")
    assert "Polling stopped" not in r.stderr
    assert polled_ids(gw) == ["T-1", "T-1"]
    if code:
        assert json.loads(r.stdout)["error"]["reason"] == "cli_unclassified_error"
        assert f"0 succeeded | 1 failed. batch_id={batch_id}\n" in r.stderr
    else:
        done = json.loads(r.stdout)
        assert done["success"] is True and done["already_terminal"] is False, r.stdout
        assert done["counts"]["ok"] == 1 and done["items"][0]["status"] == "success", r.stdout
    assert stored(sellbox, batch_id)["items"][0]["last_seen_status"] == final

    r = sellbox.run("task", "list", env=TEXT)
    assert r.stdout == f"{batch_id}  veltrix__ulvo-order-server.attached  {summary}\n"
    listed = json.loads(sellbox.run("task", "list").stdout)["batches"]
    assert [(b["batch_id"], b["pending"]) for b in listed] == [(batch_id, 0)]
    # Terminal now: no gateway call at all.
    before = len(gw.requests)
    r = sellbox.run("task", "wait", batch_id, env=dict(gw.env(), **TEXT))
    assert r.returncode == 0 and r.stdout.startswith(f"Batch {batch_id} already terminal: ")
    r = sellbox.run("task", "wait", batch_id, env=gw.env())
    assert r.returncode == 0 and json.loads(r.stdout)["message"].startswith(f"Batch {batch_id} already terminal: ")
    assert len(gw.requests) == before


def test_status_formats(sellbox, gw):
    batch_id = attach(sellbox, gw)["batch_id"]
    r = sellbox.run("task", "status", batch_id, env=TEXT)
    assert r.stdout.splitlines() == [
        f"batch_id:    {batch_id}", "product:     veltrix__ulvo-order-server", "submit_tool: attached",
        "items:       1 total | 0 ok | 0 failed | 1 pending"]
    # An agent, and JSON asked for: the envelope of the stored state.
    for env, flags in (({}, ()), (TEXT, ("--format", "JSON"))):
        r = sellbox.run("task", "status", f" {batch_id} ", *flags, env=env)
        assert r.returncode == 0, r.stdout + r.stderr
        doc = json.loads(r.stdout)
        data = doc.get("data", doc)
        assert doc["success"] is True and {k: data[k] for k in stored(sellbox, batch_id)} == stored(sellbox, batch_id)
        assert data["counts"]["pending"] == 1


@pytest.mark.parametrize("path, reply", [
    ("$.status", {"status": "DONE"}),          # the answer as the command prints it
    ("status", {"status": "DONE"}),
    ("$.data.status", {"status": "DONE"}),     # the enveloped answer, as before
    ("items[0].state", {"items": [{"state": "DONE"}]}),
])
def test_the_status_path_reads_the_printed_answer(sellbox, gw, path, reply):
    gw.reply("POST", "/mcp/proxy", 200, {"success": True, "data": {"x": 1}})
    printed = json.loads(sellbox.run("ulvo", "trade", "get-task", "--task-id", "7", env=gw.env()).stdout)
    assert printed["x"] == 1 and "data" not in printed, printed
    batch_id = attach(sellbox, gw, "7", path)["batch_id"]
    gw.reply("POST", "/mcp/proxy", 200, {"success": True, "data": reply})
    r = sellbox.run("task", "wait", batch_id, env=gw.env())
    assert r.returncode == 0, r.stdout + r.stderr
    assert stored(sellbox, batch_id)["items"][0]["status"] == "success"


@pytest.mark.parametrize("id_param, path, subreason, named", [
    ("taskId", "data.taskStatus", "unknown_poll_id_param", "requestKey"),
    ("requestKey", "status", "invalid_status_path", "taskStatus"),
    ("requestKey", "data.list[x]", "invalid_status_path", "[x]"),
    ("requestKey", "data.list[0", "invalid_status_path", "not closed"),
    ("requestKey", "$", "invalid_status_path", "whole answer"),
])
def test_attach_checks_the_poll_command_before_any_poll(sellbox, gw, id_param, path, subreason, named):
    r = sellbox.run("task", "attach", "--task-id", "T1", "--poll-command", "ulvo.trade.get-request",
                    "--poll-id-param", id_param, "--status-path", path, env=gw.env())
    assert r.returncode == 30, r.stdout + r.stderr
    error = json.loads(r.stdout)["error"]
    assert (error["reason"], error["subreason"]) == ("invalid_parameter_value", subreason), error
    assert named in error["message"], error
    assert not (sellbox.home / ".sellbox" / "tasks").exists() and gw.tool_calls() == []
    # Both the printed and the enveloped form of the declared member pass.
    for good in ("taskStatus", "$.data.taskStatus"):
        ok = sellbox.run("task", "attach", "--task-id", "T1", "--poll-command", "ulvo.trade.get-request",
                         "--poll-id-param", "requestKey", "--status-path", good, env=gw.env())
        assert ok.returncode == 0, ok.stdout + ok.stderr


def test_a_wait_that_runs_out_is_a_time_out_its_leaf_declares(sellbox, gw):
    batch_id = attach(sellbox, gw, "T-1", "data.taskStatus", "--default-timeout", "300ms")["batch_id"]
    gw.reply("POST", "/mcp/proxy", *status_reply("RUNNING"))
    r = sellbox.run("task", "wait", batch_id, env=gw.env())
    assert r.returncode == 10, r.stdout + r.stderr
    error = json.loads(r.stdout)["error"]
    assert (error["reason"], error["subreason"], error["retryable"]) == ("timeout", "poll_timeout", True), error
    assert f"sellbox task wait {batch_id}" in error["next_action"], error
    declared = json.loads(sellbox.run("schema", "task.wait", "--detail", "full").stdout)["exit_codes"]
    assert {(e["code"], e["reason"]) for e in declared} >= {(10, "timeout"), (143, "cli_wait_cancelled")}


# A status is still running when the poll command's schema lists it beside
# the terminal states, or, without a list, when it is a running word; any
# other status ends the wait as soon as it is seen, naming it and the states.
@pytest.mark.parametrize("command, replies, code, reason", [
    ("ulvo.trade.get-task", ["RUNNING", "processing", "OK"], 0, None),
    ("ulvo.trade.get-task", ["queued", "1"], 30, "invalid_parameter_value"),
    ("ulvo.trade.get-task", ["1"], 30, "invalid_parameter_value"),
    ("ulvo.trade.get-job", ["QUEUED", "BUSY", "OK"], 0, None),
    ("ulvo.trade.get-job", ["BUSY", "GONE"], 12, "mcp_invalid_response"),
])
def test_wait_names_a_status_it_does_not_know_at_once(sellbox, gw, command, replies, code, reason):
    batch_id = attach(sellbox, gw, "T-1", "data.taskStatus", "--success-state", "OK", "--failure-state", "BROKEN",
                      "--default-timeout", "60s", command=command)["batch_id"]
    gw.script("POST", "/mcp/proxy", [status_reply(status) for status in replies])
    r = sellbox.run("task", "wait", batch_id, env=gw.env())
    assert r.returncode == code, r.stdout + r.stderr
    assert polled_ids(gw) == ["T-1"] * len(replies)
    item = stored(sellbox, batch_id)["items"][0]
    assert item["last_seen_status"] == replies[-1]
    if not code:
        assert item["status"] == "success"
        return
    assert item["status"] == "pending"
    error = json.loads(r.stdout)["error"]
    assert (error["reason"], error["subreason"]) == (reason, "unknown_task_status"), error
    assert f'"{replies[-1]}"' in error["message"], error
    details = error["details"]
    assert (details["status"], details["task_id"], details["success_states"], details["failure_states"]) == (
        replies[-1], "T-1", ["OK"], ["BROKEN"]), details
    assert f"sellbox task wait {batch_id}" in error["next_action"], error
    assert "poll timeout" not in r.stdout


@pytest.mark.parametrize("reply", [{"success": True, "data": {}}, {"success": True, "data": {"taskStatus": None}}])
def test_an_answer_without_its_status_is_unreadable_at_once(sellbox, gw, reply):
    batch_id = attach(sellbox, gw, "T-1", "data.taskStatus", "--default-timeout", "30m")["batch_id"]
    gw.reply("POST", "/mcp/proxy", 200, reply)
    r = sellbox.run("task", "wait", batch_id, env=gw.env(), timeout=60)
    assert r.returncode == 12, r.stdout + r.stderr
    error = json.loads(r.stdout)["error"]
    assert (error["reason"], error["subreason"]) == ("mcp_invalid_response", "task_status_missing"), error
    assert '"data.taskStatus"' in error["message"], error
    assert f"sellbox task wait {batch_id}" in error["next_action"], error
    assert polled_ids(gw) == ["T-1"]
    assert stored(sellbox, batch_id)["items"][0]["status"] == "pending"


@pytest.mark.parametrize("states, named", [
    (["--success-state", "DONE", "--failure-state", "BROKEN"], "--success-state \"DONE\""),
    (["--success-state", "OK", "--failure-state", "FAILED,BROKEN"], "--failure-state \"FAILED\""),
    ([], "none of the success states"),
])
def test_attach_refuses_states_the_poll_command_cannot_return(sellbox, gw, states, named):
    r = sellbox.run("task", "attach", "--task-id", "T1", "--poll-command", "ulvo.trade.get-job",
                    "--poll-id-param", "taskId", "--status-path", "data.taskStatus", *states, env=gw.env())
    assert r.returncode == 30, r.stdout + r.stderr
    error = json.loads(r.stdout)["error"]
    assert (error["reason"], error["subreason"]) == ("invalid_parameter_value", "unknown_task_state"), error
    assert named in error["message"] and "QUEUED, BUSY, OK, BROKEN" in error["message"], error
    assert not (sellbox.home / ".sellbox" / "tasks").exists() and gw.tool_calls() == []


@pytest.mark.parametrize("sig, code", [(signal.SIGINT, 130), (signal.SIGTERM, 143)])
def test_interrupted_wait_can_be_resumed(sellbox, gw, sig, code):
    batch_id = attach(sellbox, gw)["batch_id"]
    gw.reply("POST", "/mcp/proxy", *status_reply("RUNNING"))
    env = dict(sellbox.env, **gw.env())
    proc = subprocess.Popen([str(sellbox.binary), "task", "wait", batch_id], env=env,
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    # Interrupted once it has polled, inside its wait for the next poll.
    wait_for(lambda: len(gw.received("POST", "/mcp/proxy")) >= 2 or proc.poll() is not None, timeout=10 * SLOWDOWN)
    proc.send_signal(sig)
    try:
        out, err = proc.communicate(timeout=5 * SLOWDOWN)
    finally:
        proc.kill()
    assert proc.returncode == code, out + err
    reason = json.loads(out)["error"]["reason"]
    assert reason == "cli_wait_cancelled" and reason in exit_table()[code]
    assert "Stopped before all done. 0 done | 0 failed | 1 still pending." in err
    assert f"Polling stopped. Resume again with: sellbox task wait {batch_id}\n" in err
    assert stored(sellbox, batch_id)["items"][0]["status"] == "pending"

    gw.reply("POST", "/mcp/proxy", *status_reply("success"))
    r = sellbox.run("task", "wait", batch_id, env=gw.env())
    assert r.returncode == 0, r.stdout + r.stderr
    assert stored(sellbox, batch_id)["items"][0]["status"] == "success"
