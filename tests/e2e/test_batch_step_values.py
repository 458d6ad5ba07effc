"""A step of `batch call` or `workflow run` sends the values the tool command
sends for the same parameters, tried against the loopback gateway: "42", 42
and 42.0 for an integer are the integer 42, text for a number or a boolean is
read as its flag reads it, so the batch file and the tool command make one request
and one claim; a value that cannot be converted is refused by name and not
sent."""

import json

import pytest

from e2e_support import error_of, past_the_answers_tick
from fake_gateway import order_tool
from test_batch_write_claims import ROADS, spec_result, write_spec

WRITE = "ulvo.trade.update-order-flags"
READ = "ulvo.trade.get-order-detail"
TOOLS = [
    order_tool("update_order_flags", {"orderId": {"type": "integer"}, "price": {"type": "number"},
                                      "urgent": {"type": "boolean"}, "note": {"type": "string"}},
               required=["orderId", "note"]),
    order_tool("get_order_detail", {"orderId": {"type": "integer"}}),
]
TOOL = ["ulvo", "trade", "update-order-flags", "--yes", "--note", "n"]

# (field, the tool command's flags, spellings of the same values in a batch file)
CASES = [
    ("integer", ["--order-id", "42"], [{"orderId": "42"}, {"orderId": 42}, {"orderId": 42.0}]),
    ("number", ["--order-id", "42", "--price", "2"],
     [{"orderId": 42, "price": "2"}, {"orderId": "42", "price": 2}, {"orderId": 42, "price": 2.0}]),
    ("boolean", ["--order-id", "42", "--urgent=false"],
     [{"orderId": 42, "urgent": "false"}, {"orderId": 42, "urgent": False}]),
]


def typed(arguments):
    """The arguments with each value's JSON type: 2 and 2.0 differ on the wire."""
    return {k: (v, type(v).__name__) for k, v in arguments.items()}


def writes(gateway):
    return [typed(c["arguments"]) for c in gateway.tool_calls() if c["name"] == "update_order_flags"]


def run(sellbox, gateway, road, tmp_path, *steps):
    folder = tmp_path / f"spec{len(list(tmp_path.glob('spec*')))}"
    spec = write_spec(folder, *steps)
    r = sellbox.run(*road, "--file", str(spec), "--allow-mutating", "--yes", "--format", "json", "-o",
                    str(folder / "out.json"), env=gateway.env())
    assert r.returncode in (0, 11, 30), r.stdout + r.stderr
    return r, spec_result(r.returncode, r.stdout, folder / "out.json")


@pytest.mark.parametrize("case", CASES, ids=[c[0] for c in CASES])
@pytest.mark.parametrize("road", ROADS, ids=[r[0] for r in ROADS])
def test_every_spelling_of_a_step_sends_what_the_tool_command_sends(sellbox, gateway, tmp_path, road, case):
    _, flags, spellings = case
    gateway.serve_tools(TOOLS)
    gateway.reply("POST", "/mcp/proxy", 200, {"success": True, "data": {"orderId": 42}})
    tool = sellbox.run(*TOOL, *flags, "--format", "json", env=gateway.env())
    assert tool.returncode == 0, tool.stdout + tool.stderr
    [sent] = writes(gateway)
    for params in spellings:
        past_the_answers_tick()  # each run is a deliberate one
        _, data = run(sellbox, gateway, road[1], tmp_path, ("w", WRITE, dict(params, note="n")))
        assert data["summary"]["succeeded"] == 1, (params, data)
    assert writes(gateway) == [sent] * (1 + len(spellings)), sent


@pytest.mark.parametrize("first", ["tool command", "spec"])
@pytest.mark.parametrize("case", CASES, ids=[c[0] for c in CASES])
@pytest.mark.parametrize("road", ROADS, ids=[r[0] for r in ROADS])
def test_a_lost_answer_on_one_road_keeps_the_other_from_sending(sellbox, gateway, tmp_path, road, case, first):
    _, flags, spellings = case
    gateway.serve_tools(TOOLS)
    gateway.reply("POST", "/mcp/proxy", 500, {"success": False, "errorMsg": "upstream exploded"})
    if first == "tool command":
        tool = sellbox.run(*TOOL, *flags, "--format", "json", env=gateway.env())
        assert tool.returncode == 11, tool.stdout + tool.stderr
        claim = error_of(tool)["details"]["claimPath"]
        gateway.reply("POST", "/mcp/proxy", 200, {"success": True, "data": {"orderId": 42}})
        for params in spellings:
            _, data = run(sellbox, gateway, road[1], tmp_path, ("w", WRITE, dict(params, note="n")))
            [refused] = data["failed"]
            assert (refused["error_reason"], refused["claim_path"]) == ("remote_write_outcome_unknown", claim), refused
    else:
        _, data = run(sellbox, gateway, road[1], tmp_path, ("w", WRITE, dict(spellings[0], note="n")))
        [lost] = data["failed"]
        assert lost["error_reason"] == "remote_write_outcome_unknown", lost
        gateway.reply("POST", "/mcp/proxy", 200, {"success": True, "data": {"orderId": 42}})
        tool = sellbox.run(*TOOL, *flags, "--format", "json", env=gateway.env())
        assert tool.returncode == 11, tool.stdout + tool.stderr
        assert error_of(tool)["details"]["claimPath"] == lost["claim_path"]
    assert len(writes(gateway)) == 1


BAD = [({"orderId": "4x2"}, "orderId"), ({"orderId": 4.5}, "orderId"), ({"orderId": 42, "price": "cheap"}, "price"),
       ({"orderId": 42, "urgent": "maybe"}, "urgent"), ({"orderId": 42, "note": {"text": "n"}}, "note")]


@pytest.mark.parametrize("bad", BAD, ids=[json.dumps(b[0]) for b in BAD])
@pytest.mark.parametrize("road", ROADS, ids=[r[0] for r in ROADS])
def test_a_value_that_cannot_be_sent_is_refused_by_name(sellbox, gateway, tmp_path, road, bad):
    params, field = bad
    gateway.serve_tools(TOOLS)
    gateway.reply("POST", "/mcp/proxy", 200, {"success": True, "data": {"orderId": 42}})
    r, data = run(sellbox, gateway, road[1], tmp_path, ("read", READ, {"orderId": 42}),
                  ("bad write", WRITE, dict({"note": "n"}, **params)))
    [refused] = data["failed"]
    assert (refused["name"], refused["error_reason"]) == ("bad write", "invalid_parameter_value"), refused
    assert refused["reason"].startswith(f'step "bad write": parameter "{field}" expects'), refused
    assert writes(gateway) == []
    if road[0] == "workflow run":
        # Steps are not rolled back: the one before it is not sent either.
        assert r.returncode == 30 and json.loads(r.stdout)["error"]["reason"] == "invalid_parameter_value", r.stdout
        assert gateway.tool_calls() == []
    else:
        assert [s["success"] for s in data["results"]] == [True, False], data
