#!/usr/bin/python3
"""Times `workflow local-store-analytics collect` over one paginated dataset
(the product ranking, 20 items a page) of PAGES pages against the store
analytics fake of the end-to-end tests, which answers every tool call after
a fixed latency, in one write. A benchmark, not a test.

The answers come from a loopback stand-in (bench/loopback.py) that keeps a
connection alive, waits the latency from the moment a request is read and
answers in one write from responses encoded beforehand (every ranking page
is encoded before the timed run), so the stand-in adds next to nothing to
the latency. The test fake's answers are what it encodes.

Pages are fetched one after another, so the latency-bound floor is
pages x latency (aim: the whole run within 1.5x of it). A page's cost
must not grow with the pages before it (aim: the last page within 1.2x of
page 10), so the time between two page requests is printed near page 10
and at the end, and as the overhead over the fake's latency for the first
and the last 100 pages. Memory must not grow with the pages either (aim:
the peak at 5,000 pages within 1.25x of the peak at 500), nor the work after
the last page faster than the pages: the peak RSS and the time from the last
page request to the end of the run are printed.

A small run first warms the catalog cache and is not timed.

More programs may be named after the first (an earlier build, say): each
size is then run with each of them in turn and every program's peaks and
ratio are printed, side by side under the same load.

Environment: PAGES (default 1000; a comma-separated list runs each in turn
and prints the last one's peak over the first one's, e.g. PAGES=500,5000),
LATENCY_MS (default 10)."""

import json
import os
import pathlib
import statistics
import subprocess
import sys
import tempfile
import time

import loopback

ROOT = pathlib.Path(__file__).resolve().parents[1]
sys.path.insert(0, str(ROOT / "tests" / "e2e"))

from fake_gateway import Recorded  # noqa: E402
from store_analytics_fake import PRODUCT, StoreAnalyticsFake, arguments_of  # noqa: E402

PAGE_SIZE = 20  # the ranking's default page size, which the collector asks for
WINDOW = ["--sync-mode", "full", "--start-date", "2026-06-01", "--end-date", "2026-06-03"]


class StandIn(loopback.LoopbackServer):
    """The fake's answers over the benchmarks' loopback server: ranking
    pages encoded beforehand, the rest encoded as asked (the warm-up and the
    few calls before the ranking), tool calls delayed by `latency`."""

    def __init__(self, fake, pages):
        self.fake = fake
        self.latency = 0.0
        self.arrivals = []  # when each ranking page request was read
        self.pages = {}
        for page in range(1, pages + 1):
            status, payload, _ = fake._answer(self._recorded("POST", "/mcp/proxy", json.dumps(
                {"name": PRODUCT, "arguments": {"pageNo": page, "pageSize": PAGE_SIZE}}).encode()))
            self.pages[page] = loopback.encode(status, json.dumps(payload, ensure_ascii=False).encode())
        super().__init__()

    @staticmethod
    def _recorded(method, path, body):
        return Recorded(method, path, {}, body)

    def delay(self, method, path):
        return self.latency if (method, path) == ("POST", "/mcp/proxy") else 0.0

    def respond(self, method, path, body):
        if (method, path) == ("POST", "/mcp/proxy") and PRODUCT.encode() in body:
            call = json.loads(body)
            args = arguments_of(call)
            if call.get("name") == PRODUCT and int(args.get("pageSize", PAGE_SIZE)) == PAGE_SIZE:
                self.arrivals.append(time.monotonic())
                cached = self.pages.get(int(args.get("pageNo", 1)))
                if cached is not None:
                    return cached
        status, payload, _ = self.fake._answer(self._recorded(method, path, body))
        data = b"" if payload is None else json.dumps(payload, ensure_ascii=False).encode()
        return status, data


def collect(binary, env, ws, datasets):
    """(wall seconds, peak RSS bytes) of one collect. The child is started by
    /usr/bin/time: one spawned from here would count this process's memory
    (the encoded pages) in its peak, which a process keeps across exec."""
    args = [binary, "workflow", "local-store-analytics", "collect", *WINDOW, "--datasets", datasets,
            "--workspace-root", str(ws), "--require-complete", "--format", "json"]
    with tempfile.NamedTemporaryFile("r") as figure:
        started = time.monotonic()
        r = subprocess.run(["/usr/bin/time", "-f", "%M", "-o", figure.name, *args], env=env, cwd=str(ws),
                           capture_output=True, text=True, timeout=3600)
        elapsed = time.monotonic() - started
        peak = int(figure.read().split()[-1]) * 1024
    if r.returncode != 0:
        sys.exit(f"collect {datasets} failed ({r.returncode}): {r.stdout[-2000:]}{r.stderr[-2000:]}")
    return elapsed, peak


def main():
    default = ROOT / "build" / "cmd" / "sellbox" / "sellbox"
    binaries = [str(pathlib.Path(b).resolve()) for b in (sys.argv[1:] or [default])]
    latency = int(os.environ.get("LATENCY_MS", "10")) / 1000.0
    counts = [int(p) for p in os.environ.get("PAGES", "1000").split(",")]
    peaks = {b: [] for b in binaries}
    for pages in counts:
        for binary in binaries:
            print(binary)
            peaks[binary].append(run(binary, pages, latency))
    if len(counts) > 1:
        for binary in binaries:
            mine = peaks[binary]
            ratio = mine[-1] / mine[0]
            print(f"{binary}: peak {' / '.join(f'{p / 2**20:.1f}' for p in mine)} MiB at {' / '.join(map(str, counts))} "
                  f"pages; {counts[-1]} over {counts[0]}: {ratio:.2f}x (aim: within 1.25x: "
                  f"{'met' if ratio <= 1.25 else 'missed'})")


def run(binary, pages, latency):
    """Prints the figures of one collect of `pages` pages; returns its peak RSS."""
    if pages < 2 or latency <= 0:
        sys.exit("PAGES must be at least 2 and LATENCY_MS above 0")
    fake = StoreAnalyticsFake()
    fake._server.server_close()  # only its answers are used
    fake.products = pages * PAGE_SIZE
    server = StandIn(fake, pages)
    server.start()
    try:
        with tempfile.TemporaryDirectory(prefix="sellbox-bench-collect-") as tmp:
            tmp = pathlib.Path(tmp)
            ws = tmp / "ws"
            ws.mkdir()
            env = loopback.sellbox_env(server.url, tmp, tmp / "config", PATH=os.environ.get("PATH", "/usr/bin:/bin"),
                                       LANG="C.UTF-8", SELLBOX_AGENT_MODE="1")
            collect(binary, env, ws, "store_overview")  # warms the catalog cache
            server.arrivals.clear()
            server.latency = latency
            wall, peak = collect(binary, env, ws, "product_performance")
            ended = time.monotonic()
            # The working manifest keeps its last state (the checkpoint with
            # every key seen); the final one drops the checkpoint.
            (raw,) = ws.glob(".sellbox_tmp/local-store-analytics/*/raw/product_performance")
            run_dir = raw.parent.parent
            sizes = {p.name: p.stat().st_size for p in run_dir.glob("manifest*.json")}
        arrivals = list(server.arrivals)
    finally:
        server.shutdown()
        server.server_close()

    if len(arrivals) != pages:
        sys.exit(f"expected {pages} page requests, the fake saw {len(arrivals)}")
    floor = pages * latency
    gaps = [b - a for a, b in zip(arrivals, arrivals[1:])]
    window = min(100, len(gaps))
    first = statistics.mean(gaps[:window]) - latency
    last = statistics.mean(gaps[-window:]) - latency
    # The time one page takes (latency included) near page 10 and at the
    # last pages: the median of ten gaps, so one hiccup does not decide.
    near_ten = statistics.median(gaps[5:15]) if len(gaps) >= 15 else statistics.median(gaps)
    at_end = statistics.median(gaps[-10:])
    print(json.dumps({
        "pages": pages,
        "latency_ms": latency * 1000,
        "wall_s": round(wall, 3),
        "floor_s": round(floor, 3),
        "ratio": round(wall / floor, 3),
        "aim_ratio": 1.5,
        "first_to_last_page_s": round(arrivals[-1] - arrivals[0], 3),
        "overhead_ms_per_page_first_100": round(first * 1000, 3),
        "overhead_ms_per_page_last_100": round(last * 1000, 3),
        "page_ms_near_page_10": round(near_ten * 1000, 3),
        "page_ms_at_last_page": round(at_end * 1000, 3),
        "last_page_vs_page_10": round(at_end / near_ten, 3),
        "aim_last_page_vs_page_10": 1.2,
        "finalise_s_after_last_page": round(ended - arrivals[-1], 3),
        "peak_rss_mib": round(peak / 2**20, 1),
        "working_manifest_bytes_at_end": sizes.get("manifest.partial.json", 0),
        "final_manifest_bytes": sizes.get("manifest.json", 0),
    }, indent=2))
    return peak


if __name__ == "__main__":
    main()
