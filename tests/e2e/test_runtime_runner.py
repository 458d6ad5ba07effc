"""One tool invocation through the runtime runner against the real
"everything" MCP server on 127.0.0.1: a live call, a dry run, an async
submission stored for resuming, and an async wait that polls a second tool
until the declared status is reached."""

import json
import os
import stat
import subprocess

import pytest

from mcp_servers import EVERYTHING, running_server, tool_binary
from e2e_support import SLOWDOWN

# The submit reply's humidity plays the task id; the poll tool reports the
# server's environment, where the status variable says the task is done.
SPEC = {
    "task_id_path": "humidity",
    "poll_tool": "get-env",
    "poll_id_param": "",
    "status_path": "SELLBOX_E2E_STATUS",
    "success_states": ["DONE"],
    "failure_states": ["failed"],
}


@pytest.fixture(scope="module")
def probe():
    return tool_binary("runner_probe", "RUNNER_PROBE_BIN")


@pytest.fixture(scope="module")
def url(probe, tmp_path_factory):
    tmp = tmp_path_factory.mktemp("everything")
    with running_server([EVERYTHING, "streamableHttp"], tmp, {"SELLBOX_E2E_STATUS": "done"}) as served:
        yield served


def _run(probe, url, tool, args, *options):
    env = dict(os.environ, NO_PROXY="127.0.0.1", no_proxy="127.0.0.1")
    done = subprocess.run([str(probe), url, tool, json.dumps(args), *options],
                          capture_output=True, text=True, timeout=60 * SLOWDOWN, env=env)
    assert done.returncode == 0, done.stderr
    return json.loads(done.stdout), done.stderr


def test_live_call_and_dry_run(probe, url):
    out, err = _run(probe, url, "echo", {"message": "hello from sellbox"})
    assert out["ok"] is True, out
    assert out["content"][0]["text"] == "Echo: hello from sellbox"
    assert out["diagnostics"]["mode"] == "live"
    assert out["diagnostics"]["endpoint"] == url
    assert err == ""

    out, _ = _run(probe, url, "echo", {"message": "x"}, "--dry-run")
    assert out["ok"] is True
    assert out["content"] == []
    assert out["preview"]["dry_run"] is True
    assert out["preview"]["params"] == {"message": "x"}


def test_async_submit_stores_the_batch(probe, url, tmp_path):
    state = tmp_path / "tasks"
    out, err = _run(probe, url, "get-structured-content", {"location": "Chicago"},
                    "--async", "submit", "--state-dir", str(state), "--spec", json.dumps(SPEC),
                    "--poll-tool", "get-env")
    assert out["ok"] is True, out
    execution = out["execution"]
    assert execution["state"] == "submitted"
    assert execution["task_id"] == "82"
    batch = execution["batch_id"]
    assert err.splitlines() == [f"Submitted. task_id=82 batch_id={batch}",
                                f"Resume polling with: sellbox task wait {batch}"]
    saved = state / f"{batch}.json"
    assert stat.S_IMODE(saved.stat().st_mode) == 0o600
    assert stat.S_IMODE(state.stat().st_mode) == 0o700
    record = json.loads(saved.read_text())
    assert record["items"][0]["task_id"] == "82"
    assert record["items"][0]["status"] == "pending"
    assert record["items"][0]["input"] == {"location": "Chicago"}


def test_async_wait_polls_to_the_terminal_state(probe, url, tmp_path):
    state = tmp_path / "tasks"
    out, err = _run(probe, url, "get-structured-content", {"location": "Chicago"},
                    "--state-dir", str(state), "--spec", json.dumps(SPEC), "--poll-tool", "get-env",
                    "--interval-ms", "50")
    assert out["ok"] is True, (out, err)
    assert out["payload"]["SELLBOX_E2E_STATUS"] == "done"
    lines = err.splitlines()
    assert lines[0].startswith("Submitted. task_id=82 batch_id=") and lines[0].endswith(" \u2014 polling...")
    final = json.loads(lines[-1])
    assert final["final"] is True and final["succeeded"] == 1 and final["pending"] == 0
    (saved,) = state.glob("*.json")
    assert json.loads(saved.read_text())["items"][0]["status"] == "success"
