"""The seller-reply road end to end against the messenger fake: resolve-id,
select-buyers, render-selection-messages, prepare-reply-context,
seal-reply-plan and send-message on a small Ready dataset, with real
receipts under the configuration directory.

The fake answers the member list, the enrichment tools, chat tokens and
send-msg as well as the two download tools. Every send-msg is recorded with
its conversation, and can be scripted to reject, reset the connection or
stall until released."""

import hashlib
import json
import pathlib
import signal
import subprocess
import time

import pytest

from fake_gateway import FakeGateway
from messenger_fake import MessengerFake
from test_chat_ready_input import CA, D1, ready_dataset
from e2e_support import SLOWDOWN, error_with as refused

SELLER = "1001"
MEMBERS = "subaccount_query"
SEND = "send_msg"
# The gateway's envelope around the tool's own answer.
UNAVAILABLE = (200, {"success": True, "data": {"success": False, "errorCode": "2",
                                               "errorMsg": "receiver not exist or not enabled"}})


class ReplyFake(MessengerFake):
    """The messenger plus the tools of the reply road."""

    def __init__(self, gateway):
        self.members = [{"self": True, "admin": True, "zelId": SELLER, "firstName": "Ann", "lastName": "Lee"},
                        {"self": False, "admin": False, "zelId": "2002", "firstName": "Bo", "lastName": "Ma"}]
        self.sends = []          # sendRequest of every send-msg, in arrival order
        self.send_replies = []   # scripted (status, body) for the next sends; RESET aborts the connection
        self.send_delay = 0.0
        self.member_failures = 0  # next member lists that fail
        self.member_calls = 0
        self.next_id = 0
        super().__init__(gateway)

    def answer(self, call):
        tool = call.get("name")
        args = self._arguments(call)
        if tool == MEMBERS:
            with self.lock:
                self.member_calls += 1
                if self.member_failures > 0:
                    self.member_failures -= 1
                    return 200, {"success": False, "errorCode": "DOWN", "errorMsg": "member service unavailable"}
            return 200, {"success": True, "data": self.members}
        if tool == "get_communication_chatToken":
            return 200, {"success": True, "data": {"chatToken": f"tok-{args.get('targetZelId')}",
                                                   "chatLink": "https://chat.example/x"}}
        if tool in ("get_seller_basic_info", "get_buyer_basic_info", "get_product_detail", "query_seller_knowledge"):
            return 200, {"success": True, "data": {"name": tool}}
        if tool != SEND:
            return super().answer(call)
        with self.lock:
            self.sends.append(args.get("sendRequest", args))
            reply = self.send_replies.pop(0) if self.send_replies else None
            self.next_id += 1
            n = self.next_id
        if self.send_delay:
            time.sleep(self.send_delay)
        if SEND in self.stalled:
            self.held.set()
            self._open.wait(120)
        return reply or (200, {"success": True, "data": {"success": True, "messageId": f"m-{n}",
                                                         "businessId": f"b-{n}"}})

    def sent_to(self, conversation):
        with self.lock:
            return [s for s in self.sends if s.get("conversationID") == conversation]


def data(r):
    assert r.returncode == 0, r.stdout + r.stderr
    p = json.loads(r.stdout)
    return p.get("data", p)


def sha(path):
    return "sha256:" + hashlib.sha256(pathlib.Path(path).read_bytes()).hexdigest()


class Road:
    """One delivery root with a sealed selection of the fake's two conversations."""

    def __init__(self, sellbox, fake, tmp_path):
        self.sellbox, self.fake, self.gateway = sellbox, fake, fake.gateway
        self.tmp = tmp_path  # the working directory of every run: a relative path lands here
        self.root = tmp_path / "delivery"
        self.sessions = self.root / "sessions"
        fake.add(SELLER, D1, conversations=2, messages=2)
        self.ready = ready_dataset(sellbox, fake, tmp_path / "out", "road-1")
        self.ready = self.ready.get("data", self.ready)
        ids = [c["conversationId"] for c in json.loads(
            pathlib.Path(self.ready["artifactFiles"]["conversations_ready.json"]).read_text())["conversations"]]
        self.ids = sorted(ids)
        req = tmp_path / "select.json"
        req.write_text(json.dumps({"schemaVersion": 1, "description": "reply",
                                   "conversation": {"conversationIds": self.ids}}))
        sel = data(self.run("select-buyers", "--ready-manifest-file", self.ready["readyManifestFile"],
                            "--ready-token", self.ready["readyToken"], "--request-file", str(req),
                            "--output-dir", str(self.sessions)))
        self.token = sel["selectionToken"]
        self.filter_root = self.sessions / sel["filter_id"]
        self.selection_file = sel["selection_conversation_file"]
        self.chat = self.filter_root / ".runtime" / "chat-analysis"
        self.messages = self.filter_root / "seller_reply" / "reply_messages.md"
        self.plan = self.filter_root / "seller_reply" / "reply_plan.json"

    def run(self, *args, env=None, background=False):
        full = dict(self.sellbox.env, **self.gateway.env(), **(env or {}))
        argv = [str(self.sellbox.binary), *CA, *args]
        if background:
            return subprocess.Popen(argv, env=full, cwd=self.tmp, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                    stderr=subprocess.PIPE, text=True)
        return subprocess.run(argv, env=full, cwd=self.tmp, input="", capture_output=True, text=True, timeout=120 * SLOWDOWN)

    def requests(self):
        return len(self.gateway.received())

    def identity(self):
        return data(self.run("resolve-id", "--output-file", str(self.root / "resolvedId" / "account_identity.json")))

    def render(self):
        out = data(self.run("render-selection-messages", "--selection-conversation-file", self.selection_file,
                            "--selection-token", self.token, "--identity-sha256", self.identity()["identitySha256"],
                            "--all-selected"))
        assert out["eligibleTargetCount"] == 2, out
        return out

    def prepare(self):
        self.render()
        self.chat.mkdir(parents=True, exist_ok=True)
        request = self.chat / "prepare_reply_context.json"
        request.write_text(json.dumps({"schemaVersion": "chat-analysis-reply-context-request/v1",
                                       "items": [{"conversationId": c} for c in self.ids]}))
        return data(self.run("prepare-reply-context", "--message-file", str(self.messages), "--message-sha256",
                             sha(self.messages), "--selection-token", self.token, "--request-file", str(request),
                             "--delivery-mode", "direct_send"))

    def draft(self, scheme="formal"):
        draft = self.chat / "reply_draft.json"
        draft.write_text(json.dumps({"schemaVersion": "chat-analysis-reply-draft/v1", "items": [
            {"conversationId": c, "schemes": [{"schemeId": scheme, "reply": f"Thanks for asking about {c}."}]}
            for c in self.ids]}))
        return ("--message-file", str(self.messages), "--message-sha256", sha(self.messages), "--selection-token",
                self.token, "--draft-file", str(draft), "--delivery-mode", "direct_send")

    def seal(self):
        self.prepare()
        return data(self.run("seal-reply-plan", *self.draft()))

    def send_plan(self, *extra, env=None, background=False):
        return self.run("send-message", "--reply-plan-file", str(self.plan), "--selection-token", self.token, *extra,
                        env=env, background=background)

    def reply_file(self, conversation, text, scheme="formal"):
        """Writes the conversation's reply where send-message expects it; the
        expected directory is the one a misplaced file is told about."""
        probe = self.filter_root / "seller_reply" / "x" / "conversations" / ("0" * 16) / "reply_probe.txt"
        err = refused(self.run("send-message", "--selection-token", self.token, "--reply-file", str(probe),
                               "--conversation-id", conversation, "--dry-run"),
                      30, "invalid_parameter_value", "send_message_directory_mismatch")
        directory = pathlib.Path(json.loads(err["message"].split("directory ", 1)[1]))
        directory.mkdir(parents=True, exist_ok=True)
        path = directory / f"reply_{scheme}.txt"
        path.write_text(text, encoding="utf-8")
        return path

    def send_one(self, conversation, path, *extra, env=None, background=False):
        return self.run("send-message", "--selection-token", self.token, "--reply-file", str(path),
                        "--conversation-id", conversation, *extra, env=env, background=background)

    def receipt(self, result):
        return json.loads(pathlib.Path(result["receiptFile"]).read_text())


def road_fixture(fake_class):
    """A `road` fixture over a fake of `fake_class`, released at the end."""
    @pytest.fixture
    def road(sellbox, gateway, tmp_path):
        fake = fake_class(gateway)
        try:
            yield Road(sellbox, fake, tmp_path)
        finally:
            fake.release()
    return road


road = road_fixture(ReplyFake)


def test_the_road_from_identity_to_one_send_per_message(road):
    ident = road.identity()
    assert (ident["CURRENT_SELF_ZELID"], ident["CURRENT_NAME"], ident["memberCount"]) == (SELLER, "Ann Lee", 2)
    doc = json.loads((road.root / "resolvedId" / "account_identity.json").read_text())
    assert [m["zelId"] for m in doc["otherMembers"]] == ["2002"]
    assert ident["identitySha256"] == sha(ident["identityFile"])

    sealed = road.seal()
    assert sealed["status"] == "sealed", sealed
    assert road.plan.is_file()

    before = road.requests()
    preview = data(road.send_plan("--dry-run", "--yes"))
    assert (preview["dryRun"], preview["requiresConfirmation"], preview["status"]) == (True, True, "ready_to_send")
    assert road.requests() == before
    refused(road.send_plan(), 30, "confirmation_required")
    assert road.requests() == before

    sent = data(road.send_plan("--yes"))
    assert (sent["status"], sent["successCount"], sent["failureCount"]) == ("completed", 2, 0), sent
    for item in sent["items"]:
        [request] = road.fake.sent_to(item["conversationID"])
        receipt = json.loads(pathlib.Path(item["receiptFile"]).read_text())
        assert request["receiverZelID"] == [int(receipt["contactZelId"]), int(SELLER)]
        assert request["content"] == f"Thanks for asking about {item['conversationID']}."
        assert item["idempotencyKey"].startswith("chat-send-v1-") and len(item["idempotencyKey"]) == 13 + 64
        assert (receipt["status"], receipt["attempt"], receipt["contentFile"]) == ("sent", 1, "reply_plan.json")

    again = data(road.send_plan("--yes"))
    assert again["successCount"] == 2 and all(i["deduplicated"] is True for i in again["items"]), again
    assert len(road.fake.sends) == 2


def test_draft_mode_seals_the_plan_then_sends_it_as_a_plan(road):
    road.prepare()
    refused(road.run("send-message", *road.draft(), "--reply-plan-file", str(road.plan), "--yes"),
            39, "conflicting_flags")
    refused(road.run("send-message", *road.draft("bad scheme"), "--dry-run"), 30, "invalid_content")
    assert not road.plan.exists()

    before = road.requests()
    preview = data(road.run("send-message", *road.draft(), "--dry-run"))
    assert (preview["status"], preview["replyPlanFile"]) == ("ready_to_send", str(road.plan)), preview
    assert road.plan.is_file() and road.requests() == before

    sent = data(road.run("send-message", *road.draft(), "--yes"))
    assert (sent["status"], sent["successCount"]) == ("completed", 2), sent
    assert sorted(s["conversationID"] for s in road.fake.sends) == road.ids


def test_seal_reply_preview_and_dry_runs_make_no_request(road):
    ident = road.identity()
    params = road.root / ".runtime" / "chat-analysis" / "params"
    params.mkdir(parents=True)
    request = params / "seal-reply-preview.json"
    request.write_text(json.dumps({
        "schemaVersion": "chat-analysis-seal-reply-preview-request/v1", "sourceReadyToken": road.ready["readyToken"],
        "sourceIdentitySha256": ident["identitySha256"], "description": "preview batch",
        "items": [{"conversationId": road.ids[0], "schemes": [{"schemeId": "short", "reply": "Hello!"}]}]}))
    before = road.requests()
    out = data(road.run("seal-reply-preview", "--ready-manifest-file", road.ready["readyManifestFile"],
                        "--ready-token", road.ready["readyToken"], "--identity-sha256", ident["identitySha256"],
                        "--request-file", str(request), "--output-dir", str(road.sessions)))
    assert road.requests() == before, out
    assert road.fake.sends == []

    path = road.reply_file(road.ids[0], "Hello buyer")
    before = road.requests()
    preview = data(road.send_one(road.ids[0], path, "--dry-run", "--yes"))
    assert (preview["dryRun"], preview["requiresConfirmation"], preview["schemeId"]) == (True, True, "formal")
    assert preview["idempotencyKey"].startswith("chat-send-v1-")
    assert not pathlib.Path(preview["receiptFile"]).exists()
    assert road.requests() == before


def test_single_reply_is_sent_once_and_a_changed_text_is_a_new_message(road):
    conversation = road.ids[0]
    path = road.reply_file(conversation, "  Hello buyer  \n")
    before = road.requests()
    refused(road.send_one(conversation, path), 30, "confirmation_required")
    assert road.requests() == before

    # The live seller check survives one failed member lookup.
    road.fake.member_failures = 1
    first = data(road.send_one(conversation, path, "--yes"))
    assert (first["deduplicated"], first["messageID"], first["businessID"]) == (False, "m-1", "b-1"), first
    assert road.fake.member_calls == 2
    [request] = road.fake.sent_to(conversation)
    assert request["content"] == "Hello buyer" and request["receiverZelID"][1] == int(SELLER)

    before = road.requests()
    repeat = data(road.send_one(conversation, path, "--yes"))
    assert (repeat["deduplicated"], repeat["idempotencyKey"]) == (True, first["idempotencyKey"])
    assert road.requests() == before

    path.write_text("Hello buyer!", encoding="utf-8")
    changed = data(road.send_one(conversation, path, "--yes"))
    assert changed["idempotencyKey"] != first["idempotencyKey"] and changed["deduplicated"] is False
    assert len(road.fake.sent_to(conversation)) == 2


def test_a_conversation_of_another_account_is_previewed_but_never_sent(road):
    conversation = road.ids[0]
    path = road.reply_file(conversation, "Hello")
    road.fake.members = [{"self": True, "zelId": "7777"}]
    assert data(road.send_one(conversation, path, "--dry-run"))["dryRun"] is True
    refused(road.send_one(conversation, path, "--yes"), 30, "seller_account_mismatch")
    assert road.fake.sends == []
    road.fake.members = [{"self": True, "zelId": SELLER}, {"self": True, "zelId": "7777"}]
    err = refused(road.send_one(conversation, path, "--yes"), 30, "self_not_found")
    assert "multiple self=true accounts" in err["message"]
    assert road.fake.sends == []
    # resolve-id refuses the same list rather than name a seller sending would not accept.
    err = refused(road.run("resolve-id", "--output-file", str(road.root / "resolvedId" / "account_identity.json")),
                  30, "self_not_found")
    assert "multiple self=true accounts" in err["message"]
    assert not (road.root / "resolvedId").exists()
    # A list with no self member is the service's answer: said as that, with
    # what can change it, never as an input to fix.
    road.fake.members = [{"self": False, "zelId": SELLER}, {"zelId": "7777"}]
    err = refused(road.run("resolve-id", "--output-file", str(road.root / "resolvedId" / "account_identity.json")),
                  30, "self_not_found")
    assert "answered 2 member(s), none marked self=true" in err["message"], err
    assert "service's answer" in err["next_action"] and "signed in" in err["next_action"], err
    assert "Fix the input" not in err["next_action"], err
    assert not (road.root / "resolvedId").exists()
    err = refused(road.run("resolve-id"), 33, "missing_required_parameter", "resolve_id_output_file_required")
    # The placeholder the step names is said where it is printed.
    assert "<DELIVERY_ROOT_ABS> is the task's delivery root" in err["next_action"], err
    assert "sessions/<filterId>/" in err["next_action"]


def test_recipient_unavailable_is_rejected_and_sent_again_as_attempt_two(road):
    conversation = road.ids[0]
    path = road.reply_file(conversation, "Hello")
    road.fake.send_replies.append(UNAVAILABLE)
    r = road.send_one(conversation, path, "--yes")
    assert r.returncode != 0, r.stdout
    err = json.loads(r.stdout)["error"]
    assert err["reason"] == "recipient_unavailable", err
    preview = data(road.send_one(conversation, path, "--dry-run"))
    receipt = json.loads(pathlib.Path(preview["receiptFile"]).read_text())
    assert (receipt["status"], receipt["attempt"], receipt["failureReason"]) == \
        ("rejected", 1, "recipient_unavailable")

    second = data(road.send_one(conversation, path, "--yes"))
    assert (second["attempt"], second["deduplicated"]) == (2, False), second
    assert road.receipt(second)["status"] == "sent"
    assert len(road.fake.sent_to(conversation)) == 2


def blocked_for_good(road, conversation, path, status):
    preview = data(road.send_one(conversation, path, "--dry-run"))
    assert json.loads(pathlib.Path(preview["receiptFile"]).read_text())["status"] == status
    before = road.requests()
    for _ in range(2):
        err = refused(road.send_one(conversation, path, "--yes"), 11, "send_outcome_unknown")
        assert err["retryable"] is False
    assert road.requests() == before
    assert len(road.fake.sent_to(conversation)) == 1


@pytest.mark.parametrize("reply", [(FakeGateway.RESET, None), (500, {"success": False, "errorMsg": "boom"}),
                                   (503, b"busy"), (200, {"success": True, "data": {}})],
                         ids=["reset", "500", "503", "success without a message id"])
def test_a_send_without_a_proving_answer_blocks_the_message(road, reply):
    conversation = road.ids[0]
    path = road.reply_file(conversation, "Hello")
    road.fake.send_replies.append(reply)
    err = refused(road.send_one(conversation, path, "--yes"), 11, "send_outcome_unknown")
    assert err["retryable"] is False and not err["next_action"].startswith("Retry"), err
    blocked_for_good(road, conversation, path, "outcome_unknown")


@pytest.mark.parametrize("sig,code", [(signal.SIGKILL, None), (signal.SIGTERM, 143), (signal.SIGINT, 130)],
                         ids=["SIGKILL", "SIGTERM", "SIGINT"])
def test_a_sender_stopped_while_the_gateway_holds_send_msg_blocks_the_message(road, sig, code):
    conversation = road.ids[0]
    path = road.reply_file(conversation, "Hello")
    road.fake.stall(SEND)
    proc = road.send_one(conversation, path, "--yes", background=True)
    try:
        assert road.fake.held.wait(60 * SLOWDOWN), "send-msg never arrived"
    finally:
        proc.send_signal(sig)
        out, _ = proc.communicate(timeout=30 * SLOWDOWN)
        road.fake.release()
    if code is not None:
        # Stopped with the message on its way: its unknown outcome names the
        # request's claim, as every write's does, and the receipt beside it;
        # its step points to both, never a plain rerun, and the rerun names
        # the same claim.
        assert proc.returncode == code, out
        err = json.loads(out)["error"]
        claim = err["details"]["claimPath"]
        assert err["reason"] == "send_outcome_unknown" and claim.endswith(".claim"), err
        assert pathlib.Path(claim).exists() and claim in err["next_action"], err
        assert pathlib.Path(err["details"]["receipt_file"]).exists(), err
        assert not err["next_action"].startswith("Rerun") and "list-conversation-msg" in err["next_action"], err
        again = refused(road.send_one(conversation, path, "--yes"), 11, "send_outcome_unknown")
        assert again["details"]["claimPath"] == claim and again["details"]["receipt_file"] in err["next_action"], again
    blocked_for_good(road, conversation, path, "attempting")


def test_relative_config_dir_and_changed_bytes_are_refused(road):
    conversation = road.ids[0]
    path = road.reply_file(conversation, "Hello")
    for extra in (["--dry-run"], ["--yes"]):
        r = road.send_one(conversation, path, *extra, env={"SELLBOX_CONFIG_DIR": "relative/config"})
        assert r.returncode == 30, r.stdout + r.stderr
        assert "SELLBOX_CONFIG_DIR must be an absolute path" in json.loads(r.stdout)["error"]["message"], r.stdout
    assert road.fake.sends == []

    road.seal()
    plan = road.plan.read_bytes()
    messages = road.messages.read_bytes()
    at = messages.index(b"# Selected buyer reply messages") + 2
    road.messages.write_bytes(messages[:at] + b"s" + messages[at + 1:])
    for extra in (["--dry-run"], ["--yes"]):
        err = refused(road.send_plan(*extra), 30, "invalid_content", "reply_plan_contract_invalid")
        assert "reply_messages.md" in err["message"], err
    road.messages.write_bytes(messages)

    digest = json.loads(plan)["messageArtifact"]["sha256"]
    flipped = digest[:-1] + ("0" if digest[-1] != "0" else "1")
    road.plan.write_bytes(plan.replace(digest.encode(), flipped.encode()))
    refused(road.send_plan("--yes"), 30, "invalid_content", "reply_plan_contract_invalid")
    assert road.fake.sends == []
    road.plan.write_bytes(plan)
    assert data(road.send_plan("--dry-run"))["status"] == "ready_to_send"


def test_eight_concurrent_senders_of_one_plan_send_each_message_once(road):
    road.seal()
    road.fake.send_delay = 0.3
    procs = [road.send_plan("--yes", background=True) for _ in range(8)]
    outputs = [p.communicate(timeout=120 * SLOWDOWN) for p in procs]
    for c in road.ids:
        assert len(road.fake.sent_to(c)) == 1, c
    for p, (out, err) in zip(procs, outputs):
        doc = json.loads(out)
        items = doc.get("data", doc)["items"] if doc["success"] else doc["error"]["details"]["items"]
        held = []
        for item in items:
            if item.get("status") == "sent":
                assert json.loads(pathlib.Path(item["receiptFile"]).read_text())["status"] == "sent"
            else:
                # Another sender held the lease; its attempt in flight is no
                # unknown outcome, since that sender is alive.
                assert item["reason"] == "send_in_progress", item
                held.append(item)
        # A run that met a message in flight elsewhere ends as a single send
        # would: 30, retryable; one that met none ends 0.
        if held:
            assert p.returncode == 30, out + err
            assert (doc["error"]["reason"], doc["error"]["retryable"]) == ("send_in_progress", True), doc
        else:
            assert p.returncode == 0 and doc["success"], out + err


def test_a_send_answer_of_the_documented_shape_counts_as_sent(road):
    road.seal()
    road.fake.send_replies = [(200, {"success": True, "data": {"success": True, "data": {"messageId": "m-doc"}}})]
    sent = data(road.send_plan("--yes"))
    assert (sent["status"], sent["successCount"]) == ("completed", 2), sent


def test_a_plan_send_whose_outcome_is_unknown_ends_so_with_its_step_and_a_dry_run_reads_the_receipts(road):
    """Of two buyers, the first is answered 500 (its outcome unknown), the
    second is sent: the run ends send_outcome_unknown naming the read, the
    item keeps its step, actions and receipt, and a dry run afterwards tells
    the sent buyer and the blocked one apart."""
    road.seal()
    road.fake.send_replies.append((500, {"success": False, "errorMsg": "send queue exploded"}))
    r = road.send_plan("--yes")
    err = refused(r, 11, "send_outcome_unknown")
    assert "list-conversation-msg" in err["next_action"], err
    items = {i["conversationID"]: i for i in err["details"]["items"]}
    [lost] = [i for i in items.values() if i.get("reason") == "send_outcome_unknown"]
    assert "this run's send attempt" in lost["error"], lost
    assert pathlib.Path(lost["receipt_file"]).is_file() and "list-conversation-msg" in lost["next_action"], lost
    assert lost["actions"] and "create a new approved reply" in lost["actions"][0], lost
    before = road.requests()
    preview = data(road.send_plan("--dry-run"))
    assert road.requests() == before
    statuses = {i["conversationID"]: i["status"] for i in preview["items"]}
    assert statuses[lost["conversationID"]] == "blocked", preview
    assert sorted(statuses.values()) == ["blocked", "sent"], preview
    assert preview["status"] != "ready_to_send", preview
    assert len(road.fake.sends) == 2


def test_eight_identical_sends_at_once_send_the_message_once_and_answer_alike(road):
    conversation = road.ids[0]
    path = road.reply_file(conversation, "Hello")
    road.fake.send_delay = 0.3
    procs = [road.send_one(conversation, path, "--yes", background=True) for _ in range(8)]
    outs = [(p.wait(timeout=120 * SLOWDOWN), p.communicate()[0]) for p in procs]
    assert len(road.fake.sent_to(conversation)) == 1, outs
    # The runs that waited answer from the receipt the first one wrote.
    assert [code for code, _ in outs] == [0] * 8, outs
    results = [json.loads(out) for _, out in outs]
    assert sum(r.get("data", r)["deduplicated"] is False for r in results) == 1, results


def test_a_plan_send_the_service_refuses_at_the_top_is_a_refusal_in_its_words_and_not_blocked(road):
    road.seal()
    road.fake.send_replies.append((200, {"success": False, "errorCode": "RECEIVER_BLOCKED",
                                         "errorMsg": "receiver blocked"}))
    out = json.loads(road.send_plan("--yes").stdout)
    items = out["error"]["details"]["items"] if "error" in out else out.get("data", out)["items"]
    [refused_item] = [i for i in items if i["status"] != "sent"]
    assert refused_item["reason"] == "mcp_upstream_rejected", refused_item
    assert "receiver blocked" in refused_item["error"], refused_item
    preview = data(road.send_plan("--dry-run"))
    assert "blocked" not in [i["status"] for i in preview["items"]], preview


class FirstSendAnsweredFake(ReplyFake):
    """Answers the first send-msg; holds every later one until released."""

    def answer(self, call):
        if call.get("name") == SEND:
            with self.lock:
                later = bool(self.sends)
            if later:
                self.stall(SEND)
        return super().answer(call)


stall_road = road_fixture(FirstSendAnsweredFake)


@pytest.mark.parametrize("sig,code", [(signal.SIGINT, 130), (signal.SIGTERM, 143)], ids=["SIGINT", "SIGTERM"])
def test_a_plan_send_stopped_during_its_second_message_names_the_one_sent(stall_road, sig, code):
    road = stall_road
    road.seal()
    proc = road.send_plan("--yes", background=True)
    try:
        assert road.fake.held.wait(60 * SLOWDOWN), "the second send-msg never arrived"
    finally:
        proc.send_signal(sig)
        out, _ = proc.communicate(timeout=30 * SLOWDOWN)
        road.fake.release()
    assert proc.returncode == code, out
    # The message on its way is the stop's answer (its outcome unknown), and
    # the one already sent is named beside it, as a partial result would.
    err = json.loads(out)["error"]
    sent, held = (s["conversationID"] for s in road.fake.sends)
    assert err["reason"] == "send_outcome_unknown" and held in err["next_action"], err
    details = err["details"]
    assert details["madeCount"] == 1, err
    [item] = details["madeItems"]
    assert (item["conversationID"], item["status"], item["messageID"]) == (sent, "sent", "m-1"), item
    assert pathlib.Path(item["receiptFile"]).is_file(), item
    assert sent in details["madeSteps"][0] and sent in err["next_action"], err


@pytest.mark.parametrize("road_of", ["one", "plan"])
def test_a_send_turned_away_by_a_rate_limit_ends_with_its_delay_and_the_rerun_sends_it(road, road_of):
    """Nothing was sent for a 429: the run ends with the limit and the delay
    the service named, the message was asked once, and nothing blocks the
    same send once the limit has passed."""
    limited = (429, {"success": False, "errorMsg": "too many requests"}, {"Retry-After": "9"})
    if road_of == "one":
        conversation = road.ids[0]
        path = road.reply_file(conversation, "Hello")
        send = lambda: road.send_one(conversation, path, "--yes")  # noqa: E731
        road.fake.send_replies.append(limited)
    else:
        road.seal()
        send = lambda: road.send_plan("--yes")  # noqa: E731
        road.fake.send_replies.extend([limited, limited])
    err = refused(send(), 11, "mcp_rate_limited")
    assert (err["retryable"], err["retry_after_ms"]) == (True, 9000), err
    assert "nothing was done" in err["next_action"], err
    asked = len(road.fake.sends)
    assert asked == (1 if road_of == "one" else 2), road.fake.sends
    schema = json.loads(road.sellbox.run("schema", "workflow.chat-analysis.send-message", "--detail", "full",
                                         "--format", "json").stdout)
    assert (11, "mcp_rate_limited") in {(e["code"], e["reason"]) for e in schema.get("data", schema)["exit_codes"]}
    again = data(send())
    assert len(road.fake.sends) == 2 * asked, again


@pytest.mark.parametrize("second", ["limited", "refused"])
def test_a_plan_partly_sent_says_at_its_top_what_to_do_and_the_longest_delay(road, second):
    road.seal()
    turned_away = {"limited": (429, {"success": False, "errorMsg": "too many requests"}, {"Retry-After": "9"}),
                   "refused": UNAVAILABLE}[second]
    road.fake.send_replies.extend([None, turned_away])
    sent = data(road.send_plan("--yes"))
    assert (sent["status"], sent["successCount"], sent["failureCount"]) == ("partial_success", 1, 1), sent
    step = sent["next_action"]
    assert "run this same command again" in step and "not sent again" in step, sent
    if second == "limited":
        assert sent["retry_after_ms"] == 9000 and "rate limited" in step, sent
    else:
        assert "retry_after_ms" not in sent and "items[].error" in step, sent
