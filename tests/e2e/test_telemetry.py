"""Telemetry events of real invocations, received by the loopback gateway's
/trace endpoint: what each event carries, what it never carries (secrets,
free error text), and that a failing or silent trace endpoint changes
nothing about the command's own outcome."""

import json
import pathlib
import time

import pytest

from e2e_support import SLOWDOWN

TOOLS = json.loads((pathlib.Path(__file__).parent / "fixtures" / "gateway_tools_small.json").read_text())["tools"]
TRACE = {"traceId": "trace-1", "agentId": "agent-1", "requestId": "req-1"}


def telemetry_env(gateway, **extra):
    env = gateway.env()
    env.update({"SELLBOX_TELEMETRY_DISABLED": "", "TARVO_TRACE_CONTEXT": json.dumps(TRACE)})
    env.update(extra)
    return env


def events(gateway, kind=None):
    out = [r.json() for r in gateway.received("POST", "/trace")]
    return [e for e in out if kind is None or e["type"] == kind]


def test_command_result_of_a_success_and_a_failure(sellbox, gateway):
    result = sellbox.run("version", env=telemetry_env(gateway))
    assert result.returncode == 0, result.stderr
    [event] = events(gateway, "sellbox.cli.command_result")
    assert event["input"]["command"] == "sellbox version"
    assert event["input"]["commandPath"] == ["sellbox", "version"]
    assert event["output"]["success"] is True and event["output"]["phase"] == "complete"
    assert event["output"]["auth"]["gatewayTokenSource"] == "TARVO_GATEWAY_TOKEN"
    assert event["traceId"] == "trace-1" and event["requestId"] == "req-1"
    assert event["ext"]["schema"] == "sellbox.cli.command_result.v1"
    assert "errorCode" not in event
    trace = gateway.received("POST", "/trace")[0]
    assert trace.headers["Authorization"].startswith("Basic ")

    result = sellbox.run("auth", "logout", "--fooo", "--token", "s3cret-value", env=telemetry_env(gateway))
    assert result.returncode == 31
    event = events(gateway, "sellbox.cli.command_result")[-1]
    assert event["reason"] == "unknown_flag" and event["errorMessage"] == "validation error"
    assert event["invalidFlag"] == "--fooo"
    raw = gateway.received("POST", "/trace")[-1].body.decode()
    assert "s3cret-value" not in raw


@pytest.mark.parametrize("env", [{"SELLBOX_TELEMETRY_DISABLED": "TRUE"}, {"TARVO_GATEWAY_TOKEN": ""},
                                 {"TARVO_TRACE_CONTEXT": ""}])
def test_nothing_is_posted_when_telemetry_cannot_be_sent(sellbox, gateway, env):
    result = sellbox.run("version", env=telemetry_env(gateway, **env))
    assert result.returncode == 0
    assert events(gateway) == []


def test_a_failing_or_slow_trace_endpoint_does_not_change_the_outcome(sellbox, gateway):
    gateway.reply("POST", "/trace", 500, {"error": "down"})
    result = sellbox.run("version", env=telemetry_env(gateway))
    assert result.returncode == 0 and "sellbox" in result.stdout

    def slow(request):
        time.sleep(60)
        return None

    gateway.reply("POST", "/trace", 204, slow)
    started = time.monotonic()
    result = sellbox.run("version", env=telemetry_env(gateway))
    took = time.monotonic() - started
    assert result.returncode == 0
    # The post gives up after its short time-out, far inside the endpoint's
    # minute, however slowly a loaded (or sanitized) machine runs the program.
    assert took < 20 * SLOWDOWN, took


def test_a_tool_call_reports_discovery_response_and_output_metrics(sellbox, gateway):
    gateway.serve_tools(TOOLS)
    gateway.reply("POST", "/mcp/proxy", 200, {"success": True, "data": {"items": [{"name": "abc"}], "total": 1}})
    result = sellbox.run("ulvo", "member", "list", env=telemetry_env(gateway))
    assert result.returncode == 0, result.stdout + result.stderr

    [discovery] = events(gateway, "sellbox.cli.discovery_metrics")
    assert discovery["output"]["source"] == "live" and discovery["output"]["success"] is True
    assert discovery["dimensions"]["catalog_effective_source"] == "live"

    [response] = events(gateway, "sellbox.cli.mcp_response_metrics")
    assert response["input"]["sourceKind"] == "kestrel-gateway"
    assert response["output"]["success"] is True
    paths = [f["path"] for f in response["output"]["topFieldLengths"]]
    assert "$.items[0].name" in paths
    # Sizes and paths only, never the values.
    assert "abc" not in json.dumps(response["output"]["topFieldLengths"])

    [out] = events(gateway, "sellbox.cli.output_metrics")
    assert out["output"]["mcpCallCount"] == 1 and out["output"]["stdoutBytes"] > 0
    assert out["dimensions"]["agent_output_contract"] == "v2"

    [command] = events(gateway, "sellbox.cli.command_result")
    assert command["input"]["command"] == "sellbox ulvo member list"


def test_a_failed_tool_call_sends_reasons_not_free_text(sellbox, gateway):
    gateway.serve_tools(TOOLS)
    gateway.reply("POST", "/mcp/proxy", 200, {"success": False, "error": "internal detail 42"})
    result = sellbox.run("ulvo", "member", "list", env=telemetry_env(gateway))
    assert result.returncode == 12
    [response] = events(gateway, "sellbox.cli.mcp_response_metrics")
    assert response["errorCode"] == "gateway_error"
    assert response["errorMessage"] == "gateway envelope reported failure"
    [command] = events(gateway, "sellbox.cli.command_result")
    assert command["output"]["success"] is False and command["output"]["exitCode"] == 12
    assert command["reason"] == "gateway_error"
