"""A workflow write whose answer was lost is claimed by the request it
sent, wherever its input lies: the same input copied to another folder or
file, or the same reply from another scheme file, is not sent again."""

import json
import re
import shlex
import shutil
import time

import pytest

from test_chat_reply_road import SEND, ReplyFake, Road, data, road_fixture  # noqa: F401
from test_claimed_writes import CountingMarketplace, fail_tool, named, product_item
from test_material_collect import OBX_URL, answer_per_tool, cdn, collect, tool_reply, write_result  # noqa: F401
from e2e_support import error_with as refused

ANALYSIS = "analyze_merge_optimize_material"


def sends(gateway, tool):
    return [c for c in gateway.tool_calls() if c["name"] == tool]


def publish(sellbox, gateway, path):
    return sellbox.run("--format", "json", "publishflow", "publish-from-json", "--input", str(path), env=gateway.env())


def publish_copied(request, sellbox, gateway, tmp_path):
    """Publish A/product.json with its answer lost, then B/product.json, a byte copy."""
    CountingMarketplace(gateway)
    fail_tool(gateway, named("new_publish_product"))
    (tmp_path / "A").mkdir()
    (tmp_path / "A" / "product.json").write_text(product_item("A"), encoding="utf-8")
    first = publish(sellbox, gateway, tmp_path / "A" / "product.json")
    (tmp_path / "B").mkdir()
    shutil.copy(tmp_path / "A" / "product.json", tmp_path / "B" / "product.json")
    CountingMarketplace(gateway)  # the service answers again
    return first, publish(sellbox, gateway, tmp_path / "B" / "product.json"), "new_publish_product"


def collect_copied(request, sellbox, gateway, tmp_path):
    """material-collect --submit in w with its answer lost, then in a copy of w."""
    cdn = request.getfixturevalue("cdn")
    answers = {"obx_upload_file": tool_reply({"url": OBX_URL}), ANALYSIS: tool_reply({"uniqueKey": "task-1"})}
    answer_per_tool(gateway, answers)
    fail_tool(gateway, named(ANALYSIS))
    write_result(tmp_path / "w", [cdn.url("/a.jpg")])
    first = collect(sellbox, gateway, tmp_path / "w", "--submit", "--decoration-plan", "standard")
    shutil.copytree(tmp_path / "w", tmp_path / "w2")
    answer_per_tool(gateway, answers)
    return first, collect(sellbox, gateway, tmp_path / "w2", "--submit", "--decoration-plan", "standard"), ANALYSIS


def chat_other_scheme(request, sellbox, gateway, tmp_path):
    """One reply sent from reply_formal.txt with its answer lost, then the
    same text from the conversation's reply_casual.txt."""
    road = Road(sellbox, ReplyFake(gateway), tmp_path)
    request.addfinalizer(road.fake.release)
    conversation = road.ids[0]
    formal = road.reply_file(conversation, "Hello buyer")
    road.fake.send_replies.append((500, {"success": False, "errorMsg": "boom"}))
    first = road.send_one(conversation, formal, "--yes")
    casual = road.reply_file(conversation, "Hello buyer", scheme="casual")
    return first, road.send_one(conversation, casual, "--yes"), SEND


def chat_new_selection(request, sellbox, gateway, tmp_path):
    """One reply sent with its answer lost, then the same text to the same
    buyer from a new select-buyers run into another folder."""
    road = Road(sellbox, ReplyFake(gateway), tmp_path)
    request.addfinalizer(road.fake.release)
    conversation = road.ids[0]
    first_path = road.reply_file(conversation, "Hello buyer")
    road.fake.send_replies.append((500, {"success": False, "errorMsg": "boom"}))
    first = road.send_one(conversation, first_path, "--yes")
    req = tmp_path / "select-again.json"
    req.write_text(json.dumps({"schemaVersion": 1, "description": "reply again",
                               "conversation": {"conversationIds": road.ids}}))
    sel = data(road.run("select-buyers", "--ready-manifest-file", road.ready["readyManifestFile"],
                        "--ready-token", road.ready["readyToken"], "--request-file", str(req),
                        "--output-dir", str(tmp_path / "B" / "sessions")))
    road.token, road.filter_root = sel["selectionToken"], tmp_path / "B" / "sessions" / sel["filter_id"]
    path = road.reply_file(conversation, "Hello buyer")
    assert str(tmp_path / "B") in str(path) and path != first_path, path
    return first, road.send_one(conversation, path, "--yes"), SEND


COPIES = {"publish-from-json, product.json copied to another folder": publish_copied,
          "send-message, the same text from a new selection in another folder": chat_new_selection,
          "material-collect --submit, work folder copied": collect_copied,
          "send-message, the same text from another scheme file": chat_other_scheme}
UNKNOWN = {"remote_write_outcome_unknown", "send_outcome_unknown"}


@pytest.mark.parametrize("case", sorted(COPIES))
def test_a_lost_write_copied_elsewhere_is_not_sent_again(request, sellbox, gateway, tmp_path, case):
    first, again, tool = COPIES[case](request, sellbox, gateway, tmp_path)
    assert first.returncode == 11, first.stdout + first.stderr
    assert again.returncode == 11, again.stdout + again.stderr
    err = json.loads(again.stdout)["error"]
    assert err["reason"] in UNKNOWN, err
    claim = err["details"].get("claimPath") or err["details"]["outcomeUnknown"][0]["claimPath"]
    assert "/write-claims/" in claim and str(tmp_path / "B") not in claim, err
    assert len(sends(gateway, tool)) == 1, case  # the lost one alone


RANGE = "query_conversation_msg_timeRange"


class ReadableReplyFake(ReplyFake):
    """The reply road whose conversations can be read back by time range:
    every send is kept as a message stamped when it arrived."""

    def __init__(self, gateway):
        self.stamped = []
        super().__init__(gateway)

    def answer(self, call):
        args = self._arguments(call)
        if call.get("name") == SEND:
            request = args.get("sendRequest", args)
            with self.lock:
                self.stamped.append((request.get("conversationID"), int(time.time() * 1000), request.get("content")))
        if call.get("name") == RANGE:
            start, end = int(args["startTime"]), int(args["endTime"])
            with self.lock:
                rows = [{"messageId": f"s{n}", "senderZelId": 1001, "content": text, "sendTime": at}
                        for n, (cid, at, text) in enumerate(self.stamped)
                        if cid == args["conversationId"] and start <= at <= end]
            return 200, {"success": True, "data": {"messages": rows, "hasMore": False}}
        return super().answer(call)


readable = road_fixture(ReadableReplyFake)


def test_the_read_an_unknown_send_names_reaches_the_gateway_and_shows_the_message(readable):
    road = readable
    conversation = road.ids[0]
    path = road.reply_file(conversation, "Hello buyer")
    road.fake.send_replies.append((500, {"success": False, "errorMsg": "boom"}))
    err = refused(road.send_one(conversation, path, "--yes"), 11, "send_outcome_unknown")
    read = err["details"]["read_command"]
    assert read in err["next_action"], err
    # The rerun names the same read.
    again = refused(road.send_one(conversation, path, "--yes"), 11, "send_outcome_unknown")
    assert again["details"]["read_command"] == read, again
    words = shlex.split(read)
    assert words[0] == "sellbox" and "<" not in read, read
    # Spelt as the command's --help spells its flags.
    command = [w for w in words[1:] if not w.startswith("-")][:4]
    helped = road.sellbox.run(*command, "--help", env=road.gateway.env()).stdout
    flags = {w for w in words if w.startswith("--")}
    assert flags and flags <= set(re.findall(r"^\s+(?:-\w, )?(--[\w-]+)", helped, re.M)), (read, helped)
    before = len(road.gateway.tool_calls())
    shown = road.sellbox.run(*words[1:], env=road.gateway.env())
    assert shown.returncode == 0, shown.stdout + shown.stderr
    [call] = [c for c in road.gateway.tool_calls()[before:] if c["name"] == RANGE]
    assert call["arguments"]["conversationId"] == conversation, call
    doc = json.loads(shown.stdout)
    assert not doc.get("meta", {}).get("skipped"), doc
    assert "Hello buyer" in shown.stdout, shown.stdout


class TokenlessReplyFake(ReplyFake):
    """The chat token tool answers an empty object: no reply can be sent."""

    def answer(self, call):
        if call.get("name") == "get_communication_chatToken":
            return 200, {}
        return super().answer(call)


tokenless = road_fixture(TokenlessReplyFake)


def declared_exits(sellbox, path):
    r = sellbox.run("schema", path, "--format", "json")
    assert r.returncode == 0, r.stdout + r.stderr
    found = []

    def walk(node):
        if isinstance(node, dict):
            for key, value in node.items():
                if key == "exit_codes":
                    found.extend((e["code"], e["reason"]) for e in value)
                else:
                    walk(value)
        elif isinstance(node, list):
            for value in node:
                walk(value)
    walk(json.loads(r.stdout))
    return set(found)


def test_a_plan_send_of_which_no_reply_went_out_fails_and_every_exit_seen_is_declared(tokenless, sellbox):
    road = tokenless
    road.seal()
    r = road.send_plan("--yes")
    err = refused(r, 1, "command_reported_failure", "send_message_all_failed")
    assert err["details"]["status"] == "failed" and err["details"]["successCount"] == 0, err
    assert len(err["details"]["items"]) == 2 and all(i["status"] == "failed" for i in err["details"]["items"]), err
    assert road.fake.sends == []
    seen = {(1, err["reason"])}

    # A lost answer, and a run stopped while the gateway holds the send.
    road.fake.answer = ReplyFake.answer.__get__(road.fake)
    conversation = road.ids[0]
    path = road.reply_file(conversation, "Hello")
    road.fake.send_replies.append((500, {"success": False, "errorMsg": "boom"}))
    seen.add((11, refused(road.send_one(conversation, path, "--yes"), 11)["reason"]))
    for sig, code, text in ((15, 143, "SIGTERM one"), (2, 130, "SIGINT one")):
        path = road.reply_file(road.ids[1], text)
        road.fake.held.clear()
        road.fake.stall(SEND)
        proc = road.send_one(road.ids[1], path, "--yes", background=True)
        try:
            assert road.fake.held.wait(60), "send-msg never arrived"
        finally:
            proc.send_signal(sig)
            out, _ = proc.communicate(timeout=60)
            road.fake.release()
        assert proc.returncode == code, out
        seen.add((code, json.loads(out)["error"]["reason"]))
    assert seen <= declared_exits(sellbox, "workflow.chat-analysis.send-message"), seen
