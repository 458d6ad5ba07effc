"""`sellbox health` end to end: the desktop gateway stand-in for the default
backend, a loopback registry that answers HEAD for the remote registry, and
the integrity check of the executable that SELLBOX_BIN names."""

import json
import threading
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

import pytest

FULL = {"SELLBOX_AGENT_MODE": "off"}


class Registry:
    """Answers HEAD with the status a test sets, and records the requests."""

    def __init__(self):
        self.status = 200
        self.heads = []
        registry = self

        class Handler(BaseHTTPRequestHandler):
            def log_message(self, *args):
                pass

            def do_HEAD(self):
                registry.heads.append(dict(self.headers))
                self.send_response(registry.status)
                self.send_header("Content-Length", "0")
                self.end_headers()

        self._server = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        threading.Thread(target=self._server.serve_forever, daemon=True).start()

    @property
    def url(self):
        host, port = self._server.server_address[:2]
        return f"http://{host}:{port}/mcp"

    def stop(self):
        self._server.shutdown()
        self._server.server_close()


@pytest.fixture
def registry():
    server = Registry()
    yield server
    server.stop()


def health_json(sellbox, env):
    result = sellbox.run("health", "--format", "json", env={**FULL, **env})
    assert result.returncode == 0, result.stdout + result.stderr
    body = json.loads(result.stdout)
    assert body["success"] is True
    return body["data"]


def by_name(data):
    return {c["name"]: c for c in data["checks"]}


def test_default_backend_with_a_healthy_gateway_passes_and_skips_registry_checks(sellbox, gateway):
    data = health_json(sellbox, gateway.env())
    checks = by_name(data)
    assert [c["name"] for c in data["checks"]] == ["backend", "auth", "config", "network", "cache", "binary", "version"]
    assert checks["backend"] == {"name": "backend", "status": "pass", "message": "Backend Tarvo Desktop (default)"}
    for name in ("auth", "config", "network", "cache"):
        assert checks[name]["status"] == "skip"
        assert checks[name]["message"].startswith("N/A for Tarvo Desktop backend (")
        assert checks[name]["applies_to_backends"] == ["remote-registry"]
    assert checks["binary"]["status"] == "pass"
    assert "format=elf" in checks["binary"]["message"]
    assert checks["version"]["status"] == "pass"
    assert data["summary"] == {"pass": 3, "warn": 0, "fail": 0, "skip": 4}
    assert data["recommendations"] == []

    text = sellbox.run("health", "--format", "table", env=gateway.env())
    assert text.returncode == 0, text.stderr
    assert text.stdout.startswith("OK backend: Backend Tarvo Desktop (default)\nSKIP auth: ")
    assert "\nSummary: 3 passed, 0 warnings, 0 failed, 4 skipped\n" in text.stdout
    assert "Recommendations:" not in text.stdout
    assert "test-token" not in text.stdout


def test_unhealthy_gateway_only_warns(sellbox, gateway):
    gateway.reply("GET", "/health", 503, {"error": "down"})
    text = sellbox.run("health", "--format", "table", env=gateway.env())
    assert text.returncode == 0, text.stdout + text.stderr
    assert text.stdout.startswith("WARN backend: Backend Tarvo Desktop (default) unhealthy: ")
    # The token is set: the advice names the gateway that did not answer.
    assert ("  -> The Tarvo Desktop gateway is unreachable; launch or restart Tarvo Desktop, then run the check"
            " again.\n") in text.stdout
    assert "TARVO_GATEWAY_TOKEN" not in text.stdout
    assert "\nRecommendations:\n  - [warn] Backend Tarvo Desktop (default) unhealthy: " in text.stdout


@pytest.mark.parametrize("status, outcome", [(404, "pass"), (503, "fail")])
def test_remote_registry_network_check_reads_the_head_status(sellbox, registry, status, outcome):
    registry.status = status
    env = {"SELLBOX_BACKEND": "remote-registry", "SELLBOX_MCP_URL": registry.url}
    checks = by_name(health_json(sellbox, env))
    assert checks["config"] == {"name": "config", "status": "pass", "message": "Registry URL configured (source=env)",
                                "applies_to_backends": ["remote-registry"]}
    assert checks["network"]["status"] == outcome
    prefix = "Registry reachable (HTTP 404, " if outcome == "pass" else "Registry returned HTTP 503 ("
    assert checks["network"]["message"].startswith(prefix)
    assert checks["cache"]["status"] == "warn"
    assert checks["auth"]["message"] == "No tarvo_id configured — cannot verify authentication"
    assert registry.heads and "Authorization" not in registry.heads[-1]


def test_registry_down_names_the_refused_connection(sellbox, registry):
    url = registry.url
    registry.stop()
    env = {"SELLBOX_BACKEND": "remote-registry", "SELLBOX_MCP_URL": url}
    network = by_name(health_json(sellbox, env))["network"]
    assert network["status"] == "fail"
    assert network["message"].startswith("Cannot reach registry: ")
    assert network["hint"] == "[remote-registry backend] Connection refused — the service may be down"


def test_unusable_binary_fails_text_mode_with_seven_lines(sellbox, gateway, tmp_path):
    cut = tmp_path / "sellbox-cut"
    # Only the head is read: the whole program would raise this process's peak
    # memory, which a child inherits in its own peak and later tests measure.
    with open(sellbox.binary, "rb") as whole:
        cut.write_bytes(whole.read(70000))
    cut.chmod(0o755)
    env = {**gateway.env(), "SELLBOX_BIN": str(cut)}
    text = sellbox.run("health", "--format", "table", env=env)
    assert text.returncode == 70
    lines = text.stdout.split("\n\nSummary:")[0].splitlines()
    assert [line.split(" ")[1] for line in lines if not line.startswith("  ->")] == [
        "backend:", "auth:", "config:", "network:", "cache:", "binary:", "version:"]
    assert "FAIL binary: Sellbox binary unusable: SELLBOX_BIN does not point to an executable regular file" in text.stdout
    assert "\n      sellbox doctor binary\n" in text.stdout
    assert "Summary: 2 passed, 0 warnings, 1 failed, 4 skipped" in text.stdout

    data = health_json(sellbox, env)
    assert data["summary"]["fail"] == 1
    assert data["recommendations"] == [{
        "source": "binary", "severity": "fail",
        "message": "Sellbox binary unusable: SELLBOX_BIN does not point to an executable regular file",
        "action": "sellbox doctor binary", "backend": "kestrel-gateway"}]


def test_positional_arguments_are_refused(sellbox):
    result = sellbox.run("health", "extra", "--format", "json")
    assert result.returncode != 0
