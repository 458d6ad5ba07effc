"""A workflow write whose answer was lost is claimed by the request it
sent, wherever its input lies: the same input copied to another folder or
file, or the same reply from another scheme file, is not sent again."""

import json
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


COPIES = {"publish-from-json, product.json copied to another folder": publish_copied,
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
