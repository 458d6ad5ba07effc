"""`sellbox workflow logistics` against the loopback fake gateway: tasks
started, polled to their end and cancelled through the one logistics tool,
with the state files between invocations and the client time-out."""

import json
import pathlib
import os
import random
import signal
import stat
import subprocess
import threading
import time

import pytest

from e2e_support import SLOWDOWN, CallGate, claim_stands, identical_runs_at_once, program, run_killed_at_seeded_point, run_killed_in_call, run_killed_when

# The tool as the gateway lists it under its server (as the embedded seed has it).
LOGISTICS_TOOL = {
    "name": "zel_logistics_util",
    "description": "logistics",
    "inputSchema": {"type": "object", "properties": {"apiName": {"type": "string"}, "params": {"type": "string"}},
                    "required": ["apiName", "params"]},
    "_meta": {
        "toolkit": "veltrix", "toolkit_service": "ulvo-logistics-expression-tarvo-mcp-server",
        "domain": "logistics", "domainDescription": "Logistics", "group": "freight", "groupDescription": "Freight",
        "aggregator_namespace": "fulfillment", "aggregator_original_tool_name": "zel_logistics_util",
        "aggregator_server": "ulvo-logistics-expression-tarvo-mcp-server",
        "aggregator_server_mcp_type": "streamable_http",
        "aggregator_server_name": "ulvo-logistics-expression-tarvo-mcp-server",
        "aggregator_server_timeout_ms": 30000, "aggregator_server_type": "remote",
        "aggregator_server_url": "https://mcp.veltrix.ulvo.com/servers/ulvo-logistics-expression-tarvo-mcp-server/mcp",
    },
}
OTHER_TOOL = dict(LOGISTICS_TOOL, name="zel_other_util",
                  _meta=dict(LOGISTICS_TOOL["_meta"], aggregator_original_tool_name="zel_other_util"))


class Assistant:
    """Answers the tool by `apiName`; `answers[api]` is the gateway's data,
    or a callable of the decoded params giving it."""

    def __init__(self, gateway):
        self.gateway = gateway
        self.answers = {}
        self.calls = []
        gateway.serve_tools([LOGISTICS_TOOL])
        gateway.reply("POST", "/mcp/proxy", 200, self._answer)

    def _answer(self, request):
        body = request.json()
        args = body["arguments"]
        assert isinstance(args["params"], str), args  # JSON text, not a nested object
        params = json.loads(args["params"])
        self.calls.append((args["apiName"], params))
        data = self.answers.get(args["apiName"], {"code": 0, "data": {}})
        if callable(data):
            data = data(params)
        return {"success": True, "data": data}

    def last(self):
        return self.calls[-1]


@pytest.fixture
def assistant(gateway):
    return Assistant(gateway)


def run(sellbox, gateway, *args, trace=None, state_dir=None):
    env = dict(gateway.env(), SELLBOX_AGENT_MODE="off")  # the full envelope, data under "data"
    if trace is not None:
        env["TARVO_TRACE_CONTEXT"] = json.dumps(trace)
    extra = ["--state-dir", str(state_dir)] if state_dir else []
    r = sellbox.run("workflow", "logistics", *args, *extra, "--format", "json", env=env)
    doc = json.loads(r.stdout) if r.stdout.strip() else None
    return r, doc


def data_of(r, doc):
    assert r.returncode == 0, r.stdout + r.stderr
    assert doc["success"] is True
    return doc["data"]


def failed_of(r, doc, exit_code=1, reason="command_reported_failure"):
    """The payload of a run whose payload says ok false: the envelope, its
    error and the exit code say so too."""
    assert r.returncode == exit_code, r.stdout + r.stderr
    assert doc["success"] is False and doc["error"]["reason"] == reason
    assert doc["error"]["details"]["error"] in doc["error"]["message"]
    if reason == "command_reported_failure":
        assert doc["error"]["message"].endswith(doc["error"]["details"]["error"])
    return doc["error"]["details"]


def unusable_of(r, doc):
    """A start the service said yes to without a session id: an answer this
    program cannot use, with a step for it."""
    data = failed_of(r, doc, 12, "mcp_invalid_response")
    assert "without a session id" in doc["error"]["next_action"], doc
    return data


def state_dir(sellbox):
    return sellbox.config_dir / "logistics"


def read_state(sellbox, name):
    return json.loads((state_dir(sellbox) / name).read_text())


def test_start_poll_to_done_then_cancel_a_second_task(sellbox, gateway, assistant):
    trace = {"conversationId": "c1", "agentId": "a"}
    assistant.answers["logistics_start"] = {"code": 0, "data": {"session_id": "s1"}}
    data = data_of(*run(sellbox, gateway, "start", "ship 20 boxes", "to Hamburg", trace=trace))
    assert data == {"ok": True, "task_id": "s1", "session_id": "s1", "lang": "en", "status": "running",
                    "progress": "Thinking...", "reused": False}
    assert assistant.last() == ("logistics_start", {"task_input": "ship 20 boxes to Hamburg"})
    # The default directory is private to the user.
    assert stat.S_IMODE(os.stat(state_dir(sellbox)).st_mode) == 0o700
    conversation = read_state(sellbox, "lg-cid-c1.json")
    assert list(conversation) == ["active_tindro_sid", "lastTurnAt"]
    assert conversation["active_tindro_sid"] == "s1"
    session = read_state(sellbox, "lg-sid-s1.json")
    assert list(session) == ["lang", "startedAt"] and abs(session["startedAt"] - time.time() * 1000) < 60000
    assert stat.S_IMODE(os.stat(state_dir(sellbox) / "lg-sid-s1.json").st_mode) == 0o600

    polls = iter([{"status": "running", "progress": "quoting", "next_cursor": "42", "hb_emitted": True},
                  {"status": "done", "result": "3 routes"}])
    assistant.answers["logistics_poll"] = lambda params: {"code": 0, "data": next(polls)}
    data = data_of(*run(sellbox, gateway, "poll", "s1", trace=trace))
    assert data == {"status": "running", "progress": "quoting"}
    assert assistant.last()[1] == {"session_id": "s1", "cursor": 0, "lang": "en",
                                   "elapsed_ms": assistant.last()[1]["elapsed_ms"], "hb_emitted": False}
    assert read_state(sellbox, "lg-sid-s1.json")["cursor"] == 42
    data = data_of(*run(sellbox, gateway, "poll", "s1", trace=trace))
    assert data["status"] == "done" and data["result"] == "3 routes" and data["duration_ms"] >= 0
    sent = assistant.last()[1]
    assert sent["cursor"] == 42 and sent["hb_emitted"] is True
    # Done leaves the files: the next start in the conversation continues the session.
    assistant.answers["logistics_start"] = {"code": 0, "data": {"session_id": "s1", "reused": True}}
    data = data_of(*run(sellbox, gateway, "start", "寄到汉堡", trace=trace))
    assert (data["lang"], data["progress"], data["reused"]) == ("zh", "思考中...", True)
    assert assistant.last()[1] == {"task_input": "寄到汉堡", "session_id": "s1"}
    assert read_state(sellbox, "lg-sid-s1.json")["startedAt"] == session["startedAt"]

    # A second task in another conversation, cancelled.
    assistant.answers["logistics_start"] = {"code": 0, "data": {"session_id": "s2"}}
    data_of(*run(sellbox, gateway, "start", "quote, please", trace={"conversationId": "c2"}))
    assistant.answers["logistics_cancel"] = {"code": 0, "data": {"cancelled": True}}
    data = data_of(*run(sellbox, gateway, "cancel", "s2", "too", "slow", trace={"conversationId": "c2"}))
    assert data == {"ok": True, "cancelled": True, "task_id": "s2"}
    assert assistant.last() == ("logistics_cancel", {"session_id": "s2", "reason": "too slow"})
    names = sorted(p.name for p in state_dir(sellbox).iterdir() if not p.name.startswith("lg-start-"))
    assert names == ["lg-cid-c1.json", "lg-sid-s1.json"]


def test_start_language_reply_shapes_and_refusals(sellbox, gateway, assistant):
    assistant.answers["logistics_start"] = {"session_id": "flat-1"}  # a flat detail
    data = data_of(*run(sellbox, gateway, "start", "ship boxes\uff0c fast"))
    assert (data["task_id"], data["lang"], data["progress"]) == ("flat-1", "zh", "思考中...")
    assert not (state_dir(sellbox) / "lg-cid-.json").exists()  # no conversation id: no file
    assert [p.name for p in state_dir(sellbox).iterdir() if not p.name.startswith("lg-start-")] == ["lg-sid-flat-1.json"]

    # A yes without the session the start makes (the service's detail
    # without one, or a reply that is no object): whether a task now runs is
    # unknown, so the claim stays and the rerun sends nothing.
    for words, answer in [("go one", {"code": 0, "data": {"other": 1}}), ("go two", "just text")]:
        assistant.answers["logistics_start"] = answer
        sent = len(assistant.calls)
        r, doc = run(sellbox, gateway, "start", words)
        assert r.returncode == 11, r.stdout + r.stderr
        err = doc["error"]
        assert (err["reason"], err["retryable"]) == ("remote_write_outcome_unknown", False), err
        assert "session_id" in err["message"], err
        assert pathlib.Path(err["details"]["claimPath"]).exists()
        env = dict(gateway.env(), SELLBOX_AGENT_MODE="off")
        again = sellbox.run("workflow", "logistics", "start", words, "--jq", ".success", env=env)
        assert again.returncode == 11 and json.loads(again.stdout)["success"] is False, again.stdout + again.stderr
        assert len(assistant.calls) == sent + 1

    assistant.answers["logistics_start"] = {"code": -1, "message": "quota used up"}
    assert failed_of(*run(sellbox, gateway, "start", "go")) == {"ok": False, "error": "quota used up"}
    assistant.answers["logistics_poll"] = {"code": -1}
    assert failed_of(*run(sellbox, gateway, "poll", "s9")) == {"status": "failed", "error": "poll failed (-1)",
                                                               "reason": "poll_refused"}

    # A refusal that still carries a detail object is a refusal: no task id
    # and no session file from the start, no running poll and no cursor kept.
    before = sorted(p.name for p in state_dir(sellbox).iterdir())
    assistant.answers["logistics_start"] = {"code": -1, "message": "额度不足", "data": {"session_id": "s"}}
    assert failed_of(*run(sellbox, gateway, "start", "go")) == {"ok": False, "error": "额度不足"}
    assert sorted(p.name for p in state_dir(sellbox).iterdir()) == before
    (state_dir(sellbox) / "lg-sid-s8.json").write_text('{"cursor":3,"lang":"en"}')
    assistant.answers["logistics_poll"] = {"code": -1, "message": "denied",
                                           "data": {"status": "running", "next_cursor": 7}}
    assert failed_of(*run(sellbox, gateway, "poll", "s8")) == {"status": "failed", "error": "denied",
                                                               "reason": "poll_refused"}
    assert read_state(sellbox, "lg-sid-s8.json")["cursor"] == 3

    calls = len(assistant.calls)
    r, doc = run(sellbox, gateway, "start", "  ")
    assert r.returncode == 33 and doc["error"]["reason"] == "missing_required_parameter"
    assert "start requires task_input" in doc["error"]["message"]
    assert len(assistant.calls) == calls


def test_poll_without_state_keeps_cursor_and_never_times_out(sellbox, gateway, assistant):
    assistant.answers["logistics_poll"] = {"code": 0, "data": {"status": "done", "result": "ok"}}
    data = data_of(*run(sellbox, gateway, "poll", "fresh", "--max-total-ms", "1"))
    assert data == {"status": "done", "result": "ok"}  # no duration without a start time
    assert assistant.last()[1] == {"session_id": "fresh", "cursor": 0, "lang": "zh", "elapsed_ms": 0,
                                   "hb_emitted": False}
    assert read_state(sellbox, "lg-sid-fresh.json") == {"lang": "zh"}

    (state_dir(sellbox) / "lg-sid-fresh.json").write_text('{"cursor":9,"lang":"en"}')
    assistant.answers["logistics_poll"] = {"code": 0, "data": {"status": "queued", "progress": "still"}}
    assert data_of(*run(sellbox, gateway, "poll", "fresh")) == {"status": "running", "progress": "still"}
    assert read_state(sellbox, "lg-sid-fresh.json") == {"cursor": 9, "lang": "en"}


@pytest.mark.parametrize("detail", [{"progress": "still", "next_cursor": 10}, {"status": ""}, {}])
def test_a_poll_answer_without_a_status_is_refused_not_running_for_ever(sellbox, gateway, assistant, detail):
    state_dir(sellbox).mkdir(parents=True, exist_ok=True)
    (state_dir(sellbox) / "lg-sid-s1.json").write_text('{"cursor":9,"lang":"en"}')
    assistant.answers["logistics_poll"] = {"code": 0, "data": detail}
    r, doc = run(sellbox, gateway, "poll", "s1")
    assert r.returncode == 12, r.stdout + r.stderr
    assert (doc["error"]["reason"], doc["error"]["subreason"]) == ("mcp_invalid_response",
                                                                   "logistics_poll_status_missing")
    assert "logistics cancel s1" in doc["error"]["next_action"]
    assert read_state(sellbox, "lg-sid-s1.json") == {"cursor": 9, "lang": "en"}


@pytest.mark.parametrize("age, timed_out", [(1500, False), (1501, True)])
def test_client_time_out_edge(sellbox, gateway, assistant, tmp_path, age, timed_out):
    # A start time so far back that the few milliseconds of the run do not
    # matter: the edge itself is a unit test with a fixed clock; here the
    # age is checked against limits just below and just above it.
    directory = tmp_path / "explicit"
    directory.mkdir()
    started = int(time.time() * 1000) - 600_000
    (directory / "lg-sid-s1.json").write_text(json.dumps({"startedAt": started}))
    (directory / "lg-cid-c1.json").write_text('{"active_tindro_sid":"s1"}')
    limit = 600_000 + 60_000 if not timed_out else 1500
    assistant.answers["logistics_poll"] = {"code": 0, "data": {"status": "running", "progress": "p"}}
    data = data_of(*run(sellbox, gateway, "poll", "s1", "--max-total-ms", str(limit), trace={"conversationId": "c1"},
                        state_dir=directory))
    if timed_out:
        assert data == {"status": "failed", "error": "客户端总超时 1s，已自动取消"}
        assert assistant.last() == ("logistics_cancel", {"session_id": "s1", "reason": "client_timeout"})
        assert sorted(p.name for p in directory.iterdir()) == []
    else:
        assert data == {"status": "running", "progress": "p"}
        assert assistant.last()[0] == "logistics_poll"
        assert assistant.last()[1]["elapsed_ms"] >= 600_000
    assert not state_dir(sellbox).exists()  # the explicit directory is the only one used


def test_the_polls_automatic_cancel_is_claimed_and_a_lost_one_is_never_sent_again(sellbox, gateway, assistant,
                                                                                     tmp_path):
    """The cancel a poll sends on the client's total timeout is claimed as
    `workflow logistics cancel` claims one: its answer lost, the poll ends
    with the unknown outcome and keeps the session, and the next poll does
    not cancel again."""
    directory = tmp_path / "state"
    directory.mkdir()
    (directory / "lg-sid-s1.json").write_text(json.dumps({"startedAt": int(time.time() * 1000) - 600_000}))

    def answer(request):  # HTTP 500 once the cancel is read
        if request.json()["arguments"]["apiName"] == "logistics_cancel":
            return 500, {"success": False, "errorMsg": "upstream exploded"}
        return 200, assistant._answer(request)

    gateway.reply("POST", "/mcp/proxy", 200, answer)
    for attempt in range(2):
        r, doc = run(sellbox, gateway, "poll", "s1", "--max-total-ms", "1500", state_dir=directory)
        assert r.returncode == 11, (attempt, r.stdout + r.stderr)
        assert doc["error"]["reason"] == "remote_write_outcome_unknown", doc
    cancels = [c for c in gateway.tool_calls() if c["arguments"].get("apiName") == "logistics_cancel"]
    assert len(cancels) == 1, cancels
    assert (directory / "lg-sid-s1.json").exists()


def test_cancel_reasons_and_failing_call(sellbox, gateway, assistant):
    # An answer that does not confirm the cancel says so.
    data = data_of(*run(sellbox, gateway, "cancel", "s1"))
    assert data.pop("note").startswith("the assistant answered without confirming the cancel"), data
    assert data == {"ok": True, "cancelled": False, "task_id": "s1"}
    assert assistant.last() == ("logistics_cancel", {"session_id": "s1", "reason": "user cancel"})

    # A refusal says the service's words beside the same fields. The same
    # cancel again within the clock tick of the first answer would be taken
    # for a run launched with it, and answered by that answer.
    time.sleep(0.05)
    assistant.answers["logistics_cancel"] = {"code": -1, "message": "no such session"}
    data = data_of(*run(sellbox, gateway, "cancel", "s1"))
    assert data == {"ok": True, "cancelled": False, "task_id": "s1", "refused": True, "error": "no such session"}

    state_dir(sellbox).mkdir(parents=True, exist_ok=True)
    (state_dir(sellbox) / "lg-sid-s1.json").write_text('{"cursor":1}')
    (state_dir(sellbox) / "lg-cid-c1.json").write_text('{"active_tindro_sid":"s1"}')
    gateway.reply("POST", "/mcp/proxy", 400, {"success": False, "errorMsg": "boom"})
    data = failed_of(*run(sellbox, gateway, "cancel", "s1", "x", trace={"conversationId": "c1"}))
    assert data["ok"] is False and data["task_id"] == "s1" and data["error"]
    assert list(state_dir(sellbox).iterdir()) == []

    r, doc = run(sellbox, gateway, "cancel")
    assert r.returncode == 33 and doc["error"]["reason"] == "missing_required_parameter"
    r, doc = run(sellbox, gateway, "poll", "a", "b")
    assert doc["error"]["reason"] == "invalid_argument_count", doc


def test_catalog_without_the_tool_is_a_payload_error(sellbox, gateway, assistant, tmp_path):
    gateway.serve_tools([OTHER_TOOL])
    data = failed_of(*run(sellbox, gateway, "start", "go"))
    assert data["ok"] is False and data["error"].startswith("start 失败: ")
    assert "zel-logistics-util" in data["error"] and "unknown" not in data["error"]
    # A cancel, and a poll past the total time, say the same in their payloads.
    data = failed_of(*run(sellbox, gateway, "cancel", "s1"))
    assert data["ok"] is False and data["task_id"] == "s1" and "zel-logistics-util" in data["error"]
    timed_out = tmp_path / "timed-out"
    timed_out.mkdir()
    (timed_out / "lg-sid-s1.json").write_text(json.dumps({"startedAt": int(time.time() * 1000) - 600_000}))
    data = data_of(*run(sellbox, gateway, "poll", "s1", "--max-total-ms", "1500", state_dir=timed_out))
    assert data["status"] == "running" and "zel-logistics-util" in data["error_hint"], data
    assert (timed_out / "lg-sid-s1.json").exists()  # no cancel went: the next poll sends it
    assert gateway.received("POST", "/mcp/proxy") == []
    # Nothing was sent, so nothing is claimed: the tool back, the start goes out.
    assert not list(state_dir(sellbox).glob("lg-start-*.claim"))
    gateway.serve_tools([LOGISTICS_TOOL])
    assistant.answers["logistics_start"] = {"code": 0, "data": {"session_id": "s1"}}
    assert data_of(*run(sellbox, gateway, "start", "go"))["task_id"] == "s1"


QUOTA = "额度不足"
REFUSALS = {
    "gateway": {"success": False, "errorMsg": QUOTA},
    "tool text": {"success": True, "data": {"content": [
        {"type": "text", "text": json.dumps({"success": False, "errorMsg": QUOTA})}]}},
    "tool result": {"success": True, "data": {"success": False, "errorCode": "E_QUOTA_USED", "message": QUOTA}},
    "isError": {"success": True, "data": {"isError": True, "content": [{"type": "text", "text": QUOTA}]}},
}


@pytest.mark.parametrize("form", list(REFUSALS))
@pytest.mark.parametrize("args", [["start", "go"], ["cancel", "s1"]], ids=["start", "cancel"])
def test_a_refused_start_or_cancel_says_the_services_words_in_its_payload(sellbox, gateway, assistant, form, args):
    gateway.reply("POST", "/mcp/proxy", 200, REFUSALS[form])
    data = failed_of(*run(sellbox, gateway, *args))
    assert data["ok"] is False and QUOTA in data["error"] and "[tools/call]" not in data["error"], data
    # A refusal made nothing: no claim stands, and the same write may go again.
    assert not list(state_dir(sellbox).glob("lg-*.claim"))
    assistant.gateway.reply("POST", "/mcp/proxy", 200, assistant._answer)
    assistant.answers["logistics_start"] = {"code": 0, "data": {"session_id": "s1"}}
    assert run(sellbox, gateway, *args)[0].returncode == 0
    assert len(gateway.received("POST", "/mcp/proxy")) == 2


@pytest.mark.parametrize("words", [{"errorMsg": QUOTA}, {"msg": QUOTA, "data": {}}], ids=["errorMsg", "msg"])
def test_the_assistants_refusal_keeps_its_words_whatever_it_names_them(sellbox, gateway, assistant, words):
    assistant.answers["logistics_start"] = dict(code=-1, **words)
    assert failed_of(*run(sellbox, gateway, "start", "go")) == {"ok": False, "error": QUOTA}
    assistant.answers["logistics_cancel"] = dict(code=-1, **words)
    assert data_of(*run(sellbox, gateway, "cancel", "s1")) == {"ok": True, "cancelled": False, "task_id": "s1",
                                                               "refused": True, "error": QUOTA}


def test_a_start_without_a_session_shows_the_raw_answer_only_with_debug(sellbox, gateway, assistant):
    assistant.answers["logistics_start"] = {"code": 0, "data": {"other": 1}}
    r, doc = run(sellbox, gateway, "start", "go")
    assert r.returncode == 11 and "_debug_raw" not in doc["error"].get("details", {}), r.stdout
    assert "_debug_raw" not in r.stdout
    r, doc = run(sellbox, gateway, "start", "go other way", "--debug")
    assert r.returncode == 11, r.stdout + r.stderr
    assert doc["error"]["details"]["_debug_raw"] == {"code": 0, "data": {"other": 1}}, doc


@pytest.mark.parametrize("args", [["start", "ship", "boxes"], ["cancel", "s1"]])
def test_a_write_answered_500_is_sent_once(sellbox, gateway, assistant, args):
    """A 5xx may mean the call arrived: a start or cancel is not sent again
    (the 200 behind it would then be taken for the answer)."""
    assistant.answers["logistics_start"] = {"code": 0, "data": {"session_id": "s1"}}
    gateway.script("POST", "/mcp/proxy", [(500, {"success": False, "errorMsg": "boom"}),
                                          (200, assistant._answer)])
    r, doc = run(sellbox, gateway, *args)
    assert len(gateway.received("POST", "/mcp/proxy")) == 1
    # The write is claimed: its unknown outcome is the claimed writes' one answer.
    assert r.returncode == 11, r.stdout + r.stderr
    [claim] = state_dir(sellbox).glob("lg-%s-*.claim" % args[0])
    err = doc["error"]
    assert (err["reason"], err["subreason"]) == ("remote_write_outcome_unknown",
                                                 "logistics_%s_outcome_unknown" % args[0])
    assert err["details"]["claimPath"] == str(claim)
    assert "run the command again" not in err["next_action"], err
    again, _ = run(sellbox, gateway, *args)
    assert again.returncode == 11 and len(gateway.received("POST", "/mcp/proxy")) == 1
    schema = json.loads(sellbox.run("schema", "workflow.logistics." + args[0], "--detail", "full").stdout)
    declared = {(e["code"], e["reason"]) for e in schema.get("data", schema)["exit_codes"]}
    assert {(11, "remote_write_outcome_unknown"), (130, "remote_write_outcome_unknown"),
            (143, "remote_write_outcome_unknown")} <= declared, declared


@pytest.mark.parametrize("count,delay", [(8, 0.0), (16, 0.0), (16, 0.05), (8, 0.3)])
def test_identical_starts_in_a_conversation_send_one(sellbox, gateway, assistant, count, delay):
    """Identical starts launched together in one conversation: one claims
    and sends; the others, which find the conversation on the session it
    started, are answered by that start without a call. Every start the
    fake takes makes a new session, so a second start shows."""
    lock = threading.Lock()

    def start_once(params):
        time.sleep(delay)
        with lock:
            sid = "s-%d" % sum(1 for c in assistant.calls if c[0] == "logistics_start")
        return {"code": 0, "data": {"session_id": sid}}

    assistant.answers["logistics_start"] = start_once
    env = dict(sellbox.env, **gateway.env(), SELLBOX_AGENT_MODE="off",
               TARVO_TRACE_CONTEXT=json.dumps({"conversationId": "c1"}))
    argv = [program(sellbox), "workflow", "logistics", "start", "ship", "to", "Lima", "--format", "json"]
    procs = [subprocess.Popen(argv, env=env, cwd=str(sellbox.config_dir.parent), stdout=subprocess.PIPE,
                              stderr=subprocess.PIPE, text=True) for _ in range(count)]
    results = [(p.wait(timeout=120 * SLOWDOWN), p.communicate()[0]) for p in procs]
    starts = [c for c in assistant.calls if c[0] == "logistics_start"]
    assert len(starts) == 1 and "session_id" not in starts[0][1], starts
    assert [code for code, _ in results] == [0] * count, results
    assert {json.loads(out)["data"]["task_id"] for _, out in results} == {"s-1"}
    assert not list(state_dir(sellbox).glob("lg-start-*.claim"))

    # A cancel ends the conversation's session: the same words are a new start.
    r, doc = run(sellbox, gateway, "cancel", "s-1", trace={"conversationId": "c1"})
    assert r.returncode == 0, r.stdout + r.stderr
    r, doc = run(sellbox, gateway, "start", "ship", "to", "Lima", trace={"conversationId": "c1"})
    assert data_of(r, doc)["task_id"] == "s-2"


def test_a_retry_with_other_blanks_between_the_words_is_the_same_start(sellbox, gateway, assistant):
    """Blanks inside the words count as those at their ends do; the words
    go out as given."""
    assistant.answers["logistics_start"] = {"code": 0, "data": {"session_id": "s1"}}
    first = data_of(*run(sellbox, gateway, "start", "ship to Lima", trace={"conversationId": "c1"}))
    again = data_of(*run(sellbox, gateway, "start", " ship  to\tLima ", trace={"conversationId": "c1"}))
    starts = [c for c in assistant.calls if c[0] == "logistics_start"]
    assert len(starts) == 1 and starts[0][1]["task_input"] == "ship to Lima", starts
    assert first["task_id"] == again["task_id"] == "s1"
    # Other words are another task.
    data_of(*run(sellbox, gateway, "start", "ship to Lim a", trace={"conversationId": "c1"}))
    assert len([c for c in assistant.calls if c[0] == "logistics_start"]) == 2


def test_polls_killed_at_seeded_points_leave_nothing_behind_for_the_next_poll(sellbox, gateway, assistant):
    # What a poll killed inside its state write leaves (its temporary and
    # the session's lock), then kills of further polls at seeded points (the
    # poll held by the fake, or a new temporary of the state written): the
    # next full poll cleans up after all of them and stores the right cursor.
    rng = random.Random(96)
    directory = state_dir(sellbox)
    directory.mkdir(mode=0o700, parents=True)
    (directory / "lg-sid-s1.json").write_text(json.dumps({"lang": "en", "cursor": 7}))
    (directory / "lg-sid-s1.json.0123456789abcdef.tmp").write_text('{"lang":"en","cur')
    (directory / "lg-sid-s1.json.lock").write_text("")
    (directory / "lg-cid-c9.json.fedcba9876543210.tmp").write_text("")
    (directory / "unrelated.0123456789abcdef.tmp").write_text("not ours")
    cursors = iter(range(8, 100))

    gate = CallGate()

    def slow_poll(params):
        gate.hold()
        return {"code": 0, "data": {"status": "running", "progress": "p", "next_cursor": str(next(cursors))}}

    def new_temporary():
        before = set(directory.glob("lg-sid-s1.json.*.tmp"))
        return lambda: any(p not in before for p in directory.glob("lg-sid-s1.json.*.tmp"))

    assistant.answers["logistics_poll"] = slow_poll
    env = dict(sellbox.env, **gateway.env(), SELLBOX_AGENT_MODE="off")
    argv = [str(sellbox.binary), "workflow", "logistics", "poll", "s1", "--format", "json"]
    for _ in range(4):
        if rng.random() < 0.5:
            run_killed_in_call(argv, env, sellbox.work, gate)
        else:
            gate.open = True  # answered, the poll goes on to write its state
            run_killed_when(argv, env, sellbox.work, new_temporary())
            gate.open = False
    gate.opened()
    assistant.answers["logistics_poll"] = {"code": 0, "data": {"status": "running", "progress": "p",
                                                                "next_cursor": "500"}}
    data = data_of(*run(sellbox, gateway, "poll", "s1"))
    assert data == {"status": "running", "progress": "p"}
    assert read_state(sellbox, "lg-sid-s1.json")["cursor"] == 500
    names = sorted(p.name for p in directory.iterdir())
    assert names == ["lg-sid-s1.json", "unrelated.0123456789abcdef.tmp"], names


def test_a_start_killed_in_flight_is_never_started_again_on_its_own(sellbox, gateway, assistant):
    """Seeded SIGKILLs of `start` against the fake that counts the starts it
    received: a run that finds the claim of a killed start sends nothing and
    names the claim; removing the claim is the way to start again."""
    rng = random.Random(9604)
    gate = CallGate()

    def slow_start(params):
        gate.hold()
        return {"code": 0, "data": {"session_id": "s%d" % len(starts())}}

    def starts():
        return [c for c in assistant.calls if c[0] == "logistics_start"]

    assistant.answers["logistics_start"] = slow_start
    env = dict(sellbox.env, **gateway.env(), SELLBOX_AGENT_MODE="off",
               TARVO_TRACE_CONTEXT=json.dumps({"conversationId": "c1"}))
    argv = [program(sellbox), "workflow", "logistics", "start", "ship", "to", "Lima", "--format", "json"]
    claims = lambda: sorted(c for c in state_dir(sellbox).glob("lg-start-*.claim") if claim_stands(c))  # noqa: E731
    requests = lambda: sorted(c for c in (sellbox.config_dir / "write-claims").glob("*.claim")  # noqa: E731
                              if claim_stands(c))
    blocked = 0
    # A kill while the run still decides leaves no claim to block on, so the
    # rounds are enough for some kills to land inside the call.
    for _ in range(12):
        before, claimed = len(starts()), bool(claims())
        run_killed_at_seeded_point(argv, env, sellbox.config_dir.parent, rng, gate, lambda: bool(claims()))
        gateway.settle(gate.release)  # a start written just before the kill is counted here
        after = len(starts())
        assert after - before <= (0 if claimed else 1), "a start was sent again on its own"
        if claims() and rng.random() < 0.5:
            blocked += 1
            [claim] = claims()
            r = subprocess.run(argv, env=env, capture_output=True, text=True, timeout=60 * SLOWDOWN)
            assert len(starts()) == after
            assert r.returncode == 11, r.stdout + r.stderr
            err = json.loads(r.stdout)["error"]
            assert err["reason"] == "remote_write_outcome_unknown"
            assert err["details"]["claimPath"] == str(claim)
            claim.unlink()  # checked by hand: start again
            # The request's claim in the configuration folder, named in the
            # step, goes with it.
            for request in requests():
                assert str(request) in err["next_action"], err
                request.unlink()
    assert blocked > 0
    schema = subprocess.run([program(sellbox), "schema", "workflow.logistics.start", "--detail", "full"], env=env,
                            capture_output=True, text=True, timeout=60 * SLOWDOWN)
    declared = {(e["code"], e["reason"]) for e in json.loads(schema.stdout)["data"]["exit_codes"]}
    assert (11, "remote_write_outcome_unknown") in declared, declared
    for claim in claims() + requests():
        claim.unlink()
    # As if well after the last round: no kept answer of a start stands.
    for kept in state_dir(sellbox).glob("lg-start-*.json"):
        kept.unlink()
    gate.opened()
    before = len(starts())
    r = subprocess.run(argv, env=env, capture_output=True, text=True, timeout=60 * SLOWDOWN)
    data = data_of(r, json.loads(r.stdout))
    assert len(starts()) == before + 1 and data["ok"] is True and not claims()


@pytest.mark.parametrize("signals", [1, 2])
def test_an_interrupt_lets_a_start_in_flight_finish_and_a_second_ends_at_once(sellbox, gateway, assistant, signals):
    """The first SIGINT lets the start already sent get its answer, so its
    outcome is recorded (the task's state kept, the claim settled); a second
    one ends the run at once, its claim left standing."""
    arrived = threading.Event()

    def slow_start(params):
        arrived.set()
        time.sleep(1.0)  # within the grace period
        return {"code": 0, "data": {"session_id": "s-late"}}

    assistant.answers["logistics_start"] = slow_start
    env = dict(sellbox.env, **gateway.env(), SELLBOX_AGENT_MODE="off",
               TARVO_TRACE_CONTEXT=json.dumps({"conversationId": "c1"}))
    argv = [program(sellbox), "workflow", "logistics", "start", "ship", "--format", "json"]
    proc = subprocess.Popen(argv, env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    assert arrived.wait(30 * SLOWDOWN)
    time.sleep(0.2)
    began = time.monotonic()
    for n in range(signals):
        if n:
            time.sleep(0.05)  # two presses, not one signal delivered twice
        proc.send_signal(signal.SIGINT)
    out, err = proc.communicate(timeout=30 * SLOWDOWN)
    took = time.monotonic() - began
    claims = list(state_dir(sellbox).glob("lg-start-*.claim"))
    if signals == 1:
        assert took >= 0.5, (took, out, err)  # it waited for the answer
        assert not claims, out + err
        assert read_state(sellbox, "lg-cid-c1.json")["active_tindro_sid"] == "s-late"
        assert (state_dir(sellbox) / "lg-sid-s-late.json").exists()
    else:
        assert took < 0.5 * SLOWDOWN, took
        assert proc.returncode == 130, out + err
        assert len(claims) == 1
    assert len([c for c in assistant.calls if c[0] == "logistics_start"]) == 1


def test_a_jq_failing_after_the_step_ran_says_the_step_ran(sellbox, gateway, assistant):
    assistant.answers["logistics_cancel"] = {"code": 0, "data": {"cancelled": True}}
    env = dict(gateway.env(), SELLBOX_AGENT_MODE="off")
    r = sellbox.run("--jq", ".data.task_id + 1", "workflow", "logistics", "cancel", "s1", "--format", "json", env=env)
    assert r.returncode != 0, r.stdout
    assert assistant.last()[0] == "logistics_cancel"  # the step ran
    err = json.loads(r.stdout)["error"]
    assert err["reason"] == "jq_eval_error", err
    assert "The step ran" in err["next_action"] and "retry locally" not in err["next_action"], err
    assert err["retryable"] is False
