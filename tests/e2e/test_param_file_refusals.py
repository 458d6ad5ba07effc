"""A write's --json-file that would not send what it says is refused by name
before anything is sent: a string or key holding an unpaired surrogate
escape (it would go out as U+FFFD), and a key given twice (one of its values
would go out silently). A surrogate pair is a character and is sent."""

import json
import pathlib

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


# The same faults in JSON given as an object or array flag's value (or piped
# in on standard input), against the seed catalog whose send-msg takes its
# request as one object flag: (id, --send-request value, subreason, what the
# message names); None: sent.
SEED_SEND = ("--format", "json", "ulvo", "qk", "send-msg", "--yes", "--send-request")
REQUEST = '"receiverZelID": [20056789], "chatToken": "tok"'
FLAG_VALUES = {
    "lone high surrogate": ('{%s, "content": "hi \\ud800"}' % REQUEST, "flag_value_invalid_unicode", "\\ud800"),
    "lone low surrogate": ('{%s, "content": "\\udc00 hi"}' % REQUEST, "flag_value_invalid_unicode", "\\udc00"),
    "reversed pair": ('{%s, "content": "\\ude00\\ud83d"}' % REQUEST, "flag_value_invalid_unicode", "\\ude00"),
    "key given twice": ('{%s, "content": "hi", "content": "bye"}' % REQUEST, "flag_value_duplicate_key", "content"),
    "nested key twice": ('{%s, "content": "hi", "ext": {"a": 1, "a": 2}}' % REQUEST, "flag_value_duplicate_key",
                         '"a"'),
    "surrogate pair": ('{%s, "content": "hi \\ud83d\\ude00"}' % REQUEST, None, None),
}


@pytest.mark.parametrize("form", ["inline", "@file", "standard input"])
@pytest.mark.parametrize("case", sorted(FLAG_VALUES))
def test_an_ambiguous_json_flag_value_is_refused_by_its_flag_and_nothing_is_sent(sellbox, gateway, case, form):
    text, subreason, named = FLAG_VALUES[case]
    seed = json.loads((pathlib.Path(__file__).parents[2] / "src/backend/kestrel/seed_tools.json").read_text())
    gateway.reply("GET", "/mcp/proxy/tools", 200, listing(seed["tools"]))
    gateway.reply("POST", "/mcp/proxy", 200, {"success": True, "data": {"msgId": "m-1"}})
    (sellbox.work / "request.json").write_text(text, encoding="utf-8")
    if form == "standard input":  # the whole parameter object piped in
        r = sellbox.run(*SEED_SEND[:-1], input='{"sendRequest": %s}' % text, env=gateway.env())
    else:
        r = sellbox.run(*SEED_SEND, text if form == "inline" else "@request.json", env=gateway.env())
    if subreason is None:
        assert r.returncode == 0, r.stdout + r.stderr
        [sent] = gateway.tool_calls()
        assert sent["arguments"]["sendRequest"]["content"] == "hi \U0001F600", sent
        return
    assert r.returncode == 30, r.stdout + r.stderr
    err = error_of(r)
    if form == "standard input":
        subreason = subreason.replace("flag_value", "stdin_params")
    assert (err["reason"], err["subreason"]) == ("invalid_parameter_value", subreason), err
    assert named in err["message"], err
    assert ("--send-request" in err["message"]) == (form != "standard input"), err
    assert ("request.json" in err["message"]) == (form == "@file"), err
    assert "Nothing was sent" in err["next_action"], err
    assert gateway.received("POST", "/mcp/proxy") == []
