"""Failures of the diagnostic and utility commands reach an agent with the
reason of their cause and a text that names it: a health run with failed
checks, an empty recovery store, an interrupted --jq filter, a refused
gateway or auth proxy address, and the auth proxy's own failures. No row
ends as an unclassified failure or shows a bare label, and a refused
address is never echoed with its credentials or query."""

import json
import os
import re
import signal
import subprocess
import time

import pytest

from e2e_support import SLOWDOWN, refused_port, wait_until_busy

PASSWORD = "s3cr3t-pw"
QUERY_TOKEN = "t0k3n-in-query"
GATEWAY_TOKEN = {"TARVO_GATEWAY_TOKEN": "test-token"}


def unused_port():
    return str(refused_port())


def with_secrets(url):
    """`url` with a password in its user information and a token in its query."""
    scheme, rest = url.split("://", 1)
    host, _, path = rest.partition("/")
    return f"{scheme}://user:{PASSWORD}@{host}/{path}?token={QUERY_TOKEN}#sig"


def failure(result):
    """(exit code, reason, message) of a failed run: from the JSON envelope, or
    from the human error line when the command printed text."""
    try:
        error = json.loads(result.stdout)["error"]
        return result.returncode, error["reason"], error["message"]
    except (ValueError, KeyError, TypeError):
        line = next(l for l in result.stderr.splitlines() if l.startswith("Error: "))
        m = re.match(r"Error: (.*) \((?:[^()]* )?reason(?:=|: )(\w+)", line)
        assert m, line
        return result.returncode, m.group(2), m.group(1)


ROWS = [
    # Without the desktop app's token the backend check fails; the other checks pass or skip.
    ("health_with_a_failed_check", ["health", "--format", "table"], {},
     70, "health_check_failed", "1 diagnostic check(s) failed"),
    ("recovery_last_on_a_fresh_store", ["recovery", "last"], {},
     30, "recovery_history_empty", "no captured recovery events found"),
    ("gateway_over_plain_http_off_loopback", ["schema", "ulvo"],
     {"TARVO_LOCAL_GATEWAY_URL": with_secrets("http://example.com:8080/mcp"), **GATEWAY_TOKEN},
     50, "backend_url_invalid",
     'gateway URL "http://example.com:8080/mcp" uses plain HTTP on non-loopback host'),
    ("gateway_with_another_scheme", ["schema", "ulvo"],
     {"TARVO_LOCAL_GATEWAY_URL": with_secrets("ftp://127.0.0.1/mcp"), **GATEWAY_TOKEN},
     50, "backend_url_invalid", 'gateway URL "ftp://127.0.0.1/mcp" has unsupported scheme "ftp"'),
    ("gateway_url_that_does_not_parse", ["schema", "ulvo"],
     {"TARVO_LOCAL_GATEWAY_URL": with_secrets("http://127.0.0.1:abc/"), **GATEWAY_TOKEN},
     50, "backend_url_invalid", 'invalid gateway URL: parse "http://127.0.0.1:abc/": invalid port'),
    ("auth_proxy_over_plain_http_off_loopback",
     ["auth", "login", "--backend-url", with_secrets("http://proxy.example.com/")], {},
     50, "backend_url_invalid", 'HTTP not allowed for non-loopback host "proxy.example.com"'),
    ("auth_proxy_url_that_does_not_parse",
     ["auth", "login", "--backend-url", with_secrets("http://bad host/")], {},
     50, "backend_url_invalid", 'invalid backend URL "http://bad host/"'),
    ("auth_proxy_unreachable", ["auth", "login"], {"GATEWAY_PORT": unused_port()},
     13, "transport_error", "auth proxy request failed: dial tcp 127.0.0.1:"),
]


@pytest.mark.parametrize("args, env, code, reason, cause", [r[1:] for r in ROWS], ids=[r[0] for r in ROWS])
def test_failure_names_its_reason_and_cause(sellbox, args, env, code, reason, cause):
    r = sellbox.run(*args, env=env)
    got_code, got_reason, message = failure(r)
    assert (got_code, got_reason) == (code, reason), r.stdout + r.stderr
    assert cause in message
    # A label, then the cause: never the label alone.
    label, _, text = message.partition("：")
    assert label and text.strip(), message
    assert PASSWORD not in r.stdout + r.stderr
    assert QUERY_TOKEN not in r.stdout + r.stderr


def test_health_prints_the_failed_check_before_failing(sellbox):
    r = sellbox.run("health", "--format", "table")
    assert r.returncode == 70, r.stdout + r.stderr
    assert "FAIL backend: " in r.stdout
    assert "\nSummary: 2 passed, 0 warnings, 1 failed, 4 skipped\n" in r.stdout
    assert "Next action: Fix the checks marked FAIL above" in r.stderr


def test_recovery_last_on_a_fresh_store_captures_nothing(sellbox):
    for _ in range(2):
        r = sellbox.run("recovery", "last")
        assert failure(r)[:2] == (30, "recovery_history_empty"), r.stdout + r.stderr
        assert "RECOVERY_EVENT_ID=" not in r.stderr
        assert "--event-id" not in json.loads(r.stdout)["error"]["next_action"]
    history = sellbox.run("recovery", "history")
    assert history.returncode == 0, history.stdout + history.stderr
    assert json.loads(history.stdout)["data"] == []
    assert not (sellbox.config_dir / "recovery").exists()


def test_interrupted_jq_filter_says_it_was_interrupted(sellbox):
    proc = subprocess.Popen([str(sellbox.binary), "version", "--format", "json", "--jq", "[repeat(1)]"],
                            env=sellbox.env, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    wait_until_busy(sellbox, proc)
    proc.send_signal(signal.SIGINT)
    try:
        out, err = proc.communicate(timeout=5 * SLOWDOWN)
    finally:
        proc.kill()
    result = subprocess.CompletedProcess(proc.args, proc.returncode, out, err)
    code, reason, message = failure(result)
    assert (code, reason) == (130, "cli_wait_cancelled"), out + err
    assert "--jq filter was interrupted" in message
    assert "CLI 内部错误" not in message


def test_auth_proxy_refusal_shows_the_proxy_text(sellbox, gateway):
    gateway.reply("POST", "/mcp/proxy", 502, {"success": False, "error": "store account is frozen"})
    r = sellbox.run("auth", "login", env=gateway.env())
    code, reason, message = failure(r)
    assert (code, reason) == (11, "mcp_upstream_rejected"), r.stdout + r.stderr
    assert "store account is frozen" in message
    assert "test-token" not in r.stdout + r.stderr
