"""Failures of the chat-analysis workflows reach an agent with the reason of
their cause and a text that names it: a held message-filter lock, a send
whose outcome is unknown after an HTTP 500, an interrupted blocking
download, a conversation page over the local record limit, a reply over the
gateway's size limit, a conversation without an activity time, and senders
that meet a live holder of the same message. Then the reply send's lease
under crashes: a sender killed at fixed points, and the empty lease a crash
between creating and writing it leaves, never make a message go out twice."""

import json
import os
import signal
import subprocess
import threading
import time

import pytest

from messenger_fake import MessengerFake, RECENT
from test_chat_filter_messages import FILTERS, FM, MESSAGES, fetched  # noqa: F401 (fixture)
from test_chat_ready_input import CA, D1
from test_chat_reply_road import SEND, ReplyFake, road_fixture
from e2e_support import SLOWDOWN

SECRET = "sk-live-7f3e9a1b2c4d"


def failure(r):
    """(exit code, error object) of a failed run's JSON envelope."""
    assert r.returncode != 0, r.stdout + r.stderr
    return r.returncode, json.loads(r.stdout)["error"]


def names_its_cause(err, *fragments):
    """The message is a label and a text, never the label alone; each
    fragment is in the message or in details."""
    label, _, text = err["message"].partition("：")
    assert label and text.strip(), err
    shown = err["message"] + json.dumps(err.get("details", {}), ensure_ascii=False)
    for fragment in fragments:
        assert fragment in shown, (fragment, err)
    assert "trace ID" not in err.get("next_action", "") or err.get("trace_id"), err


# --- the message-filter lock ------------------------------------------------

def _lease(lock, name, body):
    lock.mkdir(parents=True, exist_ok=True)
    (lock / name).write_text(body)
    return lock / name


@pytest.mark.parametrize("kind", ["held", "unreadable"])
def test_message_filter_lock_names_its_holder(sellbox, fetched, kind):  # noqa: F811
    lock = fetched / FILTERS / ".message-filter.lock"
    if kind == "held":
        token = f"1-{os.getpid()}-{'0' * 32}"
        lease = _lease(lock, f"{token}.json", json.dumps(
            {"schema": "chat_analysis_message_filter_lock_v2", "ownerToken": token, "pid": os.getpid(),
             "createdAt": time.strftime("%Y-%m-%dT%H:%M:%SZ", time.gmtime())}))
    else:
        # Cut short by a writer that may still be alive (this process).
        lease = _lease(lock, f"1-{os.getpid()}-{'1' * 32}.json", '{"schema":')
    r = subprocess.run([str(sellbox.binary), *FM, "--message-file", MESSAGES, "--behavior-id", "price_inquiry",
                        "--filter-description", "d"], env=sellbox.env, cwd=fetched, capture_output=True, text=True,
                       input="", timeout=60 * SLOWDOWN)
    code, err = failure(r)
    assert (code, err["reason"]) == (70, "message_filter_locked"), err
    names_its_cause(err, f"{lease}: another message filter is already running")
    assert lease.exists()


# --- the reply road -----------------------------------------------------------

class HoldingFake(ReplyFake):
    """The reply fake; `hold(tool)` makes that tool's calls wait until
    `let_go()`, with `arrived` set once one is waiting."""

    def __init__(self, gateway):
        self.holding = None
        self.arrived = threading.Event()
        self.gate = threading.Event()
        super().__init__(gateway)

    def hold(self, tool):
        self.holding = tool
        self.arrived.clear()
        self.gate.clear()

    def let_go(self):
        self.holding = None
        self.gate.set()

    def release(self):
        self.let_go()
        super().release()

    def answer(self, call):
        if self.holding is not None and call.get("name") == self.holding:
            self.arrived.set()
            self.gate.wait(60 * SLOWDOWN)
        return super().answer(call)


road = road_fixture(HoldingFake)


def test_unknown_outcome_after_http_500_shows_the_upstream_text_and_the_receipt(road):
    conversation = road.ids[0]
    path = road.reply_file(conversation, "Hello")
    road.fake.send_replies.append((500, {"success": False, "errorMsg": f"send queue exploded, token={SECRET}"}))
    code, err = failure(road.send_one(conversation, path, "--yes"))
    assert (code, err["reason"]) == (11, "send_outcome_unknown"), err
    details = err["details"]
    receipt = json.loads(open(details["receipt_file"]).read())
    assert receipt["status"] == "outcome_unknown" == details["receipt_status"]
    assert details["send_failure"]["reason"] == receipt["failureReason"] == "gateway_http_error"
    names_its_cause(err, "send queue exploded", 'status "outcome_unknown"')
    assert SECRET not in json.dumps(err)
    # A later try is refused with the same receipt and the failure kept in it.
    code, again = failure(road.send_one(conversation, path, "--yes"))
    assert again["details"]["receipt_file"] == details["receipt_file"]
    assert again["details"]["send_failure"]["reason"] == "gateway_http_error"
    assert len(road.fake.sent_to(conversation)) == 1


def test_senders_that_meet_a_live_holder_are_told_the_send_is_in_progress(road):
    conversation = road.ids[0]
    path = road.reply_file(conversation, "Hello")
    road.fake.hold(SEND)
    holder = road.send_one(conversation, path, "--yes", background=True)
    try:
        assert road.fake.arrived.wait(60 * SLOWDOWN), "send-msg never arrived"
        # The holder has written its attempt and is sending.
        others = [road.send_one(conversation, path, "--yes", background=True) for _ in range(5)]
        results = [p.communicate(timeout=60 * SLOWDOWN) + (p.returncode,) for p in others]
    finally:
        road.fake.let_go()
        out, err = holder.communicate(timeout=60 * SLOWDOWN)
    assert holder.returncode == 0, out + err
    for out, err, code in results:
        error = json.loads(out)["error"]
        assert (code, error["reason"]) == (30, "send_in_progress"), error
        assert error["message"].endswith("another process is already preparing or sending this exact message")
    assert len(road.fake.sent_to(conversation)) == 1


def _dead_pid():
    p = subprocess.Popen(["true"])
    p.wait()
    return p.pid


def _lock_dir(road, conversation, path):
    preview = json.loads(road.send_one(conversation, path, "--dry-run").stdout)
    preview = preview.get("data", preview)
    return preview["receiptFile"] + ".locks", preview["receiptFile"]


# Where a sender is killed, and what its rerun must do: a sender killed before
# its attempt is recorded leaves nothing that blocks, and the rerun sends;
# one killed while send-msg is on the wire leaves "attempting", which blocks.
CRASH_POINTS = [
    ("during_the_seller_check", "subaccount_query", "sent"),
    ("during_the_chat_token_fetch", "get_communication_chatToken", "sent"),
    ("during_send_msg", SEND, "blocked"),
]


@pytest.mark.parametrize("tool, rerun", [c[1:] for c in CRASH_POINTS], ids=[c[0] for c in CRASH_POINTS])
def test_a_sender_killed_at_a_fixed_point_never_sends_twice(road, tool, rerun):
    conversation = road.ids[0]
    path = road.reply_file(conversation, "Hello")
    lock_dir, receipt_file = _lock_dir(road, conversation, path)
    # send-msg is counted as it arrives, then held; the other tools are held
    # before they answer.
    if tool == SEND:
        road.fake.stall(SEND)
        arrived, let_go = road.fake.held, road.fake.release
    else:
        road.fake.hold(tool)
        arrived, let_go = road.fake.arrived, road.fake.let_go
    proc = road.send_one(conversation, path, "--yes", background=True)
    try:
        assert arrived.wait(60 * SLOWDOWN), f"{tool} never arrived"
        proc.send_signal(signal.SIGKILL)
        proc.communicate(timeout=30 * SLOWDOWN)
    finally:
        let_go()
    # The killed sender's lease is still there: only its death frees it.
    assert len(os.listdir(lock_dir)) == 1
    r = road.send_one(conversation, path, "--yes")
    if rerun == "sent":
        assert r.returncode == 0, r.stdout + r.stderr
        assert json.loads(open(receipt_file).read())["status"] == "sent"
        assert not os.path.exists(lock_dir)
        again = json.loads(road.send_one(conversation, path, "--yes").stdout)
        assert again.get("data", again)["deduplicated"] is True
    else:
        code, err = failure(r)
        assert (code, err["reason"]) == (11, "send_outcome_unknown"), err
        assert json.loads(open(receipt_file).read())["status"] == "attempting"
    # One send in all: the killed one, or the rerun's.
    assert len(road.fake.sent_to(conversation)) == 1


def test_the_empty_lease_of_a_crashed_sender_is_recovered(road):
    conversation = road.ids[0]
    path = road.reply_file(conversation, "Hello")
    lock_dir, receipt_file = _lock_dir(road, conversation, path)
    os.makedirs(lock_dir)
    # What a sender leaves when it dies between creating its lease and writing it.
    empty = os.path.join(lock_dir, f"1765000000000000000-{_dead_pid()}-{'a' * 32}.json")
    open(empty, "w").close()
    # The same, but its writer is alive (this process): it still blocks.
    live = os.path.join(lock_dir, f"1765000000000000001-{os.getpid()}-{'b' * 32}.json")
    open(live, "w").close()
    code, err = failure(road.send_one(conversation, path, "--yes"))
    assert (code, err["reason"]) == (30, "send_in_progress"), err
    assert road.fake.sent_to(conversation) == []
    os.remove(live)
    sent = json.loads(road.send_one(conversation, path, "--yes").stdout)
    assert sent.get("data", sent)["deduplicated"] is False, sent
    assert len(road.fake.sent_to(conversation)) == 1
    assert json.loads(open(receipt_file).read())["status"] == "sent"
    assert not os.path.exists(lock_dir)


@pytest.mark.parametrize("name, content", [("garbage.json", b"{not a lease"), ("empty.json", b""),
                                           ("1765000000000000002-{pid}-" + "c" * 32 + ".json", b"[]")],
                         ids=["garbage", "empty", "named_by_this_process"])
def test_a_damaged_lease_names_its_path_and_is_taken_over_once_abandoned(road, name, content):
    name = name.format(pid=os.getpid())
    conversation = road.ids[0]
    path = road.reply_file(conversation, "Hello")
    lock_dir, receipt_file = _lock_dir(road, conversation, path)
    os.makedirs(lock_dir)
    damaged = os.path.join(lock_dir, name)
    with open(damaged, "wb") as f:
        f.write(content)
    # Fresh, it may be a contender's lease being written: it blocks, and the
    # error says which file and what to do.
    code, err = failure(road.send_one(conversation, path, "--yes"))
    assert (code, err["reason"]) == (30, "send_in_progress"), err
    assert damaged in err["message"] + err.get("next_action", ""), err
    assert road.fake.sent_to(conversation) == []
    # Written long ago and owned by nobody who could still be writing it: taken over.
    old = time.time() - 3600
    os.utime(damaged, (old, old))
    r = road.send_one(conversation, path, "--yes")
    assert r.returncode == 0, r.stdout + r.stderr
    assert len(road.fake.sent_to(conversation)) == 1
    assert json.loads(open(receipt_file).read())["status"] == "sent"
    assert not os.path.exists(lock_dir)


# --- the blocking download ------------------------------------------------------

@pytest.fixture
def messenger(gateway):
    fake = StreamingMessenger(gateway)
    yield fake
    fake.release()


def blocking(sellbox, messenger, tmp_path, background=False):
    argv = [str(sellbox.binary), *CA, "run", "--mode", "blocking", "--output-dir", str(tmp_path / "out"),
            "--account-ids", "1001", "--start-date", str(D1), "--end-date", str(D1),
            "--analysis-request-id", "err-1"]
    env = dict(sellbox.env, **messenger.gateway.env())
    if background:
        return subprocess.Popen(argv, env=env, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                stderr=subprocess.PIPE, text=True)
    return subprocess.run(argv, env=env, input="", capture_output=True, text=True, timeout=120 * SLOWDOWN)


def _rows(n):
    return [{"conversationId": f"c{i}", "contactZelId": "90001", "lastMessageTime": 1} for i in range(n)]


class Oversized:
    """A reply just over the gateway's 32 MiB limit, streamed in pieces: held
    whole, it would raise the peak memory of the test process, which every
    later child started from it inherits as its own."""

    HEAD = b'{"success":true,"data":{"conversations":[],"hasMore":false,"pad":"'
    TAIL = b'"}}'
    PAD = (32 << 20) + 1

    def __len__(self):
        return len(self.HEAD) + self.PAD + len(self.TAIL)

    def pieces(self):
        yield self.HEAD
        piece = b"x" * (1 << 20)
        left = self.PAD
        while left > 0:
            yield piece[:min(left, len(piece))]
            left -= len(piece)
        yield self.TAIL


class StreamingMessenger(MessengerFake):
    """The messenger fake, able to stream an Oversized reply."""

    def write_reply(self, handler, status, payload):
        if not isinstance(payload, Oversized):
            return super().write_reply(handler, status, payload)
        # A caller that stops reading at its limit ends this with an OSError,
        # which the fake's handler passes over.
        handler.send_response(status)
        handler.send_header("Content-Type", "application/json")
        handler.send_header("Content-Length", str(len(payload)))
        handler.end_headers()
        for piece in payload.pieces():
            handler.wfile.write(piece)


# Replies are made when the test runs, so none stays in memory afterwards.
DOWNLOAD_ROWS = [
    ("page_over_the_local_record_limit",
     lambda: (200, {"success": True, "data": {"conversations": _rows(20000), "hasMore": False}}),
     30, "resource_limit_exceeded", ["holds 20000 entries, more than the limit of 10000 records"]),
    ("conversation_without_an_activity_time",
     lambda: (200, {"success": True, "data": {"conversations": [{"conversationId": "c1", "contactZelId": "90001"}],
                                              "hasMore": False}}),
     12, "mcp_invalid_response", ["Conversation source record has no parseable activity time"]),
    ("reply_over_the_gateway_size_limit", lambda: (200, Oversized()),
     12, "mcp_invalid_response", ["larger than 33554432 bytes (32 MiB)"]),
]


@pytest.mark.parametrize("reply, code, reason, causes", [r[1:] for r in DOWNLOAD_ROWS],
                         ids=[r[0] for r in DOWNLOAD_ROWS])
def test_a_failed_download_names_its_cause(sellbox, messenger, tmp_path, reply, code, reason, causes):
    messenger.fail(RECENT, reply())
    got, err = failure(blocking(sellbox, messenger, tmp_path))
    messenger.clear_failures()
    assert (got, err["reason"]) == (code, reason), err
    names_its_cause(err, *causes)


def test_an_interrupted_blocking_download_says_it_was_interrupted(sellbox, messenger, tmp_path):
    messenger.stall(RECENT)
    proc = blocking(sellbox, messenger, tmp_path, background=True)
    try:
        assert messenger.held.wait(60 * SLOWDOWN), "the download never reached the gateway"
        proc.send_signal(signal.SIGINT)
        out, err = proc.communicate(timeout=30 * SLOWDOWN)
    finally:
        proc.kill()
        messenger.release()
    error = json.loads(out)["error"]
    assert (proc.returncode, error["reason"]) == (130, "cli_wait_cancelled"), out + err
    names_its_cause(error, "interrupted before it finished")
    assert "超时" not in error["message"]


def test_a_retry_refused_by_the_source_ends_with_its_reason(sellbox, messenger, tmp_path):
    # A download stopped by a failing gateway, retried once the login lapsed.
    messenger.fail(RECENT, (502, "bad gateway"))
    got, _ = failure(blocking(sellbox, messenger, tmp_path))
    assert got == 13
    messenger.clear_failures()
    messenger.fail(RECENT, (401, {"success": False, "errorMsg": "token expired"}))
    r = subprocess.run([str(sellbox.binary), *CA, "retry", "--analysis-request-id", "err-1",
                        "--store-root", str(tmp_path / "out" / "download")],
                       env=dict(sellbox.env, **messenger.gateway.env()), input="", capture_output=True, text=True,
                       timeout=120 * SLOWDOWN)
    messenger.clear_failures()
    got, err = failure(r)
    assert (got, err["reason"]) == (20, "auth_error"), err
    assert "sellbox auth login" in err["next_action"], err
