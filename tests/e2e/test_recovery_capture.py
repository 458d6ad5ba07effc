"""Failed invocations captured into the recovery store of the configuration
directory: the event id line on standard error, the three private files, and
the failures that are not captured at all."""

import json
import stat
from e2e_support import refused_port


def unreachable_gateway():
    # Nothing listens there, so the call fails in transport.
    port = refused_port()
    return {"TARVO_LOCAL_GATEWAY_URL": f"http://127.0.0.1:{port}", "TARVO_GATEWAY_TOKEN": "test-token"}


SEND_REQUEST = '{"receiverZelID":[1],"content":"hi","chatToken":"chat-t0ken"}'


def id_lines(stderr):
    return [line for line in stderr.splitlines() if line.startswith("RECOVERY_EVENT_ID=")]


def mode(path):
    return stat.S_IMODE(path.stat().st_mode)


def test_transport_failure_is_captured(sellbox):
    r = sellbox.run("ulvo", "qk", "send-msg", "--yes", "--sendRequest", SEND_REQUEST,
                    "--token", "sup3rsecret", "--format", "json",
                    env=unreachable_gateway())
    assert r.returncode == 13, r.stdout + r.stderr
    lines = id_lines(r.stderr)
    assert len(lines) == 1 and r.stderr.endswith(lines[0] + "\n"), r.stderr
    event_id = lines[0].removeprefix("RECOVERY_EVENT_ID=")
    assert event_id.startswith("evt_") and len(event_id) == 20

    store = sellbox.config_dir / "recovery"
    assert mode(store) == 0o700
    files = {name: store / name for name in ("last_error.json", "history.jsonl", "events.jsonl")}
    assert all(mode(path) == 0o600 for path in files.values())

    last = json.loads(files["last_error.json"].read_text())
    assert (last["event_id"], last["exit_code"]) == (event_id, 13)
    assert last["command_path"] == ["sellbox", "ulvo", "qk", "send-msg"]
    assert [json.loads(line)["event_id"] for line in files["history.jsonl"].read_text().splitlines()] == [event_id]

    (event,) = [json.loads(line) for line in files["events.jsonl"].read_text().splitlines()]
    assert (event["EventID"], event["Phase"]) == (event_id, "captured")
    assert event["Context"]["FailureReason"] == "gateway_unreachable"
    assert event["Replay"]["Arguments"] == [
        "--format", "json", "--sendRequest", '{"receiverZelID":[1],"content":"hi","chatToken":"<redacted>"}',
        "--token", "<redacted>", "--yes"]
    assert all("sup3rsecret" not in path.read_text() and "chat-t0ken" not in path.read_text()
               for path in files.values())


def test_validation_failure_is_not_captured(sellbox):
    r = sellbox.run("auth", "logout", "--no-such-flag")
    assert r.returncode == 31, r.stdout + r.stderr
    assert id_lines(r.stderr) == []
    assert not (sellbox.config_dir / "recovery").exists()
