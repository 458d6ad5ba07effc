"""seal-reply-preview end to end on a small Ready dataset: the whole reply
batch is written locally without a single request to the gateway, a
conversation with two schemes asks for a selection, unknown conversations end
in no_match, and a request outside the delivery's fixed path is refused."""

import hashlib
import json

import pytest

from e2e_support import error_with
from test_chat_ready_input import CA, D1, call, ok, ready_dataset, refused

SRP = (*CA, "seal-reply-preview")
SCHEMA = "chat-analysis-seal-reply-preview-request/v1"


def sha(data):
    return "sha256:" + hashlib.sha256(data).hexdigest()


class Delivery:
    def __init__(self, root, ready, ids):
        self.root = root
        self.sessions = root / "sessions"
        self.request = root / ".runtime" / "chat-analysis" / "params" / "seal-reply-preview.json"
        self.ready = ready
        self.ids = ids
        identity = root / "resolvedId" / "account_identity.json"
        identity.parent.mkdir(parents=True)
        identity.write_bytes(json.dumps({"schemaVersion": 1, "CURRENT_SELF_ZELID": "1001"}).encode())
        self.identity = sha(identity.read_bytes())

    def body(self, items, **over):
        body = {"schemaVersion": SCHEMA, "sourceReadyToken": self.ready["readyToken"],
                "sourceIdentitySha256": self.identity, "description": "follow up", "items": items}
        body.update(over)
        return body

    def run(self, sellbox, env, items=None, request_file=None, output_dir=None, **over):
        self.request.parent.mkdir(parents=True, exist_ok=True)
        self.request.write_text(json.dumps(self.body(items or [], **over)), encoding="utf-8")
        return call(sellbox, *SRP, "--ready-manifest-file", self.ready["readyManifestFile"],
                    "--ready-token", self.ready["readyToken"], "--identity-sha256", self.identity,
                    "--request-file", str(request_file or self.request),
                    "--output-dir", str(output_dir or self.sessions), env=env)


def one(cid, *replies, selected=None):
    item = {"conversationId": cid, "schemes": [{"schemeId": f"s{i}", "reply": r} for i, r in enumerate(replies)]}
    if selected is not None:
        item["selectedSchemeId"] = selected
    return item


@pytest.fixture
def delivery(sellbox, messenger, tmp_path):
    messenger.add(1001, D1, conversations=2, messages=2)
    ready = ready_dataset(sellbox, messenger, tmp_path / "out", "srp-1")
    ready = ready.get("data", ready)
    ids = sorted(c["conversationId"] for c in json.loads(
        open(ready["artifactFiles"]["conversations_ready.json"], encoding="utf-8").read())["conversations"])
    return Delivery(tmp_path / "delivery", ready, ids)


def data(r):
    p = ok(r)
    return p.get("data", p)


def test_whole_batch_is_sealed_without_remote_calls(sellbox, messenger, delivery):
    env = messenger.gateway.env()
    before = len(messenger.gateway.received())
    a, b = delivery.ids
    out = data(delivery.run(sellbox, env, [one(a, "Thanks <for> & asking"), one(b, "x", "Pick me", selected="s1")]))
    assert len(messenger.gateway.received()) == before

    assert (out["status"], out["requestedCount"], out["sealedCount"], out["skippedCount"]) == ("ready_to_send", 2, 2, 0)
    assert (out["sendableCount"], out["preflightFailureCount"], out["selectionRequiredCount"]) == (2, 0, 0)
    assert (out["contextMode"], out["enrichmentCallCount"], out["dryRunValidated"]) == ("chat_only", 0, True)
    assert out["skippedDetailAvailable"] is False and "skipped_file" not in out
    root = delivery.sessions / out["filter_id"]
    reply = root / "seller_reply"
    assert out["selection_conversation_file"] == str(root / ".runtime" / "selection_conversation.json")
    assert out["selectionToken"] == sha((root / ".runtime" / "selection_conversation.json").read_bytes())
    messages = (reply / "reply_messages.md").read_bytes()
    assert out["message_file"] == str(reply / "reply_messages.md")
    assert out["message_artifact"] == {"bytes": len(messages), "sha256": sha(messages)}
    assert out["draft_file"] == str(root / ".runtime" / "chat-analysis" / "reply_draft.json")
    assert out["reply_plan_file"] == str(reply / "reply_plan.json")

    md = (reply / "reply_context.md").read_bytes()
    assert md == (b"# Verified chat-only reply context\n\n- Remote enrichment: skipped\n"
                  b"- Source: exact token-bound reply messages\n")
    raw = (root / ".runtime" / "chat-analysis" / "reply_context.json").read_text(encoding="utf-8")
    context = json.loads(raw)
    assert raw.endswith("}\n") and raw.startswith('{\n  "schemaVersion"')
    assert (context["contextMode"], context["enrichmentSkipped"], context["deliveryMode"], context["status"]) == \
        ("chat_only", True, "preview", "completed")
    assert (context["filterId"], context["currentSellerZelId"]) == (out["filter_id"], "1001")
    assert context["sellerBasic"] == {"status": "not_requested"}
    assert context["messageArtifact"] == out["message_artifact"]
    assert context["modelContextArtifact"] == {"bytes": len(md), "sha256": sha(md)}
    assert [(i["conversationId"], i["sources"], i["directSendEligible"]) for i in context["items"]] == \
        [(a, {}, True), (b, {}, True)]
    assert context["generatedAt"].endswith("+08:00")

    draft = json.loads((root / ".runtime" / "chat-analysis" / "reply_draft.json").read_text(encoding="utf-8"))
    assert "skippedItems" not in draft
    plan_text = (reply / "reply_plan.json").read_text(encoding="utf-8")
    assert "\\u003cfor\\u003e \\u0026" in plan_text
    plan = json.loads(plan_text)
    assert plan["deliveryMode"] == "preview"
    assert [(i["conversationId"], i["selectedSchemeId"]) for i in plan["items"]] == [(a, None), (b, "s1")]


def test_skips_are_reported_and_the_rest_sealed(sellbox, messenger, delivery):
    env = messenger.gateway.env()
    a, b = delivery.ids
    out = data(delivery.run(sellbox, env, [one("nope", "x"), one(a, "fine"), one(b, "1", "2", "3", "4")]))
    assert (out["status"], out["requestedCount"], out["sealedCount"], out["skippedCount"]) == \
        ("partial_success", 3, 1, 2)
    assert out["skippedDetailAvailable"] is True
    rows = open(out["skipped_file"], encoding="utf-8").read().splitlines()
    assert rows[2] == "- skippedCount: 2" and rows[6:] == [
        "|1|nope|not_found|",
        f"|2|{b}|invalid_reply_scheme: each reply plan item must contain one to three schemes|"]
    draft = json.loads(open(out["draft_file"], encoding="utf-8").read())
    assert [i["conversationId"] for i in draft["items"]] == [a]
    assert draft["skippedItems"] == [
        {"conversationId": b, "reason": "invalid_reply_scheme: each reply plan item must contain one to three schemes"}]

    # Nothing left to seal: the command fails, named, the result in its
    # details; messages rendered, no draft or plan.
    out = error_with(delivery.run(sellbox, env, [one(a, " ")]), 1, "command_reported_failure",
                     "seal_reply_preview_failed")["details"]
    assert (out["status"], out["sealedCount"], out["skippedCount"], out["dryRunValidated"]) == ("failed", 0, 1, False)
    root = delivery.sessions / out["filter_id"]
    assert (root / "seller_reply" / "reply_messages.md").is_file()
    assert not (root / "seller_reply" / "reply_plan.json").exists()
    assert not (root / ".runtime" / "chat-analysis" / "reply_draft.json").exists()
    assert "message_file" not in out and "contextMode" not in out


def test_two_schemes_without_a_choice_require_a_selection(sellbox, messenger, delivery):
    a, _ = delivery.ids
    out = data(delivery.run(sellbox, messenger.gateway.env(), [one(a, "first", "second")]))
    assert (out["status"], out["sendableCount"], out["selectionRequiredCount"], out["sealedCount"]) == \
        ("selection_required", 0, 1, 1)
    assert json.loads(open(out["reply_plan_file"], encoding="utf-8").read())["items"][0]["selectedSchemeId"] is None


def test_unknown_conversations_end_in_no_match(sellbox, messenger, delivery):
    out = data(delivery.run(sellbox, messenger.gateway.env(), [one("nope-1", "x"), one("nope-2", "y")]))
    assert (out["status"], out["requestedCount"], out["sealedCount"], out["skippedCount"]) == ("no_match", 2, 0, 2)
    assert "sendableCount" not in out and "dryRunValidated" not in out
    assert out["skipped_file"] == str(delivery.sessions / out["filter_id"] / "reply-preview-skipped.compact.md")
    assert open(out["skipped_file"], encoding="utf-8").read().endswith("|1|nope-1|not_found|\n|2|nope-2|not_found|\n")
    assert not (delivery.sessions / out["filter_id"] / "seller_reply").exists()


def test_requests_that_do_not_belong_to_the_delivery_are_refused(sellbox, messenger, delivery, tmp_path):
    env = messenger.gateway.env()
    a, _ = delivery.ids
    items = [one(a, "x")]
    elsewhere = tmp_path / "seal-reply-preview.json"
    elsewhere.write_text(json.dumps(delivery.body(items)), encoding="utf-8")
    refused(delivery.run(sellbox, env, items, request_file=elsewhere), 30, "invalid_parameter_value",
            "seal_reply_preview_request_delivery_mismatch",
            f'--request-file must be the current delivery fixed path "{delivery.request}"')
    refused(delivery.run(sellbox, env, items, output_dir=delivery.root), 30, "invalid_parameter_value",
            "seal_reply_preview_output_delivery_mismatch", "must be the current delivery sessions directory")
    refused(delivery.run(sellbox, env, items, sourceReadyToken=sha(b"other")), 30, "invalid_content",
            "seal_reply_preview_request_ready_mismatch", "sourceReadyToken does not match --ready-token")
    refused(delivery.run(sellbox, env, items, sourceIdentitySha256=sha(b"other")), 30, "invalid_content",
            "seal_reply_preview_request_identity_mismatch", "sourceIdentitySha256 does not match --identity-sha256")
    assert not delivery.sessions.exists() or not any(delivery.sessions.iterdir())
