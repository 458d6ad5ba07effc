"""Real MCP servers from the npm registry, run on 127.0.0.1 for the tests,
and the small test-only programs that drive our client against them."""

import contextlib
import os
import pathlib
import shutil
import subprocess
import time

import pytest
from e2e_support import SLOWDOWN

ROOT = pathlib.Path(__file__).resolve().parents[2]
PEERS = ROOT / "tests" / "mcp-servers"
MODULES = PEERS / "node_modules" / "@modelcontextprotocol"
EVERYTHING = MODULES / "server-everything" / "dist" / "index.js"
STATELESS = MODULES / "sdk" / "dist" / "cjs" / "examples" / "server" / "simpleStatelessStreamableHttp.js"


def tool_binary(name: str, env_var: str) -> pathlib.Path:
    """A test tool built beside the binary under test (or named by env_var);
    skips when node is missing, installs the servers when they are not yet."""
    if shutil.which("node") is None or shutil.which("npm") is None:
        pytest.skip("node and npm are not installed")
    # Always through the script: it waits for an install another worker is
    # running, where a look at node_modules could catch it half done.
    subprocess.run([str(ROOT / "scripts" / "install-test-peers.sh")], check=True)
    env = os.environ.get(env_var)
    if env:
        path = pathlib.Path(env)
    else:
        sellbox = os.environ.get("SELLBOX_BIN")
        build = pathlib.Path(sellbox).resolve().parents[2] if sellbox else ROOT / "build"
        path = build / "tests" / "tools" / name
    if not path.exists():
        pytest.fail(f"{name} not built at {path}")
    return path


@contextlib.contextmanager
def running_server(script_args, tmp: pathlib.Path, extra_env=None):
    """Starts `node <script_args>` pinned to 127.0.0.1 on a free port and
    yields its MCP URL."""
    port_file = tmp / "port"
    env = dict(os.environ, MCP_TEST_PORT="0", MCP_TEST_PORT_FILE=str(port_file), **(extra_env or {}))
    log_path = tmp / "server.log"
    with open(log_path, "wb") as log:
        proc = subprocess.Popen(
            ["node", "-r", str(PEERS / "listen-loopback.cjs"), *[str(a) for a in script_args]],
            cwd=PEERS, env=env, stdout=log, stderr=subprocess.STDOUT,
        )
        try:
            deadline = time.monotonic() + 20
            while not (port_file.exists() and port_file.read_text()):
                if proc.poll() is not None or time.monotonic() > deadline:
                    pytest.fail(f"server did not start: {log_path.read_text()}")
                time.sleep(0.05)
            yield f"http://127.0.0.1:{port_file.read_text()}/mcp"
        finally:
            proc.terminate()
            try:
                proc.wait(timeout=5 * SLOWDOWN)
            except subprocess.TimeoutExpired:
                proc.kill()
