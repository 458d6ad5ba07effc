"""`sellbox task` against the loopback fake gateway: a business task attached
to local management, polled to its terminal state by `task wait`, listed and
shown; an interrupted wait that is resumed later."""

import json
import signal
import subprocess

import pytest

from fake_gateway import order_tool
from e2e_support import SLOWDOWN, wait_for

TOOLS = [order_tool("get_task", {"taskId": {"type": "string"}}, description="Task status")]


def status_reply(status):
    # Not "status": the gateway client reads a "status" of -1 as a business failure of the call itself.
    return 200, {"success": True, "data": {"taskStatus": status}}


@pytest.fixture
def gw(gateway):
    gateway.serve_tools(TOOLS)
    return gateway


def attach(sellbox, gw, task_id="T-1"):
    r = sellbox.run("task", "attach", "--task-id", task_id, "--poll-command", "ulvo.trade.get-task",
                    "--poll-id-param", "taskId", "--status-path", "data.taskStatus", "--default-interval", "50ms",
                    env=gw.env())
    assert r.returncode == 0, r.stdout + r.stderr
    return json.loads(r.stdout)


def stored(sellbox, batch_id):
    return json.loads((sellbox.home / ".sellbox" / "tasks" / f"{batch_id}.json").read_text())


def polled_ids(gw):
    return [r.json()["arguments"]["taskId"] for r in gw.received("POST", "/mcp/proxy")]


def test_empty_task_directory(sellbox):
    r = sellbox.run("task", "list")
    assert (r.returncode, r.stdout) == (0, "(no batches found)\n")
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
    assert stored(sellbox, batch_id)["items"][0]["last_seen_status"] == final

    r = sellbox.run("task", "list")
    assert r.stdout == f"{batch_id}  veltrix__ulvo-order-server.attached  {summary}\n"
    # Terminal now: no gateway call at all.
    before = len(gw.requests)
    r = sellbox.run("task", "wait", batch_id, env=gw.env())
    assert r.returncode == 0 and r.stdout.startswith(f"Batch {batch_id} already terminal: ")
    assert len(gw.requests) == before


def test_status_formats(sellbox, gw):
    batch_id = attach(sellbox, gw)["batch_id"]
    r = sellbox.run("task", "status", batch_id)
    assert r.stdout.splitlines() == [
        f"batch_id:    {batch_id}", "product:     veltrix__ulvo-order-server", "submit_tool: attached",
        "items:       1 total | 0 ok | 0 failed | 1 pending"]
    r = sellbox.run("task", "status", f" {batch_id} ", "--format", "JSON")
    assert r.returncode == 0 and r.stdout.count("\n") == 1
    assert json.loads(r.stdout) == stored(sellbox, batch_id)


def test_interrupted_wait_can_be_resumed(sellbox, gw):
    batch_id = attach(sellbox, gw)["batch_id"]
    gw.reply("POST", "/mcp/proxy", *status_reply("RUNNING"))
    env = dict(sellbox.env, **gw.env())
    proc = subprocess.Popen([str(sellbox.binary), "task", "wait", batch_id], env=env,
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    # Interrupted once it has polled, inside its wait for the next poll.
    wait_for(lambda: len(gw.received("POST", "/mcp/proxy")) >= 2 or proc.poll() is not None, timeout=10 * SLOWDOWN)
    proc.send_signal(signal.SIGINT)
    try:
        out, err = proc.communicate(timeout=5 * SLOWDOWN)
    finally:
        proc.kill()
    assert proc.returncode == 130, out + err
    assert json.loads(out)["error"]["reason"] == "cli_wait_cancelled"
    assert "Stopped before all done. 0 done | 0 failed | 1 still pending." in err
    assert f"Polling stopped. Resume again with: sellbox task wait {batch_id}\n" in err
    assert stored(sellbox, batch_id)["items"][0]["status"] == "pending"

    gw.reply("POST", "/mcp/proxy", *status_reply("success"))
    r = sellbox.run("task", "wait", batch_id, env=gw.env())
    assert r.returncode == 0, r.stdout + r.stderr
    assert stored(sellbox, batch_id)["items"][0]["status"] == "success"
