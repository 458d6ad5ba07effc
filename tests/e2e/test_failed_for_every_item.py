"""A command whose answer says nothing it attempted succeeded ends non-zero,
named, with its result in error.details, and schema declares that exit; the
same command with one item made still exits 0 with its counts. Each case runs
against the stand-in gateway."""

import json

import pytest

from e2e_support import error_with
import test_batch_call
import test_chat_fetch
from test_batch_call import CREATE, LIST, spec_file
from test_chat_fetch import PATH as FETCH_CONVERSATIONS, run as fetch_conversations
from test_workflow_write_claims import declared_exits


@pytest.fixture
def batch_gw(gateway):
    gateway.serve_tools(test_batch_call.TOOLS)
    gateway.reply("POST", "/mcp/proxy", 200, test_batch_call.answer)
    return gateway


@pytest.fixture
def chat_gw(gateway):
    gateway.serve_tools([test_chat_fetch.RECENT])
    gateway.reply("POST", "/mcp/proxy", 200, test_chat_fetch.answer)
    return gateway


def batch(sellbox, gateway, tmp_path, steps):
    tmp_path.mkdir()
    return sellbox.run("batch", "call", "--file", str(spec_file(tmp_path, steps)), "--allow-mutating", "--yes",
                       env=gateway.env())


# Each case: its stand-in, its schema path; the run where every item fails,
# its exit, reason and subreason, and what its details hold; the run where
# one item is made, and what its result holds.
CASES = {
    "batch call": (
        "batch_gw", "batch.call",
        lambda s, g, t: batch(s, g, t, [{"name": "a", "path": "ulvo.trade.nope"}, {"name": "b", "path": CREATE}]),
        (1, "command_reported_failure", "batch_all_failed"),
        lambda d: d["summary"] == {"total": 2, "succeeded": 0, "failed": 2} and len(d["failed"]) == 2,
        lambda s, g, t: batch(s, g, t, [{"name": "a", "path": "ulvo.trade.nope"}, {"name": "b", "path": LIST}]),
        lambda d: d["summary"] == {"total": 2, "succeeded": 1, "failed": 1}),
    "fetch-conversations": (
        "chat_gw", ".".join(FETCH_CONVERSATIONS),
        lambda s, g, t: fetch_conversations(s, g, t, "--account-ids", "2002"),
        (1, "command_reported_failure", "collection_failed"),
        lambda d: (d["status"], d["totalFailedAccounts"]) == ("failed", 1) and d["failure_summary_file"],
        lambda s, g, t: fetch_conversations(s, g, t, "--account-ids", "1001,2002"),
        lambda d: (d["status"], d["totalFailedAccounts"], d["totalConversations"]) == ("partial_success", 1, 2)),
}


@pytest.mark.parametrize("case", sorted(CASES))
def test_nothing_made_fails_named_and_one_made_succeeds(request, sellbox, tmp_path, case):
    fixture, path, all_fail, (code, reason, subreason), details_hold, one_made, result_holds = CASES[case]
    gateway = request.getfixturevalue(fixture)
    err = error_with(all_fail(sellbox, gateway, tmp_path / "none"), code, reason, subreason)
    assert details_hold(err["details"]), err
    assert err["next_action"], err
    assert (code, reason) in declared_exits(sellbox, path)

    r = one_made(sellbox, gateway, tmp_path / "one")
    assert r.returncode == 0, r.stdout + r.stderr
    doc = json.loads(r.stdout)
    data = doc.get("data", doc)
    if "artifact_id" in data:  # the batch's results stay in its artifact; its summary is printed
        assert data["summary"]["succeeded"] == 1
    assert result_holds(data), data
