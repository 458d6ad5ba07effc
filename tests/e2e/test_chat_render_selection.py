"""render-selection-messages end to end over a select-buyers result: the
rendered reply_messages.md and its descriptor, partial and no-match answers,
and the refusals of bad scope flags and a mismatched account identity."""

import hashlib
import json
import pathlib
import stat

import pytest

from test_chat_ready_input import CA, D1, call, ok, ready_dataset, refused

RENDER = (*CA, "render-selection-messages")


@pytest.fixture
def selection(sellbox, messenger, tmp_path):
    """Two buyers of account 1001, both selected; the delivery root is tmp_path."""
    messenger.add(1001, D1, conversations=2, messages=2)
    ready = ready_dataset(sellbox, messenger, tmp_path / "out", "rs-1")
    ready = ready.get("data", ready)
    conversations = json.loads(open(ready["artifactFiles"]["conversations_ready.json"], encoding="utf-8").read())
    ids = sorted(c["conversationId"] for c in conversations["conversations"])
    req = tmp_path / "request.json"
    req.write_text(json.dumps({"schemaVersion": 1, "description": "d", "conversation": {"conversationIds": ids}}))
    out = ok(call(sellbox, *CA, "select-buyers", "--ready-manifest-file", ready["readyManifestFile"],
                  "--ready-token", ready["readyToken"], "--request-file", str(req),
                  "--output-dir", str(tmp_path / "sessions"), "--compact-output", "off"))
    return out.get("data", out)


def identity(tmp_path, self_id="1001"):
    path = tmp_path / "resolvedId" / "account_identity.json"
    path.parent.mkdir(exist_ok=True)
    path.write_text(json.dumps({"schemaVersion": 1, "CURRENT_SELF_ZELID": self_id, "otherMembers": []}))
    return "sha256:" + hashlib.sha256(path.read_bytes()).hexdigest()


def render(sellbox, sel, *args):
    return call(sellbox, *RENDER, "--selection-conversation-file", sel["selection_conversation_file"],
                "--selection-token", sel["selectionToken"], *args)


def data(r):
    p = ok(r)
    return p.get("data", p)


def test_all_selected_renders_the_bound_markdown(sellbox, selection, tmp_path):
    out = data(render(sellbox, selection, "--all-selected", "--identity-sha256", identity(tmp_path)))
    filter_root = tmp_path / "sessions" / selection["filter_id"]
    md_path = filter_root / "seller_reply" / "reply_messages.md"
    assert (out["status"], out["artifactMode"], out["currentSellerZelId"]) == ("completed", "reply", "1001")
    assert out["message_file"] == str(md_path)
    assert out["reply_plan_file"] == str(filter_root / "seller_reply" / "reply_plan.json")
    # The agent writes the context request where it is told: its folder is there, private.
    request = pathlib.Path(out["reply_context_request_file"])
    assert request == filter_root / ".runtime" / "chat-analysis" / "prepare_reply_context.json"
    assert request.parent.is_dir() and not request.exists()
    assert stat.S_IMODE(request.parent.stat().st_mode) == 0o700
    raw = md_path.read_bytes()
    assert out["message_artifact"] == {"bytes": len(raw), "sha256": "sha256:" + hashlib.sha256(raw).hexdigest()}
    assert (out["eligibleTargetCount"], out["ineligibleTargetCount"], out["notFound"]) == (2, 0, [])
    assert [t["messageCount"] for t in out["eligibleTargets"]] == [2, 2]
    text = raw.decode("utf-8")
    assert "# Selected buyer reply messages\n" in text and "- Replyable conversations: 2\n" in text
    assert text.count("|time|from|text|") == 2 and "hello 1" in text and "## Not replyable" not in text
    assert text.endswith("|\n") and not text.endswith("\n\n")


def test_partial_and_no_match_answers(sellbox, selection, tmp_path):
    sealed = json.loads(open(selection["selection_conversation_file"], encoding="utf-8").read())
    buyer = sealed["conversations"][0]["contactZelId"]
    out = data(render(sellbox, selection, "--contact-zel-ids", f" {buyer} ,404", "--identity-sha256", identity(tmp_path)))
    assert (out["status"], out["eligibleTargetCount"], out["notFound"]) == ("partial_success", 1, ["404"])
    md_path = tmp_path / "sessions" / selection["filter_id"] / "seller_reply" / "reply_messages.md"
    before = md_path.read_bytes()

    # Nobody requested is selected: answered without the identity, nothing written.
    out = data(render(sellbox, selection, "--contact-zel-ids", "404"))
    assert (out["status"], out["reason"], out["notFound"], out["ineligibleTargets"]) == \
        ("no_match", "no_replyable_buyers", ["404"], [])
    assert "currentSellerZelId" not in out

    # Another account handles every selected conversation.
    out = data(render(sellbox, selection, "--all-selected", "--identity-sha256", identity(tmp_path, "2002")))
    assert (out["status"], out["currentSellerZelId"], out["ineligibleTargetCount"]) == ("no_match", "2002", 2)
    assert {t["reason"] for t in out["ineligibleTargets"]} == {"seller_not_current_account"}
    assert md_path.read_bytes() == before


def test_refusals(sellbox, selection, tmp_path):
    sha = identity(tmp_path)
    refused(render(sellbox, selection, "--all-selected", "--contact-zel-ids", "1", "--identity-sha256", sha), 39,
            "conflicting_flags", "render_selection_scope_invalid", "exactly one of --contact-zel-ids or --all-selected")
    refused(render(sellbox, selection, "--all-selected"), 33, "missing_required_parameter",
            "render_selection_identity_sha256_required", "--identity-sha256 is required")
    refused(render(sellbox, selection, "--all-selected", "--identity-sha256", "sha256:" + "0" * 64), 30,
            "invalid_parameter_value", "render_selection_identity_sha256_mismatch",
            "account_identity.json does not match --identity-sha256")
    refused(call(sellbox, *RENDER, "--selection-conversation-file", selection["selection_conversation_file"],
                 "--selection-token", "sha256:" + "1" * 64, "--all-selected", "--identity-sha256", sha), 30,
            "invalid_parameter_value", "selection_snapshot_token_mismatch", "--selection-token does not match")


def test_a_missing_identity_file_names_the_command_that_writes_it(sellbox, selection, tmp_path):
    r = render(sellbox, selection, "--all-selected", "--identity-sha256", "sha256:" + "0" * 64)
    assert r.returncode == 30, r.stdout + r.stderr
    error = json.loads(r.stdout)["error"]
    assert error["subreason"] == "render_selection_identity_unreadable", error
    place = str(tmp_path / "resolvedId" / "account_identity.json")
    assert f'resolve-id --output-file "{place}"' in error["next_action"], error
