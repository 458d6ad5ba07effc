"""Concurrency of `sellbox desktop bridge`: 8 comparisons at once against the
desktop gateway stand-in answering each after 300 ms, against one request's
wall time in the same run. The bridge serves each request on its own task, so
the eight should take about as long as one (aim: within 1.5x).

    /usr/bin/python3 bench/desktop_bridge.py build/cmd/sellbox/sellbox
"""

import http.client
import json
import pathlib
import signal
import subprocess
import sys
import tempfile
import threading
import time

ROOT = pathlib.Path(__file__).resolve().parents[1]
sys.path.insert(0, str(ROOT / "tests" / "e2e"))

from desktop_standin import DesktopGateway, finished  # noqa: E402

COMPARISON = json.dumps({"version": "1", "intent": "compare_products",
                         "products": [{"id": "p1", "title": "Cup"}, {"id": "p2", "title": "Mug"}]})


def post(port):
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=30)
    conn.request("POST", "/v1/product-comparisons", COMPARISON,
                 {"Origin": "http://localhost:8080", "Content-Type": "application/json"})
    r = conn.getresponse()
    body = r.read()
    conn.close()
    assert r.status == 200, body


def timed(port, n):
    threads = [threading.Thread(target=post, args=(port,)) for _ in range(n)]
    start = time.monotonic()
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    return time.monotonic() - start


def main():
    binary = sys.argv[1] if len(sys.argv) > 1 else str(ROOT / "build" / "cmd" / "sellbox" / "sellbox")
    with tempfile.TemporaryDirectory() as tmp:
        tmp = pathlib.Path(tmp)
        gateway = DesktopGateway(tmp, steps=[{"sleep": 300}] + finished("answer"))
        env = {"PATH": "/usr/bin:/bin", "HOME": str(tmp), "SELLBOX_CONFIG_DIR": str(tmp / "config"),
               "SELLBOX_TELEMETRY_DISABLED": "1", **gateway.env()}
        # Port 0: the bridge binds a free port and names it once it listens.
        proc = subprocess.Popen([binary, "desktop", "bridge", "--listen", "127.0.0.1:0", "--agent-id", "a"],
                                env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        try:
            lines = [proc.stdout.readline() for _ in range(3)]
            port = int(lines[0].rsplit(":", 1)[1])
            post(port)  # warm-up
            one = min(timed(port, 1) for _ in range(3))
            eight = min(timed(port, 8) for _ in range(3))
            print(f"one comparison: {one * 1000:.0f} ms; 8 concurrent: {eight * 1000:.0f} ms; "
                  f"ratio {eight / one:.2f} (aim <= 1.5)")
        finally:
            proc.send_signal(signal.SIGINT)
            proc.wait(timeout=10)
            gateway.stop()


if __name__ == "__main__":
    main()
