"""select-buyers end to end on a Ready dataset from a blocking run against the
messenger fake: a sealed selection of exact conversation ids, no_match,
ambiguity in single mode, and the refusals of bad requests and Ready input."""

import hashlib
import json

import pytest

from test_chat_ready_input import CA, D1, call, ok, ready_dataset

SB = (*CA, "select-buyers")
PUBLIC = {"status", "snapshotMode", "filter_id", "selection_conversation_file", "selection_message_file",
          "selectionToken", "buyers_compact_file", "candidates_compact_file", "buyerCount",
          "conversationMatchedCount", "behaviorMatchedConversationCount", "candidateCount",
          "exactConversationRequestedCount", "exactConversationMatchedCount", "exactConversationSkippedCount",
          "exactConversationSkippedDetailAvailable", "exact_conversation_skipped_file", "partial", "warningCount",
          "failureCount", "conversationsWithoutActivityTimeCount", "conversationsWithoutCreateTimeCount",
          "timeFilterNote"}


@pytest.fixture
def dataset(sellbox, messenger, tmp_path):
    """Two conversations of two different buyers, each with messages."""
    messenger.add(1001, D1, conversations=2, messages=2)
    ready = ready_dataset(sellbox, messenger, tmp_path / "out", "sb-1")
    ready = ready.get("data", ready)
    ids = [c["conversationId"] for c in json.loads(
        open(ready["artifactFiles"]["conversations_ready.json"], encoding="utf-8").read())["conversations"]]
    return ready, sorted(ids)


def select(sellbox, ready, tmp_path, request, *extra, raw=None):
    req = tmp_path / "request.json"
    req.write_text(raw if raw is not None else json.dumps(request), encoding="utf-8")
    sessions = tmp_path / "sessions"
    args = ["--ready-manifest-file", ready["readyManifestFile"], "--ready-token", ready["readyToken"],
            "--request-file", str(req), "--output-dir", str(sessions)]
    return call(sellbox, *SB, *args, *extra), sessions


def data(p):
    return p.get("data", p)


def test_exact_ids_seal_a_selection_and_print_only_public_keys(sellbox, dataset, tmp_path):
    ready, ids = dataset
    request = {"schemaVersion": 1, "description": "d", "conversation": {"conversationIds": [ids[0]]}}
    r, sessions = select(sellbox, ready, tmp_path, request)
    out = data(ok(r))
    assert set(out) - {"meta", "success"} <= PUBLIC and {"warningCount", "failureCount"} <= set(out), set(out) - PUBLIC
    assert (out["status"], out["snapshotMode"], out["buyerCount"]) == ("completed", "selection", 1)
    assert (out["exactConversationRequestedCount"], out["exactConversationMatchedCount"]) == (1, 1)
    runtime = sessions / out["filter_id"] / ".runtime"
    conv = runtime / "selection_conversation.json"
    assert out["selection_conversation_file"] == str(conv)
    assert out["selection_message_file"] == str(runtime / "selection_message.json")
    assert (runtime / "selection_message.json").is_file()
    assert out["selectionToken"] == "sha256:" + hashlib.sha256(conv.read_bytes()).hexdigest()
    assert out["buyers_compact_file"] == str(sessions / out["filter_id"] / "buyers.compact.md")
    assert (sessions / out["filter_id"] / "buyers.compact.md").is_file()
    sealed = json.loads(conv.read_text(encoding="utf-8"))
    assert ids[0] in json.dumps(sealed) and ids[1] not in json.dumps(sealed)

    # --compact-output off prints the full result, without the internal key.
    r, _ = select(sellbox, ready, tmp_path, request, "--compact-output", "off")
    full = data(ok(r))
    assert full["readyToken"] == ready["readyToken"] and full["snapshotMode"] == "selection"
    assert "_internalExactConversationSkippedItems" not in full


def test_unknown_id_is_no_match_and_single_over_two_buyers_is_ambiguous(sellbox, dataset, tmp_path):
    ready, ids = dataset
    r, sessions = select(sellbox, ready, tmp_path,
                         {"schemaVersion": 1, "description": "d", "conversation": {"conversationIds": ["nope"]}})
    assert r.returncode == 0, r.stdout + r.stderr
    out = data(ok(r))
    assert (out["status"], out["snapshotMode"], out["buyerCount"], out["conversationMatchedCount"]) == \
        ("no_match", "none", 0, 0)
    assert out["exactConversationSkippedCount"] == 1
    assert not (sessions / out["filter_id"] / ".runtime").exists()

    r, sessions = select(sellbox, ready, tmp_path, {"schemaVersion": 1, "description": "d", "selectionMode": "single",
                                                    "conversation": {"conversationIds": ids}})
    out = data(ok(r))
    assert (out["status"], out["snapshotMode"], out["candidateCount"], out["buyerCount"]) == ("ambiguous", "none", 2, 0)
    run_dir = sessions / out["filter_id"]
    assert out["candidates_compact_file"] == str(run_dir / "candidates.compact.md")
    assert (run_dir / "candidates.compact.md").is_file()
    assert not (run_dir / ".runtime").exists()


BAD_REQUESTS = [
    ('{"schemaVersion":2,"description":"d","conversation":{"unread":true}}', "invalid_parameter_value",
     "selection request schemaVersion must be 1"),
    ('{"schemaVersion":1,"description":"  ","conversation":{"unread":true}}', "missing_required_parameter",
     "selection request description is required"),
    ('{"schemaVersion":1,"description":"d","conversation":{"country":"US","countries":["DE"]}}',
     "conflicting_parameter_aliases", "conversation.country and conversation.countries are mutually exclusive"),
    ('{"schemaVersion":1,"description":"d","conversation":{"unread":true}} {"schemaVersion":1}', "invalid_data",
     "must contain one JSON object"),
    ('{"schemaVersion":1,"description":"d","conversation":{"conversationIds":["a"],"conversationIds":["b"]}}',
     "invalid_data", "decode --request-file"),
]


@pytest.mark.parametrize("raw,reason,message", BAD_REQUESTS)
def test_bad_requests_are_refused_before_anything_is_written(sellbox, dataset, tmp_path, raw, reason, message):
    ready, _ = dataset
    r, sessions = select(sellbox, ready, tmp_path, None, raw=raw)
    assert r.returncode != 0, r.stdout
    err = json.loads(r.stdout)["error"]
    assert err["reason"] == reason and message in err["message"], err
    assert not sessions.exists()


def test_ready_input_errors(sellbox, messenger, dataset, tmp_path):
    ready, ids = dataset
    req = tmp_path / "r.json"
    req.write_text(json.dumps({"schemaVersion": 1, "description": "d", "conversation": {"conversationIds": ids}}))
    base = ("--request-file", str(req), "--output-dir", str(tmp_path / "s"))
    r = call(sellbox, *SB, *base)
    err = json.loads(r.stdout)["error"]
    assert r.returncode != 0 and err["reason"] == "missing_required_parameter", err
    assert "Ready input is required" in err["message"]
    r = call(sellbox, *SB, *base, "--ready-token", ready["readyToken"])
    err = json.loads(r.stdout)["error"]
    assert r.returncode != 0 and "--ready-manifest-file is required for direct Ready input" in err["message"], err

    only = ready_dataset(sellbox, messenger, tmp_path / "out2", "sb-c", "--include", "conversations")
    only = only.get("data", only)
    r = call(sellbox, *SB, "--ready-manifest-file", only["readyManifestFile"], "--ready-token", only["readyToken"],
             *base)
    err = json.loads(r.stdout)["error"]
    assert r.returncode != 0 and err["reason"] == "invalid_input", err
    assert err["subreason"] == "ready_dataset_messages_not_included", err
    assert "include.messages=true" in err["next_action"]


def test_behaviour_criteria_seal_or_end_in_no_match(sellbox, messenger, tmp_path):
    messenger.add(1001, D1, conversations=2)
    messenger.say(1001, "-0", "How much is the unit price?")
    ready = ready_dataset(sellbox, messenger, tmp_path / "out", "sb-b")
    ready = ready.get("data", ready)

    # Behaviour alone works over the whole dataset.
    r, sessions = select(sellbox, ready, tmp_path, {"schemaVersion": 1, "description": "price",
                                                    "messageBehavior": {"behaviorIds": ["price_inquiry"]}},
                         "--compact-output", "off")
    out = data(ok(r))
    assert (out["status"], out["buyerCount"], out["conversationMatchedCount"],
            out["behaviorMatchedConversationCount"]) == ("completed", 1, 2, 1)
    assert out["behavior_match_mode"] == "any" and out["behaviorApplied"] is True
    assert [m["conversationId"] for m in out["behaviorMatches"]] == ["1001-%s-0" % D1.strftime("%Y%m%d")]
    assert (sessions / out["filter_id"] / ".runtime" / "selection_conversation.json").is_file()

    # Conversation criteria that keep only the other buyer, then no behaviour match.
    r, sessions = select(sellbox, ready, tmp_path, {
        "schemaVersion": 1, "description": "price", "conversation": {"contactZelIds": ["90001"]},
        "messageBehavior": {"behaviorIds": ["price_inquiry"]}})
    out = data(ok(r))
    assert (out["status"], out["snapshotMode"], out["conversationMatchedCount"],
            out["behaviorMatchedConversationCount"]) == ("no_match", "none", 1, 0)
    assert not (sessions / out["filter_id"] / ".runtime").exists()


def test_a_time_filter_says_how_many_conversations_lacked_the_time_it_reads(sellbox, dataset, tmp_path):
    """The messenger's conversations carry lastMessageTime but no
    conversationModifyTime: the time filter still drops them, and says so."""
    ready, ids = dataset
    conversations = json.loads(open(ready["artifactFiles"]["conversations_ready.json"], encoding="utf-8").read())
    assert all(not c.get("conversationModifyTime") for c in conversations["conversations"])
    for since in ({"sinceDays": 30}, {"sinceHours": 48}, {"sinceDate": "2020-01-01"}):
        r, _ = select(sellbox, ready, tmp_path, {"schemaVersion": 1, "description": "d", "conversation": since})
        out = data(ok(r))
        assert out["status"] == "no_match", out
        assert out["conversationsWithoutActivityTimeCount"] == len(ids)
        assert out["timeFilterNote"].startswith(f"{len(ids)} of {len(ids)} conversations carry no "
                                                "conversationModifyTime")
        assert out["warningCount"] >= 1, out  # the note is a warning
    # The creation-time filter reads conversationCreateTime, which the
    # messenger's conversations lack too: it says so the same way.
    r, _ = select(sellbox, ready, tmp_path, {"schemaVersion": 1, "description": "d",
                                             "conversation": {"newInquiryWithinDays": 30}})
    out = data(ok(r))
    assert (out["status"], out["conversationsWithoutCreateTimeCount"]) == ("no_match", len(ids)), out
    assert f"{len(ids)} of {len(ids)} conversations carry no conversationCreateTime" in out["timeFilterNote"]
    assert out["warningCount"] >= 1, out
    # Without a time filter nothing is said of the field.
    r, _ = select(sellbox, ready, tmp_path, {"schemaVersion": 1, "description": "d",
                                             "conversation": {"conversationIds": [ids[0]]}})
    assert "conversationsWithoutActivityTimeCount" not in data(ok(r))
