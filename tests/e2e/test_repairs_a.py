"""What the binary records about a repaired command line and what an agent
sees of it: the execution receipt of a repair that ran, the suggestion of
"suggest" mode, the refusal of a repair that must not run unattended, and
the typed line left alone in the other modes."""

import copy
import json
import pathlib

import pytest

CATALOG = json.loads((pathlib.Path(__file__).parent / "fixtures" / "tool_commands_catalog.json").read_text())
READ = ["ulvo", "trade", "get-order-detail"]
WRITE = ["ulvo", "trade", "update-order-note"]
WRITE_ARGS = ["--orderId", "1", "--note", "hi"]
READ_CALL = {"name": "get_order_detail", "arguments": {"orderId": 1}}


def catalog_with_case_twins():
    """The fixture catalog plus a tool whose two parameters differ only in
    letter case, so that a case-folded flag names both."""
    catalog = copy.deepcopy(CATALOG)
    twin = copy.deepcopy(catalog["tools"][0])
    twin["name"] = "get_shop_stats"
    twin["inputSchema"] = {"type": "object",
                           "properties": {"shopId": {"type": "integer"}, "ShopID": {"type": "integer"}}}
    catalog["tools"].append(twin)
    catalog["total"] = len(catalog["tools"])
    return catalog


@pytest.fixture
def gw(gateway):
    gateway.reply("GET", "/mcp/proxy/tools", 200, {"success": True, "data": catalog_with_case_twins()})
    return gateway


def envelope(r):
    return json.loads(r.stdout)


@pytest.mark.parametrize("args, requested, transformation", [
    (["ulvo.trade.get-order-detail", "--orderId", "1"], "ulvo.trade.get-order-detail", "dotted_command_path"),
    (["sellbox", *READ, "--orderId", "1"], "ulvo.trade.get-order-detail", "duplicate_root"),
    ([*READ, "--ORDERID", "1"], "ulvo.trade.get-order-detail", "case_insensitive_flag"),
    (["ulvo", "ulvo-order-server", "get-order-detail", "--orderId", "1"], "ulvo.ulvo-order-server.get-order-detail",
     "mcp_service_alias"),
    (["ulvo-order-server", "get-order-detail", "--orderId", "1"], "ulvo-order-server.get-order-detail",
     "mcp_service_alias"),
    (["get-order-detail", "--orderId", "1"], "get-order-detail", "unique_missing_prefix"),
    (["trade", "get-order-detail", "--orderId", "1"], "trade.get-order-detail", "unique_missing_prefix"),
], ids=["dotted-path", "duplicate-root", "flag-case", "service-alias-in-group", "service-alias-as-root",
        "suffix-tool", "suffix-group-tool"])
def test_an_applied_repair_is_receipted_with_the_path_typed(sellbox, gw, args, requested, transformation):
    r = sellbox.run(*args, env=gw.env())
    assert r.returncode == 0, r.stdout + r.stderr
    assert gw.tool_calls() == [READ_CALL]
    receipt = envelope(r)["meta"]["compatibility"]
    assert receipt["requested_path"] == requested
    assert receipt["executed_path"] == "ulvo.trade.get-order-detail"
    assert receipt["canonical_command"] == "sellbox ulvo trade get-order-detail"
    assert transformation in receipt["transformations"]


@pytest.mark.parametrize("mode", ["safe", "", "suggest", "shadow", "off"])
def test_a_line_that_needs_no_repair_carries_no_receipt(sellbox, gw, mode):
    r = sellbox.run(*READ, "--orderId", "1", env={**gw.env(), "SELLBOX_COMPAT_MODE": mode})
    assert r.returncode == 0, r.stdout + r.stderr
    assert gw.tool_calls() == [READ_CALL]
    assert "compatibility" not in envelope(r)["meta"]


@pytest.mark.parametrize("args, path, prefix, blocked", [
    (["get-order-detail", "--orderId", "1"], "ulvo.trade.get-order-detail", "sellbox ulvo trade get-order-detail", None),
    (["trade", "get-order-detail", "--orderId", "1"], "ulvo.trade.get-order-detail",
     "sellbox ulvo trade get-order-detail", None),
    # A repair that could not run unattended is still suggested, with its block.
    (["update-order-note", *WRITE_ARGS, "--yes"], "ulvo.trade.update-order-note",
     "sellbox ulvo trade update-order-note", ("confirmation_required", "compatibility_target_changed")),
], ids=["suffix-tool", "suffix-group-tool", "blocked-mutation"])
def test_suggest_mode_suggests_and_runs_nothing(sellbox, gw, args, path, prefix, blocked):
    r = sellbox.run(*args, env={**gw.env(), "SELLBOX_COMPAT_MODE": "suggest"})
    assert r.returncode == 32, r.stdout + r.stderr
    assert gw.tool_calls() == []
    body = envelope(r)
    assert body["error"]["reason"] == "unknown_command"
    s = body["meta"]["agent_friendly"]["compatibility"]
    assert s["compatibility_version"] == 1
    assert (s["mode"], s["decision"], s["executed"]) == ("suggest", "suggest", False)
    assert s["candidate"] == {"path": path, "canonical_command_prefix": prefix, "complete": False,
                              "executed": False, "rebind_required": True}
    assert [(t["type"], t["proof"]) for t in s["transformations"]] == [("unique_missing_prefix", "C")]
    assert s["catalog"]["source"] == "live" and s["catalog"]["status"] == "complete"
    assert (s["all_tokens_consumed"], s["parameter_loss"], s["target_changed"]) == (True, False, True)
    if blocked:
        assert (s["blocking_reason"], s["blocking_subreason"]) == blocked
    else:
        assert "blocking_reason" not in s and "blocking_subreason" not in s


@pytest.mark.parametrize("mode", ["shadow", "off", "no-such-mode"])
def test_other_modes_keep_the_typed_line(sellbox, gw, mode):
    r = sellbox.run("get-order-detail", "--orderId", "1", env={**gw.env(), "SELLBOX_COMPAT_MODE": mode})
    assert r.returncode == 32, r.stdout + r.stderr
    assert gw.tool_calls() == []
    body = envelope(r)
    assert body["error"]["reason"] == "unknown_command"
    assert "agent_friendly" not in body["meta"]


CONFIRM_MESSAGE = "the corrected command target requires a new explicit confirmation"
CONFIRM_HINT = "Review the corrected command target and rerun it with --yes only after confirming that exact target."


@pytest.mark.parametrize("args, code, reason, subreason, message, hint", [
    (["update-order-note", *WRITE_ARGS, "--yes"], 30, "confirmation_required", "compatibility_target_changed",
     CONFIRM_MESSAGE, CONFIRM_HINT),
    (["ulvo-order-server", "update-order-note", *WRITE_ARGS, "--yes"], 30, "confirmation_required",
     "compatibility_target_changed", CONFIRM_MESSAGE, CONFIRM_HINT),
    ([*WRITE, *WRITE_ARGS, "--Yes"], 30, "confirmation_required", "compatibility_confirmation_normalized",
     CONFIRM_MESSAGE, CONFIRM_HINT),
    (["ulvo", "trade", "get-shop-stats", "--shopid", "1"], 31, "unknown_flag", "compatibility_flag_ambiguous",
     "the long flag spelling matches more than one registered flag",
     "Use the exact long flag spelling shown by the canonical command schema."),
    (["ulvo.trade.get-shop-stats", "--SHOPID", "1"], 31, "unknown_flag", "compatibility_flag_ambiguous",
     "the long flag spelling matches more than one registered flag",
     "Use the exact long flag spelling shown by the canonical command schema."),
], ids=["suffix-to-mutation", "service-alias-to-mutation", "confirmation-case", "ambiguous-flag",
        "ambiguous-flag-after-dotted-path"])
def test_an_unsafe_repair_is_refused_with_its_block(sellbox, gw, args, code, reason, subreason, message, hint):
    r = sellbox.run(*args, env=gw.env())
    assert r.returncode == code, r.stdout + r.stderr
    assert gw.tool_calls() == []
    error = envelope(r)["error"]
    assert (error["reason"], error.get("subreason")) == (reason, subreason)
    assert error["message"].endswith(message)
    assert error["next_action"] == hint


def test_a_typed_confirmation_on_an_unchanged_target_still_runs(sellbox, gw):
    # Splitting a dotted path does not change the target, so the --yes the
    # agent typed confirms exactly the command it named.
    r = sellbox.run("ulvo.trade.update-order-note", *WRITE_ARGS, "--yes", env=gw.env())
    assert r.returncode == 0, r.stdout + r.stderr
    assert gw.tool_calls() == [{"name": "update_order_note", "arguments": {"orderId": 1, "note": "hi"}}]
    assert envelope(r)["meta"]["compatibility"]["transformations"] == ["dotted_command_path"]
