"""The dynamic tool commands end to end: how flags, files and standard input
become the arguments the gateway receives, the checks that stop a command
line before any call, confirmation, output views and typed artifacts."""

import json
import pathlib

import pytest

CATALOG = json.loads((pathlib.Path(__file__).parent / "fixtures" / "tool_commands_catalog.json").read_text())
BIG = 9007199254740993  # 2**53 + 1: not representable as a double
TOOL = ("ulvo", "trade", "get-order-detail")


@pytest.fixture
def gw(gateway):
    gateway.reply("GET", "/mcp/proxy/tools", 200, {"success": True, "data": CATALOG})
    return gateway


def expand(args, **paths):
    for key, path in paths.items():
        args = [a.replace("{%s}" % key, str(path)) for a in args]
    return args


def failure(r):
    return json.loads(r.stdout)["error"]


@pytest.mark.parametrize("args, stdin, sent", [
    (["--orderId", str(BIG), "--buyer-name", "bob", "--tags", '["a","b"]', "--filter", '{"status":"paid"}'], None,
     {"orderId": BIG, "buyerName": "bob", "tags": ["a", "b"], "filter": {"status": "paid"}}),
    (["--orderId", "7", "--note", "@{note}", "--buyerName", "@@bob", "--tags", "@null"], None,
     {"orderId": 7, "note": "from a file", "buyerName": "@bob", "tags": None}),
    (["--orderId", "7", "--note", "@-"], "piped note", {"orderId": 7, "note": "piped note"}),
    # The --json-file object wins over flags, flags win over a --params-file object.
    (["--json-file", "{params}", "--orderId", "7", "--note", "flag"], None, {"orderId": BIG, "note": "file"}),
    (["--params-file", "{params}", "--orderId", "7"], None, {"orderId": 7, "note": "file"}),
    ([], json.dumps({"orderId": BIG, "tags": ["x"]}), {"orderId": BIG, "tags": ["x"]}),
], ids=["flags-and-aliases", "at-forms", "at-stdin", "json-file-wins", "flags-beat-params-file", "stdin-object"])
def test_parameter_sources_reach_the_gateway(sellbox, gw, tmp_path, args, stdin, sent):
    (tmp_path / "note.txt").write_text("from a file")
    (tmp_path / "params.json").write_text('{"orderId": %d, "note": "file"}' % BIG)
    args = expand(args, note=tmp_path / "note.txt", params=tmp_path / "params.json")
    r = sellbox.run(*TOOL, *args, env=gw.env(), input=stdin)
    assert r.returncode == 0, r.stdout + r.stderr
    assert gw.tool_calls() == [{"name": "get_order_detail", "arguments": sent}]


def test_large_ids_come_back_exactly(sellbox, gw):
    gw.reply("POST", "/mcp/proxy", 200, {"success": True, "data": {"orderId": BIG, "items": [{"skuId": 2**63 - 1}]}})
    r = sellbox.run(*TOOL, "--orderId", str(BIG), env=gw.env())
    assert r.returncode == 0, r.stderr
    assert json.loads(r.stdout)["orderId"] == BIG and str(2**63 - 1) in r.stdout
    assert json.loads(gw.received("POST", "/mcp/proxy")[0].body)["arguments"]["orderId"] == BIG


@pytest.mark.parametrize("args, stdin, code, reason, subreason", [
    (["--orderId", "1", "extra"], None, 35, "unknown_parameter", None),
    (["--orderId", "1", '{"note":"x"}'], None, 35, "unknown_parameter", "structured_argument_shell_split"),
    (["--orderId", "1", "--buyerName", "a", "--buyer-name", "b"], None, 30, "conflicting_parameter_aliases", None),
    (["--json-file", "{params}", "--params-file", "{other}"], None, 30, "invalid_parameter_value",
     "params_file_flag_conflict"),
    ([], '{"orderId": 1, "color": "red"}', 35, "unknown_parameter", "unknown_stdin_parameter"),
    (["--orderId", "1", "--select", "ids"], None, 30, "invalid_parameter_value", "unsupported_output_selector"),
    (["--orderId", "1", "--input-artifact", "art_x"], None, 30, "invalid_parameter_value",
     "unsupported_artifact_input"),
], ids=["positional", "split-json", "alias-conflict", "two-files", "stdin-unknown-key",
        "select-unsupported", "artifact-unsupported"])
def test_rejected_command_lines_send_nothing(sellbox, gw, tmp_path, args, stdin, code, reason, subreason):
    (tmp_path / "params.json").write_text('{"orderId": 1}')
    args = expand(args, params=tmp_path / "params.json", other=tmp_path / "other.json")
    r = sellbox.run(*TOOL, *args, env=gw.env(), input=stdin)
    assert r.returncode == code, r.stdout + r.stderr
    err = failure(r)
    assert err["reason"] == reason and err.get("subreason") == subreason
    assert gw.tool_calls() == []


@pytest.mark.parametrize("word, hint, first_action", [
    ("true", "Dynamic sellbox commands only accept named flags. For boolean flags, use --flag or --flag=true/false.",
     "Remove the positional argument."),
    ("a:1,b", "This looks like a JSON/object value that was split by the shell. Put business parameters in a JSON "
     "object file and rerun with --json-file <file.json>.",
     "Move the structured business parameters into a JSON object file and rerun with --json-file <file.json>."),
])
def test_positional_error_guidance(sellbox, gw, word, hint, first_action):
    r = sellbox.run(*TOOL, "--orderId", "1", word, env={**gw.env(), "SELLBOX_AGENT_MODE": "0"})
    err = failure(r)
    assert err["hint"] == hint and err["actions"][0] == first_action and len(err["actions"]) == 3
    assert err["message"].endswith("unexpected positional argument: " + word)


def test_unknown_subcommand_suggests_the_closest_child(sellbox, gw):
    r = sellbox.run("ulvo", "trade", "get-ordr-detail", env=gw.env())
    assert r.returncode == 32
    err = failure(r)
    assert err["reason"] == "unknown_command" and err["next_action"] == "Did you mean `get-order-detail`?"
    far = failure(sellbox.run("ulvo", "trade", "zzzzzzzz", env=gw.env()))
    assert far["reason"] == "unknown_command" and "Did you mean" not in far.get("next_action", "")


def test_group_listing(sellbox, gw):
    r = sellbox.run("ulvo", "trade", "--format", "json", env=gw.env())
    assert r.returncode == 0, r.stderr
    listing = json.loads(r.stdout)
    names = [c["name"] for c in listing["children"]]
    assert names == sorted(t["name"].replace("_", "-") for t in CATALOG["tools"])
    assert listing["children"][0] == {"name": "get-order-detail", "summary": "Show one order.",
                                      "command": "sellbox ulvo trade get-order-detail"}
    full = json.loads(sellbox.run("ulvo", "trade", "--format", "json", env={**gw.env(), "SELLBOX_AGENT_MODE": "0"}).stdout)
    assert full["data"]["node_type"] == "group" and full["data"]["path"] == "ulvo.trade"
    child = full["data"]["children"][0]
    assert child["node_type"] == "command" and child["path"] == "ulvo.trade.get-order-detail"
    assert "child_count" not in child
    assert gw.tool_calls() == []


@pytest.mark.parametrize("extra, code, sent", [
    ([], 30, False),
    (["--yes=false"], 30, False),
    (["--dry-run"], 0, False),
    (["--yes"], 0, True),
])
def test_mutating_tool_needs_confirmation(sellbox, gw, extra, code, sent):
    r = sellbox.run("ulvo", "trade", "update-order-note", "--orderId", "1", "--note", "hi", *extra, env=gw.env())
    assert r.returncode == code, r.stdout + r.stderr
    if code:
        err = failure(r)
        assert err["reason"] == "confirmation_required"
        assert "Update the note of an order." in err["message"]
        assert err["next_action"] == "Re-run with --yes to confirm execution."
    elif not sent:
        out = json.loads(r.stdout)
        assert out["dry_run"] is True and out["params"] == {"orderId": 1, "note": "hi"}
    assert gw.tool_calls() == ([{"name": "update_order_note", "arguments": {"orderId": 1, "note": "hi"}}] if sent else [])


def test_yes_inside_a_parameter_file_never_confirms(sellbox, gw, tmp_path):
    (tmp_path / "p.json").write_text('{"orderId": 1, "note": "hi", "yes": true}')
    r = sellbox.run("ulvo", "trade", "update-order-note", "--json-file", str(tmp_path / "p.json"), env=gw.env())
    assert r.returncode == 30
    assert failure(r)["subreason"] == "local_flag_in_params_file_not_promoted"
    assert gw.tool_calls() == []


IDS_REPLY = {"success": True, "data": {"orderIds": [BIG, 12], "complete": True}}


@pytest.mark.parametrize("args, code, expect", [
    (["--select", "ids"], 0, [BIG, 12]),
    (["--select", "IDS"], 30, "unknown_output_selector"),
    (["--select", "ids", "--jq", ".data"], 30, "selector_jq_conflict"),
])
def test_select_names_a_declared_view(sellbox, gw, args, code, expect):
    gw.reply("POST", "/mcp/proxy", 200, IDS_REPLY)
    r = sellbox.run("ulvo", "trade", "query-order-ids", "--sessionId", "s1", *args, env=gw.env())
    assert r.returncode == code, r.stdout + r.stderr
    if code:
        assert failure(r)["subreason"] == expect
    else:
        assert json.loads(r.stdout) == expect and str(BIG) in r.stdout


def test_artifact_written_by_one_command_feeds_another(sellbox, gw):
    gw.reply("POST", "/mcp/proxy", 200, IDS_REPLY)
    r = sellbox.run("ulvo", "trade", "query-order-ids", "--sessionId", "s1", "--compact-output", "force",
                    env=gw.env())
    assert r.returncode == 0, r.stderr
    printed = json.loads(r.stdout)
    receipt = printed.get("data", printed)  # lifted beside success in agent mode
    assert receipt["artifact_type"] == "order_ids" and receipt["complete"] is True
    art = receipt["artifact_id"]
    gw.requests.clear()

    consumer = ("ulvo", "trade", "get-orders-summary", "--input-artifact", art)
    r = sellbox.run(*consumer, "--sessionId", "s1", env=gw.env())
    assert r.returncode == 0, r.stdout + r.stderr
    assert gw.tool_calls() == [{"name": "get_orders_summary", "arguments": {"sessionId": "s1", "orderIds": [BIG, 12]}}]
    gw.requests.clear()

    refused = [
        (("ulvo", "trade", "get-refunds-summary", "--input-artifact", art, "--sessionId", "s1"), None,
         "artifact_use_type_mismatch"),
        (consumer + ("--sessionId", "s2"), None, "artifact_use_session_mismatch"),
        (consumer + ("--sessionId", "s1"), '{"sessionId": "s1"}', "artifact_input_source_conflict"),
        (consumer + ("--sessionId", "s1", "--orderIds", "[1]"), None, "artifact_input_source_conflict"),
    ]
    for args, stdin, subreason in refused:
        r = sellbox.run(*args, env=gw.env(), input=stdin)
        assert r.returncode != 0, args
        assert failure(r)["subreason"] == subreason, (args, r.stdout)
    assert gw.tool_calls() == []


def test_failure_after_a_completed_write_says_it_completed(sellbox, gw):
    # The filter fails after the gateway already made the change.
    r = sellbox.run("ulvo", "trade", "update-order-note", "--orderId", "1", "--note", "hi", "--yes",
                    "--jq", '.data | error("boom")', env=gw.env())
    assert r.returncode == 30
    assert len(gw.tool_calls()) == 1
    err = failure(r)
    assert err["reason"] == "jq_eval_error" and err["retryable"] is False
    assert "remote call completed" in err["message"] and "Do not repeat the call" in err["next_action"]
