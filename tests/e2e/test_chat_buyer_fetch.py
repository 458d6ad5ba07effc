"""fetch-messages on a buyer snapshot (messages.json lands beside the buyer's
conversations.json, working files below the filter run's .runtime) and a
conversation filter result inherited into the filters directory of another
filter id."""

import json
import pathlib
import shutil
import time

import pytest

from e2e_support import error_with, poll_until_settled
from test_chat_fetch_messages import gw  # noqa: F401  (fixture: message tool and replies)

FETCH = ("workflow", "chat-analysis", "fetch-messages")


def yesterday():
    return time.strftime("%Y-%m-%d", time.gmtime(time.time() + 8 * 3600 - 86400))  # in CST


def write(path, doc):
    path.parent.mkdir(parents=True, exist_ok=True)
    path.write_text(json.dumps(doc))


def payload(result):
    assert result.returncode == 0, result.stdout + result.stderr
    return json.loads(result.stdout)


def refused(result, reason, subreason):
    return error_with(result, None, reason, subreason)


@pytest.fixture
def snapshot(tmp_path):
    """sessions/abcd1234/buyers/900_ann holding two conversations of buyer 900."""
    run = tmp_path / "sessions" / "abcd1234"
    buyer = run / "buyers" / "900_ann"
    day = yesterday()
    write(buyer / "conversations.json", {
        "meta": {"filter_id": "abcd1234", "scope": "abcd1234", "startDate": day, "endDate": day,
                 "contactZelId": "900"},
        "conversations": [{"conversationId": c, "sellerZelId": 500, "contactZelId": "900", "contactName": "Ann"}
                          for c in ("c1", "c2")]})
    return run, buyer


@pytest.mark.parametrize("extra", [(), ("--chunk-size", "1", "--all-pending")], ids=["direct", "parts-merged"])
def test_buyer_messages_land_beside_the_buyer_conversations(sellbox, gw, snapshot, extra):
    run, buyer = snapshot
    p = payload(sellbox.run(*FETCH, "--input-file", str(buyer / "conversations.json"), *extra, env=gw.env()))
    assert pathlib.Path(p["output_file"]) == buyer / "messages.json"
    doc = json.loads((buyer / "messages.json").read_text())
    assert doc["meta"]["buyerSnapshot"] is True and doc["meta"]["filter_id"] == "abcd1234"
    assert sorted(c["conversationId"] for c in doc["conversations"]) == ["c1", "c2"]
    # Working files (parts, manifests, checkpoints) stay out of the snapshot.
    assert (run / ".runtime" / "fetch-messages" / "900_ann").is_dir()
    assert {f.name for f in buyer.iterdir()} <= {"conversations.json", "messages.json", "messages.compact.md"}
    if extra:
        manifests = list((run / ".runtime" / "fetch-messages" / "900_ann").rglob("*manifest*.json"))
        assert manifests
        m = json.loads(manifests[0].read_text())
        assert m["buyerSnapshot"] is True and m["finalOutputFile"] == str(buyer / "messages.json")


def test_buyer_snapshot_refuses_output_dir_and_foreign_content(sellbox, gw, snapshot, tmp_path):
    run, buyer = snapshot
    staging = run / ".runtime" / "fetch-messages" / "900_ann"
    refused(sellbox.run(*FETCH, "--input-file", str(buyer / "conversations.json"), "--output-dir", str(staging),
                        env=gw.env()), "invalid_parameter_value", "buyer_message_output_dir_invalid")
    other = run / "buyers" / "901_bob" / "conversations.json"
    doc = json.loads((buyer / "conversations.json").read_text())
    doc["conversations"][1]["contactZelId"] = "901"
    write(other, doc)
    refused(sellbox.run(*FETCH, "--input-file", str(other), env=gw.env()),
            "invalid_parameter_value", "buyer_message_multiple_contacts")
    assert not (buyer / "messages.json").exists() and not other.with_name("messages.json").exists()
    assert not staging.exists()
    assert gw.received("POST", "/mcp/proxy") == []


def test_conversation_filter_result_is_inherited_into_another_filter_id(sellbox, gw, tmp_path):
    day = yesterday()
    source_dir = tmp_path / "sessions" / "abcd1234" / "filters"
    source = source_dir / "conversations_convfilter_country.json"
    write(source, {"meta": {"filter_id": "abcd1234", "scope": "abcd1234", "startDate": day, "endDate": day},
                   "conversations": [{"conversationId": "c1", "sellerZelId": 500, "contactZelId": "900"}]})
    target = tmp_path / "sessions" / "wxyz9876" / "filters"
    p = payload(sellbox.run(*FETCH, "--input-file", str(source), "--output-dir", str(target), env=gw.env()))
    inherited = target / "conversations_convfilter_inherited.json"
    assert pathlib.Path(p["output_file"]) == target / "messages_convfilter_inherited.json"
    doc = json.loads(inherited.read_text())
    assert doc["meta"]["filter_id"] == "wxyz9876" and doc["meta"]["sourceConversationFile"] == str(source)
    assert doc["count"] == 1 and (target / "conversations_convfilter_inherited.compact.md").exists()
    assert [c["conversationId"] for c in json.loads((target / "messages_convfilter_inherited.json").read_text())
            ["conversations"]] == ["c1"]

    second = source_dir / "conversations_convfilter_unread.json"
    write(second, json.loads(source.read_text()))
    refused(sellbox.run(*FETCH, "--input-file", str(second), "--output-dir", str(target), env=gw.env()),
            "invalid_input", "message_filter_inheritance_target_conflict")
    refused(sellbox.run(*FETCH, "--input-file", str(source), "--output-dir", str(target.parent), env=gw.env()),
            "invalid_parameter_value", "message_filter_inheritance_output_invalid")
    assert json.loads(inherited.read_text()) == doc


def test_background_worker_keeps_the_buyer_target(sellbox, gw, snapshot, tmp_path):
    run, buyer = snapshot
    worker = tmp_path / "sellbox-worker"
    shutil.copy2(sellbox.binary, worker)
    env = {**gw.env(), "SELLBOX_BIN": str(worker)}
    started = payload(sellbox.run(*FETCH, "--input-file", str(buyer / "conversations.json"), "--chunk-size", "1",
                                  "--all-pending", "--background", env=env))
    assert started["status"] == "started"
    status = poll_until_settled(sellbox, started, env)
    assert status["status"] == "completed", status
    assert pathlib.Path(status["output_file"]) == buyer / "messages.json"
    assert json.loads((buyer / "messages.json").read_text())["meta"]["buyerSnapshot"] is True
