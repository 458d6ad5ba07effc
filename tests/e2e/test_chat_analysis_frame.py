"""The chat-analysis group as an agent meets it: the compact group help, the
standard help of its commands, and the one metrics event that a chat command
posts to the gateway's /trace endpoint after printing its result."""

import json

TRACE = {"traceId": "trace-chat", "agentId": "agent-chat", "requestId": "req-chat"}

BUILT = ["calc-silence", "failure-summary", "fetch-conversations", "fetch-messages", "get-date",
         "merge-messages", "render-compact", "split-conversations"]


def _listed_commands(text):
    lines = text.splitlines()
    start = lines.index("Commands:") + 1
    names = []
    for line in lines[start:]:
        if not line.startswith("  "):
            break
        names.append(line.strip())
    return names


def test_group_help_lists_the_built_commands_in_name_order(sellbox):
    for args in (["workflow", "chat-analysis"], ["workflow", "chat-analysis", "--help"]):
        result = sellbox.run(*args)
        assert result.returncode == 0, result.stderr
        out = result.stdout
        assert out.startswith("Veltrix chat and reception analysis workflow\n\nUsage:\n"
                              "  sellbox workflow chat-analysis [command]\n\nCommands:\n")
        names = _listed_commands(out)
        assert names == sorted(names)
        assert set(BUILT) <= set(names)
        assert out.endswith('Run "sellbox workflow chat-analysis [command] --help" for command flags.\n'
                            'Shared global flags remain available; run "sellbox --help" for details.\n')
        assert "Global Flags:" not in out


def test_commands_keep_the_standard_help_and_refuse_stray_words(sellbox):
    result = sellbox.run("workflow", "chat-analysis", "fetch-messages", "--help")
    assert result.returncode == 0, result.stderr
    assert "Global Flags:" in result.stdout
    assert "Shared output flags" not in result.stdout

    result = sellbox.run("workflow", "chat-analysis", "no-such-command")
    assert result.returncode != 0


def _metric_events(gateway):
    out = [r.json() for r in gateway.received("POST", "/trace")]
    return [e for e in out if e.get("type") == "sellbox.workflow.chat_analysis_metrics"]


def test_one_metrics_event_per_chat_command(sellbox, gateway):
    env = gateway.env()
    env.update({"SELLBOX_TELEMETRY_DISABLED": "", "TARVO_TRACE_CONTEXT": json.dumps(TRACE)})
    result = sellbox.run("workflow", "chat-analysis", "get-date", env=env)
    assert result.returncode == 0, result.stderr
    json.loads(result.stdout)

    [event] = _metric_events(gateway)
    assert event["name"] == "ChatAnalysisWorkflowMetrics"
    assert event["ext"]["schema"] == "sellbox.workflow.chat_analysis_metrics.v1"
    assert event["input"]["command"] == "sellbox workflow chat-analysis get-date"
    assert event["input"]["commandPath"] == "workflow.chat-analysis.get-date"
    assert event["input"]["tool"] == "chat-analysis.get-date"
    assert event["input"]["product"] == "workflow"
    assert event["input"]["mutating"] is False
    assert event["output"]["success"] is True
    assert event["output"]["mcpCallCount"] == 0
    assert event["output"]["payloadBytes"] > 0
    assert event["dimensions"]["workflow"] == "chat-analysis"
    assert event["dimensions"]["command"] == "workflow.chat-analysis.get-date"
    assert event["traceId"] == "trace-chat"


def test_no_metrics_event_when_telemetry_is_off(sellbox, gateway):
    result = sellbox.run("workflow", "chat-analysis", "get-date", env=gateway.env())
    assert result.returncode == 0, result.stderr
    assert _metric_events(gateway) == []
