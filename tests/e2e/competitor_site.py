"""A loopback TLS stand-in for the marketplace's public pages, shaped as the
collection engine's page scripts read them: the product and supplier
searches, store homes and product lists, product details (one with an MOQ
line), an "Access Denied" page, a store that redirects to another store and
one whose pages stall for a minute.
Pages are the HTML files under fixtures/competitor; the Host header picks the
site. A throw-away certificate is made with the openssl command."""

import http.server
import pathlib
import shutil
import socketserver
import ssl
import subprocess
import threading
import time
import urllib.parse

FIXTURES = pathlib.Path(__file__).resolve().parent / "fixtures" / "competitor"
DOMAIN = "veltrix.com"


def _page(name: str) -> bytes:
    return (FIXTURES / name).read_bytes()


class _Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):  # quiet
        pass

    def _send(self, status: int, body: bytes, headers=None):
        self.send_response(status)
        self.send_header("Content-Type", "text/html; charset=utf-8")
        self.send_header("Content-Length", str(len(body)))
        for k, v in (headers or {}).items():
            self.send_header(k, v)
        self.end_headers()
        self.wfile.write(body)

    def do_GET(self):
        host = (self.headers.get("Host") or "").split(":")[0].lower()
        url = urllib.parse.urlsplit(self.path)
        query = urllib.parse.parse_qs(url.query)
        self.server.hits.append(f"{host}{url.path}")
        if host == f"www.{DOMAIN}":
            if url.path == "/trade/search":
                if query.get("IndexArea") == ["company_en"]:
                    return self._send(200, _page("supplier_search.html"))
                return self._send(200, _page("product_search.html"))
            if url.path.startswith("/product-detail/"):
                name = url.path.rsplit("/", 1)[-1].replace(".html", "")
                path = FIXTURES / f"product_{name}.html"
                if path.exists():
                    return self._send(200, path.read_bytes())
            return self._send(404, b"<html><head><title>Not found</title></head><body>Not found</body></html>")
        suffix = f".en.{DOMAIN}"
        if host.endswith(suffix):
            label = host[: -len(suffix)]
            if label == "movedstore":
                return self._send(302, b"", {"Location": f"https://otherstore{suffix}/"})
            if label == "stallstore":
                # A store whose pages never come in time: whatever the
                # machine's load, a collection's time-out ends it first.
                time.sleep(60)
                return self._send(504, b"<html><body>too late</body></html>")
            page = "store_products" if url.path == "/productlist.html" else "store_home"
            path = FIXTURES / f"{page}_{label}.html"
            if not path.exists():
                path = FIXTURES / f"{page}_default.html"
            body = path.read_bytes().replace(b"@LABEL@", label.encode())
            return self._send(200, body)
        return self._send(404, b"<html><body>unknown host</body></html>")


class _Server(socketserver.ThreadingMixIn, http.server.HTTPServer):
    daemon_threads = True
    allow_reuse_address = True


class CompetitorSite:
    """Serves the fixture pages over TLS on 127.0.0.1 at a free port."""

    def __init__(self, tmp: pathlib.Path):
        if shutil.which("openssl") is None:
            raise RuntimeError("openssl is required for the fixture certificate")
        self.cert = tmp / "site.pem"
        self.key = tmp / "site.key"
        subprocess.run(
            ["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "1", "-subj", f"/CN=www.{DOMAIN}",
             "-keyout", str(self.key), "-out", str(self.cert)],
            check=True, capture_output=True)
        self.server = _Server(("127.0.0.1", 0), _Handler)
        self.server.hits = []
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(str(self.cert), str(self.key))
        self.server.socket = context.wrap_socket(self.server.socket, server_side=True)
        self.port = self.server.server_address[1]
        self.thread = threading.Thread(target=self.server.serve_forever, daemon=True)
        self.thread.start()

    @property
    def hits(self):
        return self.server.hits

    def resolver_rules(self) -> str:
        return ", ".join(f"MAP {h} 127.0.0.1:{self.port}" for h in (f"www.{DOMAIN}", f"*.en.{DOMAIN}"))

    def close(self):
        self.server.shutdown()
        self.server.server_close()
