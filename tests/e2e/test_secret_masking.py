"""Credentials the program holds never leave it in the clear: when the
gateway or a tool endpoint echoes the credential in its error text, the echo
is masked in the envelope, the summary line, the debug echo, the log file,
the recovery records and every telemetry event, wherever in the text it
stands (bare, in a URL, in JSON)."""

import json
import pathlib

import pytest

TOOLS = json.loads((pathlib.Path(__file__).parent / "fixtures" / "gateway_tools_small.json").read_text())["tools"]
TRACE = {"traceId": "trace-1", "agentId": "agent-1", "requestId": "req-1"}
GATEWAY_TOKEN = "gwTok-7Hq2xLmP9vRt"
ENDPOINT_TOKEN = "endpointTok-3Zr8kWq1"
NO_PARAMS = {"type": "object", "properties": {}}


def echo(token):
    return f"credential {token} rejected; see http://gw.example/a?k={token}&x=1"


def telemetry_env(gateway, token_variable, token):
    env = gateway.env()
    env.update({"TARVO_GATEWAY_TOKEN": "", token_variable: token,
                "SELLBOX_TELEMETRY_DISABLED": "", "TARVO_TRACE_CONTEXT": json.dumps(TRACE)})
    return env


def trace_bodies(gateway):
    return [r.body.decode() for r in gateway.received("POST", "/trace")]


def places_holding(token, sellbox, gateway, result):
    places = {"stdout": result.stdout, "stderr": result.stderr}
    places.update({f"trace post {i}": body for i, body in enumerate(trace_bodies(gateway))})
    for path in sellbox.config_dir.rglob("*"):
        if path.is_file():
            places[str(path.relative_to(sellbox.config_dir))] = path.read_text(errors="replace")
    return sorted(name for name, text in places.items() if token in text)


@pytest.mark.parametrize("token_variable,args", [
    ("TARVO_GATEWAY_TOKEN", ["--format", "json"]),
    ("KESTREL_TELEMETRY_DEBUG_GATEWAY_PASSWORD", ["--debug"]),
])
def test_gateway_echo_of_its_token_is_masked_everywhere(sellbox, gateway, token_variable, args):
    gateway.serve_tools(TOOLS)
    gateway.reply("POST", "/mcp/proxy", 200, {"success": False, "error": echo(GATEWAY_TOKEN)})
    result = sellbox.run("ulvo", "member", "list", *args,
                         env=telemetry_env(gateway, token_variable, GATEWAY_TOKEN))
    assert result.returncode == 12, result.stdout + result.stderr

    assert places_holding(GATEWAY_TOKEN, sellbox, gateway, result) == []
    error = json.loads(result.stdout)["error"]
    assert error["message"].endswith("（credential [REDACTED] rejected; see http://gw.example/a?k=[REDACTED]&x=1）")
    [metrics] = [json.loads(b) for b in trace_bodies(gateway) if "mcp_response_metrics" in b]
    assert metrics["upstreamMessage"] == "credential [REDACTED] rejected; see [REDACTED_URL]"


def test_debug_echo_of_an_answer_masks_the_token(sellbox, gateway):
    gateway.serve_tools(TOOLS)
    gateway.reply("POST", "/mcp/proxy", 200, {"success": True, "data": {"items": [{"name": "seen " + GATEWAY_TOKEN}]}})
    result = sellbox.run("ulvo", "member", "list", "--debug",
                         env=telemetry_env(gateway, "TARVO_GATEWAY_TOKEN", GATEWAY_TOKEN))
    assert result.returncode == 0, result.stdout + result.stderr
    assert '[debug] raw tool response:\n{"success":true,"data":{"items":[{"name":"seen [REDACTED]"}]}}' in result.stderr
    # The answer itself is masked too: no output holds the token.
    assert json.loads(result.stdout)["data"]["items"] == [{"name": "seen [REDACTED]"}]
    assert places_holding(GATEWAY_TOKEN, sellbox, gateway, result) == []


def serve_demo_registry(gateway):
    """The fake gateway also plays a remote registry with one tool endpoint,
    `demo get-env`, served at /mcp."""
    gateway.reply("GET", "/registry", 200, {"success": True, "data": {"servers": [{
        "server": {"domainName": "demo", "callType": "mcp", "callUrl": gateway.url + "/mcp",
                   "detailUrl": gateway.url + "/detail/demo"},
        "cli": {"command": "demo", "description": "Demo server",
                "tools": {"get-env": {"cliName": "get-env", "isSensitive": False}}}}]}})
    gateway.reply("GET", "/detail/demo", 200, {"success": True, "data": {
        "domainName": "demo", "name": "demo", "description": "Demo",
        "tools": [{"toolName": "get-env", "toolTitle": "Environment", "toolDesc": "The environment",
                   "isSensitive": False, "actionVersion": "1", "toolRequest": json.dumps(NO_PARAMS),
                   "toolResponse": "{}"}]}})


@pytest.fixture
def registry(gateway):
    """A remote registry whose one tool endpoint refuses the call and echoes
    the credential it was given."""
    serve_demo_registry(gateway)
    gateway.reply("POST", "/mcp", 401, {"error": {"message": echo(ENDPOINT_TOKEN)}})
    env = telemetry_env(gateway, "TARVO_GATEWAY_TOKEN", GATEWAY_TOKEN)
    env.update({"SELLBOX_MCP_URL": gateway.url + "/registry", "SELLBOX_BACKEND": "remote-registry",
                "SELLBOX_TARVO_ID": "2001", "NO_PROXY": "127.0.0.1", "no_proxy": "127.0.0.1"})
    return env


@pytest.mark.parametrize("args,extra_env", [
    (["--token", ENDPOINT_TOKEN], {}),
    (["--debug"], {"SELLBOX_DEBUG_TOKEN": ENDPOINT_TOKEN}),
])
def test_endpoint_echo_of_its_token_is_masked_everywhere(sellbox, gateway, registry, args, extra_env):
    result = sellbox.run("demo", "get-env", *args, env={**registry, **extra_env})
    assert result.returncode == 11, result.stdout + result.stderr
    [call] = gateway.received("POST", "/mcp")
    assert ENDPOINT_TOKEN in call.headers.get("Authorization", "")

    assert places_holding(ENDPOINT_TOKEN, sellbox, gateway, result) == []
    # The echo itself is kept, masked, where it was kept before.
    log = (sellbox.config_dir / "logs" / "sellbox.log").read_text()
    [body] = [json.loads(line)["body"] for line in log.splitlines() if "jsonrpc_response_body" in line]
    assert json.loads(body)["error"]["message"] == echo("[REDACTED]")
    last = json.loads((sellbox.config_dir / "recovery" / "last_error.json").read_text())
    assert "credential [REDACTED] rejected" in last["error"]
    assert trace_bodies(gateway), "the command result is reported"
