"""What an agent is told when a call fails, tried against the loopback
gateway: a write whose answer proves nothing (a reset after sending, a
time-out, a 5xx, a success without the id it creates) ends with its outcome
unknown and never invites a resend, and a workflow write keeps its claim so
that the rerun sends nothing; a read's retry flag, policy, delay and next
step agree; the selectors a compacted answer's receipt prints all work."""

import json
import pathlib
import re
import threading

import pytest

from e2e_support import SLOWDOWN, error_of
from fake_gateway import FakeGateway
from test_claimed_writes import CountingMarketplace, product_item
from test_gateway_calls import CHANGE, READ, listing
from test_logistics_workflow import assistant, run as logistics_run, state_dir  # noqa: F401  (fixture)


class Held:
    """An answer held until the test ends: the caller's --timeout ends the
    call while the request is in the gateway's hands."""

    def __init__(self):
        self.released = threading.Event()
        self.arrived = threading.Event()

    def __call__(self, request):
        self.arrived.set()
        self.released.wait(120 * SLOWDOWN)
        return {"success": True, "data": {}}


@pytest.fixture
def held():
    gate = Held()
    yield gate
    gate.released.set()


# Answers that leave a write's outcome unknown: (id, reply or "held").
UNKNOWN_ANSWERS = [
    ("reset after sending", (FakeGateway.RESET, None)),
    ("time-out", "held"),
    ("500", (500, b"upstream exploded")),
    ("503", (503, b"busy")),
    ("success without data", (200, {"success": True})),
]


def answer(gateway, path, reply, held):
    if reply == "held":
        gateway.reply("POST", path, 200, held)
    else:
        gateway.reply("POST", path, *reply)


def unknown_outcome(r, exit_code=11, reason="remote_write_outcome_unknown"):
    """The outcome-unknown answer: its exit, a flag, policy and delay that
    rule a retry out, and a step that says to check before sending again."""
    assert r.returncode == exit_code, r.stdout + r.stderr
    err = error_of(r)
    assert err["reason"] == reason, err
    assert err["retryable"] is False, err
    assert err.get("retry_policy", {"retryable": False})["retryable"] is False, err
    assert "retry_after_ms" not in err, err
    assert not err["next_action"].startswith("Retry"), err
    assert "change the request" not in err["next_action"], err
    return err


@pytest.mark.parametrize("case", UNKNOWN_ANSWERS, ids=[c[0] for c in UNKNOWN_ANSWERS])
def test_a_catalog_write_without_a_proving_answer_is_unknown_and_sent_once(sellbox, gateway, held, case):
    _, reply = case
    gateway.reply("GET", "/mcp/proxy/tools", 200, listing())
    answer(gateway, "/mcp/proxy", reply, held)
    env = gateway.env()
    r = sellbox.run(*CHANGE, "--timeout", "1", "--format", "json", env=env)
    err = unknown_outcome(r)
    assert len(gateway.received("POST", "/mcp/proxy")) == 1
    # The step names the read that shows what happened, and the command
    # only as the thing not to send before that read.
    assert "Do not send it again" in err["next_action"], err
    assert "First run `sellbox ulvo qk query-recent-conversation " in err["next_action"], err
    # The rerun of the very same write, compact or in full, sends nothing:
    # its claim stands until someone has checked.
    for mode in ("1", "0"):
        again = sellbox.run(*CHANGE, "--timeout", "1", "--format", "json", env=dict(env, SELLBOX_AGENT_MODE=mode))
        err = unknown_outcome(again)
        claim = pathlib.Path(err["details"]["claimPath"])
        assert claim.exists() and claim.is_relative_to(sellbox.config_dir), err
        assert len(gateway.received("POST", "/mcp/proxy")) == 1
    # Another message is another write; once the claim is deleted, the same
    # one may be sent once more.
    gateway.reply("POST", "/mcp/proxy", 200, {"success": True, "data": {"ok": True}})
    other = [a if a != "hi" else "hello" for a in CHANGE]
    assert sellbox.run(*other, "--format", "json", env=env).returncode == 0
    claim.unlink()
    assert sellbox.run(*CHANGE, "--format", "json", env=env).returncode == 0
    assert len(gateway.received("POST", "/mcp/proxy")) == 3
    assert not list(claim.parent.glob("*.claim"))


def test_a_catalog_write_declares_its_unknown_outcome_and_a_read_does_not(sellbox, gateway):
    gateway.reply("GET", "/mcp/proxy/tools", 200, listing())

    def exits(path):
        r = sellbox.run("schema", path, "--detail", "full", "--format", "json", env=gateway.env())
        assert r.returncode == 0, r.stdout + r.stderr
        doc = json.loads(r.stdout)
        doc = doc.get("data", doc)
        return {(e["code"], e["reason"]) for e in doc["exit_codes"]}

    assert (11, "remote_write_outcome_unknown") in exits("ulvo.qk.send-msg")
    assert (11, "remote_write_outcome_unknown") not in exits("ulvo.member.list")


def test_a_rate_limited_write_was_not_run_and_may_be_sent_again(sellbox, gateway):
    gateway.reply("GET", "/mcp/proxy/tools", 200, listing())
    gateway.reply("POST", "/mcp/proxy", 200, lambda request: (429, {"message": "slow down"}, {"Retry-After": "4"}))
    r = sellbox.run(*CHANGE, "--format", "json", env=gateway.env())
    err = error_of(r)
    assert (r.returncode, err["reason"], err["retryable"], err["retry_after_ms"]) == (11, "mcp_rate_limited", True, 4000)


# Read failures: (id, reply, delay the answer asks for).
READ_FAILURES = [
    ("500", (500, b"oops"), 1000),
    ("503", (503, b"busy"), 1000),
    ("429", (429, b"slow down"), 5000),
    ("429 with Retry-After", lambda request: (429, b"slow down", {"Retry-After": "7"}), 7000),
    ("reset", (FakeGateway.RESET, None), 1000),
    ("time-out", "held", 3000),
]


@pytest.mark.parametrize("case", READ_FAILURES, ids=[c[0] for c in READ_FAILURES])
def test_a_read_failure_s_flag_policy_delay_and_step_agree(sellbox, gateway, held, case):
    _, reply, delay = case
    gateway.reply("GET", "/mcp/proxy/tools", 200, listing())
    if callable(reply):
        gateway.reply("POST", "/mcp/proxy", 200, reply)
    else:
        answer(gateway, "/mcp/proxy", reply, held)
    for mode in ("1", "0"):
        r = sellbox.run(*READ, "--timeout", "1", "--format", "json", env=dict(gateway.env(), SELLBOX_AGENT_MODE=mode))
        assert r.returncode in (10, 11, 13), r.stdout + r.stderr
        err = error_of(r)
        assert err["retryable"] is True, err
        assert err["retry_policy"]["retryable"] is True and err["retry_policy"]["max_attempts"] >= 2, err
        assert err["retry_after_ms"] == delay, err
        step = err["next_action"]
        assert "etry" in step and "change the request" not in step and "Do not retry" not in step, err
        if reply != "held":
            assert "same command" in step, err


@pytest.mark.parametrize("case", [c for c in UNKNOWN_ANSWERS if c[1] != "held"] + [
    ("success without the product id", (200, {"success": True, "data": {}})),
    ("tool text without the product id",
     (200, {"success": True, "data": {"content": [{"type": "text", "text": '{"success":true,"data":{}}'}]}})),
], ids=lambda c: c[0])
def test_a_publish_without_a_proving_answer_keeps_its_claim_and_is_never_resent(sellbox, gateway, tmp_path, case):
    # A publish waits a minute for its answer; its time-out is the catalog
    # write's above, the same rule.
    _, reply = case
    product = tmp_path / "product.json"
    product.write_text(product_item("A"), encoding="utf-8")
    gateway.reply("POST", "/mcp/proxy", *reply)
    argv = ("--format", "json", "publishflow", "publish-from-json", "--input", str(product))
    for attempt in range(2):  # the run, then the rerun: one create in all
        r = sellbox.run(*argv, env=gateway.env())
        err = unknown_outcome(r)
        assert len(gateway.received("POST", "/mcp/proxy")) == 1, attempt
        # The item's folder claim, and the request's in the configuration
        # folder: the one named, found from wherever the item comes.
        assert len(list((tmp_path / "publish_items").glob("*.claim"))) == 1, (attempt, err)
        claims = list((sellbox.config_dir / "write-claims").glob("*.claim"))
        assert len(claims) == 1, (attempt, err)
        assert str(claims[0]) in json.dumps(err, ensure_ascii=False), err
    # Once the seller has checked, answered for it by a receipt, the claim
    # goes and nothing is sent.
    CountingMarketplace(gateway)
    item = tmp_path / "publish_items" / "item_001.json"
    (tmp_path / "publish_items" / "item_001.receipt.json").write_text('{"productId":"123","publishType":"product"}')
    done = sellbox.run(*argv, env=gateway.env())
    assert done.returncode == 0, done.stdout + done.stderr
    assert len(gateway.received("POST", "/mcp/proxy")) == 1 and item.exists()
    assert not list((tmp_path / "publish_items").glob("*.claim"))
    assert not list((sellbox.config_dir / "write-claims").glob("*.claim"))


LOGISTICS_ANSWERS = [c for c in UNKNOWN_ANSWERS if c[1] != "held"] + [
    ("success without a session", (200, {"success": True, "data": {"code": 0, "data": {}}})),
]


@pytest.mark.parametrize("case", LOGISTICS_ANSWERS, ids=[c[0] for c in LOGISTICS_ANSWERS])
def test_a_logistics_start_without_a_proving_answer_keeps_its_claim(sellbox, gateway, assistant, case):
    _, reply = case
    gateway.reply("POST", "/mcp/proxy", *reply)
    steps = []
    for attempt in range(2):
        r, doc = logistics_run(sellbox, gateway, "start", "ship", "boxes")
        err = unknown_outcome(r)
        assert len(gateway.received("POST", "/mcp/proxy")) == 1, attempt
        [claim] = state_dir(sellbox).glob("lg-start-*.claim")
        assert err["details"]["claimPath"] == str(claim)
        steps.append(err["next_action"])
    # The rerun the claim refuses is told what the first answer said.
    assert steps[0] == steps[1], steps


def receipt_selectors(receipt):
    """Every selector a compaction receipt prints: its jq list, its fields
    and the one its next step names."""
    named = re.search(r"--jq '([^']+)'", receipt["next_action"])
    assert named, receipt["next_action"]
    return receipt["artifact_id"], set(receipt["jq"]) | set(receipt["fields"]) | {named.group(1)}


@pytest.mark.parametrize("jq", [None, ".datasets"], ids=["object", "list"])
def test_every_selector_a_receipt_prints_works(sellbox, jq):
    args = ["workflow", "business-data", "catalog", "--format", "json"] + (["--jq", jq] if jq else [])
    r = sellbox.run(*args)
    assert r.returncode == 0, r.stdout + r.stderr
    artifact, selectors = receipt_selectors(json.loads(r.stdout))
    assert selectors
    for selector in sorted(selectors):
        got = sellbox.run("artifact", "get", artifact, "--jq", selector, "--format", "json")
        assert got.returncode == 0, (selector, got.stdout + got.stderr)


def test_resolve_id_names_the_shape_of_a_member_list_without_data(sellbox, gateway, tmp_path):
    gateway.reply("GET", "/mcp/proxy/tools", 200, listing())
    gateway.reply("POST", "/mcp/proxy", 200, {"success": True, "data": {"members": "none"}})
    out = tmp_path / "resolvedId" / "account_identity.json"
    r = sellbox.run("workflow", "chat-analysis", "resolve-id", "--output-file", str(out), "--format", "json",
                    env=gateway.env())
    assert r.returncode == 12, r.stdout + r.stderr
    err = error_of(r)
    assert err["reason"] == "mcp_invalid_response", err
    assert "an object with keys members" in err["message"], err
    assert "Fix the input" not in err["next_action"] and not out.exists()
    schema = sellbox.run("schema", "workflow.chat-analysis.resolve-id", "--format", "json", env=gateway.env())
    assert '"mcp_invalid_response"' in schema.stdout
