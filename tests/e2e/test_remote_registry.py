"""The remote registry backend end to end: a loopback registry whose one
server is the real "everything" MCP server on 127.0.0.1, so that the
catalog comes from the registry's list and detail documents and a tool
command is answered by the real server."""

import json
import threading
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

import pytest

from e2e_support import error_with, send_json
from mcp_servers import EVERYTHING, running_server, tool_binary

# The real server's get-env answers with a JSON text of its environment; the
# registry's tools answer with JSON, which the program decodes.
NO_PARAMS = {"type": "object", "properties": {}}


class Registry:
    """Serves the registry list at /registry and one detail at /detail/demo."""

    def __init__(self, mcp_url):
        self.requests = []
        self.list_status = 200
        registry = self

        class Handler(BaseHTTPRequestHandler):
            def log_message(self, *args):
                pass

            def do_GET(self):
                registry.requests.append((self.path, dict(self.headers)))
                if self.path.startswith("/registry"):
                    body = {"success": True, "data": {"servers": [{
                        "server": {"domainName": "demo", "callType": "mcp", "callUrl": mcp_url,
                                   "detailUrl": registry.url + "/detail/demo"},
                        "cli": {"command": "demo", "description": "Demo server",
                                "tools": {"get-env": {"cliName": "get-env", "isSensitive": False}}}}]}}
                    status = registry.list_status
                elif self.path.startswith("/detail/demo"):
                    body = {"success": True, "data": {"domainName": "demo", "name": "demo", "description": "Demo",
                                                      "tools": [{"toolName": "get-env", "toolTitle": "Environment",
                                                                 "toolDesc": "The server's environment",
                                                                 "isSensitive": False,
                                                                 "actionVersion": "1",
                                                                 "toolRequest": json.dumps(NO_PARAMS),
                                                                 "toolResponse": "{}"}]}}
                    status = 200
                else:
                    body, status = {"success": False, "message": "not found"}, 404
                data = json.dumps(body).encode()
                send_json(self, status, data)

            def do_POST(self):
                # The failing server: every JSON-RPC request gets an RPC error.
                request = json.loads(self.rfile.read(int(self.headers.get("Content-Length", 0))) or b"{}")
                registry.requests.append((self.path, dict(self.headers)))
                body = {"jsonrpc": "2.0", "id": request.get("id"), "error": {"code": -32603, "message": "boom"}}
                send_json(self, 200, json.dumps(body).encode())

        self.server = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.url = "http://127.0.0.1:%d" % self.server.server_address[1]
        if mcp_url is None:
            mcp_url = self.url + "/rpc"
        threading.Thread(target=self.server.serve_forever, daemon=True).start()

    def stop(self):
        self.server.shutdown()
        self.server.server_close()


@pytest.fixture(scope="module")
def mcp_url(tmp_path_factory):
    tool_binary("runner_probe", "RUNNER_PROBE_BIN")  # skips without node
    with running_server([EVERYTHING, "streamableHttp"], tmp_path_factory.mktemp("everything"),
                        {"SELLBOX_E2E_MARK": "registry-ok"}) as url:
        yield url


@pytest.fixture
def registry(mcp_url):
    r = Registry(mcp_url)
    yield r
    r.stop()


def remote_env(registry):
    return {"SELLBOX_MCP_URL": registry.url + "/registry", "SELLBOX_BACKEND": "remote-registry",
            "SELLBOX_TARVO_ID": "2001", "NO_PROXY": "127.0.0.1", "no_proxy": "127.0.0.1"}


def test_registry_catalog_lists_and_calls_a_real_mcp_tool(sellbox, registry):
    env = remote_env(registry)
    listed = sellbox.run("demo", "--format", "json", env=env)
    assert listed.returncode == 0, listed.stdout + listed.stderr
    assert "get-env" in {c["name"] for c in json.loads(listed.stdout)["children"]}

    called = sellbox.run("demo", "get-env", "--token", "t-1", "--jq", ".SELLBOX_E2E_MARK", env=env)
    assert called.returncode == 0, called.stdout + called.stderr
    assert called.stdout.strip() == '"registry-ok"'

    # The second run is served from the partition's cache: no registry list fetch.
    before = len([p for p, _ in registry.requests if p.startswith("/registry")])
    again = sellbox.run("demo", "--format", "json", env=env)
    assert again.returncode == 0
    assert len([p for p, _ in registry.requests if p.startswith("/registry")]) == before


def test_remote_registry_needs_a_login(sellbox, registry):
    env = remote_env(registry)
    env["SELLBOX_TARVO_ID"] = ""
    result = sellbox.run("demo", "get-env", env=env)
    assert result.returncode != 0
    assert "requires authentication" in result.stdout + result.stderr


@pytest.mark.parametrize("command", [("batch", "call"), ("workflow", "run")], ids=["batch", "workflow"])
def test_steps_whose_server_answers_an_rpc_error_end_the_run_so(sellbox, tmp_path, command):
    failing = Registry(None)
    try:
        spec = tmp_path / "spec.json"
        spec.write_text(json.dumps({"steps": [{"name": "env", "path": "demo.get-env"}]}))
        r = sellbox.run(*command, "--file", str(spec), env=remote_env(failing))
    finally:
        failing.stop()
    error = error_with(r, 12, "rpc_error")
    assert "boom" in json.dumps(error), error
    assert any(p == "/rpc" for p, _ in failing.requests)
