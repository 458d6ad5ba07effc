"""The program's log (logs/sellbox.log in the configuration folder): a tool
call through the gateway writes its start and end under one execution id,
and --debug adds the records of each exchange; the raw request and answer go
to standard error, never the log to it."""

import json
import pathlib

import pytest

TOOLS = json.loads((pathlib.Path(__file__).parent / "fixtures" / "gateway_tools_small.json").read_text())["tools"]


def log_records(sellbox):
    path = sellbox.config_dir / "logs" / "sellbox.log"
    return [json.loads(line) for line in path.read_text().splitlines()] if path.exists() else []


@pytest.mark.parametrize("debug", [True, False])
def test_a_tool_call_writes_its_records(sellbox, gateway, debug):
    gateway.serve_tools(TOOLS)
    gateway.reply("POST", "/mcp/proxy", 200, {"success": True, "data": {"items": [{"name": "a"}]}})
    r = sellbox.run("ulvo", "member", "list", *(["--debug"] if debug else []), env=gateway.env())
    assert r.returncode == 0, r.stdout + r.stderr
    records = log_records(sellbox)
    want = ["command_start", "jsonrpc_request", "jsonrpc_response", "command_end"] if debug else \
        ["command_start", "command_end"]
    assert [rec["msg"] for rec in records] == want
    assert len({rec["execution_id"] for rec in records}) == 1
    start, end = records[0], records[-1]
    assert start["tool"] == end["tool"] == "list" and start["endpoint"] == gateway.url + "/mcp/proxy"
    assert end["success"] is True
    if debug:
        assert records[1]["method"] == "proxy" and records[2]["status"] == 200
        assert '[debug] raw tool request:\n{"arguments":{},"name":"subaccount_query"}' in r.stderr
        assert '[debug] raw tool response:\n{"success":true' in r.stderr
    assert "command_start" not in r.stderr


def test_a_failed_call_logs_its_reason_and_the_answer(sellbox, gateway):
    gateway.serve_tools(TOOLS)
    gateway.reply("POST", "/mcp/proxy", 503, {"success": False, "error": "upstream down"})
    r = sellbox.run("ulvo", "member", "list", env=gateway.env())
    assert r.returncode != 0
    by_msg = {}
    for rec in log_records(sellbox):
        by_msg.setdefault(rec["msg"], []).append(rec)
    [end] = by_msg["command_end"]
    assert end["success"] is False and end["error_reason"] == json.loads(r.stdout)["error"]["reason"]
    assert end["error_category"]
    # Without --debug only the failed exchanges' bodies are kept.
    assert "jsonrpc_request" not in by_msg
    bodies = by_msg["jsonrpc_response_body"]
    assert bodies and all(rec["status"] == 503 and "upstream down" in rec["body"] for rec in bodies)
