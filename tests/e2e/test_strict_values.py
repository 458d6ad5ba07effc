"""A value that would go out as something other than what its text says
(bytes that are not UTF-8, a lone surrogate, a key given twice) is refused by
name before anything is sent, whichever road brought it: a flag's @file or
@-, or a `batch call` / `workflow run` spec step."""

import json
import subprocess

import pytest

from test_gateway_calls import listing

SEND = ["ulvo", "qk", "send-msg", "--yes", "--receiverZelID", "[20056789]", "--chatToken", "tok"]

# Text bytes whose characters cannot all be told: a stray byte, a surrogate
# encoded as if it were a character, a sequence cut short.
BAD_TEXT = {"stray byte": b"hi \xff there", "encoded surrogate": b"hi \xed\xa0\x80", "cut short": b"hi \xe4\xbd"}


def proxy_calls(gateway):
    return gateway.received("POST", "/mcp/proxy")


def refused(r, subreason=None):
    assert r.returncode == 30, r.stdout + r.stderr
    err = json.loads(r.stdout)["error"]
    assert err["reason"] == "invalid_parameter_value", err
    if subreason:
        assert err["subreason"].endswith(subreason), err
    return err


@pytest.mark.parametrize("bad", sorted(BAD_TEXT))
@pytest.mark.parametrize("road", ["@file", "@-"])
def test_a_text_flag_from_a_file_or_standard_input_that_is_not_utf8_is_refused(sellbox, gateway, tmp_path, road,
                                                                               bad):
    gateway.reply("GET", "/mcp/proxy/tools", 200, listing())
    data = BAD_TEXT[bad]
    if road == "@file":
        source = tmp_path / "content.txt"
        source.write_bytes(data)
        r = sellbox.run(*SEND, "--content", "@" + str(source), "--format", "json", env=gateway.env())
    else:
        r = subprocess.run([str(sellbox.binary), *SEND, "--content", "@-", "--format", "json"],
                           env=dict(sellbox.env, **gateway.env()), input=data, capture_output=True)
        r = subprocess.CompletedProcess(r.args, r.returncode, r.stdout.decode(), r.stderr.decode())
    err = refused(r, "invalid_utf8")
    assert "--content" in err["message"], err
    assert proxy_calls(gateway) == []
    # The same words as UTF-8 go out.
    gateway.reply("POST", "/mcp/proxy", 200, {"success": True, "data": {"messageId": "m1"}})
    good = tmp_path / "good.txt"
    good.write_text("hi there", encoding="utf-8")
    assert sellbox.run(*SEND, "--content", "@" + str(good), "--format", "json", env=gateway.env()).returncode == 0
    assert len(proxy_calls(gateway)) == 1


STEP = '{"name": "s", "path": "ulvo.qk.send-msg", "params": {"receiverZelID": [20056789], "chatToken": "tok", %s}}'
BAD_STEPS = {
    "invalid UTF-8": (STEP % '"content": "hi \xff"').encode("latin-1"),
    "lone surrogate": (STEP % '"content": "hi \\ud800"').encode(),
    "duplicate key": (STEP % '"content": "hi", "content": "bye"').encode(),
}


@pytest.mark.parametrize("bad", sorted(BAD_STEPS))
@pytest.mark.parametrize("road", [["batch", "call"], ["workflow", "run"]], ids=["batch call", "workflow run"])
def test_a_spec_step_whose_params_are_ambiguous_is_refused_before_anything_is_sent(sellbox, gateway, tmp_path, road,
                                                                                    bad):
    gateway.reply("GET", "/mcp/proxy/tools", 200, listing())
    spec = tmp_path / "spec.json"
    spec.write_bytes(b'{"steps": [' + BAD_STEPS[bad] + b"]}")
    r = sellbox.run(*road, "--file", str(spec), "--allow-mutating", "--yes", "--format", "json", env=gateway.env())
    refused(r)
    assert proxy_calls(gateway) == []
