"""The loopback stand-in of the benchmarks: keep-alive HTTP/1.1 on 127.0.0.1
whose server object answers each request through `respond(method, path, body)`
with (status, body bytes), or None for 404; each reply goes out in one write."""

import http
import socket
import socketserver

NOT_FOUND = b'{"error":"not found"}'


class LoopbackServer(socketserver.ThreadingTCPServer):
    daemon_threads = True
    allow_reuse_address = True
    request_queue_size = 128

    def __init__(self):
        super().__init__(("127.0.0.1", 0), LoopbackHandler)

    @property
    def url(self):
        return "http://127.0.0.1:%d" % self.server_address[1]

    def respond(self, method, path, body):
        raise NotImplementedError


class LoopbackHandler(socketserver.BaseRequestHandler):
    def handle(self):
        sock = self.request
        sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        buf = b""
        while True:
            while b"\r\n\r\n" not in buf:
                chunk = sock.recv(65536)
                if not chunk:
                    return
                buf += chunk
            head, buf = buf.split(b"\r\n\r\n", 1)
            lines = head.decode("latin-1").split("\r\n")
            method, target = lines[0].split(" ")[:2]
            length = 0
            for line in lines[1:]:
                name, _, value = line.partition(":")
                if name.strip().lower() == "content-length":
                    length = int(value.strip())
            while len(buf) < length:
                chunk = sock.recv(65536)
                if not chunk:
                    return
                buf += chunk
            body, buf = buf[:length], buf[length:]
            answer = self.server.respond(method, target.split("?", 1)[0], body)
            status, data = answer if answer is not None else (404, NOT_FOUND)
            reason = http.HTTPStatus(status).phrase.encode()
            sock.sendall(b"HTTP/1.1 %d %s\r\nContent-Type: application/json\r\nContent-Length: %d\r\n\r\n"
                         % (status, reason, len(data)) + data)
