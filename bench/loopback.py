"""The loopback stand-in of the benchmarks: keep-alive HTTP/1.1 on 127.0.0.1
whose server object answers each request through `respond(method, path, body)`
with (status, body bytes), a whole response made beforehand by `encode`, or
None for 404. Each reply goes out in one write.

Latency is injected by the server, not by `respond`: `delay(method, path)`
gives the seconds an answer waits, counted from the moment its request was
read, so the stand-in's own work on a request (parsing, building the answer)
is spent inside that wait instead of on top of it. A benchmark that wants
the stand-in to cost nothing beyond the latency answers from pre-encoded
responses."""

import http
import os
import socket
import socketserver
import threading
import time

NOT_FOUND = b'{"error":"not found"}'


def encode(status, data):
    """The whole HTTP/1.1 response of `data` (bytes), headers included."""
    reason = http.HTTPStatus(status).phrase.encode()
    return (b"HTTP/1.1 %d %s\r\nContent-Type: application/json\r\nContent-Length: %d\r\n\r\n"
            % (status, reason, len(data)) + data)


ENCODED_NOT_FOUND = encode(404, NOT_FOUND)


class LoopbackServer(socketserver.ThreadingTCPServer):
    daemon_threads = True
    allow_reuse_address = True
    request_queue_size = 128

    def __init__(self):
        super().__init__(("127.0.0.1", 0), LoopbackHandler)

    @property
    def url(self):
        return "http://127.0.0.1:%d" % self.server_address[1]

    def start(self):
        """Serves on a daemon thread until `shutdown`."""
        threading.Thread(target=self.serve_forever, daemon=True).start()
        return self

    def delay(self, method, path):
        """Seconds the answer to a request waits; none by default."""
        return 0.0

    def respond(self, method, path, body):
        raise NotImplementedError


def sellbox_env(gateway_url, home, config_dir=None, token="test-token", **extra):
    """The environment of a sellbox run against the stand-in at `gateway_url`:
    a home and a configuration directory of its own (`config` under the home
    unless named), no telemetry; `extra` adds variables or replaces these."""
    env = {"PATH": "/usr/bin:/bin", "HOME": str(home),
           "SELLBOX_CONFIG_DIR": str(config_dir) if config_dir is not None else os.path.join(home, "config"),
           "SELLBOX_TELEMETRY_DISABLED": "1", "TARVO_LOCAL_GATEWAY_URL": gateway_url, "TARVO_GATEWAY_TOKEN": token}
    env.update(extra)
    return env


def spawn_timed(argv, env, cwd, stderr_path=None):
    """Runs `argv` in `cwd` with its output on /dev/null (its standard error
    into the file `stderr_path` when one is named) and returns the wall
    nanoseconds from spawn to exit, the wait status and the child's usage."""
    devnull = os.open(os.devnull, os.O_WRONLY)
    err = devnull if stderr_path is None else os.open(stderr_path, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600)
    actions = [(os.POSIX_SPAWN_DUP2, devnull, 1), (os.POSIX_SPAWN_DUP2, err, 2)]
    old = os.getcwd()
    os.chdir(cwd)
    try:
        t0 = time.perf_counter_ns()
        pid = os.posix_spawn(argv[0], argv, env, file_actions=actions)
        _, status, usage = os.wait4(pid, 0)
        elapsed = time.perf_counter_ns() - t0
    finally:
        os.chdir(old)
        os.close(devnull)
        if err != devnull:
            os.close(err)
    return elapsed, status, usage


def wait_until(deadline):
    """Sleeps to `deadline` (time.monotonic): the bulk in one sleep, then
    short ones, so an answer leaves within ~0.1 ms of it without spinning."""
    while True:
        left = deadline - time.monotonic()
        if left <= 0:
            return
        time.sleep(left - 0.0002 if left > 0.0012 else min(left, 0.0001))


class LoopbackHandler(socketserver.BaseRequestHandler):
    def handle(self):
        sock = self.request
        sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        server = self.server
        buf = b""
        while True:
            end = buf.find(b"\r\n\r\n")
            while end < 0:
                chunk = sock.recv(65536)
                if not chunk:
                    return
                buf += chunk
                end = buf.find(b"\r\n\r\n")
            head, buf = buf[:end], buf[end + 4:]
            first = head.find(b"\r\n")
            method, target = head[:first if first >= 0 else len(head)].split(b" ", 2)[:2]
            length = 0
            at = head.lower().find(b"\r\ncontent-length:")
            if at >= 0:
                stop = head.find(b"\r\n", at + 2)
                length = int(head[at + 17:stop if stop >= 0 else len(head)])
            while len(buf) < length:
                chunk = sock.recv(65536)
                if not chunk:
                    return
                buf += chunk
            body, buf = buf[:length], buf[length:]
            method, path = method.decode(), target.split(b"?", 1)[0].decode()
            deadline = time.monotonic() + server.delay(method, path)
            answer = server.respond(method, path, body)
            if answer is None:
                data = ENCODED_NOT_FOUND
            elif isinstance(answer, bytes):
                data = answer
            else:
                data = encode(*answer)
            wait_until(deadline)
            sock.sendall(data)
