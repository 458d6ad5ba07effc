"""Every leaf that declares an exit of the service's classes (10-13: it
calls the service) is run by its first example against a stand-in gateway
that answers every call with HTTP 429: once the limit was met, what the
command ends with must be an exit it declares, and the limit itself where it
declares one. The whole run's exit check compares codes only, so a limit
ending 11 under a leaf that declares 11 for a refusal would pass it unseen."""

import json
import shlex

from fake_gateway import FakeGateway
from test_schema_tree import _schema_nodes

LIMITED = (429, {"success": False, "errorMsg": "too many requests"})

# Leaves that declare the limit but meet this one otherwise, and why.
MET_OTHERWISE = {
    "workflow.logistics.poll": "a poll's failed call is a field of its answer: the task still runs, poll again",
}


def _ending(r):
    try:
        doc = json.loads(r.stdout)
    except ValueError:
        return r.returncode, None
    error = doc.get("error") if isinstance(doc, dict) else None
    return r.returncode, (error or {}).get("reason") if r.returncode else "success"


def test_a_limit_met_ends_with_an_exit_the_command_declares(sellbox, tmp_path):
    gateway = FakeGateway()
    gateway.serve_tools([])
    gateway.reply("POST", "/mcp/proxy", *LIMITED)
    gateway.start()
    try:
        env = gateway.env()
        suspects = {path: node for path, node in _schema_nodes(sellbox, env).items()
                    if any(e["code"] in (10, 11, 12, 13) for e in node.get("exit_codes") or [])
                    and node.get("examples")}
        problems, reached = [], []
        for path, node in sorted(suspects.items()):
            ws = tmp_path / path
            (ws / "work").mkdir(parents=True)
            before = len(gateway.tool_calls())
            r = sellbox.run(*shlex.split(node["examples"][0])[1:], env=env, cwd=ws, timeout=120)
            if len(gateway.tool_calls()) == before:
                continue  # its example stops before any call, or calls elsewhere
            reached.append(path)
            code, reason = _ending(r)
            declared = {(e["code"], e["reason"]) for e in node["exit_codes"]}
            if (code, reason) not in declared:
                problems.append(f"{path}: a 429 ended {code} {reason}, which it does not declare: {r.stdout[:300]}")
            elif ((11, "mcp_rate_limited") in declared and (code, reason) != (11, "mcp_rate_limited")
                  and path not in MET_OTHERWISE):
                problems.append(f"{path}: a 429 ended {code} {reason}, not with the limit it declares: {r.stdout[:300]}")
    finally:
        gateway.stop()
    assert reached, f"no example of {sorted(suspects)} reached the stand-in: the table checks nothing"
    assert not problems, "\n".join(problems)
