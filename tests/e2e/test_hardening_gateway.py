"""The message-sending command's parameters, a call whose parameters a request
override narrowed away, a gateway address the address rules refuse, and
credentials written into the gateway address, against the loopback fake
gateway."""

import copy
import json
import pathlib

import pytest

from e2e_support import error_of

E2E = pathlib.Path(__file__).parent
TOOLS = json.loads((E2E / "fixtures" / "gateway_tools_small.json").read_text())["tools"]
SEND = ("ulvo", "qk", "send-msg")
SEND_FLAGS = ("--receiverZelID", "[20056789]", "--content", "hi", "--chatToken", "tok")
CHAT_META = next(t for t in TOOLS if t["name"] == "send_msg")["_meta"]


def listing(tools):
    return {"success": True, "data": {"tools": tools, "total": len(tools)}}


def tool(name, schema):
    return {"name": name, "description": name, "inputSchema": schema, "_meta": copy.deepcopy(CHAT_META)}


@pytest.fixture
def live(gateway):
    gateway.reply("GET", "/mcp/proxy/tools", 200, listing(TOOLS))
    return gateway


def test_send_msg_shows_its_parameters(sellbox, live):
    r = sellbox.run(*SEND, "--help", env=live.env())
    assert r.returncode == 0, r.stdout + r.stderr
    # Help names the kebab flags schema gives.
    for flag in ("--receiver-zel-id", "--content", "--chat-token", "--chat-type-enum", "--message-type",
                 "--conversation-id", "--entrance-source"):
        assert flag in r.stdout, flag
    assert "--domain-enum" not in r.stdout and "--send-request" not in r.stdout


@pytest.mark.parametrize("stdin,reason,exit_code", [
    ('{"domainEnum":"ULVO"}', "unknown_parameter", 35),
    ('{"sendRequest":{"content":"hi"}}', "unknown_parameter", 35),
    ("", "missing_required_parameter", 33),
], ids=["domainEnum", "sendRequest", "nothing"])
def test_send_msg_refuses_incomplete_input(sellbox, live, stdin, reason, exit_code):
    r = sellbox.run(*SEND, "--yes", "--format", "json", input=stdin, env=live.env())
    assert r.returncode == exit_code, r.stdout + r.stderr
    assert error_of(r)["reason"] == reason
    assert live.received("POST", "/mcp/proxy") == []


def test_send_msg_sends_the_wrapped_request(sellbox, live):
    r = sellbox.run(*SEND, "--yes", *SEND_FLAGS, "--format", "json", env=live.env())
    assert r.returncode == 0, r.stdout + r.stderr
    (post,) = live.received("POST", "/mcp/proxy")
    body = post.json()
    assert body["name"] == "send_msg"
    assert body["arguments"] == {"sendRequest": {
        "chatTypeEnum": "SINGLE", "messageType": "CUSTOMER_TEXT", "entranceSource": "tarvo-cli",
        "chatToken": "tok", "content": "hi", "receiverZelID": [20056789]}}


# The site selector beside the wrapped request, as the reply road sends it.
WRAPPED_SEND = tool("send_msg", {
    "type": "object",
    "properties": {"domainEnum": {"type": "object"},
                   "sendRequest": {"type": "object", "properties": {
                       "content": {"type": "string"}, "chatToken": {"type": "string"},
                       "receiverZelID": {"type": "array", "items": {"type": "integer"}}}}},
    "required": ["sendRequest"]})


def test_wrapped_send_msg_takes_the_request_as_given(sellbox, gateway):
    gateway.reply("GET", "/mcp/proxy/tools", 200, listing([WRAPPED_SEND]))
    r = sellbox.run(*SEND, "--help", env=gateway.env())
    assert r.returncode == 0, r.stdout + r.stderr
    assert "--domain-enum" in r.stdout and "--send-request" in r.stdout
    request = {"domainEnum": "ULVO", "sendRequest": {"content": "hi", "chatToken": "tok",
                                                     "receiverZelID": [20056789, 20012345]}}
    r = sellbox.run(*SEND, "--yes", "--format", "json", input=json.dumps(request), env=gateway.env())
    assert r.returncode == 0, r.stdout + r.stderr
    (post,) = gateway.received("POST", "/mcp/proxy")
    sent = post.json()["arguments"]
    assert sent["domainEnum"] == "ULVO"
    assert {k: sent["sendRequest"][k] for k in request["sendRequest"]} == request["sendRequest"]


# An upstream shape whose two required parameters the override narrows away.
LOST_SEND = tool("send_msg", {
    "type": "object",
    "properties": {"site": {"type": "string"},
                   "request": {"type": "object", "properties": {"content": {"type": "string"}}}},
    "required": ["site", "request"]})
LOST_READ = tool("query_contact", {
    "type": "object", "properties": {"owner": {"type": "string"}}, "required": ["owner"]})


@pytest.mark.parametrize("listed,command,sent", [
    (LOST_SEND, SEND + ("--yes",), False),
    (LOST_SEND, SEND + ("--dry-run",), False),
    (LOST_READ, ("ulvo", "qk", "query-contact"), True),  # a read is sent as it is
], ids=["change", "change dry run", "read"])
def test_change_that_lost_every_parameter_is_not_sent(sellbox, gateway, listed, command, sent):
    gateway.reply("GET", "/mcp/proxy/tools", 200, listing([listed]))
    r = sellbox.run(*command, "--format", "json", input="", env=gateway.env())
    posts = gateway.received("POST", "/mcp/proxy")
    if sent:
        assert r.returncode == 0, r.stdout + r.stderr
        assert len(posts) == 1
        return
    assert r.returncode == 33, r.stdout + r.stderr
    error = error_of(r)
    assert (error["reason"], error["exit_code"]) == ("missing_required_parameter", 33)
    assert posts == []


BAD_ADDRESSES = ["http://example.com", "file:///etc/passwd", "127.0.0.1:4097", "http://user:secret@example.com"]


@pytest.mark.parametrize("address", BAD_ADDRESSES)
def test_refused_gateway_address_is_a_structured_error(sellbox, address):
    env = {"TARVO_LOCAL_GATEWAY_URL": address, "TARVO_GATEWAY_TOKEN": "test-token"}
    for command in (("ulvo", "member", "list"), SEND):
        r = sellbox.run(*command, "--format", "json", env=env)
        assert r.returncode == 50, r.stdout + r.stderr
        error = error_of(r)
        assert (error["reason"], error["exit_code"]) == ("backend_url_invalid", 50)
        assert "invalid gateway address" in error["message"]
        assert "panic" not in r.stdout + r.stderr
        assert "secret" not in r.stdout + r.stderr
    for command in (("--help",), ("version",), ("completion", "bash")):
        r = sellbox.run(*command, env=env)
        assert r.returncode == 0, (command, r.stdout + r.stderr)
        assert r.stdout


def with_credentials(url):
    return url.replace("http://", "http://user:secret@", 1)


def test_credentials_in_the_address_are_never_shown(sellbox, live):
    env = dict(live.env(), TARVO_LOCAL_GATEWAY_URL=with_credentials(live.url))
    endpoint = live.url + "/mcp/proxy"
    runs = {
        "dry run": sellbox.run(*SEND, *SEND_FLAGS, "--dry-run", "--format", "json", "--compact-output", "off",
                               env=env),
        "read": sellbox.run("ulvo", "member", "list", "--format", "json", "--compact-output", "off", env=env),
    }
    for name, r in runs.items():
        assert r.returncode == 0, (name, r.stdout + r.stderr)
        body = json.loads(r.stdout)
        assert body["meta"]["endpoint"] == endpoint, name
        assert "secret" not in r.stdout + r.stderr, name
    assert json.loads(runs["dry run"].stdout)["data"]["endpoint"] == endpoint
    r = sellbox.run("doctor", "env", "--format", "json", env=env)
    assert "secret" not in r.stdout + r.stderr
    assert not any("secret" in p.name for p in sellbox.config_dir.rglob("*"))
