"""`sellbox desktop query` and `sellbox desktop bridge` against a loopback
stand-in of the desktop agent gateway (Node.js with the npm `ws` package;
skipped without node)."""

import http.client
import json
import re
import signal
import socket
import subprocess
import threading
import time

import pytest

from desktop_standin import DesktopGateway, finished
from e2e_support import SLOWDOWN

AGENT = ["--agent-id", "agent-7"]


@pytest.fixture
def standin(tmp_path):
    started = []

    def make(steps=None, conversation=None):
        gateway = DesktopGateway(tmp_path, steps=steps, conversation=conversation)
        started.append(gateway)
        return gateway

    yield make
    for gateway in started:
        gateway.stop()


def query(sellbox, gateway, *args, env=None, input=None):
    full = dict(gateway.env(), **(env or {}))
    return sellbox.run("desktop", "query", *args, env=full, input=input, timeout=60 * SLOWDOWN)


def error_of(r):
    return json.loads(r.stdout)["error"]


def test_query_prints_the_final_answer_without_thinking(sellbox, standin):
    gateway = standin(finished("Cups A ", "<think>weighing</think>", "win."))
    r = query(sellbox, gateway, "compare cups", *AGENT, "--conversation-name", " trial ", "--locale", "en-US")
    assert r.returncode == 0, r.stdout + r.stderr
    assert r.stdout == "Cups A win.\n"
    assert r.stderr == "Tarvo Desktop conversation: conv-1\n"
    assert gateway.conversations() == [{"agentId": "agent-7", "name": "trial", "type": "dm"}]
    upgrade = gateway.entries("upgrade")[0]
    assert re.fullmatch(r"/websocket/connect\?clientId=[0-9a-f]{32}", upgrade["url"])
    assert upgrade["headers"]["authorization"] == "Basic a2VzdHJlbDp0ZXN0LXRva2Vu"  # kestrel:test-token
    sent = gateway.frames("sendQuery")[0]
    assert sent["payload"]["question"] == {"attachments": [], "query": "compare cups"}
    assert sent["payload"]["language"] == "en-US"
    assert sent["payload"]["referencedPluginIds"] == ["veltrix-com-storehand"]

    r = query(sellbox, gateway, *AGENT, "--json", "--input", " - ", "--referenced-plugin-id", "local:a,local:b",
              input="from stdin")
    assert r.returncode == 0, r.stdout + r.stderr
    assert r.stdout == '{"analysis":"Cups A win.","conversationId":"conv-2","ok":true}\n'
    assert gateway.frames("sendQuery")[1]["payload"]["question"]["query"] == "from stdin"
    assert gateway.frames("sendQuery")[1]["payload"]["referencedPluginIds"] == ["local:a", "local:b"]
    name = gateway.conversations()[1]["name"]
    assert re.fullmatch(r"经营分析本地测试-\d{8}-\d{6}", name), name


@pytest.mark.parametrize("steps, message, code, reason", [
    (finished("<think>only thoughts</think>"), "Desktop agent returned an empty analysis", 12, "mcp_invalid_response"),
    ([{"send": {"method": "error", "payload": {"message": 3}}}], "Desktop agent returned an unknown error",
     11, "mcp_upstream_rejected"),
    ([{"send": {"method": "error", "payload": {"message": "agent is busy"}}}], "agent is busy",
     11, "mcp_upstream_rejected"),
    ([{"send": {"method": "permission.query", "payload": {"callId": "c"}}}],
     "Desktop requested a tool permission without conversationId/callId", 12, "mcp_invalid_response"),
])
def test_query_failures_reach_the_agent(sellbox, standin, steps, message, code, reason):
    gateway = standin([{"sendRaw": "not json"}, {"send": {"method": "noise", "payload": {}}}] + steps)
    r = query(sellbox, gateway, "q", *AGENT)
    assert r.returncode == code, r.stdout + r.stderr
    error = error_of(r)
    assert error["reason"] == reason
    assert error["next_action"].startswith(message + ": "), r.stdout


@pytest.mark.parametrize("approve, verdict", [(False, "denied"), (True, "allow")])
def test_permission_prompts_are_answered(sellbox, standin, approve, verdict):
    prompt = {"method": "permission.query", "payload": {
        "conversationId": "$conversationId", "callId": "call-1", "agentId": "agent-7",
        "userPermission": [{"name": "search"}, {"name": "send", "type": "tool", "result": "allow_once"}]}}
    gateway = standin([{"send": prompt}, {"expect": "permission.result"}] + finished("done"))
    r = query(sellbox, gateway, "q", *AGENT, *(["--approve-tools"] if approve else []))
    assert r.returncode == 0, r.stdout + r.stderr
    assert r.stdout == "done\n"
    answer = gateway.frames("permission.result")[0]
    assert answer == {"method": "permission.result", "type": "event", "payload": {
        "agentId": "agent-7", "callId": "call-1", "conversationId": "conv-1",
        "userPermission": [{"name": "search", "type": "permission", "result": verdict},
                           {"name": "send", "type": "tool", "result": "allow_once"}]}}


def test_query_input_limits_and_sources(sellbox, standin, tmp_path):
    gateway = standin()
    exact = tmp_path / "exact.txt"
    exact.write_bytes(b"q" * 524288)
    over = tmp_path / "over.txt"
    over.write_bytes(b"q" * 524289)
    r = query(sellbox, gateway, *AGENT, "--input", str(exact))
    assert r.returncode == 0, r.stdout + r.stderr
    assert len(gateway.frames("sendQuery")[0]["payload"]["question"]["query"]) == 524288
    # The bound schema declares for --input is the one refused, before a byte is read.
    declared = {p["name"]: p for p in json.loads(sellbox.run("schema", "desktop.query", "--detail", "full").stdout)
                ["params"]}
    assert declared["input"]["max_bytes"] == 524288
    for big in (over, tmp_path / "mebibyte.txt"):
        if not big.exists():
            big.write_bytes(b"q" * (1 << 20))
        r = query(sellbox, gateway, *AGENT, "--input", str(big))
        assert (r.returncode, error_of(r)["subreason"]) == (30, "input_file_too_large"), r.stdout
    r = query(sellbox, gateway, *AGENT, "--input", "-", input="q" * 524289)
    assert (r.returncode, error_of(r)["reason"]) == (30, "input_limit_exceeded"), r.stdout
    r = query(sellbox, gateway, *AGENT)
    assert error_of(r)["next_action"] == "query is required; pass it as an argument or with --input"
    assert (r.returncode, error_of(r)["reason"]) == (33, "missing_required_parameter")
    r = query(sellbox, gateway, "a", "b", *AGENT)
    assert error_of(r)["reason"] == "invalid_argument_count"
    assert len(gateway.frames("sendQuery")) == 1


def test_token_agent_id_and_gateway_address(sellbox, standin):
    gateway = standin(finished("hi"))
    r = query(sellbox, gateway, "q", *AGENT, env={"TARVO_GATEWAY_TOKEN": ""})
    assert r.returncode == 20 and error_of(r)["reason"] == "desktop_not_attached"

    r = query(sellbox, gateway, "q")
    assert r.returncode == 50 and "cannot resolve the Storehand agent" in error_of(r)["message"]
    assert error_of(r)["subreason"] == "agent_id_unresolved"
    plugins = sellbox.home / ".tarvo" / "accounts" / "acct-9" / "plugins"
    plugins.mkdir(parents=True)
    (plugins / "plugins.json").write_text(json.dumps({"veltrix-com-storehand": {"createdAgentId": "from-file"}}))
    r = query(sellbox, gateway, "q", env={"SELLBOX_TARVO_ID": "acct-9"})
    assert r.returncode == 0, r.stdout + r.stderr
    assert gateway.conversations()[-1]["agentId"] == "from-file"

    before = len(gateway.entries())
    r = query(sellbox, gateway, "q", *AGENT, "--gateway-url", "http://gateway.example:4097/")
    assert r.returncode == 30 and "plain HTTP on non-loopback host" in error_of(r)["message"]
    assert len(gateway.entries()) == before


def test_a_refused_agent_gets_a_step_that_leads_somewhere(sellbox, standin):
    """Without an active agent the query asks for --agent-id; an --agent-id
    the desktop refuses is then never told to leave it out, since that would
    only lead back. With an active agent, leaving the flag out is offered."""
    gateway = standin(conversation={"status": 404, "body": {"error": "no such agent"}})
    first = error_of(query(sellbox, gateway, "q"))
    assert "--agent-id" in first["next_action"], first
    r = query(sellbox, gateway, "q", *AGENT)
    assert r.returncode == 11, r.stdout + r.stderr
    step = error_of(r)["next_action"]
    assert "leave it out" not in step and "agent-7" in step and "veltrix-com-storehand" in step, step

    plugins = sellbox.home / ".tarvo" / "accounts" / "acct-9" / "plugins"
    plugins.mkdir(parents=True)
    (plugins / "plugins.json").write_text(json.dumps({"veltrix-com-storehand": {"createdAgentId": "from-file"}}))
    step = error_of(query(sellbox, gateway, "q", *AGENT, env={"SELLBOX_TARVO_ID": "acct-9"}))["next_action"]
    assert "leave it out" in step and "from-file" in step, step
    step = error_of(query(sellbox, gateway, "q", env={"SELLBOX_TARVO_ID": "acct-9"}))["next_action"]
    assert "leave it out" not in step and "from-file" in step and "--agent-id" in step, step


# --- bridge ------------------------------------------------------------------

class Bridge:
    def __init__(self, sellbox, gateway, *args):
        env = dict(sellbox.env, **gateway.env())
        # Port 0: the bridge binds a free port itself and names it once it listens.
        self.proc = subprocess.Popen(
            [str(sellbox.binary), "desktop", "bridge", "--listen", "127.0.0.1:0", *AGENT, *args],
            env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        self.lines = [self.proc.stdout.readline() for _ in range(3)]
        if not self.lines[0].startswith("Tarvo Desktop bridge listening on http://127.0.0.1:"):
            self.proc.kill()
            raise AssertionError(self.lines[0] + self.proc.stderr.read())
        self.port = int(self.lines[0].rsplit(":", 1)[1])

    def request(self, method, path, body=None, headers=None):
        conn = http.client.HTTPConnection("127.0.0.1", self.port, timeout=30 * SLOWDOWN)
        conn.request(method, path, body=body, headers=headers or {})
        r = conn.getresponse()
        data = r.read()
        conn.close()
        return r.status, dict(r.getheaders()), data

    def post(self, body, origin="http://localhost:8080", content_type="application/json"):
        headers = {"Content-Type": content_type}
        if origin:
            headers["Origin"] = origin
        status, headers, data = self.request("POST", "/v1/product-comparisons",
                                             body if isinstance(body, (bytes, str)) else json.dumps(body), headers)
        return status, headers, json.loads(data)

    def stop(self):
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGINT)
        try:
            return self.proc.wait(timeout=10 * SLOWDOWN)
        finally:
            self.proc.stdout.close()
            self.proc.stderr.close()


@pytest.fixture
def bridge_of(sellbox):
    started = []

    def make(gateway, *args):
        b = Bridge(sellbox, gateway, *args)
        started.append(b)
        return b

    yield make
    for b in started:
        if b.proc.poll() is None:
            b.proc.kill()
            b.proc.wait()


COMPARISON = {"version": "1", "intent": "compare_products",
              "products": [{"id": "p1", "title": "Cup <12oz>", "price": 1.5}, {"id": "p2", "title": "Mug"}]}


@pytest.mark.parametrize("args, message", [
    (["--listen", "0.0.0.0:8765"], '--listen must use a loopback host, got "0.0.0.0"'),
    (["--listen", "127.0.0.1"], "invalid --listen address: "),
    # Trailing garbage after the port is refused, not bound as the digits before it.
    (["--listen", "localhost:18765x"], "invalid --listen address: address localhost:18765x: invalid port"),
    (["--listen", "127.0.0.1:65536"], "invalid --listen address: address 127.0.0.1:65536: invalid port"),
    (["--allow-origin", "http://localhost:8080/"], 'invalid --allow-origin "http://localhost:8080/"'),
    (["--allow-origin", "http://evil.example"], '--allow-origin must be loopback, got "http://evil.example"'),
])
def test_bridge_refuses_unsafe_addresses(sellbox, standin, args, message):
    gateway = standin()
    r = sellbox.run("desktop", "bridge", *AGENT, *args, env=gateway.env())
    assert r.returncode == 30, r.stdout + r.stderr
    assert error_of(r)["reason"] == "invalid_parameter_value"
    assert message in error_of(r)["message"]
    assert gateway.entries() == []


def test_bridge_serves_comparisons_to_allowed_pages(sellbox, standin, bridge_of):
    gateway = standin(finished("p1 is cheaper & <better>"))
    bridge = bridge_of(gateway, "--allow-origin", "http://127.0.0.1:3000,HTTP://localhost:8080")
    assert bridge.lines == [f"Tarvo Desktop bridge listening on http://127.0.0.1:{bridge.port}\n",
                            "Allowed Web origins: http://127.0.0.1:3000, http://localhost:8080\n",
                            "POST /v1/product-comparisons (Ctrl+C to stop)\n"]

    status, headers, body = bridge.request("GET", "/health")
    assert (status, json.loads(body)) == (200, {"ok": True, "service": "tarvo-desktop-bridge", "version": "v1"})
    assert headers["Cache-Control"] == "no-store" and "Access-Control-Allow-Origin" not in headers

    status, headers, doc = bridge.post(COMPARISON, origin="http://127.0.0.1:8080")  # a default no longer allowed
    assert (status, doc["error"]["code"]) == (403, "origin_not_allowed")
    status, headers, doc = bridge.post(COMPARISON, origin=None)
    assert (status, doc["error"]["code"]) == (403, "origin_required")
    status, headers, doc = bridge.post(COMPARISON, content_type="text/plain")
    assert (status, doc["error"]["code"]) == (415, "unsupported_media_type")
    assert headers["Access-Control-Allow-Origin"] == "http://localhost:8080" and headers["Vary"] == "Origin"
    for body, message in [
        ('{"version":"1"} {}', "request body must contain exactly one JSON object"),
        (dict(COMPARISON, colour="red"), 'unknown field "colour"'),
        (b"x" * 300000, "request body too large"),
    ]:
        status, _, doc = bridge.post(body)
        assert (status, doc["error"]["code"], doc["error"]["message"]) == (400, "invalid_json", message)
    for body, message in [
        (None, 'version must be "1"'),
        (dict(COMPARISON, intent="buy"), 'intent must be "compare_products"'),
        (dict(COMPARISON, products=[]), "products must contain 1-24 items"),
        (dict(COMPARISON, products=[{"id": "a", "title": "A"}, {"id": " a", "title": "B"}]),
         'products[1].id duplicates "a"'),
    ]:
        status, _, doc = bridge.post(json.dumps(body))
        assert (status, doc["error"]["code"], doc["error"]["message"]) == (400, "invalid_request", message)
    assert gateway.conversations() == []

    status, headers, doc = bridge.post(COMPARISON)
    assert status == 200, doc
    assert headers["Access-Control-Allow-Origin"] == "http://localhost:8080"
    assert re.fullmatch(r"[0-9a-f]{32}", doc["requestId"])
    assert doc["analysis"] == "p1 is cheaper & <better>" and doc["ok"] is True
    assert doc["conversationId"] == "conv-1" and isinstance(doc["durationMs"], int)
    assert gateway.conversations() == [{"agentId": "agent-7", "name": "Tarvo-Web-Compare-" + doc["requestId"],
                                        "type": "dm"}]
    prompt = gateway.frames("sendQuery")[0]["payload"]
    assert prompt["language"] == "zh-CN"
    header, encoded = prompt["question"]["query"].split("\n", 1)
    assert header == "TARVO_WEB_PRODUCT_COMPARISON_V1"
    assert "\\u003c12oz\\u003e" in encoded and json.loads(encoded)["requestId"] == doc["requestId"]
    # The page never sees the credential.
    assert "test-token" not in json.dumps(doc) and "a2VzdHJlbDp0ZXN0LXRva2Vu" not in json.dumps(doc)

    assert bridge.stop() == 0


def test_bridge_reports_a_failed_analysis_and_stops_cleanly_on_interrupt(sellbox, standin, bridge_of):
    gateway = standin([{"send": {"method": "error", "payload": {"message": "agent offline"}}}])
    bridge = bridge_of(gateway)
    status, _, doc = bridge.post(dict(COMPARISON, requestId="r-1", locale="en"))
    assert (status, doc["error"]) == (502, {"code": "desktop_analysis_failed", "message": "agent offline"})
    assert gateway.conversations()[0]["name"] == "Tarvo-Web-Compare-r-1"
    # An idle keep-alive connection does not hold the stop back.
    idle = http.client.HTTPConnection("127.0.0.1", bridge.port, timeout=10 * SLOWDOWN)
    idle.request("GET", "/health")
    idle.getresponse().read()
    started = time.monotonic()
    assert bridge.stop() == 0
    assert time.monotonic() - started < 3 * SLOWDOWN
    idle.close()


def test_bridge_port_in_use_fails_before_announcing_itself(sellbox, standin):
    gateway = standin()
    with socket.socket() as taken:
        taken.bind(("127.0.0.1", 0))
        taken.listen(1)
        port = taken.getsockname()[1]
        r = sellbox.run("desktop", "bridge", *AGENT, "--listen", f"127.0.0.1:{port}", env=gateway.env())
    # The flag's value is at fault: a named refusal, not an internal error.
    assert r.returncode == 30, r.stdout + r.stderr
    assert "listening" not in r.stdout
    err = error_of(r)
    assert (err["reason"], err["subreason"]) == ("invalid_parameter_value", "listen_address_unavailable"), err
    assert f"listen tcp 127.0.0.1:{port}" in err["message"]


def test_interrupt_lets_a_running_comparison_answer(sellbox, standin, bridge_of):
    # The analysis outlasts the frame's own 2 s grace; the bridge's graceful
    # stop still sends its answer and ends with success.
    gateway = standin([{"sleep": 2600}] + finished("late but whole"))
    bridge = bridge_of(gateway)
    answers = []
    worker = threading.Thread(target=lambda: answers.append(bridge.post(COMPARISON)))
    worker.start()
    gateway.wait_for_frames("sendQuery")
    bridge.proc.send_signal(signal.SIGINT)
    worker.join(timeout=15 * SLOWDOWN)
    assert answers and answers[0][0] == 200, answers
    assert answers[0][2]["analysis"] == "late but whole"
    # The bridge ends by itself once the answer is out; a second interrupt
    # sent before it has would end it at once with 130.
    assert bridge.proc.wait(timeout=10 * SLOWDOWN) == 0
    assert bridge.stop() == 0


@pytest.mark.parametrize("account, registry, told", [
    (None, None, "~/.tarvo/accounts/<account>/plugins/plugins.json of the desktop's active account"),
    ("acct-3", {}, "acct-3/plugins/plugins.json (it names none yet)"),
    ("acct-4", {"other-plugin": {"createdAgentId": "agent-3"}, "bare": {}},
     "run these agents: agent-3 (plugin other-plugin). Pass one with --agent-id <id>"),
], ids=["no-account", "empty-registry", "other-agent"])
def test_an_unresolved_agent_names_where_the_ids_are(sellbox, tmp_path, account, registry, told):
    env = {"TARVO_LOCAL_GATEWAY_URL": "http://127.0.0.1:1", "TARVO_GATEWAY_TOKEN": "test-token",
           "SELLBOX_TARVO_ID": account or ""}
    if registry is not None:
        plugins = sellbox.home / ".tarvo" / "accounts" / account / "plugins"
        plugins.mkdir(parents=True)
        (plugins / "plugins.json").write_text(json.dumps(registry))
    r = sellbox.run("desktop", "query", "q", env=env)
    error = error_of(r)
    assert (r.returncode, error["subreason"]) == (50, "agent_id_unresolved"), r.stdout
    assert told in error["next_action"], error
