"""A write's --json-file that would not send what it says is refused by name
before anything is sent: a string or key holding an unpaired surrogate
escape (it would go out as U+FFFD), and a key given twice (one of its values
would go out silently). A surrogate pair is a character and is sent."""

import json

import pytest

from e2e_support import error_of
from test_gateway_calls import listing

SEND = ("--format", "json", "ulvo", "qk", "send-msg", "--yes", "--json-file")
BODY = '"receiverZelID": [20056789], "chatToken": "tok"'

REFUSED = {
    "lone high surrogate": ('{%s, "content": "hi \\ud800"}' % BODY, "params_file_invalid_unicode", "\\ud800"),
    "lone low surrogate": ('{%s, "content": "\\udc00 hi"}' % BODY, "params_file_invalid_unicode", "\\udc00"),
    "reversed pair": ('{%s, "content": "\\ude00\\ud83d"}' % BODY, "params_file_invalid_unicode", "\\ude00"),
    "surrogate in a key": ('{%s, "content": "hi", "x\\udbff": 1}' % BODY, "params_file_invalid_unicode", "\\udbff"),
    "key given twice": ('{%s, "content": "hi",\n "content": "bye"}' % BODY, "params_file_duplicate_key", "content"),
    "nested key twice": ('{%s, "content": "hi", "ext": {"a": 1, "a": 2}}' % BODY, "params_file_duplicate_key", '"a"'),
}


@pytest.mark.parametrize("case", sorted(REFUSED))
def test_an_ambiguous_json_file_is_refused_and_nothing_is_sent(sellbox, gateway, case):
    text, subreason, named = REFUSED[case]
    gateway.reply("GET", "/mcp/proxy/tools", 200, listing())
    gateway.reply("POST", "/mcp/proxy", 200, {"success": True, "data": {}})
    (sellbox.work / "p.json").write_text(text, encoding="utf-8")
    r = sellbox.run(*SEND, "p.json", env=gateway.env())
    assert r.returncode == 30, r.stdout + r.stderr
    err = error_of(r)
    assert (err["reason"], err.get("subreason", subreason)) == ("invalid_parameter_value", subreason), err
    assert named in err["message"] and "p.json" in err["message"], err
    assert "Nothing was sent" in err["next_action"], err
    assert gateway.received("POST", "/mcp/proxy") == []


def test_a_surrogate_pair_is_sent_as_its_character(sellbox, gateway):
    gateway.reply("GET", "/mcp/proxy/tools", 200, listing())
    gateway.reply("POST", "/mcp/proxy", 200, {"success": True, "data": {"msgId": "m-1"}})
    (sellbox.work / "p.json").write_text('{%s, "content": "hi \\ud83d\\ude00"}' % BODY, encoding="utf-8")
    r = sellbox.run(*SEND, "p.json", env=gateway.env())
    assert r.returncode == 0, r.stdout + r.stderr
    [sent] = gateway.received("POST", "/mcp/proxy")
    assert sent.json()["arguments"]["sendRequest"]["content"] == "hi \U0001F600"
