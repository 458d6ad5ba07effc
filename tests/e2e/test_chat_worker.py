"""The hidden internal worker end to end: malformed worker invocations, a
worker spec that does not exist, and a background fetch-messages job started
by the running executable itself (worker spec form) polled to its end."""

import json
import pathlib
import time

import pytest

from e2e_support import SLOWDOWN, poll_until_settled
from test_chat_fetch_messages import FETCH, conversations, gw, payload  # noqa: F401  (gw is a fixture)

EXIT_INVALID_PARAMETER = 30


def _wait_gone(pid, timeout=30 * SLOWDOWN):
    """Waits until the worker process has ended (a zombie counts as ended)."""
    deadline = time.time() + timeout
    while time.time() < deadline:
        try:
            state = pathlib.Path(f"/proc/{pid}/stat").read_text().rsplit(")", 1)[1].split()[0]
        except (FileNotFoundError, ProcessLookupError, IndexError):
            return
        if state in ("Z", "X"):
            return
        time.sleep(0.05)
    pytest.fail(f"worker {pid} still running after {timeout}s")


@pytest.mark.parametrize("args, message", [
    (["__internal-worker"], "internal worker requires exactly: __internal-worker --spec <absolute-path>"),
    (["__internal-worker", "--spec=/tmp/x"], "internal worker requires exactly: __internal-worker --spec <absolute-path>"),
    (["__internal-worker", "--spec", "/tmp/x", "extra"],
     "internal worker requires exactly: __internal-worker --spec <absolute-path>"),
    (["__internal-worker", "--spec", "relative/spec"], "internal worker spec path must be absolute"),
])
def test_malformed_worker_invocations_fail_as_invalid_parameters(sellbox, args, message):
    result = sellbox.run(*args)
    assert result.returncode == EXIT_INVALID_PARAMETER, result.stderr
    assert message in result.stderr, result.stderr
    assert result.stdout == ""


def test_missing_worker_spec_is_an_invalid_parameter(sellbox, tmp_path):
    spec = tmp_path / "absent.worker-spec"
    result = sellbox.run("__internal-worker", "--spec", str(spec))
    assert result.returncode == EXIT_INVALID_PARAMETER, result.stderr
    assert "invalid chat-analysis worker spec: open chat-analysis worker spec: " in result.stderr, result.stderr
    assert not spec.exists()
    # A spec that is a directory is refused the same way.
    result = sellbox.run("__internal-worker", "--spec", str(tmp_path))
    assert result.returncode == EXIT_INVALID_PARAMETER
    assert "chat-analysis worker spec must be a regular file" in result.stderr, result.stderr


def test_background_job_of_the_running_executable_uses_a_worker_spec(sellbox, gw, tmp_path):  # noqa: F811
    env = gw.env()
    assert "SELLBOX_BIN" not in env and "SELLBOX_BIN" not in sellbox.env
    started = payload(sellbox.run(*FETCH, "--input-file", str(conversations(tmp_path, 3)), "--output-dir",
                                  str(tmp_path / "out"), "--chunk-size", "2", "--all-pending", "--background",
                                  env=env))
    assert started["status"] == "started"
    job_file = pathlib.Path(started["job_file"])
    job = json.loads(job_file.read_text())
    assert job["args"][:2] == ["__internal-worker", "--spec"]
    spec = pathlib.Path(job["args"][2])
    assert spec.is_absolute() and spec.name == job_file.name[: -len(".json")] + ".worker-spec"
    assert oct(spec.stat().st_mode & 0o777) == "0o600"
    doc = json.loads(spec.read_text())
    assert doc["schema"] == "chat_analysis_worker_spec_v1" and doc["kind"] == "chat_analysis_fetch_messages"
    assert doc["jobFile"] == str(job_file) and doc["fetchMessages"]["allPending"] is True

    status = poll_until_settled(sellbox, started, env)
    pid = json.loads(job_file.read_text()).get("pid", 0)
    assert pid > 0
    # The status may read completed from the results before the worker has
    # written its own final record: the job file is read once it is gone.
    _wait_gone(pid)
    final = json.loads(job_file.read_text())
    assert final.get("pid", 0) == pid, final
    assert status["status"] == "completed", (status, pathlib.Path(started["log_file"]).read_text())
    assert status["analysis_ready"] is True
    assert final["status"] == "completed" and final["exit_code"] == 0
    log = [json.loads(line) for line in pathlib.Path(started["log_file"]).read_text().splitlines()[:2]]
    assert [(r["phase"], r["protocol"]) for r in log] == [("selected", "v1"), ("finished", "v1")]
    assert log[1]["outcome"] == "succeeded" and log[1]["pid"] == final["pid"]


def test_async_download_worker_records_the_pipeline_code(sellbox, tmp_path):
    """Without a login the download fails on authentication; the launch keeps
    the pipeline's own code rather than the generic worker failure."""
    day = time.strftime("%Y-%m-%d", time.gmtime(time.time() + 8 * 3600 - 86400))
    accepted = payload(sellbox.run("workflow", "chat-analysis", "run", "--analysis-request-id", "req-worker",
                                   "--account-ids", "123", "--start-date", day, "--end-date", day,
                                   "--output-dir", str(tmp_path / "out")))
    assert accepted["status"] == "accepted" and accepted["pid"] > 0
    _wait_gone(accepted["pid"])
    launch = pathlib.Path(accepted["requestFile"]).parent
    state = json.loads((launch / "launch-state").read_text())
    log = (launch / "child.log").read_text()
    assert state["status"] == "failed", (state, log)
    assert state["pid"] == accepted["pid"]
    assert state["error"]["code"] == "source_auth_failed", (state, log)
    assert "auth_error" in log
