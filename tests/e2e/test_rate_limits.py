"""A rate limit reads one way on every path: an HTTP 429 with Retry-After,
or a tool's or the gateway's answer that says it was rate limited (with the
delay it names), is retryable with the service's delay, in the catalog
commands and in each workflow step, and standard error stays quiet."""

import json

import pytest

from competitor_support import SEED
from e2e_support import SLOWDOWN

SCORE_TOOL = next(t for t in SEED if t["name"] == "get_product_score_detail")
PRODUCT = "1601796199222"


def in_tool_answer(request):
    text = json.dumps({"success": False, "errorMsg": "rate limit exceeded, 限流", "retryAfterMs": 9000})
    return {"success": True, "data": {"content": [{"type": "text", "text": text}]}}


LIMITS = {
    "429 with Retry-After": lambda request: (429, {"message": "slow down"}, {"Retry-After": "9"}),
    "in the tool's answer": in_tool_answer,
    "in the gateway's answer": lambda request: {"success": False, "errorMsg": "Too Many Requests",
                                                "retryAfterMs": 9000},
}


def error_of(r):
    doc = json.loads(r.stdout)
    assert doc["success"] is False, r.stdout
    return doc["error"]


def assert_rate_limited(r, err):
    assert err["retryable"] is True, err
    assert err["retry_after_ms"] == 9000, err
    assert "retry the same command" in err["next_action"], err
    assert "[proxy]" not in r.stderr, r.stderr


@pytest.mark.parametrize("limit", list(LIMITS))
def test_catalog_read_and_diagnosis(sellbox, gateway, limit):
    gateway.serve_tools([SCORE_TOOL])
    gateway.reply("POST", "/mcp/proxy", 200, LIMITS[limit])
    env = gateway.env()
    r = sellbox.run("--format", "json", "ulvo", "product", "get-score", "--productId", PRODUCT, env=env)
    assert r.returncode != 0
    assert_rate_limited(r, error_of(r))
    r = sellbox.run("--format", "json", "optimizeflow", "diagnose", "--productId", PRODUCT, env=env,
                    timeout=60 * SLOWDOWN)
    assert r.returncode != 0, r.stdout
    err = error_of(r)
    assert err["reason"] == "optimize_score_query_failed", err
    assert_rate_limited(r, err)


CHAT_LIMITS = {
    "429 with Retry-After": (429, {"success": False, "errorMsg": "too many requests"}, {"Retry-After": "9"}),
    "in the gateway's answer": (200, {"success": False, "errorMsg": "rate limit", "retryAfterMs": 9000}),
}


@pytest.mark.parametrize("limit", list(CHAT_LIMITS))
def test_chat_analysis_run_takes_the_service_s_delay(sellbox, messenger, tmp_path, limit):
    from messenger_fake import RECENT, today
    messenger.add(1001, today())
    messenger.fail(RECENT, CHAT_LIMITS[limit])
    r = sellbox.run("workflow", "chat-analysis", "run", "--mode", "blocking", "--output-dir", str(tmp_path / "out"),
                    "--account-ids", "1001", "--start-date", str(today()), "--end-date", str(today()),
                    env=messenger.gateway.env(), timeout=120 * SLOWDOWN)
    assert r.returncode != 0, r.stdout
    err = error_of(r)
    assert err["reason"] == "mcp_rate_limited", err
    assert_rate_limited(r, err)
