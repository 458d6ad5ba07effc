"""The transport client against real MCP servers: the reference "everything"
server (stateful, sessions, resumable event streams) and the SDK's stateless
example server, both over streamable HTTP on 127.0.0.1."""

import json
import os
import pathlib
import shutil
import subprocess
import time

import pytest

ROOT = pathlib.Path(__file__).resolve().parents[2]
PEERS = ROOT / "tests" / "mcp-servers"
MODULES = PEERS / "node_modules" / "@modelcontextprotocol"

SERVERS = {
    "everything-stateful": (
        [str(MODULES / "server-everything" / "dist" / "index.js"), "streamableHttp"],
        "echo",
        {"message": "hello from sellbox"},
        "hello from sellbox",
    ),
    "sdk-stateless": (
        [str(MODULES / "sdk" / "dist" / "cjs" / "examples" / "server" / "simpleStatelessStreamableHttp.js")],
        "start-notification-stream",
        {"interval": 5, "count": 2},
        "Started sending periodic notifications",
    ),
}


def _probe() -> pathlib.Path:
    env = os.environ.get("MCP_PROBE_BIN")
    if env:
        return pathlib.Path(env)
    sellbox = os.environ.get("SELLBOX_BIN")
    build = pathlib.Path(sellbox).resolve().parents[2] if sellbox else ROOT / "build"
    return build / "tests" / "tools" / "mcp_probe"


@pytest.fixture(scope="module")
def probe():
    if shutil.which("node") is None or shutil.which("npm") is None:
        pytest.skip("node and npm are not installed")
    if not MODULES.exists():
        subprocess.run([str(ROOT / "scripts" / "install-test-peers.sh")], check=True)
    path = _probe()
    if not path.exists():
        pytest.fail(f"mcp_probe not built at {path}")
    return path


@pytest.fixture(params=sorted(SERVERS))
def server(request, probe, tmp_path):
    script, tool, args, expected = SERVERS[request.param]
    port_file = tmp_path / "port"
    env = dict(os.environ, MCP_TEST_PORT="0", MCP_TEST_PORT_FILE=str(port_file))
    log = open(tmp_path / "server.log", "wb")
    proc = subprocess.Popen(
        ["node", "-r", str(PEERS / "listen-loopback.cjs"), *script],
        cwd=PEERS, env=env, stdout=log, stderr=subprocess.STDOUT,
    )
    try:
        deadline = time.monotonic() + 20
        while not (port_file.exists() and port_file.read_text()):
            if proc.poll() is not None or time.monotonic() > deadline:
                pytest.fail(f"{request.param} did not start: {(tmp_path / 'server.log').read_text()}")
            time.sleep(0.05)
        yield f"http://127.0.0.1:{port_file.read_text()}/mcp", tool, args, expected
    finally:
        proc.terminate()
        try:
            proc.wait(timeout=5)
        except subprocess.TimeoutExpired:
            proc.kill()
        log.close()


def _run(probe, *argv):
    env = dict(os.environ, NO_PROXY="127.0.0.1", no_proxy="127.0.0.1")
    done = subprocess.run([str(probe), *argv], capture_output=True, text=True, timeout=60, env=env)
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
