"""Command-line repairs of the path and of typographic dashes, end to end:
the typed line goes in, and either the repaired command reaches the gateway
(with the repairs named in the envelope) or the line is refused with its block
and nothing is sent."""

import copy
import json
import pathlib

import pytest

BASE = json.loads((pathlib.Path(__file__).parent / "fixtures" / "tool_commands_catalog.json").read_text())


def _catalog():
    """The tool fixture as a complete live listing (the total matches), plus
    the chat tool whose older path the catalog still honours."""
    catalog = copy.deepcopy(BASE)
    chat = copy.deepcopy(next(t for t in catalog["tools"] if t["name"] == "get_order_detail"))
    chat["name"] = "query_recent_conversation"
    chat["description"] = "Recent conversations."
    chat["inputSchema"] = {"type": "object", "properties": {
        "limitTimeStamp": {"type": "integer", "description": "Newest time."}}, "required": ["limitTimeStamp"]}
    chat["_meta"].update({
        "toolkit_service": "ulvo-im-server", "domain": "qk", "domainDescription": "Chat", "group": "im",
        "aggregator_namespace": "qk", "aggregator_original_tool_name": "query_recent_conversation",
        "aggregator_server": "ulvo-im-server", "aggregator_server_name": "ulvo-im-server",
        "aggregator_server_url": "https://mcp.veltrix.ulvo.com/servers/ulvo-im-server/mcp",
    })
    catalog["tools"].append(chat)
    catalog["total"] = len(catalog["tools"])
    return catalog


@pytest.fixture
def gw(gateway):
    gateway.reply("GET", "/mcp/proxy/tools", 200, {"success": True, "data": _catalog()})
    gateway.reply("POST", "/mcp/proxy", 200, {"success": True, "data": {"ok": 1}})
    return gateway


EM, EN = "\u2014", "\u2013"


@pytest.mark.parametrize("typed, tool, arguments, transformations, requested", [
    (["ulvo.trade.get-order-detail", "--orderId", "8"], "get_order_detail", {"orderId": 8},
     ["dotted_command_path"], "ulvo.trade.get-order-detail"),
    (["sellbox", "ulvo", "trade", "get-order-detail", "--orderId", "9"], "get_order_detail", {"orderId": 9},
     ["duplicate_root"], "ulvo.trade.get-order-detail"),
    (["sellbox", "sellbox", "ulvo.trade.get-order-detail", "--orderId", "9"], "get_order_detail", {"orderId": 9},
     ["duplicate_root", "dotted_command_path"], "ulvo.trade.get-order-detail"),
    ([EM + "format", "json", "ulvo", "trade", "get-order-detail", "--orderId", "1"], "get_order_detail",
     {"orderId": 1}, ["unicode_dash"], "ulvo.trade.get-order-detail"),
    (["ulvo", "trade", "get-order-detail", EM + "orderId", "2"], "get_order_detail", {"orderId": 2},
     ["unicode_dash"], "ulvo.trade.get-order-detail"),
    (["ulvo", "trade", "get-order-detail", EN + EN + "orderId=3", "--note", "a" + EN + "b"], "get_order_detail",
     {"orderId": 3, "note": "a" + EN + "b"}, ["unicode_dash"], "ulvo.trade.get-order-detail"),
    (["trade", "get-order-detail", "--orderId", "10"], "get_order_detail", {"orderId": 10},
     ["unique_missing_prefix"], "trade.get-order-detail"),
    (["ulvo", "get-order-detail", "--orderId", "11"], "get_order_detail", {"orderId": 11},
     ["unique_missing_prefix"], "ulvo.get-order-detail"),
    (["ulvo-order-server", "get-order-detail", "--orderId", "12"], "get_order_detail", {"orderId": 12},
     ["mcp_service_alias"], "ulvo-order-server.get-order-detail"),
    (["ulvo", "ulvo-order-server", "get-order-detail", "--orderId", "13"], "get_order_detail", {"orderId": 13},
     ["mcp_service_alias"], "ulvo.ulvo-order-server.get-order-detail"),
    (["ulvo", "qk", "list-conversation", "--limitTimeStamp", "5"], "query_recent_conversation",
     {"limitTimeStamp": 5}, ["declared_legacy_path"], "ulvo.qk.list-conversation"),
    (["ulvo", "--limitTimeStamp", "5", "qk", "list-conversation"], "query_recent_conversation",
     {"limitTimeStamp": 5}, ["declared_legacy_path"], "ulvo.qk.list-conversation"),
    (["ulvo.qk.list-conversation", "--limitTimeStamp=6"], "query_recent_conversation", {"limitTimeStamp": 6},
     ["dotted_command_path", "declared_legacy_path"], "ulvo.qk.list-conversation"),
], ids=["dotted", "duplicate-root", "two-roots-and-dots", "em-dash-root-flag", "em-dash-leaf-flag",
        "en-dashes-value-kept", "missing-product", "missing-group", "service-alias", "product-and-service",
        "legacy-path", "legacy-path-flag-between", "dotted-legacy-path"])
def test_repaired_line_runs_the_canonical_command(sellbox, gw, typed, tool, arguments, transformations, requested):
    r = sellbox.run(*typed, env=gw.env())
    assert r.returncode == 0, r.stdout + r.stderr
    assert gw.tool_calls() == [{"name": tool, "arguments": arguments}]
    compat = json.loads(r.stdout)["meta"]["compatibility"]
    assert compat["applied"] is True
    assert compat["transformations"] == transformations
    assert compat["requested_path"] == requested


def test_exact_line_records_no_repair(sellbox, gw):
    r = sellbox.run("ulvo", "trade", "get-order-detail", "--orderId", "7", env=gw.env())
    assert r.returncode == 0, r.stderr
    assert "compatibility" not in json.loads(r.stdout)["meta"]
    assert gw.tool_calls() == [{"name": "get_order_detail", "arguments": {"orderId": 7}}]


@pytest.mark.parametrize("typed, code, reason, subreason", [
    # A completed or aliased path that reaches a mutation needs a new, exact confirmation.
    (["trade", "update-order-note", "--orderId", "7", "--note", "x"], 30, "confirmation_required",
     "compatibility_target_changed"),
    (["trade", "update-order-note", "--orderId", "7", "--note", "x", "--yes"], 30, "confirmation_required",
     "compatibility_target_changed"),
    (["ulvo-order-server", "update-order-note", "--orderId", "7", "--note", "x"], 30, "confirmation_required",
     "compatibility_target_changed"),
    # A confirmation in another letter case is not consent.
    (["ulvo", "trade", "update-order-note", "--orderId", "7", "--note", "x", "--YES"], 30, "confirmation_required",
     "compatibility_confirmation_normalized"),
], ids=["completed-mutation", "completed-mutation-with-yes", "aliased-mutation", "yes-case-folded"])
def test_unsafe_repairs_are_refused_before_any_call(sellbox, gw, typed, code, reason, subreason):
    r = sellbox.run(*typed, env=gw.env())
    assert r.returncode == code, r.stdout + r.stderr
    err = json.loads(r.stdout)["error"]
    assert (err["reason"], err.get("subreason")) == (reason, subreason)
    assert gw.tool_calls() == []


def test_dash_typed_confirmation_never_confirms(sellbox, gw):
    r = sellbox.run("ulvo", "trade", "update-order-note", "--orderId", "7", "--note", "x", EM + "yes", env=gw.env())
    assert r.returncode != 0, r.stdout
    assert gw.tool_calls() == []


def test_tokens_after_the_delimiter_stay_as_typed(sellbox, gw):
    r = sellbox.run("ulvo.trade.get-order-detail", "--orderId", "6", "--", "sellbox.ulvo" + EM, env=gw.env())
    assert r.returncode == 35, r.stdout + r.stderr
    assert json.loads(r.stdout)["error"]["message"].endswith("unexpected positional argument: sellbox.ulvo" + EM)
    assert gw.tool_calls() == []
