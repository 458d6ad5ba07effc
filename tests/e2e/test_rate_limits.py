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
    assert r.returncode == 11, r.stdout
    err = error_of(r)
    # The limit the step met is the one the command ends with.
    assert err["reason"] == "mcp_rate_limited", err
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


def tool_answer(answer):
    return lambda request: {"success": True, "data": {"content": [{"type": "text", "text": json.dumps(answer)}]}}


def in_nine_seconds():
    from email.utils import formatdate
    import time
    return formatdate(time.time() + 9, usegmt=True)


# What each reply should read as: a rate limit with its delay (None when it
# names none), or the service's own refusal, kept in its words.
SIGNALS = {
    "errorCode with 限流 in the message": (
        tool_answer({"success": False, "errorCode": "TITLE_FORBIDDEN_WORD", "errorMsg": "标题含禁用词：恒压限流阀"}),
        ("refusal", "恒压限流阀")),
    "errorCode with rate limit in the message": (
        tool_answer({"success": False, "errorCode": "TITLE_INVALID",
                     "errorMsg": "title too long; also note rate limit is 10 per minute"}),
        ("refusal", "title too long")),
    "errorCode naming a limit": (
        tool_answer({"success": False, "errorCode": "RATE_LIMITED", "errorMsg": "slow down"}), ("limit", None)),
    "429 with Retry-After seconds": (
        lambda request: (429, {"message": "slow down"}, {"Retry-After": "9"}), ("limit", 9000)),
    "429 with Retry-After date": (
        lambda request: (429, {"message": "slow down"}, {"Retry-After": in_nine_seconds()}), ("limit", 9000)),
    "429 with retryAfterMs": (lambda request: (429, {"retryAfterMs": 9000}), ("limit", 9000)),
    "a limit relayed inside data": (
        lambda request: {"success": True, "data": {"success": False, "errorMsg": "too many requests",
                                                   "retryAfterMs": 9000}},
        ("limit", 9000)),
    "a refusal relayed inside data": (
        lambda request: {"success": True, "data": {"success": False, "errorMsg": "product not found"}},
        ("refusal", "product not found")),
}


def assert_read_as(r, err, expected):
    kind, what = expected
    if kind == "refusal":
        assert err["reason"] != "mcp_rate_limited" and err.get("subreason") != "rate_limit", err
        assert err.get("retryable") is not True and "retry_after_ms" not in err, err
        assert what in err["message"], err
        return
    assert err["retryable"] is True and err.get("subreason") == "rate_limit", err
    assert "retry the same command" in err["next_action"], err
    if what is None:
        return
    # An HTTP date is read to the second it was sent at.
    assert what - 2000 <= err["retry_after_ms"] <= what, err


@pytest.mark.parametrize("signal", list(SIGNALS))
def test_a_limit_is_read_from_its_signals_and_a_refusal_keeps_its_words(sellbox, gateway, signal):
    reply, expected = SIGNALS[signal]
    gateway.serve_tools([SCORE_TOOL])
    gateway.reply("POST", "/mcp/proxy", 200, reply)
    env = gateway.env()
    r = sellbox.run("--format", "json", "ulvo", "product", "get-score", "--productId", PRODUCT, env=env)
    assert r.returncode == 11, (r.returncode, r.stdout)
    err = error_of(r)
    assert err["reason"] == ("mcp_rate_limited" if expected[0] == "limit" else err["reason"]), err
    assert_read_as(r, err, expected)

    r = sellbox.run("--format", "json", "optimizeflow", "diagnose", "--productId", PRODUCT, env=env,
                    timeout=60 * SLOWDOWN)
    limit = expected[0] == "limit"
    assert r.returncode == 11, (r.returncode, r.stdout)
    err = error_of(r)
    assert err["reason"] == ("mcp_rate_limited" if limit else "mcp_upstream_rejected"), err
    assert_read_as(r, err, expected)


@pytest.mark.parametrize("retry_after, waited_out", [("2", True), ("9", False)])
def test_chat_analysis_run_never_asks_again_sooner_than_the_service_asked(sellbox, messenger, tmp_path, retry_after,
                                                                          waited_out):
    from messenger_fake import RECENT, today
    messenger.add(1001, today())
    messenger.fail(RECENT, (429, {"success": False, "errorMsg": "too many requests"}, {"Retry-After": retry_after}))
    r = sellbox.run("workflow", "chat-analysis", "run", "--mode", "blocking", "--output-dir", str(tmp_path / "out"),
                    "--account-ids", "1001", "--start-date", str(today()), "--end-date", str(today()),
                    env=messenger.gateway.env(), timeout=120 * SLOWDOWN)
    assert r.returncode == 11, r.stdout
    err = error_of(r)
    assert (err["reason"], err["retry_after_ms"]) == ("mcp_rate_limited", int(retry_after) * 1000), err
    calls = [q.at for q in messenger.gateway.received("POST", "/mcp/proxy") if q.json().get("name") == RECENT]
    if waited_out:
        # A delay the run can wait out is waited out before each retry.
        assert len(calls) >= 2, calls
        assert all(b - a >= 1.9 for a, b in zip(calls, calls[1:])), calls
    else:
        # A longer one stops the run at once and hands the delay on.
        assert len(calls) == 1, calls


@pytest.mark.parametrize("retry_after, waited_out", [("1", True), ("9", False)])
def test_chat_analysis_stage_retry_never_asks_again_sooner_than_the_service_asked(sellbox, messenger, tmp_path,
                                                                                  retry_after, waited_out):
    # Every message day rate limited: the stage's own second attempt follows
    # the worker's retries, and waits as they do.
    from messenger_fake import ACTIVE, today
    messenger.add(1001, today())
    messenger.fail(ACTIVE, (429, {"success": False, "errorMsg": "too many requests"}, {"Retry-After": retry_after}))
    r = sellbox.run("workflow", "chat-analysis", "run", "--mode", "blocking", "--output-dir", str(tmp_path / "out"),
                    "--account-ids", "1001", "--start-date", str(today()), "--end-date", str(today()),
                    env=messenger.gateway.env(), timeout=120 * SLOWDOWN)
    calls = [q.at for q in messenger.gateway.received("POST", "/mcp/proxy") if q.json().get("name") == ACTIVE]
    if waited_out:
        # Waited out every time and still refused: the run made nothing.
        assert r.returncode == 1, r.stdout
        assert error_of(r)["subreason"] == "all_message_days_failed", r.stdout
        assert len(calls) == 6, calls  # three attempts of the worker in each of the stage's two
        assert all(b - a >= 0.95 for a, b in zip(calls, calls[1:])), calls
    else:
        # A longer delay stops the stage at once and hands the delay on.
        assert r.returncode == 11, r.stdout
        err = error_of(r)
        assert (err["reason"], err["retry_after_ms"]) == ("mcp_rate_limited", 9000), err
        assert len(calls) == 1, calls
