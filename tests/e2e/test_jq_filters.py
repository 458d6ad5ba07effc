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
    (["ulvo", "trade", "list-orders", "--pageNo", "1"], "[.list[].id]"),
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


# Ids past 2^53 beside a string that spells the digits a double would give
# 2^53 + 1 (so a rewritten text would show).
TEXT_DATA = {"list": [{"id": 2**53 + 1}, {"id": 2**53}, {"id": 1234567890123456789012345}],
             "s": str(2**53 + 1), "ref": str(2**53 + 2)}


@pytest.fixture
def text_gw(gateway):
    tools = [order_tool("list_orders", {"pageNo": {"type": "integer"}})]
    gateway.reply("GET", "/mcp/proxy/tools", 200, {"success": True, "data": {"tools": tools, "total": 1}})
    gateway.reply("POST", "/mcp/proxy", 200, {"success": True, "data": TEXT_DATA})
    return gateway


def list_orders(sellbox, gw, expr):
    return sellbox.run("ulvo", "trade", "list-orders", "--pageNo", "1", "--jq", expr, env=gw.env())


@pytest.mark.parametrize("expr, want", [
    (".list[0].id | tostring", "9007199254740993"),
    ('"x\\(.list[2].id)y"', "x1234567890123456789012345y"),
    (".list[0].id | tojson | [endswith(\"3\"), .[-1:]]", [True, "3"]),
    (".list[0] | tojson", '{"id":9007199254740993}'),
    (".list[0].id | @base64 | @base64d", "9007199254740993"),
    ("[.list[].id] | sort | join(\",\")", "9007199254740992,9007199254740993,1234567890123456789012345"),
    (".s | tonumber", 2**53 + 1),
    (".list[2].id | tostring | tonumber", 1234567890123456789012345),
    (".ref", str(2**53 + 2)),
    ("[.list[].id | -. | tostring]", ["-9007199254740993", "-9007199254740992", "-1234567890123456789012345"]),
    (".list[0].id == 9007199254740993 and .list[1].id != 9007199254740993", True),
])
def test_texts_of_long_ids_keep_their_digits_inside_the_filter(sellbox, text_gw, expr, want):
    r = list_orders(sellbox, text_gw, expr)
    assert r.returncode == 0, r.stdout + r.stderr
    assert json.loads(r.stdout) == want


@pytest.mark.parametrize("expr", [
    ".list[2].id + 1",
    "1234567890123456789012345 + 1",
    "9007199254740993 - 9007199254740992",
    "[.list[].id] | add",
    '"12345678901234567890123456789" | tonumber',
    '"[9007199254740995]" | fromjson',
])
def test_inexact_arithmetic_and_readings_are_refused(sellbox, text_gw, expr):
    r = list_orders(sellbox, text_gw, expr)
    assert r.returncode == 30, r.stdout + r.stderr
    err = json.loads(r.stdout)["error"]
    assert err["reason"] == "jq_eval_error"
    assert "exact" in err["message"]


def test_thousands_of_long_ids_are_filtered(sellbox, gateway):
    # Nineteen-digit order ids, each past 2^53.
    ids = [10**18 + 3 * i for i in range(5000)]
    tools = [order_tool("list_orders", {"pageNo": {"type": "integer"}})]
    gateway.reply("GET", "/mcp/proxy/tools", 200, {"success": True, "data": {"tools": tools, "total": 1}})
    gateway.reply("POST", "/mcp/proxy", 200,
                  {"success": True, "data": {"list": [{"id": i} for i in ids], "hasMore": False}})
    # Too large to print inline, the answer is filtered whole with --compact-output off
    # (without it the filter reads the receipt that would be printed).
    r = sellbox.run("ulvo", "trade", "list-orders", "--pageNo", "1", "--compact-output", "off",
                    "--jq", "[(.data.list | length), .data.list[-1].id]", env=gateway.env())
    assert r.returncode == 0, r.stdout + r.stderr
    assert json.loads(r.stdout) == [5000, ids[-1]]
