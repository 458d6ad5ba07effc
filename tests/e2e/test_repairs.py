"""Command lines with typos, end to end through the binary: what the repairs
make of them (the call the gateway receives, or the refusal), the warning
for each dropped unknown flag, and the refusal of unknown flags on tools
that change remote state."""

import json
import pathlib

import pytest

CATALOG = json.loads((pathlib.Path(__file__).parent / "fixtures" / "tool_commands_catalog.json").read_text())
READ = ("ulvo", "trade", "get-order-detail")
WRITE = ("ulvo", "trade", "update-order-note")
WARNING = "warning: ignored unknown flag {} because it is not defined in the command schema"


@pytest.fixture
def gw(gateway):
    gateway.reply("GET", "/mcp/proxy/tools", 200, {"success": True, "data": CATALOG})
    return gateway


def warnings(r):
    return [line for line in r.stderr.splitlines() if line.startswith("warning: ignored unknown flag")]


def failure(r):
    return json.loads(r.stdout)["error"]


@pytest.mark.parametrize("args, sent, dropped", [
    # Unknown flags of a read-only tool are dropped, each warned about once.
    ([*READ, "--orderId", "1", "--bogus", "x"], {"orderId": 1}, ["--bogus"]),
    ([*READ, "--orderId", "1", "--bogus=x", "--other", "--bogus=y"], {"orderId": 1}, ["--bogus", "--other"]),
    ([*READ, "--bogus", "--orderId", "1"], {"orderId": 1}, ["--bogus"]),
    # The whole chain: path repairs, flag repairs, value normalisation.
    (["ulvo.trade.get-order-detail", "--orderId", "1"], {"orderId": 1}, []),
    (["sellbox", *READ, "--orderId", "1"], {"orderId": 1}, []),
    (["sellbox", "ulvo.trade.get-order-detail", "--orderId", "1", "--bogus", "2"], {"orderId": 1}, ["--bogus"]),
    (["ULVO", "Trade", "get_order_detail", "--orderId", "1"], {"orderId": 1}, []),
    ([*READ, "\u2014orderId", "1"], {"orderId": 1}, []),
    ([*READ, "\u2013\u2013orderId", "1", "\u2014note", "n"], {"orderId": 1, "note": "n"}, []),
    ([*READ, "--ORDERID", "1"], {"orderId": 1}, []),
    ([*READ, "--orderId", "1,000"], {"orderId": 1000}, []),
    ([*READ, "--orderId", "1", "--buyer-name", "bob", "--bogus=1"], {"orderId": 1, "buyerName": "bob"}, ["--bogus"]),
    # The group left out, and an unknown flag that hid the path from the resolver.
    (["trade", "get-order-detail", "--orderId", "1"], {"orderId": 1}, []),
    (["trade", "get-order-detail", "--orderId", "1", "--bogus", "2"], {"orderId": 1}, ["--bogus"]),
], ids=["unknown-flag-with-value", "unknown-flags-once", "unknown-flag-before-known", "dotted-path",
        "duplicate-root", "dotted-root-and-unknown-flag", "path-case-and-snake", "em-dash-flag", "en-dashes",
        "flag-case", "thousands-separator", "known-flags-kept", "suffix", "suffix-and-unknown-flag"])
def test_repaired_read_only_lines_reach_the_gateway(sellbox, gw, args, sent, dropped):
    r = sellbox.run(*args, env=gw.env())
    assert r.returncode == 0, r.stdout + r.stderr
    assert gw.tool_calls() == [{"name": "get_order_detail", "arguments": sent}]
    assert warnings(r) == [WARNING.format(flag) for flag in dropped]


@pytest.mark.parametrize("extra", [
    ["--bogus", "1"],
    ["--bogus=1"],
    ["--buyerName", "bob"],
], ids=["unknown-flag", "unknown-flag-with-equals", "sibling-tool-parameter"])
def test_unknown_flags_of_a_mutating_tool_are_refused(sellbox, gw, extra):
    r = sellbox.run(*WRITE, "--orderId", "1", "--note", "hi", *extra, "--yes", env=gw.env())
    assert r.returncode == 31, r.stdout + r.stderr
    assert failure(r)["reason"] == "unknown_flag"
    assert warnings(r) == []
    assert gw.tool_calls() == []


def test_completing_a_mutating_path_never_drops_its_flags(sellbox, gw):
    r = sellbox.run("trade", "update-order-note", "--orderId", "1", "--note", "hi", "--bogus", "2", "--yes", env=gw.env())
    assert r.returncode != 0, r.stdout + r.stderr
    assert warnings(r) == []
    assert gw.tool_calls() == []


@pytest.mark.parametrize("confirm", ["--ye", "--yess", "--YES", "\u2014yes", "--Yes=true"])
def test_a_confirmation_is_never_repaired_into_being(sellbox, gw, confirm):
    r = sellbox.run(*WRITE, "--orderId", "1", "--note", "hi", confirm, env=gw.env())
    assert r.returncode != 0, r.stdout + r.stderr
    assert gw.tool_calls() == []


def test_flag_after_the_delimiter_is_not_dropped(sellbox, gw):
    r = sellbox.run(*READ, "--orderId", "1", "--", "--bogus", env=gw.env())
    # The word after "--" is a positional the tool refuses; nothing is warned.
    assert r.returncode == 35, r.stdout + r.stderr
    assert warnings(r) == []
    assert gw.tool_calls() == []


@pytest.mark.parametrize("args, code, dropped", [
    # A read-only static command drops what it does not define...
    (["version", "--bogus"], 0, ["--bogus"]),
    (["cache", "status", "--bogus", "word", "--format", "json"], 0, ["--bogus"]),
    # ...unless the word left behind would be a positional it refuses.
    (["cache", "status", "--bogus=1", "word"], 31, []),
    # A mutating static command refuses every unknown flag.
    (["cache", "clean", "--bogus"], 31, []),
    (["cache", "refresh", "--bogus=1"], 31, []),
    # Read-only commands whose flags say what they read refuse a guessed
    # flag rather than answer for the defaults.
    (["file", "inspect", "--file", "notes.md"], 31, []),
    (["time", "resolve", "--tz", "Europe/Berlin"], 31, []),
    (["memory", "outcome", "latest", "--name", "s"], 31, []),
    (["task", "list", "--bogus"], 31, []),
    (["collect", "ulvo.qk.list", "--bogus=1"], 31, []),
    (["batch", "call", "--file", "b.json", "--bogus"], 31, []),
    # A workflow step never runs on a folder other than the one meant.
    (["workflow", "rfq", "search", "--json-file", "q.json", "--run-dir", "x"], 31, []),
], ids=["read-only", "read-only-with-value", "positional-left", "mutating-clean", "mutating-refresh", "file-inspect",
        "time-resolve", "memory-latest", "task-list", "collect", "batch-call", "workflow-step"])
def test_unknown_flags_of_static_commands(sellbox, args, code, dropped):
    r = sellbox.run(*args)
    assert r.returncode == code, r.stdout + r.stderr
    assert warnings(r) == [WARNING.format(flag) for flag in dropped]
    if code:
        assert failure(r)["reason"] == "unknown_flag"


def test_completion_request_keeps_the_half_typed_flag(sellbox):
    r = sellbox.run("__complete", "cache", "status", "--for")
    assert r.returncode == 0, r.stderr
    assert r.stdout.splitlines()[0].startswith("--format")
    assert warnings(r) == []
