"""One tool invocation through the runtime runner against the real
"everything" MCP server on 127.0.0.1: a live call, a dry run, an async
submission stored for resuming, and an async wait that polls a second tool
until the declared status is reached."""

import json
import os
import pathlib
import shutil
import stat
import subprocess
import time

import pytest

ROOT = pathlib.Path(__file__).resolve().parents[2]
PEERS = ROOT / "tests" / "mcp-servers"
SERVER = PEERS / "node_modules" / "@modelcontextprotocol" / "server-everything" / "dist" / "index.js"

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


def _probe() -> pathlib.Path:
    env = os.environ.get("RUNNER_PROBE_BIN")
    if env:
        return pathlib.Path(env)
    sellbox = os.environ.get("SELLBOX_BIN")
    build = pathlib.Path(sellbox).resolve().parents[2] if sellbox else ROOT / "build"
    return build / "tests" / "tools" / "runner_probe"


@pytest.fixture(scope="module")
def probe():
    if shutil.which("node") is None or shutil.which("npm") is None:
        pytest.skip("node and npm are not installed")
    if not SERVER.exists():
        subprocess.run([str(ROOT / "scripts" / "install-test-peers.sh")], check=True)
    path = _probe()
    if not path.exists():
        pytest.fail(f"runner_probe not built at {path}")
    return path


@pytest.fixture(scope="module")
def url(probe, tmp_path_factory):
    tmp = tmp_path_factory.mktemp("everything")
    port_file = tmp / "port"
    env = dict(os.environ, MCP_TEST_PORT="0", MCP_TEST_PORT_FILE=str(port_file), SELLBOX_E2E_STATUS="done")
    log = open(tmp / "server.log", "wb")
    proc = subprocess.Popen(
        ["node", "-r", str(PEERS / "listen-loopback.cjs"), str(SERVER), "streamableHttp"],
        cwd=PEERS, env=env, stdout=log, stderr=subprocess.STDOUT,
    )
    try:
        deadline = time.monotonic() + 20
        while not (port_file.exists() and port_file.read_text()):
            if proc.poll() is not None or time.monotonic() > deadline:
                pytest.fail(f"server did not start: {(tmp / 'server.log').read_text()}")
            time.sleep(0.05)
        yield f"http://127.0.0.1:{port_file.read_text()}/mcp"
    finally:
        proc.terminate()
        try:
            proc.wait(timeout=5)
        except subprocess.TimeoutExpired:
            proc.kill()
        log.close()


def _run(probe, url, tool, args, *options):
    env = dict(os.environ, NO_PROXY="127.0.0.1", no_proxy="127.0.0.1")
    done = subprocess.run([str(probe), url, tool, json.dumps(args), *options],
                          capture_output=True, text=True, timeout=60, env=env)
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
