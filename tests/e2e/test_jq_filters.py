"""--jq at every entry point against the loopback fake gateway: integers that
one double cannot tell apart come out of the filter with their own digits."""

import json

import pytest

from fake_gateway import order_tool

# 2^53 and 2^53 + 1 are one double; the 25-digit id is no double at all.
IDS = [2**53, 2**53 + 1, 1234567890123456789012345]
PATH = "ulvo.trade.list-orders"
STEPS = [{"name": "orders", "path": PATH, "params": {"pageNo": 1}}]
STEP_IDS = "[.data.results[].output.data.list[].id]"


@pytest.fixture
def gw(gateway):
    tools = [order_tool("list_orders", {"pageNo": {"type": "integer"}})]
    gateway.reply("GET", "/mcp/proxy/tools", 200, {"success": True, "data": {"tools": tools, "total": 1}})
    gateway.reply("POST", "/mcp/proxy", 200,
                  {"success": True, "data": {"list": [{"id": i} for i in IDS], "hasMore": False}})
    return gateway


def collected_artifact(sellbox, gw):
    r = sellbox.run("collect", PATH, env=gw.env())
    assert r.returncode == 0, r.stdout + r.stderr
    return json.loads(r.stdout)["artifact_id"]


@pytest.mark.parametrize("args, expr", [
    (["ulvo", "trade", "list-orders", "--pageNo", "1"], "[.data.list[].id]"),
    (["artifact", "get", "{artifact}"], "[.items[].id]"),
    (["collect", PATH, "--output", "{out}"], "[.data.items[].id]"),
    (["batch", "call", "--file", "{spec}", "--output", "{out}"], STEP_IDS),
    (["workflow", "run", "--file", "{spec}", "--output", "{out}"], STEP_IDS),
], ids=["tool call", "artifact get", "collect", "batch call", "workflow run"])
def test_filters_keep_integers_exact(sellbox, gw, tmp_path, args, expr):
    spec = tmp_path / "steps.json"
    spec.write_text(json.dumps({"steps": STEPS}))
    artifact = collected_artifact(sellbox, gw) if "{artifact}" in args else ""
    args = [a.format(artifact=artifact, out=tmp_path / "out.json", spec=spec) for a in args]
    r = sellbox.run(*args, "--jq", expr, env=gw.env())
    assert r.returncode == 0, r.stdout + r.stderr
    assert json.loads(r.stdout) == IDS
