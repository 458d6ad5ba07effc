"""A command whose answer says nothing it attempted succeeded ends non-zero,
named, with its result in error.details and in the result's own words where
it has them, and schema declares that exit; the same command with one item
made still exits 0 with its counts. Each case runs against the stand-in
gateway (or, for a local stage, the files an earlier stage leaves)."""

import json

import pytest

from e2e_support import SLOWDOWN, error_with, program, run_in
import test_analysis_brief_fetch as brief
import test_batch_call
import test_chat_fetch
import test_chat_fetch_messages as messages
import test_chat_split_merge as split_merge
import test_jungle_scout_round as js_round
import test_logistics_workflow as logistics
import test_optimize_apply as optimize
import test_optimize_diagnose_prepare as prepare
from test_batch_call import CREATE, LIST, spec_file
from test_chat_fetch import PATH as FETCH_CONVERSATIONS, run as fetch_conversations
from test_chat_seal_reply_preview import SRP, delivery, one  # noqa: F401  (delivery: a fixture)
from test_jungle_scout_round import fake  # noqa: F401  (a fixture)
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


@pytest.fixture
def messages_gw(gateway):
    """Messages for conversation c0 only; every other conversation's call fails."""
    gateway.serve_tools(messages.MSG_TOOLS)

    def answer(request):
        args = request.json()["arguments"]
        if args["conversationId"] != "c0":
            return {"success": False, "errorCode": "E500", "errorMsg": "backend down"}
        return {"success": True, "data": {"messages": [
            {"senderZelId": 900, "timestamp": args["startTime"], "content": "hi"}]}}

    gateway.reply("POST", "/mcp/proxy", 200, answer)
    return gateway


@pytest.fixture
def research(fake, ws):  # noqa: F811
    return fake, ws


@pytest.fixture
def seal(delivery, messenger):  # noqa: F811
    return delivery, messenger.gateway.env()


def steps_run(*command):
    def run(sellbox, gateway, tmp_path, steps):
        return sellbox.run(*command, "--file", str(spec_file(tmp_path, steps)), "--allow-mutating", "--yes",
                           env=gateway.env())
    return run


batch, workflow = steps_run("batch", "call"), steps_run("workflow", "run")
NO_STEP_MADE = [{"name": "a", "path": "ulvo.trade.nope"}, {"name": "b", "path": CREATE}]
ONE_STEP_MADE = [{"name": "a", "path": "ulvo.trade.nope"}, {"name": "b", "path": LIST}]


def fetch_messages(ids, *extra):
    def run(sellbox, gateway, tmp_path):
        source = messages.conversations(tmp_path, len(ids))
        doc = json.loads(source.read_text())
        for conversation, cid in zip(doc["conversations"], ids):
            conversation["conversationId"] = cid
        source.write_text(json.dumps(doc))
        return sellbox.run(*messages.FETCH, "--input-file", str(source), "--output-dir", str(tmp_path / "out"),
                           *extra, env=gateway.env())
    return run


def merge(sellbox, _, tmp_path, made):
    out = tmp_path / "out"
    split_merge._split(sellbox, split_merge._conversations(tmp_path, 2), out)
    split_merge._messages(out / "messages_2025-01-01_part1.json", ["c0"] if made else [], failures=2 - made)
    split_merge._finish_parts(out / "conversations_2025-01-01_parts.manifest.json",
                              ["partial_success" if made else "failed"])
    return sellbox.run(*split_merge.CHAT, "merge-messages", "--manifest",
                       str(out / "conversations_2025-01-01_parts.manifest.json"), "--output-dir", str(out))


def fetch_all_data(answers):
    def run(sellbox, gateway, tmp_path):
        brief.serve(gateway, {"member": brief.MEMBER, **answers})
        return sellbox.run(*brief.PATH, "--data-compassy-date", "2026-12-12", "--output-dir", str(tmp_path / "out"),
                           env=gateway.env(), timeout=60 * SLOWDOWN)
    return run


def jungle_scout(failing):
    def run(sellbox, research, _):
        server, ws = research
        server.calls.clear()
        for tool in failing:
            server.fail(tool, "final")
        return run_in(sellbox, server, ws, [program(sellbox), *js_round.GROUP, "fetch-data", "--keyword", "blender",
                                            "--output-dir", "raw"])
    return run


def optimize_apply(**failing):
    """Prepared once per test; each run answers the drafts named as failing."""
    def run(sellbox, gateway, _):
        optimize.Tools(gateway, query_product_diagnosis_optimize_result=optimize.done(),
                               **{tool: {"success": False, "errorMsg": why} for tool, why in failing.items()})
        if not (optimize.state_dir(sellbox) / "submit.json").exists():
            optimize.prepared(sellbox, gateway, "1")
        return optimize.run(sellbox, gateway, "apply", "--productId", optimize.PRODUCT)
    return run


def optimize_prepare(submitted):
    def run(sellbox, gateway, _):
        if not prepare.state_dir(sellbox).exists():
            prepare.diagnose_first(sellbox, gateway)
        answer = {"success": True, "data": {"requestKey": "RK-2"}} if submitted else \
            {"success": False, "errorMsg": "额度不足", "errorCode": "Q1"}
        prepare.route(gateway, {"product_query_information": prepare.CONTEXT,
                                "submit_product_diagnosis_optimize_task": answer})
        return prepare.run(sellbox, gateway, "prepare", "--productId", optimize.PRODUCT, "--select", "all")
    return run


def logistics_poll(answer):
    def run(sellbox, gateway, _):
        logistics.Assistant(gateway).answers["logistics_poll"] = answer
        return logistics.run(sellbox, gateway, "poll", "s1")[0]
    return run


def sealed(items):
    def run(sellbox, seal, _):
        box, env = seal
        return box.run(sellbox, env, items(box.ids))
    return run


DRAFTS_REFUSED = {tool: "草稿写入失败" for tool in optimize.DRAFT_TOOLS}
JS_TOOLS = (js_round.KEYWORDS, js_round.HISTORICAL, js_round.PRODUCTS, js_round.SOV)

# Each case: its stand-in, its schema path; the run where every item fails,
# its exit, reason and subreason, and what its details hold; the run where
# one item is made, and what its result holds.
CASES = {
    "batch call": (
        "batch_gw", "batch.call",
        lambda s, g, t: batch(s, g, t, NO_STEP_MADE),
        (1, "command_reported_failure", "batch_all_failed"),
        lambda d: d["summary"] == {"total": 2, "succeeded": 0, "failed": 2} and len(d["failed"]) == 2,
        lambda s, g, t: batch(s, g, t, ONE_STEP_MADE),
        lambda d: d["summary"] == {"total": 2, "succeeded": 1, "failed": 1}),
    # A workflow stops at its first failed step.
    "workflow run": (
        "batch_gw", "workflow.run",
        lambda s, g, t: workflow(s, g, t, ONE_STEP_MADE),
        (1, "command_reported_failure", "batch_all_failed"),
        lambda d: d["summary"] == {"total": 2, "succeeded": 0, "failed": 1} and len(d["failed"]) == 1,
        lambda s, g, t: workflow(s, g, t, ONE_STEP_MADE[::-1]),
        lambda d: d["summary"] == {"total": 2, "succeeded": 1, "failed": 1}),
    "fetch-conversations": (
        "chat_gw", ".".join(FETCH_CONVERSATIONS),
        lambda s, g, t: fetch_conversations(s, g, t, "--account-ids", "2002"),
        (1, "command_reported_failure", "collection_failed"),
        lambda d: (d["status"], d["totalFailedAccounts"]) == ("failed", 1) and d["failure_summary_file"],
        lambda s, g, t: fetch_conversations(s, g, t, "--account-ids", "1001,2002"),
        lambda d: (d["status"], d["totalFailedAccounts"], d["totalConversations"]) == ("partial_success", 1, 2)),
    **{f"fetch-messages{' '.join(['', *extra])}": (
        "messages_gw", ".".join(messages.FETCH),
        fetch_messages(["c1", "c2"], *extra),
        (1, "command_reported_failure", "collection_failed"),
        lambda d: d["status"] == "failed" and d.get("analysis_ready") is not True,
        fetch_messages(["c0", "c1"], *extra),
        # An all-pending run completes its parts; what they collected is its collection's status.
        lambda d: d.get("collection_status", d["status"]) == "partial_success")
        for extra in [(), ("--all-pending",)]},
    "merge-messages": (
        None, "workflow.chat-analysis.merge-messages",
        lambda s, g, t: merge(s, g, t, 0),
        (1, "command_reported_failure", "collection_failed"),
        lambda d: d["status"] == "failed" and "全部失败" in d["merchantMessage"],
        lambda s, g, t: merge(s, g, t, 1),
        lambda d: d["status"] == "partial_success" and d["totalConversationsWithMessages"] == 1),
    "seal-reply-preview": (
        "seal", ".".join(SRP),
        sealed(lambda ids: [one(ids[0], " ")]),
        (1, "command_reported_failure", "seal_reply_preview_failed"),
        lambda d: d["status"] == "failed" and d["sealedCount"] == 0,
        sealed(lambda ids: [one("nope", "x"), one(ids[0], "fine")]),
        lambda d: (d["status"], d["sealedCount"], d["skippedCount"]) == ("partial_success", 1, 1)),
    "fetch-all-data": (
        "gateway", ".".join(brief.PATH),
        fetch_all_data({"list_trade_list_mcp": brief.FAIL, "ads": brief.FAIL, "query_recent_conversation": brief.FAIL}),
        (1, "command_reported_failure", "fetch_all_data_failed"),
        lambda d: d["status"] == "failed" and d["errors"],
        fetch_all_data({"ads": brief.FAIL}),
        lambda d: d["status"] == "partial_success" and d["errors"]),
    "jungle-scout fetch-data": (
        "research", "workflow.jungle-scout.fetch-data",
        jungle_scout(JS_TOOLS),
        (1, "command_reported_failure", "fetch_data_failed"),
        lambda d: d["status"] == "failed" and len(d["errors"]) == 4,
        jungle_scout(JS_TOOLS[1:]),
        lambda d: d["status"] == "partial_success" and d["results"]["keywords"]["status"] == "ok"),
    "optimizeflow apply": (
        "gateway", "optimizeflow.apply",
        optimize_apply(**DRAFTS_REFUSED),
        (1, "command_reported_failure", "apply_failed"),
        lambda d: d["status"] == "apply_failed" and len(d["failed"]) == 3,
        optimize_apply(product_edit_draft_trade="SKU 已下架"),
        lambda d: d["status"] == "partial" and d["failed"] == [{"group": "trade", "failReason": "SKU 已下架"}]),
    "optimizeflow prepare": (
        "gateway", "optimizeflow.prepare",
        optimize_prepare(False),
        (11, "mcp_upstream_rejected", None),
        lambda d: (d["status"], d["failReason"]) == ("submit_failed", "额度不足 (errorCode=Q1)"),
        optimize_prepare(True),
        lambda d: (d["status"], d["requestKey"]) == ("submitted", "RK-2")),
    "logistics poll": (
        "gateway", "workflow.logistics.poll",
        logistics_poll({"code": -1, "message": "denied"}),
        (1, "command_reported_failure", "poll_refused"),
        lambda d: d == {"status": "failed", "error": "denied", "reason": "poll_refused"},
        logistics_poll({"code": 0, "data": {"status": "done", "answer": "shipped"}}),
        lambda d: d["status"] == "done"),
}


@pytest.mark.parametrize("case", sorted(CASES))
def test_nothing_made_fails_named_and_one_made_succeeds(request, sellbox, tmp_path, case):
    fixture, path, all_fail, (code, reason, subreason), details_hold, one_made, result_holds = CASES[case]
    stand_in = request.getfixturevalue(fixture) if fixture else None
    (tmp_path / "none").mkdir()
    err = error_with(all_fail(sellbox, stand_in, tmp_path / "none"), code, reason, subreason)
    details = err["details"]
    assert details_hold(details), err
    assert err["next_action"], err
    # The result's own words name the failure.
    for own in ("merchantMessage", "errorMsg"):
        if isinstance(details.get(own), str):
            assert details[own] in err["message"], err
            break
    assert (code, reason) in declared_exits(sellbox, path)

    (tmp_path / "one").mkdir()
    r = one_made(sellbox, stand_in, tmp_path / "one")
    assert r.returncode == 0, r.stdout + r.stderr
    doc = json.loads(r.stdout)
    data = doc.get("data", doc)
    if "artifact_id" in data:  # the batch's results stay in its artifact; its summary is printed
        assert data["summary"]["succeeded"] == 1
    assert result_holds(data), data
