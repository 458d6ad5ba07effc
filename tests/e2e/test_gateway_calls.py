"""Tool calls through the desktop gateway's proxy and catalog discovery, against
the loopback fake gateway: how each kind of reply ends a call and how often a
read and a change are sent, and where the command tree comes from when the
tool listing is live, short, empty, refused or not answered at all."""

import json
import pathlib
import time

import pytest

from fake_gateway import FakeGateway
from e2e_support import refused_port, error_of

TOOLS = json.loads((pathlib.Path(__file__).parent / "fixtures" / "gateway_tools_small.json").read_text())["tools"]

READ = ("ulvo", "member", "list")
# send-msg needs confirmation and its three required parameters.
CHANGE = ("ulvo", "qk", "send-msg", "--yes", "--receiverZelID", "[20056789]", "--content", "hi", "--chatToken", "tok")
# The same change against the seed catalog, which takes the request wrapped.
SEED_CHANGE = ("ulvo", "qk", "send-msg", "--yes", "--sendRequest",
               '{"receiverZelID":[20056789],"content":"hi","chatToken":"tok"}')


def listing(tools=TOOLS, total=None):
    return {"success": True, "data": {"tools": tools, "total": len(tools) if total is None else total}}


def unused_port_url():
    # Nothing listens there, so connections are refused.
    port = refused_port()
    return {"TARVO_LOCAL_GATEWAY_URL": f"http://127.0.0.1:{port}", "TARVO_GATEWAY_TOKEN": "test-token"}


def children(result):
    assert result.returncode == 0, result.stdout + result.stderr
    return {c["name"] for c in json.loads(result.stdout)["children"]}


@pytest.fixture
def live(gateway):
    gateway.reply("GET", "/mcp/proxy/tools", 200, listing())
    return gateway


def slow_reply(request):
    time.sleep(2.5)  # beyond the one-second --timeout of the calls below
    return {"success": True, "data": {}}


# (id, proxy reply, reason, exit code, POSTs of a read, retryable for a read, for a change)
REPLIES = [
    ("success", (200, {"success": True, "data": {"items": [1]}}), None, 0, 1, None, None),
    ("no data", (200, {"success": True}), "empty_tool_result", 10, 1, True, False),
    ("null data", (200, {"success": True, "data": None}), "empty_tool_result", 10, 1, True, False),
    ("undecodable", (200, b"<html>gateway restarting"), "decode_envelope_error", 12, 2, False, False),
    ("envelope failure", (200, {"success": False, "error": "boom"}), "gateway_error", 12, 1, False, False),
    ("envelope upstream timeout", (200, {"success": False, "error": {"msg": "upstream timeout"}}),
     "upstream_timeout", 10, 2, True, False),
    ("5xx upstream timeout", (502, b"java.net.ReadTimeoutException: Read timed out"),
     "upstream_timeout", 10, 2, True, False),
    ("payload upstream timeout", (200, {"success": True, "data": {"success": False, "errorMsg": "MCP call Timeout"}}),
     "upstream_timeout", 10, 2, True, False),
    ("payload rejected", (200, {"success": True, "data": {"success": False, "errorCode": "E42", "errorMsg": "库存不足"}}),
     "mcp_upstream_rejected", 11, 1, False, False),
    ("401", (401, b"bad token"), "gateway_auth_rejected", 20, 1, False, False),
    ("403", (403, b"forbidden"), "gateway_auth_rejected", 20, 1, False, False),
    ("503", (503, b"busy"), "gateway_http_error", 13, 2, True, False),
    ("500", (500, b"oops"), "gateway_http_error", 13, 2, True, False),
    ("404", (404, b"no route"), "gateway_http_error", 13, 1, False, False),
    ("422", (422, b"bad input"), "gateway_http_error", 13, 1, False, False),
    ("reset", (FakeGateway.RESET, None), "gateway_transport_error", 13, 2, True, False),
    ("no reply", (FakeGateway.CLOSE, None), "gateway_transport_error", 13, 2, True, False),
    ("time-out", (200, slow_reply), "gateway_timeout", 10, 2, True, False),
]


# The replies after which nobody knows whether a change took effect: the
# change ends with its outcome unknown (exit 11), whatever a read ends with.
UNKNOWN_FOR_A_CHANGE = {"no data", "null data", "undecodable", "envelope failure", "envelope upstream timeout",
                        "5xx upstream timeout", "payload upstream timeout", "503", "500", "reset", "no reply",
                        "time-out"}


# The failures whose retryability depends on the call: each states it.
DECIDED_RETRY = {"gateway_http_error", "empty_tool_result", "gateway_auth_rejected", "upstream_timeout",
                 "gateway_timeout"}


@pytest.mark.parametrize("command", [READ, CHANGE], ids=["read", "change"])
@pytest.mark.parametrize("case", REPLIES, ids=[c[0] for c in REPLIES])
def test_proxy_reply_ends_the_call(sellbox, live, case, command):
    name, reply, reason, exit_code, read_posts, read_retryable, change_retryable = case
    if command is CHANGE and name in UNKNOWN_FOR_A_CHANGE:
        reason, exit_code = "remote_write_outcome_unknown", 11
    live.reply("POST", "/mcp/proxy", *reply)
    r = sellbox.run(*command, "--timeout", "1", "--format", "json", env=live.env())
    assert r.returncode == exit_code, r.stdout + r.stderr
    posts = live.received("POST", "/mcp/proxy")
    mutating = command is CHANGE
    # Reads get a second attempt one second later on retryable failures; changes are sent once.
    assert len(posts) == (1 if mutating else read_posts)
    if len(posts) == 2:
        assert posts[1].at - posts[0].at >= 0.95
    if reason is None:
        assert json.loads(r.stdout)["items"] == [1]
        return
    error = error_of(r)
    assert (error["reason"], error["exit_code"]) == (reason, exit_code)
    # A failure whose retryability the call decides says it, and its next step agrees.
    retryable = change_retryable if mutating else read_retryable
    assert error.get("retryable", False) is retryable, error
    if reason in DECIDED_RETRY | {"remote_write_outcome_unknown"}:
        assert "retryable" in error, error
    assert retryable or not error.get("next_action", "").startswith("Retry"), error
    # A step never contradicts the flag.
    assert not retryable or "change the request" not in error.get("next_action", ""), error
    if reason == "gateway_http_error":
        assert error["subreason"] == f"http_status_{reply[0]}"


def test_second_read_attempt_can_succeed(sellbox, live):
    live.script("POST", "/mcp/proxy", [(FakeGateway.RESET, None), (200, {"success": True, "data": {"n": 2}})])
    r = sellbox.run(*READ, "--format", "json", env=live.env())
    assert r.returncode == 0, r.stdout + r.stderr
    assert json.loads(r.stdout)["n"] == 2
    assert len(live.received("POST", "/mcp/proxy")) == 2


@pytest.mark.parametrize("command,min_s", [(READ, 1.0), (SEED_CHANGE, 0.0)], ids=["read", "change"])
def test_refused_connection(sellbox, command, min_s):
    # Nothing listens, so discovery falls back to the seed at once, without a
    # second pass; the read then waits one second for its second attempt.
    # That a change is sent once is counted in the reply table above, not
    # timed here: a busy machine stretches a run by more than a second.
    started = time.monotonic()
    r = sellbox.run(*command, "--format", "json", env=unused_port_url())
    elapsed = time.monotonic() - started
    error = error_of(r)
    assert (r.returncode, error["reason"], error["retryable"]) == (13, "gateway_unreachable", True)
    assert elapsed >= min_s


def test_proxy_request_and_exact_trade_ids(sellbox, live):
    big = 9007199254740993  # 2**53 + 1: lost by a double
    live.reply("POST", "/mcp/proxy", 200,
               f'{{"success":true,"data":{{"tradeList":[{{"id":{big},"masterId":{big + 2}}}],"total":1}}}}'.encode())
    r = sellbox.run("ulvo", "trade", "list-trade-list-mcp", "--tradeId", str(big), "--format", "json",
                    env=live.env())
    assert r.returncode == 0, r.stdout + r.stderr
    assert json.loads(r.stdout)["tradeList"] == [{"id": str(big), "masterId": str(big + 2)}]
    (post,) = live.received("POST", "/mcp/proxy")
    assert post.headers["Content-Type"] == "application/json" and post.headers["Accept"] == "application/json"
    assert post.headers["Authorization"].startswith("Basic ")
    body = post.json()
    assert set(body) == {"arguments", "name"}  # no call trace, no RPC wrapper
    assert body["name"] == "queryTradeListMcp"
    assert body["arguments"]["fieldName_0"]["tradeId"] == str(big)


def test_live_listing_becomes_the_command_tree(sellbox, live):
    assert children(sellbox.run("ulvo", "qk", "--format", "json", env=live.env())) == {
        "query-recent-conversation", "send-msg"}
    assert children(sellbox.run("ulvo", "member", "--format", "json", env=live.env())) == {"list"}
    gets = live.received("GET", "/mcp/proxy/tools")
    assert len(gets) == 2  # one listing per invocation
    assert gets[0].headers["Accept"] == "application/json"
    assert gets[0].headers["Authorization"].startswith("Basic ")


SEED_ONLY = "ulvo-ads-showcase-mutate"  # a member tool of the seed, not of the fixture listing


WITHOUT_MEMBER = [t for t in TOOLS if t["name"] != "subaccount_query"]


@pytest.mark.parametrize("listings,cached", [
    ([listing()], True),
    ([listing(total=len(TOOLS) + 2)], False),
    # Complete by count, but it lacks the member service the cache has: suspect.
    ([listing(), listing(tools=WITHOUT_MEMBER)], True),
], ids=["complete", "short", "drops cached service"])
def test_only_a_complete_listing_is_cached(sellbox, gateway, listings, cached):
    for reply in listings:
        gateway.reply("GET", "/mcp/proxy/tools", 200, reply)
        # Every usable listing serves its tools ...
        assert "send-msg" in children(sellbox.run("ulvo", "qk", "--format", "json", env=gateway.env()))
    # ... but with the gateway gone, only a complete one stands in for it. The
    # cached catalog belongs to the gateway's address, so the gateway stops
    # rather than moving.
    env = gateway.env()
    gateway.stop()
    offline = children(sellbox.run("ulvo", "member", "--format", "json", env=env))
    assert offline == {"list"} if cached else SEED_ONLY in offline


@pytest.mark.parametrize("listing_reply", [(200, listing(tools=[], total=0)), None], ids=["empty", "no gateway"])
def test_seed_serves_without_usable_listing(sellbox, gateway, listing_reply):
    if listing_reply:
        gateway.reply("GET", "/mcp/proxy/tools", *listing_reply)
    env = gateway.env() if listing_reply else unused_port_url()
    qk = children(sellbox.run("ulvo", "qk", "--format", "json", env=env))
    assert {"query-recent-conversation", "send-msg", "list-conversation-msg"} <= qk
    assert SEED_ONLY in children(sellbox.run("ulvo", "member", "--format", "json", env=env))
    if listing_reply:
        gets = gateway.received("GET", "/mcp/proxy/tools")
        assert len(gets) == 4  # two passes per invocation
        assert gets[1].at - gets[0].at >= 0.95


# Listings that end discovery at once: no second pass, and no cache or seed fallback.
ENDING = [
    ("404", (404, b"no such route"), "catalog_load_failed", 51),
    ("503", (503, b"starting"), "catalog_load_failed", 51),
    ("refused listing", (200, {"success": False, "error": "tools not ready"}), "catalog_load_failed", 51),
    ("undecodable", (200, b"<html>"), "catalog_load_failed", 51),
    ("401", (401, b"bad token"), "gateway_auth_rejected", 20),
    # A bare listing without the gateway's envelope: an answer lacking what it must hold.
    ("no envelope", (200, {"tools": []}), "mcp_invalid_response", 12),
]


@pytest.mark.parametrize("case", ENDING, ids=[c[0] for c in ENDING])
def test_listing_error_ends_discovery(sellbox, gateway, case):
    _, reply, reason, exit_code = case
    gateway.reply("GET", "/mcp/proxy/tools", 200, listing())
    assert sellbox.run(*READ, "--format", "json", env=gateway.env()).returncode == 0  # leaves a cached catalog
    gateway.reply("GET", "/mcp/proxy/tools", *reply)
    r = sellbox.run(*READ, "--format", "json", env=gateway.env())
    error = error_of(r)
    assert (r.returncode, error["reason"], error["exit_code"]) == (exit_code, reason, exit_code)
    if reason in DECIDED_RETRY:
        assert error.get("retryable") is False, error
    assert len(gateway.received("GET", "/mcp/proxy/tools")) == 2
    assert len(gateway.received("POST", "/mcp/proxy")) == 1
    # Commands that need no catalog still run.
    assert sellbox.run("version", "--format", "json", env=gateway.env()).returncode == 0
    assert len(gateway.received("GET", "/mcp/proxy/tools")) == 2


def test_seed_tool_dry_run_without_gateway(sellbox):
    env = unused_port_url()
    r = sellbox.run(*READ, "--dry-run", "--format", "json", "--compact-output", "off", env=env)
    assert r.returncode == 0, r.stdout + r.stderr
    body = json.loads(r.stdout)
    endpoint = env["TARVO_LOCAL_GATEWAY_URL"] + "/mcp/proxy"
    assert body["data"] == {"dry_run": True, "transport": "kestrel-gateway", "endpoint": endpoint,
                            "tool": "list", "rpc_name": "subaccount_query", "params": {}}
    assert body["meta"]["mode"] == "dry_run" and body["meta"]["mutating"] is False


DEPRECATED = ("ulvo", "qk", "list-conversation-msg")
REPLACEMENT = "sellbox ulvo qk list-conversation-msg-time-range"


@pytest.mark.parametrize("agent", ["1", "0"], ids=["agent", "whole-envelope"])
def test_a_deprecated_tool_says_it_was_skipped_and_what_replaces_it(sellbox, gateway, agent):
    gateway.serve_tools([])
    env = dict(gateway.env(), SELLBOX_AGENT_MODE=agent)
    r = sellbox.run(*DEPRECATED, "--conversationId", "c1", "--format", "json", env=env)
    assert r.returncode == 0, r.stdout + r.stderr
    doc = json.loads(r.stdout)
    assert (doc["meta"]["skipped"], doc["meta"]["reason"], doc["meta"]["replacement"]) == \
        (True, "tool_deprecated", REPLACEMENT)
    assert gateway.tool_calls() == []
    assert f"`{REPLACEMENT}`" in sellbox.run(*DEPRECATED, "--help", env=env).stdout
    for detail in ("compact", "full"):
        leaf = json.loads(sellbox.run("schema", ".".join(DEPRECATED), "--detail", detail, env=env).stdout)
        leaf = leaf.get("data", leaf) if agent == "0" else leaf
        assert (leaf["deprecated"]["reason"], leaf["deprecated"]["replacement"]) == ("tool_deprecated", REPLACEMENT)
    group = json.loads(sellbox.run("schema", "ulvo.qk", env=env).stdout)
    marked = {c["name"] for c in group.get("data", group)["children"] if c.get("deprecated")}
    assert marked == {"list-conversation-msg"}
