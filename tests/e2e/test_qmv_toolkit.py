"""The isolated toolkit `ulvo-qmv` against the loopback fake gateway: only
the toolkit's own tools become commands, each with its reviewed safety
contract, and calls of the bound catalog go out for the session's account."""

import copy
import json
import pathlib

import pytest

SEED = json.loads((pathlib.Path(__file__).resolve().parents[2] / "src" / "mcpadapter" / "qmv" / "seed_tools.json")
                  .read_text(encoding="utf-8"))["tools"]
TRACE = {"TARVO_TRACE_CONTEXT": json.dumps({"connectId": "shop:seller-42"})}


def listing(tools):
    return {"success": True, "data": {"tools": tools, "total": len(tools)}}


def proxy_calls(gateway):
    return [r.json() for r in gateway.requests if r.method == "POST" and r.path.startswith("/mcp/proxy")]


@pytest.fixture
def isolated(gateway):
    gateway.reply("GET", "/mcp/proxy/tools", 200, listing(SEED))
    gateway.reply("POST", "/mcp/proxy", 200, {"success": True, "data": {"cateId": 7, "catePath": "a/b"}})
    return gateway


def run(sellbox, gateway, *args):
    return sellbox.run(*args, "--format", "json", env={**gateway.env(), **TRACE})


def test_read_only_tool_is_called_for_the_session_account(sellbox, isolated):
    r = run(sellbox, isolated, "ulvo-qmv", "product", "query-product-by-id", "--productId", "42")
    assert r.returncode == 0, r.stdout + r.stderr
    calls = proxy_calls(isolated)
    assert len(calls) == 1
    assert calls[0]["name"] == "qmv_query_product_by_id"
    assert calls[0]["arguments"] == {"productId": 42}


def test_sensitive_tool_follows_its_reviewed_contract(sellbox, isolated):
    r = run(sellbox, isolated, "ulvo-qmv", "product", "product-edit-draft-special-service", "--productId", "42")
    assert r.returncode != 0
    assert json.loads(r.stdout)["error"]["reason"] == "confirmation_required"
    assert proxy_calls(isolated) == []

    r = run(sellbox, isolated, "ulvo-qmv", "product", "product-submit-draft", "--productId", "42", "--yes")
    assert r.returncode == 0, r.stdout + r.stderr
    assert [c["name"] for c in proxy_calls(isolated)] == ["qmv_product_submit_draft"]


def test_tools_outside_the_toolkit_service_are_not_commands(sellbox, gateway):
    foreign = copy.deepcopy(SEED[0])
    foreign["name"] = "qmv_foreign_tool"
    foreign["_meta"]["toolkit_service"] = "other-service"
    gateway.reply("GET", "/mcp/proxy/tools", 200, listing(SEED + [foreign]))
    r = run(sellbox, gateway, "ulvo-qmv", "product", "foreign-tool")
    assert r.returncode != 0
    assert proxy_calls(gateway) == []
    r = run(sellbox, gateway, "ulvo-qmv", "product", "predict-category", "--textInfo", '["hat"]')
    assert r.returncode == 0, r.stdout + r.stderr
