"""A loopback fake of the desktop gateway.

It serves the endpoints the program talks to and records every request.
A test sets what each endpoint answers with `reply(method, path, status, body)`;
unset endpoints answer with sensible defaults. The session queries are
`/space/current` and `/connectors/<provider>`; a reply set for the path
`/connectors/*` answers every provider.

`script(method, path, [reply, ...])` answers successive requests in turn (the
last reply repeats). A callable body may answer (status, body) or (status,
body, headers), RESET and CLOSE among the statuses. In place of a status, RESET aborts the connection with a
TCP reset once the request is read, and CLOSE closes it without answering;
DRIP with (length, piece, pause) announces `length` bytes and sends `piece`
bytes every `pause` seconds until the client goes away.

Run as a program it is a stand-in for the desktop app, for a first call by
hand: `python3 tests/e2e/fake_gateway.py --tools FILE` lists the tools of FILE
(`{"tools": [...]}` as the gateway lists them; its optional `answers` maps a
tool's name to the `data` a call of it answers), prints the `export` lines that
point the program at it, and serves until stopped (Ctrl-C)."""

import signal

_stop_asked = False


def _ask_stop(signum, frame):
    # Only notes the signal: the main loop stops, once, at its next wake-up.
    # Raising here instead could cut the start or the clean-up anywhere (a
    # folder made but not yet known, or not yet removed).
    global _stop_asked
    _stop_asked = True


if __name__ == "__main__":
    # Before the imports below: a Ctrl-C while they run is otherwise raised
    # inside one of them, where Python may swallow it, and is lost.
    signal.signal(signal.SIGINT, _ask_stop)
    signal.signal(signal.SIGTERM, _ask_stop)

import argparse
import json
import select
import shutil
import socket
import struct
import sys
import tempfile
import threading
import time
import urllib.parse
import urllib.request
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

from e2e_support import SLOWDOWN


# The metadata the gateway lists with each tool of the order server.
ORDER_SERVER_META = {
    "toolkit": "veltrix", "toolkit_service": "ulvo-order-server", "domain": "trade", "domainDescription": "Trade",
    "group": "orders", "groupDescription": "Orders", "aggregator_namespace": "trade",
    "aggregator_server": "ulvo-order-server", "aggregator_server_mcp_type": "streamable_http",
    "aggregator_server_name": "ulvo-order-server", "aggregator_server_timeout_ms": 30000,
    "aggregator_server_type": "remote",
    "aggregator_server_url": "https://mcp.veltrix.ulvo.com/servers/ulvo-order-server/mcp",
}


def order_tool(name, properties, required=(), description=None):
    """A tool of the order server as the gateway lists it."""
    schema = {"type": "object", "properties": properties}
    if required:
        schema["required"] = list(required)
    return {"name": name, "description": description or name, "inputSchema": schema,
            "_meta": dict(ORDER_SERVER_META, aggregator_original_tool_name=name)}


def domain_server_meta(domain):
    """The metadata the gateway lists with each tool of the server of
    `domain` (its name, group and namespace all the domain's name)."""
    return {
        "toolkit": "veltrix", "toolkit_service": f"ulvo-{domain}-server", "domain": domain,
        "domainDescription": domain, "group": domain, "groupDescription": domain,
        "aggregator_namespace": domain, "aggregator_server": f"ulvo-{domain}-server",
        "aggregator_server_mcp_type": "streamable_http", "aggregator_server_name": f"ulvo-{domain}-server",
        "aggregator_server_timeout_ms": 30000, "aggregator_server_type": "remote",
        "aggregator_server_url": f"https://mcp.veltrix.ulvo.com/servers/ulvo-{domain}-server/mcp",
    }


def domain_tool(domain, name):
    """A tool without parameters of the server of `domain`, as the gateway
    lists it."""
    return {"name": name, "description": name, "inputSchema": {"type": "object", "properties": {}},
            "_meta": dict(domain_server_meta(domain), aggregator_original_tool_name=name)}


class Recorded:
    def __init__(self, method, path, headers, body):
        self.method = method
        self.path = path
        self.headers = headers
        self.body = body
        self.at = time.monotonic()  # arrival, to check the pause between retries

    def json(self):
        return json.loads(self.body.decode("utf-8")) if self.body else None


class _CountingServer(ThreadingHTTPServer):
    """Counts the requests in hand, from their accept to their end."""

    daemon_threads = True

    def __init__(self, *args, **kwargs):
        super().__init__(*args, **kwargs)
        self._busy = 0
        self._cond = threading.Condition()

    def process_request(self, request, client_address):
        with self._cond:
            self._busy += 1
        super().process_request(request, client_address)

    def process_request_thread(self, request, client_address):
        try:
            super().process_request_thread(request, client_address)
        finally:
            with self._cond:
                self._busy -= 1
                self._cond.notify_all()

    def idle(self, timeout):
        with self._cond:
            return self._cond.wait_for(lambda: self._busy == 0, timeout=timeout)


class FakeGateway:
    RESET = "reset"
    CLOSE = "close"
    DRIP = "drip"

    DEFAULTS = {
        ("GET", "/health"): (200, {"status": "ok"}),
        ("GET", "/mcp/proxy/tools"): (200, {"tools": []}),
        ("POST", "/mcp/proxy"): (200, {"success": True, "data": {}}),
        ("POST", "/trace"): (204, None),
        ("GET", "/space/current"): (200, {"success": True, "data": {"accountId": "acct-1", "storageKey": "space-1"}}),
    }

    @staticmethod
    def default_connectors(request):
        """One connected account, 12345 with zel ID 20001234, for any provider."""
        provider = urllib.parse.unquote(request.path.split("?", 1)[0][len("/connectors/"):])
        return {"success": True, "data": {"id": provider, "accounts": [
            {"accountId": "12345", "status": "connected", "fields": {"login_id": "seller"},
             "authResult": {"zel_id": 20001234}}]}}

    def __init__(self, port=0):
        self.requests = []
        self._replies = {}
        self._scripts = {}
        self._lock = threading.Lock()
        gateway = self

        class Handler(BaseHTTPRequestHandler):
            def log_message(self, *args):  # keep test output quiet
                pass

            def _serve(self):
                length = int(self.headers.get("Content-Length") or 0)
                body = self.rfile.read(length) if length else b""
                path = self.path.split("?", 1)[0]
                with gateway._lock:
                    record = Recorded(self.command, self.path, dict(self.headers), body)
                    gateway.requests.append(record)
                    script = gateway._scripts.get((self.command, path))
                    reply = (script.pop(0) if len(script) > 1 else script[0]) if script else None
                    reply = reply or gateway._replies.get((self.command, path)) or gateway.DEFAULTS.get((self.command, path))
                    if reply is None and self.command == "GET" and path.startswith("/connectors/"):
                        reply = gateway._replies.get(("GET", "/connectors/*")) or (200, FakeGateway.default_connectors)
                if reply is None:
                    reply = (404, {"error": "not found"})
                status, payload = reply
                if status in (FakeGateway.RESET, FakeGateway.CLOSE):
                    if status == FakeGateway.RESET:
                        # Linger 0: closing sends RST instead of FIN.
                        self.connection.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
                    self.close_connection = True
                    self.connection.close()
                    return
                if status == FakeGateway.DRIP:
                    length, piece, pause = payload
                    self.send_response(200)
                    self.send_header("Content-Length", str(length))
                    self.end_headers()
                    try:
                        for _ in range(length // piece):
                            self.wfile.write(b"x" * piece)
                            self.wfile.flush()
                            time.sleep(pause)
                    except OSError:
                        pass
                    self.close_connection = True
                    return
                headers = {}
                if callable(payload):
                    # This request's own record: under concurrent calls the
                    # last one recorded may belong to another request.
                    payload = payload(record)
                    # A callable may answer with a status of its own, and
                    # headers after it.
                    if isinstance(payload, tuple) and len(payload) == 3 and isinstance(payload[0], int):
                        status, payload, headers = payload
                    elif isinstance(payload, tuple) and len(payload) == 2 and isinstance(payload[0], int):
                        status, payload = payload
                    if status in (FakeGateway.RESET, FakeGateway.CLOSE):
                        if status == FakeGateway.RESET:
                            self.connection.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
                        self.close_connection = True
                        self.connection.close()
                        return
                data = b"" if payload is None else (payload if isinstance(payload, bytes) else json.dumps(payload).encode())
                self.send_response(status)
                for name, value in headers.items():
                    self.send_header(name, value)
                if data and not any(name.lower() == "content-type" for name in headers):
                    self.send_header("Content-Type", "application/json")
                self.send_header("Content-Length", str(len(data)))
                self.end_headers()
                if data:
                    self.wfile.write(data)

            do_GET = _serve
            do_POST = _serve

        self._server = _CountingServer(("127.0.0.1", port), Handler)
        self._thread = threading.Thread(target=self._server.serve_forever, daemon=True)

    @property
    def url(self):
        host, port = self._server.server_address[:2]
        return f"http://{host}:{port}"

    def env(self):
        """Environment that points the program at this gateway."""
        return {"TARVO_LOCAL_GATEWAY_URL": self.url, "TARVO_GATEWAY_TOKEN": "test-token"}

    def reply(self, method, path, status, body):
        with self._lock:
            self._replies[(method, path)] = (status, body)

    def serve_tools(self, tools):
        """Lists `tools` as the gateway's tool catalog."""
        self.reply("GET", "/mcp/proxy/tools", 200, {"success": True, "data": {"tools": tools, "total": len(tools)}})

    def tool_calls(self):
        """The bodies of the tool calls received so far, in order."""
        return [r.json() for r in self.received("POST", "/mcp/proxy")]

    def script(self, method, path, replies):
        """Answers successive requests with `replies` ((status, body) pairs) in turn."""
        with self._lock:
            self._scripts[(method, path)] = list(replies)

    def received(self, method=None, path=None):
        with self._lock:
            return [r for r in self.requests
                    if (method is None or r.method == method) and (path is None or r.path.split("?", 1)[0] == path)]

    def start(self):
        self._thread.start()

    def started(self):
        return self._thread.ident is not None

    def settle(self, release=None, timeout=30 * SLOWDOWN):
        """Waits until every request sent before this call has been handled:
        a run killed just after it wrote a call leaves that call on its way,
        and a count read before it arrives would miss it. Connections are
        accepted in the order they came, so once this call's own request is
        answered every earlier one is in hand; then none may be left busy.
        `release` (a gate's) lets go of such a call when a gate holds it."""
        with urllib.request.urlopen(self.url + "/health", timeout=timeout) as r:
            r.read()
        deadline = time.monotonic() + timeout
        while not self._server.idle(0.05):
            if time.monotonic() > deadline:
                raise TimeoutError("the stand-in gateway was still handling a request")
            if release is not None:
                release()

    def stop(self):
        self._server.shutdown()
        self._server.server_close()


# The password the stand-in hands out; it takes any.
STAND_IN_TOKEN = "stand-in-token"


def main(argv=None):
    parser = argparse.ArgumentParser(
        description="A loopback stand-in of the desktop gateway: lists the tools of a file and answers their calls.")
    parser.add_argument("--tools", required=True, help='a JSON file {"tools": [...], "answers": {TOOL: DATA}}')
    parser.add_argument("--port", type=int, default=0, help="port on 127.0.0.1 (default: any free port)")
    args = parser.parse_args(argv)
    try:
        catalog = json.loads(open(args.tools, encoding="utf-8").read())
        tools = catalog["tools"]
        answers = catalog.get("answers", {})
        if not isinstance(tools, list) or not isinstance(answers, dict):
            raise TypeError("tools is a list, answers an object")
    except (OSError, ValueError, KeyError, TypeError) as e:
        sys.exit(f"fake_gateway: {args.tools}: not a tool listing ({e})")

    try:
        gateway = FakeGateway(port=args.port)
    except OSError as e:
        sys.exit(f"fake_gateway: cannot listen on 127.0.0.1:{args.port} ({e.strerror})")
    gateway.serve_tools(tools)

    def answer(request):
        data = answers.get((request.json() or {}).get("name"))
        return {"success": True, "data": {} if data is None else data}

    gateway.reply("POST", "/mcp/proxy", 200, answer)
    # Started in the background by a script, it inherits SIGINT ignored; the
    # handlers are set here too for a caller that runs main() itself. A signal
    # wakes the wait below through this socket pair even when it comes just
    # before the wait begins; the wait's time-out covers a wake-up missed.
    wake_read, wake_write = socket.socketpair()
    wake_read.setblocking(False)
    wake_write.setblocking(False)
    signal.set_wakeup_fd(wake_write.fileno(), warn_on_full_buffer=False)
    signal.signal(signal.SIGINT, _ask_stop)
    signal.signal(signal.SIGTERM, _ask_stop)
    config = None
    try:
        # A configuration folder of its own, so the stand-in's catalog is
        # never cached where the desktop app's would be; removed when it stops.
        config = tempfile.mkdtemp(prefix="sellbox-stand-in-")
        gateway.start()
        print(f"export TARVO_LOCAL_GATEWAY_URL={gateway.url} TARVO_GATEWAY_TOKEN={STAND_IN_TOKEN}")
        print(f"export SELLBOX_CONFIG_DIR={config}", flush=True)
        print(f"fake_gateway: {len(tools)} tool(s) on {gateway.url}; Ctrl-C stops it", file=sys.stderr, flush=True)
        while not _stop_asked:
            select.select([wake_read], [], [], 1.0)
            try:
                while wake_read.recv(64):
                    pass
            except BlockingIOError:
                pass
    finally:
        # Later signals change nothing: the clean-up runs to its end.
        signal.signal(signal.SIGINT, signal.SIG_IGN)
        signal.signal(signal.SIGTERM, signal.SIG_IGN)
        # The folder goes first, then the server.
        if config is not None:
            shutil.rmtree(config, ignore_errors=True)
        if gateway.started():
            gateway.stop()
    return 0


if __name__ == "__main__":
    sys.exit(main())
