"""`sellbox recovery` over failures that the binary itself captured: history
paging, plan and analysis from a capture, finalize with and without an
execution file, and the selector and input errors with their exit codes."""

import json

import pytest
from e2e_support import refused_port


def unreachable_gateway():
    # Nothing listens there, so the call fails in transport.
    port = refused_port()
    return {"TARVO_LOCAL_GATEWAY_URL": f"http://127.0.0.1:{port}", "TARVO_GATEWAY_TOKEN": "test-token"}


def capture_failures(sellbox, count):
    env = unreachable_gateway()
    ids = []
    for _ in range(count):
        r = sellbox.run("ulvo", "qk", "send-msg", "--yes", "--sendRequest",
                        '{"receiverZelID":[1],"content":"hi","chatToken":"t"}', "--format", "json", env=env)
        assert r.returncode == 13, r.stdout + r.stderr
        (line,) = [l for l in r.stderr.splitlines() if l.startswith("RECOVERY_EVENT_ID=")]
        ids.append(line.removeprefix("RECOVERY_EVENT_ID="))
    return ids


def ok(sellbox, *args):
    r = sellbox.run("recovery", *args)
    assert r.returncode == 0, r.stdout + r.stderr
    return json.loads(r.stdout)


def failure(sellbox, *args):
    r = sellbox.run("recovery", *args)
    return r.returncode, json.loads(r.stdout)["error"]


def lifecycle(sellbox, event_id):
    lines = (sellbox.config_dir / "recovery" / "events.jsonl").read_text().splitlines()
    return [e for e in map(json.loads, lines) if e["EventID"] == event_id]


def test_fresh_configuration_directory(sellbox):
    page = ok(sellbox, "history")
    assert page["data"] == []
    assert page["meta"]["pagination"] == {"limit": 50, "returned": 0, "has_more": False}
    assert failure(sellbox, "plan", "--last")[0] == 30
    assert failure(sellbox, "plan", "--last")[1]["reason"] == "recovery_history_empty"
    code, error = failure(sellbox, "last")
    assert (code, error["reason"]) == (30, "recovery_history_empty")


@pytest.mark.parametrize("args, code, reason", [
    (["plan", "--last", "--event-id", "x"], 39, "conflicting_flags"),
    (["execute"], 33, "missing_required_parameter"),
    (["get", "evt_none"], 43, "recovery_event_not_found"),
    (["plan", "--event-id", "evt_none"], 43, "recovery_event_not_found"),
    (["execute", "--event-id", "evt_none"], 43, "recovery_event_not_found"),
    (["get", "a", "b"], 30, "invalid_argument_count"),
    (["finalize", "--outcome", "failed"], 33, "missing_required_parameter"),
    (["finalize", "--event-id", "evt_none"], 33, "missing_required_parameter"),
    (["finalize", "--event-id", "evt_none", "--outcome", "maybe"], 30, "invalid_parameter_value"),
])
def test_input_errors_write_nothing(sellbox, args, code, reason):
    got_code, error = failure(sellbox, *args)
    assert (got_code, error["reason"]) == (code, reason)
    assert not (sellbox.config_dir / "recovery").exists()


def test_history_plan_execute_and_finalize(sellbox, tmp_path):
    ids = capture_failures(sellbox, 3)

    first = ok(sellbox, "history", "--limit", "2")
    assert [s["event_id"] for s in first["data"]] == [ids[2], ids[1]]
    assert first["meta"]["pagination"] == {"limit": 2, "returned": 2, "has_more": True, "next_cursor": ids[1]}
    rest = ok(sellbox, "history", "--limit", "2", "--cursor", ids[1])
    assert [s["event_id"] for s in rest["data"]] == [ids[0]]
    assert rest["meta"]["pagination"]["has_more"] is False and rest["meta"]["pagination"]["cursor"] == ids[1]
    assert ok(sellbox, "last")["event_id"] == ids[2]

    plan = ok(sellbox, "plan", "--event-id", ids[0])
    assert plan["event_id"] == ids[0] and plan["context"]["FailureReason"] == "gateway_unreachable"
    bundle = ok(sellbox, "execute", "--last")
    assert bundle["EventID"] == ids[2]
    assert bundle["Replay"]["CommandPath"] == ["sellbox", "ulvo", "qk", "send-msg"]
    assert bundle["FinalizeHint"] in ("handoff", "unknown")
    assert [e["Phase"] for e in lifecycle(sellbox, ids[2])] == ["captured", "planned", "analyzed"]

    done = ok(sellbox, "finalize", "--event-id", ids[0], "--outcome", "Handoff")
    assert (done["outcome"], done["execution_recorded"]) == ("handoff", False)

    execution = tmp_path / "execution.json"
    execution.write_text(json.dumps({"event_id": ids[1], "outcome": "recovered", "attempts": 3,
                                     "actions": ["a", "b"], "result": "ok"}))
    done = ok(sellbox, "finalize", "--event-id", ids[1], "--outcome", "recovered", "--execution-file",
              str(execution))
    assert done["execution_recorded"] is True
    finalized = lifecycle(sellbox, ids[1])[-1]
    assert finalized["Phase"] == "finalized" and finalized["Execution"]["Outcome"] == "recovered"
    assert [(a["CommandSummary"], a["Source"]) for a in finalized["Execution"]["Attempts"]] == \
        [("a, b", "legacy_execution_file")] * 3
    record = ok(sellbox, "get", ids[1])
    assert record["Outcome"] == "recovered"

    # Refused execution files leave the record alone.
    before = len(lifecycle(sellbox, ids[2]))
    execution.write_text(json.dumps({"outcome": "failed"}))
    code, error = failure(sellbox, "finalize", "--event-id", ids[2], "--outcome", "recovered",
                          "--execution-file", str(execution))
    assert (code, error["reason"]) == (30, "invalid_parameter_value")
    execution.write_text("{}\n{}\n")
    code, error = failure(sellbox, "finalize", "--event-id", ids[2], "--outcome", "recovered",
                          "--execution-file", str(execution))
    assert (code, error["reason"]) == (30, "invalid_parameter_value")
    assert "Keep exactly one JSON object" in error["next_action"]
    assert len(lifecycle(sellbox, ids[2])) == before
