"""A loopback stand-in of a CDN: each path answers HEAD and GET with the
status set for it (200 by default), optionally after a delay; every request
is recorded as (method, path)."""

import threading
import time
from http.server import BaseHTTPRequestHandler

from e2e_support import LoopbackHTTP


class CDNHost(LoopbackHTTP):
    def __init__(self, statuses=None, delay=0.0):
        self.statuses = dict(statuses or {})
        self.delay = delay
        self.hits = []
        self._lock = threading.Lock()
        host = self

        class Handler(BaseHTTPRequestHandler):
            def log_message(self, *args):
                pass

            def _answer(self, body):
                with host._lock:
                    host.hits.append((self.command, self.path))
                if host.delay:
                    time.sleep(host.delay)
                status = host.statuses.get(self.path, 200)
                self.send_response(status)
                self.send_header("Content-Length", str(len(body)))
                self.end_headers()
                return status

            def do_HEAD(self):
                self._answer(b"")

            def do_GET(self):
                self._answer(b"x")
                self.wfile.write(b"x")

        super().__init__(Handler, daemon_threads=True)
