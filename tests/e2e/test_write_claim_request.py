"""A catalog write is claimed by the request that leaves, tried against the
loopback gateway after its answer was lost: a default spelled out, or left
out, is the same request and is not sent again; the step an unknown outcome
prints names a read that reaches the gateway and can show the write; a rerun
the claim refuses answers with the first answer's step, says a write that
was made was made, and says whose the claim is when it goes elsewhere."""

import json
import pathlib
import re
import shlex

import pytest

from e2e_support import error_of, past_the_answers_tick
from fake_gateway import FakeGateway
from test_gateway_calls import listing

SEND = ["ulvo", "qk", "send-msg", "--yes", "--receiver-zel-id", "[20056789]", "--content", "hi",
        "--chat-token", "tok"]

# The values the program fills in for send_msg anyway, each as typed.
SEND_DEFAULTS = [
    ("message type", ["--message-type", "CUSTOMER_TEXT"]),
    ("chat type", ["--chat-type-enum", "SINGLE"]),
    ("entrance", ["--entrance-source", "tarvo-cli"]),
    ("all three", ["--message-type", "CUSTOMER_TEXT", "--chat-type-enum", "SINGLE", "--entrance-source",
                   "tarvo-cli"]),
]


def sends(gateway, name):
    return [c for c in gateway.tool_calls() if c["name"] == name]


@pytest.mark.parametrize("spelled", SEND_DEFAULTS, ids=[c[0] for c in SEND_DEFAULTS])
@pytest.mark.parametrize("first", ["left out", "spelled out"])
def test_a_default_spelled_out_or_left_out_after_a_lost_answer_is_the_same_write(sellbox, gateway, first, spelled):
    _, extra = spelled
    gateway.reply("GET", "/mcp/proxy/tools", 200, listing())
    gateway.reply("POST", "/mcp/proxy", 500, {"success": False, "errorMsg": "upstream exploded"})
    typed, other = (SEND, SEND + extra) if first == "left out" else (SEND + extra, SEND)
    lost = sellbox.run(*typed, "--format", "json", env=gateway.env())
    assert lost.returncode == 11, lost.stdout + lost.stderr
    gateway.reply("POST", "/mcp/proxy", 200, {"success": True, "data": {"messageId": "m-1"}})
    again = sellbox.run(*other, "--format", "json", env=gateway.env())
    assert again.returncode == 11, again.stdout + again.stderr
    assert error_of(again)["details"]["claimPath"] == error_of(lost)["details"]["claimPath"]
    assert len(sends(gateway, "send_msg")) == 1


FIXTURES = pathlib.Path(__file__).parent / "fixtures"
SEED = pathlib.Path(__file__).parents[2] / "src" / "backend" / "kestrel" / "seed_tools.json"


def tools_of(path, keep=None):
    tools = json.loads(path.read_text())["tools"]
    return [t for t in tools if keep is None or t["name"] in keep]


SEED_SEND = ["ulvo", "qk", "send-msg", "--yes", "--send-request"]
# Every catalog write of the stand-in's listings, lost: (id, listing, argv,
# the read its step names, or None when the group has none).
CHECKED_WRITES = [
    ("send-msg", tools_of(FIXTURES / "gateway_tools_small.json"), SEND, "query_recent_conversation"),
    ("update-order-note", tools_of(FIXTURES / "tool_commands_catalog.json"),
     ["ulvo", "trade", "update-order-note", "--yes", "--order-id", "42", "--note", "gift wrap"], "get_order_detail"),
    ("seed send-msg", tools_of(SEED),
     SEED_SEND + ['{"receiverZelID":[20056789],"content":"hi","chatToken":"tok"}'], "query_active_conversation_msg"),
    ("seed send-msg to a conversation", tools_of(SEED),
     SEED_SEND + ['{"receiverZelID":[20056789],"content":"hi","chatToken":"tok","conversationID":"c-9"}'],
     "query_conversation_msg_timeRange"),
    ("a group without a read", tools_of(FIXTURES / "tool_commands_catalog.json", {"update_order_note"}),
     ["ulvo", "trade", "update-order-note", "--yes", "--order-id", "42", "--note", "gift wrap"], None),
]


def read_in(step):
    found = re.search(r"First run `(sellbox [^`]+)`", step)
    return shlex.split(found.group(1))[1:] if found else None


def follow_read(sellbox, gateway, step, read):
    """Runs the read `step` names against the stand-in: it reaches the
    gateway as `read`, not answered locally; the arguments it sent (JSON
    text), or None when the step rightly names no read."""
    command = read_in(step)
    if read is None:
        assert command is None and "No read command of `sellbox ulvo trade`" in step and "orderId 42" in step, step
        return None
    assert command, step
    before = len(gateway.tool_calls())
    checked = sellbox.run(*command, env=gateway.env())
    assert checked.returncode == 0, (command, checked.stdout + checked.stderr)
    assert not json.loads(checked.stdout).get("meta", {}).get("skipped"), checked.stdout
    calls = gateway.tool_calls()[before:]
    assert [c["name"] for c in calls] == [read], (command, calls)
    return json.dumps(calls[0]["arguments"])


@pytest.mark.parametrize("case", CHECKED_WRITES, ids=[c[0] for c in CHECKED_WRITES])
def test_the_step_of_a_lost_write_names_a_read_that_reaches_the_gateway(sellbox, gateway, case):
    _, tools, argv, read = case
    gateway.reply("GET", "/mcp/proxy/tools", 200, listing(tools))
    write_names = {"send_msg", "update_order_note"}

    def answer(request):
        if request.json()["name"] in write_names:
            return 500, {"success": False, "errorMsg": "upstream exploded"}
        return 200, {"success": True, "data": {"items": []}}

    gateway.reply("POST", "/mcp/proxy", 200, answer)
    lost = sellbox.run(*argv, "--format", "json", env=gateway.env())
    assert lost.returncode == 11, lost.stdout + lost.stderr
    step = error_of(lost)["next_action"]
    assert "sellbox schema" not in step, step
    # The rerun its claim refuses gives the very same step.
    again = sellbox.run(*argv, "--format", "json", env=gateway.env())
    assert again.returncode == 11 and error_of(again)["next_action"] == step, (step, again.stdout)
    arguments = follow_read(sellbox, gateway, step, read)
    if arguments is not None and "42" in " ".join(argv):
        assert '"orderId": 42' in arguments, arguments
    if arguments is not None and "c-9" in " ".join(argv):
        assert '"conversationId": "c-9"' in arguments, arguments
    assert len([c for c in gateway.tool_calls() if c["name"] in write_names]) == 1


# The workflows that send a catalog write through the catalog runner and
# print its step: how each is run with one step.
RUNNER_ROADS = [("batch call", ["batch", "call"]), ("workflow run", ["workflow", "run"])]
# (id, listing, the step's path and parameters, the read its step names or None).
RUNNER_WRITES = [
    ("update-order-note", tools_of(FIXTURES / "tool_commands_catalog.json"),
     "ulvo.trade.update-order-note", {"orderId": 42, "note": "gift wrap"}, "get_order_detail"),
    ("seed send-msg to a conversation", tools_of(SEED), "ulvo.qk.send-msg",
     {"sendRequest": {"receiverZelID": [20056789], "content": "hi", "chatToken": "tok", "conversationID": "c-9"}},
     "query_conversation_msg_timeRange"),
    ("a group without a read", tools_of(FIXTURES / "tool_commands_catalog.json", {"update_order_note"}),
     "ulvo.trade.update-order-note", {"orderId": 42, "note": "gift wrap"}, None),
]


@pytest.mark.parametrize("write", RUNNER_WRITES, ids=[c[0] for c in RUNNER_WRITES])
@pytest.mark.parametrize("road", RUNNER_ROADS, ids=[c[0] for c in RUNNER_ROADS])
@pytest.mark.parametrize("lost", ["500", "reset"])
def test_a_workflow_write_s_lost_answer_names_a_read_that_reaches_the_gateway(sellbox, gateway, tmp_path, road,
                                                                             write, lost):
    _, argv = road
    _, tools, path, params, read = write
    gateway.reply("GET", "/mcp/proxy/tools", 200, listing(tools))
    write_names = {"send_msg", "update_order_note"}

    def answer(request):
        if request.json()["name"] in write_names:
            return (500, {"success": False, "errorMsg": "upstream exploded"}) if lost == "500" else \
                (FakeGateway.RESET, None)
        return 200, {"success": True, "data": {"items": []}}

    gateway.reply("POST", "/mcp/proxy", 200, answer)
    spec = tmp_path / "spec.json"
    spec.write_text(json.dumps({"steps": [{"name": "write", "path": path, "params": params}]}))
    r = sellbox.run(*argv, "--file", str(spec), "--allow-mutating", "--yes", "--format", "json", env=gateway.env())
    # Its one step failed: the batch ends under that step's reason, and its
    # step is the batch's.
    assert r.returncode == 11, r.stdout + r.stderr
    err = error_of(r)
    [failure] = err["details"]["failed"]
    assert failure["error_reason"] == err["reason"] == "remote_write_outcome_unknown", failure
    step = failure["next_action"]
    assert err["next_action"] == step, err
    assert step.startswith("Do not send it again") and "sellbox schema" not in step, step
    # The write is claimed as the tool command's is: the step names its claim.
    assert failure["claim_path"] in step, (failure, step)
    arguments = follow_read(sellbox, gateway, step, read)
    if arguments is not None:
        assert ('"orderId": 42' if "orderId" in params else '"conversationId": "c-9"') in arguments, arguments
    assert len([c for c in gateway.tool_calls() if c["name"] in write_names]) == 1


def test_the_rerun_after_an_unrecorded_answer_says_the_write_was_made(sellbox, gateway):
    gateway.reply("GET", "/mcp/proxy/tools", 200, listing())
    gateway.reply("POST", "/mcp/proxy", 200, {"success": True, "data": {"messageId": "m-42"}})
    first = sellbox.run(*SEND, "-o", "/dev/full", "--format", "json", env=gateway.env())
    assert first.returncode == 30 and error_of(first)["reason"] == "remote_write_unrecorded", first.stdout
    past_the_answers_tick()  # a rerun begun with it would be answered by the kept answer
    again = sellbox.run(*SEND, "--format", "json", env=gateway.env())
    err = error_of(again)
    assert (again.returncode, err["reason"], err["retryable"]) == (30, "remote_write_unrecorded", False), again.stdout
    assert "was made" in err["message"] and "unknown" not in err["message"], err
    assert err["next_action"].startswith("Do not send it again: the write was made"), err
    assert err["details"]["claimPath"] == error_of(first)["details"]["claimPath"]
    assert len(sends(gateway, "send_msg")) == 1


@pytest.mark.parametrize("elsewhere", ["another gateway", "another account"])
def test_a_claim_met_through_another_target_says_whose_it_is(sellbox, gateway, elsewhere):
    other = FakeGateway()
    other.start()
    try:
        for g in (gateway, other):
            g.reply("GET", "/mcp/proxy/tools", 200, listing())
            g.reply("POST", "/mcp/proxy", 500, {"success": False, "errorMsg": "upstream exploded"})
        first_env = dict(gateway.env(), SELLBOX_TARVO_ID="acct-1")
        lost = sellbox.run(*SEND, "--format", "json", env=first_env)
        assert lost.returncode == 11, lost.stdout + lost.stderr
        second_env = dict(other.env() if elsewhere == "another gateway" else gateway.env(),
                          SELLBOX_TARVO_ID="acct-1" if elsewhere == "another gateway" else "acct-2")
        again = sellbox.run(*SEND, "--format", "json", env=second_env)
        assert again.returncode == 11, again.stdout + again.stderr
        err = error_of(again)
        claimed, asked = err["details"]["target"], err["details"]["requestTarget"]
        assert f"gateway {gateway.url} account acct-1" in claimed, err
        assert (other.url if elsewhere == "another gateway" else "account acct-2") in asked, err
        assert claimed in err["next_action"] and asked in err["next_action"], err
        assert len(sends(gateway, "send_msg")) + len(sends(other, "send_msg")) == 1
    finally:
        other.stop()
