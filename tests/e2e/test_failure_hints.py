"""The next action of a failure is a step for what failed: a local file names
how to mend it, a failure the command reported itself sends the agent to
what it reported, and a required choice left out is missing like every
required flag."""

import json

import pytest

from fake_gateway import order_tool

# name, files under the configuration directory, gateway reply, command line,
# reason, words the step holds, words it must not hold, environment
CASES = [
    ("damaged preferences", {"preferences.json": "{bad"}, None, ["ulvo", "trade", "get-total"],
     "invalid_input_file", ["Fix or remove", "preferences.json"], ["registry"]),
    ("reported by the command", {}, {"success": True, "data": {}}, ["workflow", "logistics", "start", "ship 3 boxes"],
     "command_reported_failure", ["error.details"], ["service refused"]),
    ("left-out type", {}, None, ["workflow", "analysis-brief", "export-detail"],
     "missing_required_parameter", ["--type product"], []),
    ("left-out delivery mode", {}, None, ["workflow", "chat-analysis", "seal-reply-plan"],
     "missing_required_parameter", ["--delivery-mode preview"], []),
    ("left-out delivery mode", {}, None, ["workflow", "chat-analysis", "prepare-reply-context"],
     "missing_required_parameter", ["--delivery-mode preview"], []),
    ("trace without connectId", {}, None, ["ulvo-qmv", "publishflow", "check-category", "--work_dir", "w"],
     None, ["connectId"], ["lists the toolkit service"], {"TARVO_TRACE_CONTEXT": '{"x": "1"}'}),
]


@pytest.mark.parametrize("files, reply, argv, reason, holds, lacks, env", [(*c[1:7], c[7] if len(c) > 7 else {})
                                                                          for c in CASES],
                         ids=[f"{c[0]}: {' '.join(c[3][:3])}" for c in CASES])
def test_a_failure_names_a_step_for_what_failed(sellbox, gateway, files, reply, argv, reason, holds, lacks, env):
    gateway.serve_tools([order_tool("get_total", {})])
    if reply is not None:
        gateway.reply("POST", "/mcp/proxy", 200, reply)
    sellbox.config_dir.mkdir(exist_ok=True)
    for name, text in files.items():
        (sellbox.config_dir / name).write_text(text, encoding="utf-8")
    r = sellbox.run(*argv, env={**gateway.env(), **env})
    assert r.returncode != 0, r.stdout + r.stderr
    error = json.loads(r.stdout)["error"]
    if reason is not None:
        assert error["reason"] == reason, error
    if reason == "missing_required_parameter":
        assert r.returncode == 33, error
    for word in holds:
        assert word in error["next_action"], error
    for word in lacks:
        assert word not in error["next_action"], error
