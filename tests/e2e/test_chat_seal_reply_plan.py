"""`seal-reply-plan` over a reply batch built in the test, and the plan mode
of `send-message` in a dry run: the draft sealed into reply_plan.json, faulty
drafts refused before anything is written, and a preview that loads no
catalog and makes no request."""

import json

import pytest

from chat_reply_support import FILTER, SELLER, sha, write_rendered_selection
from e2e_support import ok_data, outcome_named_in_help

CA = ["workflow", "chat-analysis"]
CONVERSATIONS = [
    {"conversationId": "c1", "contactZelId": "11", "contactName": "Ann"},
    {"conversationId": "c2", "contactZelId": "22", "contactName": "Bo"},
]


def artifact(data):
    return {"bytes": len(data), "sha256": sha(data)}


def write_batch(root, mode="preview"):
    """A rendered selection and a prepared reply context, as the earlier
    commands of the road leave them."""
    filter_root, selection_bytes, rendered = write_rendered_selection(root, CONVERSATIONS)
    runtime = filter_root / ".runtime"
    reply = filter_root / "seller_reply"
    model = b"# Reply context\n"
    (reply / "reply_context.md").write_bytes(model)
    context = {"schemaVersion": "chat-analysis-prepared-reply-context/v1", "filterId": FILTER, "deliveryMode": mode,
               "messageArtifact": artifact(rendered), "currentSellerZelId": SELLER,
               "generatedAt": "2026-03-31T08:00:00+08:00", "status": "completed",
               "sellerBasic": {"status": "completed", "data": {"name": "shop"}},
               "items": [{"conversationId": c["conversationId"], "contactZelId": c["contactZelId"],
                          "countrySensitiveClaimsAllowed": False, "directSendEligible": True,
                          "sources": {"buyerBasic": {"status": "completed", "data": {}}}} for c in CONVERSATIONS],
               "modelContextArtifact": artifact(model)}
    (runtime / "chat-analysis" / "reply_context.json").write_text(json.dumps(context, indent=2) + "\n")
    return filter_root, {"--message-file": str(reply / "reply_messages.md"), "--message-sha256": sha(rendered),
                         "--selection-token": sha(selection_bytes),
                         "--draft-file": str(runtime / "chat-analysis" / "reply_draft.json")}


def seal(sellbox, args, draft, mode="preview"):
    with open(args["--draft-file"], "w", encoding="utf-8") as f:
        f.write(draft if isinstance(draft, str) else json.dumps(draft))
    flat = [x for pair in args.items() for x in pair]
    return sellbox.run(*CA, "seal-reply-plan", *flat, "--delivery-mode", mode)


def data(r):
    assert r.returncode == 0, r.stdout + r.stderr
    out = json.loads(r.stdout)
    return out.get("data", out)


def draft(items=None, skipped=None):
    d = {"schemaVersion": "chat-analysis-reply-draft/v1"}
    if items is not None:
        d["items"] = items
    if skipped is not None:
        d["skippedItems"] = skipped
    return d


def item(cid, *schemes, selected=None):
    return {"conversationId": cid, "schemes": [{"schemeId": s, "reply": f"Reply {s} <b>"} for s in schemes],
            "selectedSchemeId": selected}


def test_seal_writes_a_plan_bound_to_its_inputs(sellbox, tmp_path):
    root, args = write_batch(tmp_path)
    out = data(seal(sellbox, args, draft([item("c1", "b", "a"), item("c2", "x")])))
    plan_file = root / "seller_reply" / "reply_plan.json"
    assert out["reply_plan_file"] == str(plan_file)
    assert (out["status"], out["deliveryMode"], out["itemCount"], out["skippedCount"]) == \
        ("selection_required", "preview", 2, 0)
    assert out["selectionRequired"] == [{"conversationID": "c1", "schemeIds": ["a", "b"]}]
    raw = plan_file.read_bytes()
    assert out["reply_plan_artifact"] == artifact(raw)
    assert b"\\u003cb\\u003e" in raw and raw.endswith(b"}\n")
    assert oct(plan_file.stat().st_mode & 0o777) == "0o600"
    plan = json.loads(raw)
    assert plan["messageArtifact"] == artifact((root / "seller_reply" / "reply_messages.md").read_bytes())
    assert plan["contextArtifact"] == artifact((root / ".runtime" / "chat-analysis" / "reply_context.json").read_bytes())
    assert [i["selectedSchemeId"] for i in plan["items"]] == [None, None]


def test_direct_send_selects_a_lone_scheme(sellbox, tmp_path):
    root, args = write_batch(tmp_path, mode="direct_send")
    out = data(seal(sellbox, args, draft([item("c1", "x")], [{"conversationId": "c2", "reason": "spam"}]),
                    mode="direct_send"))
    assert (out["status"], out["skippedCount"]) == ("sealed", 1)
    assert out["skippedItems"] == [{"status": "skipped", "success": False, "conversationID": "c2", "reason": "spam"}]
    plan = json.loads((root / "seller_reply" / "reply_plan.json").read_text())
    assert plan["items"][0]["selectedSchemeId"] == "x"


REFUSED = [
    (draft([item("c1", "a")]), "reply draft must contain exactly one item for every eligible conversation"),
    (draft([item("c1", "bad id"), item("c2", "a")]), "reply plan contains an invalid schemeId or empty reply"),
    (draft([item("c1", "a"), item("c2", "a", selected="z")]), "selectedSchemeId does not reference an available scheme"),
    (dict(draft([item("c1", "a"), item("c2", "a")]), note="x"),
     'reply_draft.json schema is invalid: unknown field "note" (expected only schemaVersion, items, skippedItems)'),
    (dict(draft([item("c1", "a"), item("c2", "a")]), schemaVersion="v1"),
     'reply_draft.json schema is invalid: schemaVersion must be "chat-analysis-reply-draft/v1", found "v1"'),
    (draft([dict(item("c1", "a"), schemes="a"), item("c2", "a")]),
     'reply_draft.json schema is invalid: field "schemes" in reply item must be a list'),
    (draft([]), "reply_draft.json schema is invalid: items and skippedItems must name at least one conversation, "
                "found none"),
    (draft([item("c1", "a"), item("c2", "a")], [{"conversationId": "c2", "reason": "x"}]),
     "reply draft contains a duplicate conversationId across items and skippedItems"),
]


@pytest.mark.parametrize("bad,message", REFUSED)
def test_faulty_drafts_are_refused_and_nothing_is_written(sellbox, tmp_path, bad, message):
    root, args = write_batch(tmp_path)
    r = seal(sellbox, args, bad)
    assert r.returncode == 30, r.stdout + r.stderr
    err = json.loads(r.stdout)["error"]
    assert err["message"].endswith(message), err
    assert (err["reason"], err["subreason"]) == ("invalid_content", "reply_plan_contract_invalid")
    assert not (root / "seller_reply" / "reply_plan.json").exists()


def test_plan_dry_run_previews_without_any_request(sellbox, gateway, tmp_path):
    root, args = write_batch(tmp_path)
    data(seal(sellbox, args, draft([item("c1", "a")], [{"conversationId": "c2", "reason": "later"}])))
    plan = str(root / "seller_reply" / "reply_plan.json")
    r = sellbox.run(*CA, "send-message", "--reply-plan-file", plan, "--selection-token", args["--selection-token"],
                    "--dry-run", "--yes", env=gateway.env())
    out = data(r)
    assert (out["status"], out["dryRun"], out["requiresConfirmation"]) == ("ready_to_send", True, True)
    assert (out["filter_id"], out["itemCount"]) == (FILTER, 1)
    preview, skipped = out["items"]
    assert (preview["conversationID"], preview["schemeId"], preview["replyChars"]) == ("c1", "a", len("Reply a <b>"))
    assert preview["replySha256"] == sha("Reply a <b>".encode())
    assert preview["idempotencyKey"].startswith("chat-send-v1-")
    assert skipped["status"] == "skipped" and skipped["reason"] == "later"
    assert gateway.requests == []
    assert not (sellbox.config_dir / "chat-analysis").exists()

    r = sellbox.run(*CA, "send-message", "--reply-plan-file", plan, "--selection-token", args["--selection-token"],
                    env=gateway.env())
    assert r.returncode != 0
    assert json.loads(r.stdout)["error"]["reason"] == "confirmation_required"
    assert gateway.requests == []


class Chat:
    """The account, chat token and send tools; records every send."""

    def __init__(self):
        self.sent = []

    def __call__(self, request):
        call = request.json()
        name, args = call["name"], call.get("arguments") or {}
        if name == "subaccount_query":  # ulvo.member.list
            return {"success": True, "data": [{"self": True, "admin": True, "zelId": int(SELLER)}]}
        if name == "get_communication_chatToken":
            return {"success": True, "data": {"chatToken": "tok"}}
        if name == "send_msg":
            self.sent.append(args)
            return {"success": True, "data": {"success": True, "messageId": f"m{len(self.sent)}"}}
        return {"success": False, "errorMsg": f"unexpected tool {name}"}


def test_plan_send_delivers_each_reply_once(sellbox, gateway, tmp_path):
    root, args = write_batch(tmp_path)
    data(seal(sellbox, args, draft([item("c1", "a"), item("c2", "b", "a", selected="b")])))
    chat = Chat()
    gateway.serve_tools([])
    gateway.reply("POST", "/mcp/proxy", 200, chat)
    send = (*CA, "send-message", "--reply-plan-file", str(root / "seller_reply" / "reply_plan.json"),
            "--selection-token", args["--selection-token"], "--yes")
    first = data(sellbox.run(*send, env=gateway.env()))
    assert (first["status"], first["successCount"], first["failureCount"]) == ("completed", 2, 0), first
    assert [(i["conversationID"], i["schemeId"], i["deduplicated"]) for i in first["items"]] == \
        [("c1", "a", False), ("c2", "b", False)]
    assert len(chat.sent) == 2

    again = data(sellbox.run(*send, env=gateway.env()))
    assert (again["status"], again["successCount"]) == ("completed", 2), again
    assert [i["deduplicated"] for i in again["items"]] == [True, True]
    assert len(chat.sent) == 2, "a sent reply is never sent again"


def blank_first_reply(plan):
    plan["items"][0]["schemes"][0]["reply"] = "  "


NOTHING_TO_SEND = [
    # draft, hand edit of the sealed plan, dry-run status, --yes status, failureCount
    (draft(None, [{"conversationId": "c1", "reason": "spam"}, {"conversationId": "c2", "reason": "closed"}]),
     None, "completed", "completed", 0),
    (draft([item("c1", "a")], [{"conversationId": "c2", "reason": "closed"}]), blank_first_reply, "failed", "failed", 1),
    (draft([item("c1", "a", "b"), item("c2", "a")]), None, "selection_required", "selection_required", None),
]


@pytest.mark.parametrize("sealed_draft,edit,dry_status,yes_status,failures", NOTHING_TO_SEND)
def test_plans_with_nothing_to_send_make_no_request(sellbox, gateway, tmp_path, sealed_draft, edit, dry_status,
                                                    yes_status, failures):
    root, args = write_batch(tmp_path)
    data(seal(sellbox, args, sealed_draft))
    plan_file = root / "seller_reply" / "reply_plan.json"
    if edit:
        plan = json.loads(plan_file.read_text())
        edit(plan)
        plan_file.write_text(json.dumps(plan, indent=2) + "\n")
    send = (*CA, "send-message", "--reply-plan-file", str(plan_file), "--selection-token", args["--selection-token"])
    dry = data(sellbox.run(*send, "--dry-run", env=gateway.env()))
    assert dry["status"] == dry_status, dry
    assert dry.get("requiresConfirmation", False) is False
    if yes_status == "failed":
        # Not one reply went out: the send failed, every item in the error.
        r = sellbox.run(*send, "--yes", env=gateway.env())
        assert r.returncode == 1, r.stdout + r.stderr
        err = json.loads(r.stdout)["error"]
        assert (err["reason"], err["subreason"]) == ("command_reported_failure", "send_message_all_failed"), err
        sent = err["details"]
        outcome_named_in_help(sellbox, [*CA, "send-message"], "failed")  # a dry run's
    else:
        sent = data(sellbox.run(*send, "--yes", env=gateway.env()))
    assert sent["status"] == yes_status, sent
    if failures is not None:
        assert (sent["successCount"], sent["failureCount"]) == (0, failures)
    assert gateway.requests == []


def test_the_draft_written_from_its_schema_example_is_sealed(sellbox, tmp_path):
    node = ok_data(sellbox.run("schema", "workflow.chat-analysis.seal-reply-plan", "--detail", "full"))
    described = node["input_files"]["draft-file"]
    assert described["format"] == "json" and "reply_draft.json" in described["description"]
    assert node["input_files"]["message-file"]["format"] == "markdown"
    # The example answers the one conversation the example chain selects; the
    # batch here holds a second, which the agent skips as the description shows.
    example = described["schema"]["example"]
    assert [i["conversationId"] for i in example["items"]] == ["c1"] and not example.get("skippedItems")
    assert '{"conversationId": "c2", "reason": "spam"}' in described["description"]
    root, args = write_batch(tmp_path)
    out = data(seal(sellbox, args, {**example, "skippedItems": [{"conversationId": "c2", "reason": "spam"}]}))
    assert (out["status"], out["itemCount"], out["skippedCount"]) == ("sealed", 1, 1)


@pytest.mark.parametrize("command", ["prepare-reply-context", "seal-reply-plan"])
def test_a_reply_step_before_the_messages_are_rendered_names_the_render(sellbox, tmp_path, command):
    root, args = write_batch(tmp_path)
    (root / "seller_reply" / "reply_messages.md").unlink()
    if command == "prepare-reply-context":
        args = {**{k: v for k, v in args.items() if k != "--draft-file"},
                "--request-file": str(root / ".runtime" / "chat-analysis" / "prepare_reply_context.json")}
    r = sellbox.run(*CA, command, *[x for pair in args.items() for x in pair], "--delivery-mode", "preview")
    err = json.loads(r.stdout)["error"]
    assert (r.returncode, err["reason"], err["subreason"]) == (30, "invalid_content", "reply_plan_contract_invalid")
    assert f"has not been rendered yet: {args['--message-file']} does not exist" in err["message"], err
    assert (f"sellbox workflow chat-analysis render-selection-messages --selection-conversation-file "
            f"{root}/.runtime/selection_conversation.json --selection-token {args['--selection-token']}") \
        in err["next_action"], err


def test_sealing_before_the_context_is_prepared_names_the_command(sellbox, tmp_path):
    root, args = write_batch(tmp_path)
    (root / ".runtime" / "chat-analysis" / "reply_context.json").unlink()
    r = seal(sellbox, args, draft([item("c1", "a"), item("c2", "x")]))
    assert r.returncode != 0
    err = json.loads(r.stdout)["error"]
    assert "has not been prepared yet" in err["message"], err
    step = err["next_action"]
    assert "sellbox workflow chat-analysis prepare-reply-context --request-file" in step, err
    assert args["--message-file"] in step and args["--message-sha256"] in step and "--delivery-mode preview" in step
    assert not (root / "seller_reply" / "reply_plan.json").exists()


def test_sealing_in_another_mode_than_the_context_names_the_prepare_for_it(sellbox, tmp_path):
    root, args = write_batch(tmp_path, mode="preview")
    r = seal(sellbox, args, draft([item("c1", "a"), item("c2", "x")]), mode="direct_send")
    assert r.returncode == 30, r.stdout + r.stderr
    err = json.loads(r.stdout)["error"]
    assert "prepared for delivery mode preview, not direct_send" in err["message"], err
    step = err["next_action"]
    assert "sellbox workflow chat-analysis prepare-reply-context --request-file" in step, err
    assert args["--message-file"] in step and "--delivery-mode direct_send" in step, err
    assert "Fix the input" not in step
    assert not (root / "seller_reply" / "reply_plan.json").exists()
