"""The isolated toolkit `ulvo-qmv` against the fake gateway serving the
reviewed tool listing: the session trace binds the account, only the
toolkit's own service is admitted, the reviewed contracts decide what needs
confirmation, and a session that cannot be resolved stops before any call."""

import json
import pathlib

import pytest

E2E = pathlib.Path(__file__).parent
SEED = json.loads((E2E.parents[1] / "src" / "mcpadapter" / "qmv" / "seed_tools.json").read_text())["tools"]
ULVO_TOOLS = json.loads((E2E / "fixtures" / "gateway_tools_small.json").read_text())["tools"]

TRACE = json.dumps({"traceId": "t-1", "connectId": " veltrix : 12345 "})
READ = ("ulvo-qmv", "product", "list-products-by-name", "--product-name", "abc")


def listing(tools):
    return {"success": True, "data": {"tools": tools, "total": len(tools)}}


def qmv_tool(name, **meta):
    base = next(t for t in SEED if t["name"] == "qmv_query_product_by_id")
    return dict(base, name=name, _meta=dict(base["_meta"], **meta))


def env_of(gateway, trace=TRACE):
    env = gateway.env()
    if trace is not None:
        env["TARVO_TRACE_CONTEXT"] = trace
    return env


def error_of(result):
    body = json.loads(result.stdout)
    assert body["success"] is False, result.stdout
    return body["error"]


@pytest.fixture
def qmv(gateway):
    gateway.reply("GET", "/mcp/proxy/tools", 200, listing(SEED))
    return gateway


def test_read_tool_runs_under_the_frozen_name_with_the_session_trace(sellbox, qmv):
    result = sellbox.run(*READ, env=env_of(qmv))
    assert result.returncode == 0, result.stdout + result.stderr
    assert json.loads(result.stdout)["success"] is True
    [call] = qmv.tool_calls()
    assert call["name"] == "qmv_list_products_by_name"
    assert call["arguments"]["productName"] == "abc"
    assert call["trace"]["connectId"] == " veltrix : 12345 "


@pytest.mark.parametrize("trace, extra, exit_code, reason, listed", [
    (None, (), 51, "qmv_catalog_unavailable", False),
    ("   ", (), 51, "qmv_catalog_unavailable", False),
    ('{"traceId":"t-1"}', (), 51, "qmv_catalog_unavailable", False),
    ('{"connectId":"veltrix"}', (), 51, "account_profile_unavailable", False),
    ('{"connectId":"veltrix:1:2"}', (), 51, "account_profile_unavailable", False),
    ("{not json", (), 51, "account_profile_unavailable", False),
    (TRACE, ("--backend", "remote-registry"), 30, "invalid_parameter_value", False),
], ids=["no trace", "blank trace", "no connect id", "connect id without account", "second colon",
        "malformed trace", "remote registry"])
def test_unresolved_session_stops_before_any_call(sellbox, qmv, trace, extra, exit_code, reason, listed):
    result = sellbox.run(*READ, *extra, env=env_of(qmv, trace))
    assert result.returncode == exit_code, result.stdout + result.stderr
    assert error_of(result)["reason"] == reason
    assert bool(qmv.received("GET", "/mcp/proxy/tools")) == listed
    assert qmv.tool_calls() == []


def test_only_the_toolkit_service_is_admitted_and_the_default_tree_ignores_the_trace(sellbox, gateway):
    tools = SEED + ULVO_TOOLS + [
        qmv_tool("qmv_foreign_service", toolkit_service="another-agent"),
        qmv_tool("qmv_retired_tool", deprecated=True),
    ]
    gateway.reply("GET", "/mcp/proxy/tools", 200, listing(tools))
    result = sellbox.run("ulvo-qmv", "product", "--format", "json", env=env_of(gateway))
    assert result.returncode == 0, result.stdout + result.stderr
    names = {c["name"] for c in json.loads(result.stdout)["children"]}
    assert "list-products-by-name" in names and len(names) == len(SEED)
    assert not {"foreign-service", "retired-tool"} & names

    # The default profile neither reads nor needs the session trace.
    plain = sellbox.run("ulvo", "qk", "--format", "json", env=env_of(gateway, "{not json"))
    assert plain.returncode == 0, plain.stdout + plain.stderr


def test_reviewed_contracts_decide_what_needs_confirmation(sellbox, gateway):
    # An unreviewed tool of the toolkit is treated as changing data.
    gateway.reply("GET", "/mcp/proxy/tools", 200, listing(SEED + [qmv_tool("qmv_unreviewed_tool")]))
    env = env_of(gateway)
    for command in (("product-delete-draft",), ("unreviewed-tool",)):
        refused = sellbox.run("ulvo-qmv", "product", *command, "--product-id", "1", env=env)
        assert refused.returncode == 30, refused.stdout + refused.stderr
        assert error_of(refused)["reason"] == "confirmation_required"
    assert gateway.tool_calls() == []

    confirmed = sellbox.run("ulvo-qmv", "product", "product-delete-draft", "--product-id", "1", "--yes", env=env)
    assert confirmed.returncode == 0, confirmed.stdout + confirmed.stderr
    assert [c["name"] for c in gateway.tool_calls()] == ["qmv_product_delete_draft"]


def test_live_listing_without_the_toolkit_has_no_fallback(sellbox, gateway):
    gateway.reply("GET", "/mcp/proxy/tools", 200, listing(ULVO_TOOLS))
    result = sellbox.run(*READ, env=env_of(gateway))
    assert result.returncode == 51, result.stdout + result.stderr
    assert error_of(result)["reason"] == "qmv_catalog_unavailable"
    assert gateway.tool_calls() == []
