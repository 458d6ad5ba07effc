"""The transport client against real MCP servers: the reference "everything"
server (stateful, sessions, resumable event streams) and the SDK's stateless
example server, both over streamable HTTP on 127.0.0.1."""

import json
import os
import subprocess

import pytest

from mcp_servers import EVERYTHING, STATELESS, running_server, tool_binary
from e2e_support import SLOWDOWN

SERVERS = {
    "everything-stateful": ([EVERYTHING, "streamableHttp"], "echo", {"message": "hello from sellbox"},
                            "hello from sellbox"),
    "sdk-stateless": ([STATELESS], "start-notification-stream", {"interval": 5, "count": 2},
                      "Started sending periodic notifications"),
}


@pytest.fixture(scope="module")
def probe():
    return tool_binary("mcp_probe", "MCP_PROBE_BIN")


@pytest.fixture(params=sorted(SERVERS))
def server(request, probe, tmp_path):
    script, tool, args, expected = SERVERS[request.param]
    with running_server(script, tmp_path) as url:
        yield url, tool, args, expected


def _run(probe, *argv):
    env = dict(os.environ, NO_PROXY="127.0.0.1", no_proxy="127.0.0.1")
    done = subprocess.run([str(probe), *argv], capture_output=True, text=True, timeout=60 * SLOWDOWN, env=env)
    assert done.returncode == 0, done.stderr
    return json.loads(done.stdout)


def test_lists_and_calls_tools(probe, server):
    url, tool, args, expected = server
    listed = _run(probe, url, "list")
    names = [t["name"] for t in listed["tools"]]
    assert tool in names
    assert len(names) == len(set(names)), "a page was listed twice"
    schema = next(t for t in listed["tools"] if t["name"] == tool)["inputSchema"]
    assert schema["type"] == "object"

    called = _run(probe, url, "call", tool, json.dumps(args))
    assert called["isError"] is False
    assert any(expected in block["text"] for block in called["content"]), called
