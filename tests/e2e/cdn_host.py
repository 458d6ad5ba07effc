"""A loopback stand-in of a CDN: each path answers HEAD and GET with the
status set for it (200 by default), optionally after a delay; every request
is recorded as (method, path)."""

import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer


class CDNHost:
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

        self.server = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.server.daemon_threads = True
        threading.Thread(target=self.server.serve_forever, daemon=True).start()

    def url(self, path):
        return "http://127.0.0.1:%d%s" % (self.server.server_address[1], path)

    def stop(self):
        self.server.shutdown()
        self.server.server_close()
