"""The next action of a failure is a step for what failed: a local file names
how to mend it, a failure the command reported itself sends the agent to
what it reported, and a required choice left out is missing like every
required flag. No step is the message, the lower error or a bare path."""

import json

import pytest

from fake_gateway import order_tool
from test_logistics_workflow import LOGISTICS_TOOL

# name, files under the configuration directory, gateway reply, command line,
# reason, words the step holds, words it must not hold, environment
CASES = [
    ("damaged preferences", {"preferences.json": "{bad"}, None, ["ulvo", "trade", "get-total"],
     "invalid_input_file", ["Fix or remove", "preferences.json"], ["registry"]),
    ("reported by the command", {}, {"success": True, "data": {"code": -1, "message": "busy"}},
     ["workflow", "logistics", "start", "ship 3 boxes"], "command_reported_failure", ["error.details"],
     ["service refused"]),
    # A yes without the session the start makes: whether a task runs is
    # unknown, so the step is to check, never to start it again.
    ("start without a session", {}, {"success": True, "data": {"code": 0, "data": {}}},
     ["workflow", "logistics", "start", "ship 3 boxes"], "remote_write_outcome_unknown",
     ["check whether", "rerun start"], ["Read error", "later"]),
    ("missing report input", {}, None,
     ["workflow", "competitor-analysis", "render-report", "--input", "./no-such-file.md", "--html-output", "x.html"],
     "invalid_parameter_value", ["no-such-file.md", "--input"], []),
    ("empty report input", {"r.md": ""}, None,
     ["workflow", "competitor-analysis", "render-report", "--input", "{dir}/r.md", "--html-output", "x.html"],
     "invalid_parameter_value", ["is empty", "--input"], []),
    ("damaged run state", {"run/workflow_state.json": "{bad", "run/workflow_plan.json": "{}"}, None,
     ["workflow", "competitor-analysis", "resume", "--run-dir", "{dir}/run"],
     "invalid_data", ["workflow_state.json", "competitor-analysis start"], ["invalid character"]),
    ("left-out type", {}, None, ["workflow", "analysis-brief", "export-detail"],
     "missing_required_parameter", ["--type product"], []),
    ("left-out delivery mode", {}, None, ["workflow", "chat-analysis", "seal-reply-plan"],
     "missing_required_parameter", ["--delivery-mode preview"], []),
    ("left-out delivery mode", {}, None, ["workflow", "chat-analysis", "prepare-reply-context"],
     "missing_required_parameter", ["--delivery-mode preview"], []),
    ("trace without connectId", {}, None, ["ulvo-qmv", "publishflow", "check-category", "--work_dir", "w"],
     None, ["connectId"], ["lists the toolkit service"], {"TARVO_TRACE_CONTEXT": '{"x": "1"}'}),
]


EXITS = {"missing_required_parameter": 33, "mcp_invalid_response": 12, "invalid_data": 30,
         "remote_write_outcome_unknown": 11}


@pytest.mark.parametrize("files, reply, argv, reason, holds, lacks, env", [(*c[1:7], c[7] if len(c) > 7 else {})
                                                                          for c in CASES],
                         ids=[f"{c[0]}: {' '.join(c[3][:3])}" for c in CASES])
def test_a_failure_names_a_step_for_what_failed(sellbox, gateway, files, reply, argv, reason, holds, lacks, env):
    gateway.serve_tools([order_tool("get_total", {}), LOGISTICS_TOOL])
    if reply is not None:
        gateway.reply("POST", "/mcp/proxy", 200, reply)
    sellbox.config_dir.mkdir(exist_ok=True)
    for name, text in files.items():
        (sellbox.config_dir / name).parent.mkdir(parents=True, exist_ok=True)
        (sellbox.config_dir / name).write_text(text, encoding="utf-8")
    argv = [a.replace("{dir}", str(sellbox.config_dir)) for a in argv]
    r = sellbox.run(*argv, env={**gateway.env(), **env})
    assert r.returncode != 0, r.stdout + r.stderr
    error = json.loads(r.stdout)["error"]
    if reason is not None:
        assert error["reason"] == reason, error
    if reason in EXITS:
        assert r.returncode == EXITS[reason], error
    step = error["next_action"]
    lower = (error.get("details") or {}).get("cause") if isinstance(error.get("details"), dict) else None
    assert step not in (error["message"], lower) and len(step.split()) > 3, error
    for word in holds:
        assert word in error["next_action"], error
    for word in lacks:
        assert word not in error["next_action"], error
