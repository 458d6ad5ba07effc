"""The competitor collection engine in a real headless Chromium against the
loopback fixture site: environment checks, product, store and benchmark
runs, blocked and redirected pages, decoration replies, time-outs and the
configuration checks. Each navigation costs 1.7 s or more, so runs stay
small."""

import http.server
import json
import os
import pathlib
import socket
import shutil
import subprocess
import tempfile
import threading
import time

import pytest

from chromium_fixture import chromium_path, free_port, running_chromium, write_wrapper
from competitor_site import FIXTURES, CompetitorSite
from e2e_support import SLOWDOWN, send_json
from mcp_servers import ROOT

DECORATION = FIXTURES / "decoration"


def _probe_binary() -> pathlib.Path:
    env = os.environ.get("COLLECT_PROBE_BIN")
    if env:
        return pathlib.Path(env)
    sellbox = os.environ.get("SELLBOX_BIN")
    build = pathlib.Path(sellbox).resolve().parents[2] if sellbox else ROOT / "build"
    path = build / "tests" / "tools" / "collect_probe"
    if not path.exists():
        pytest.fail(f"collect_probe not built at {path}")
    return path


@pytest.fixture(scope="module")
def browser(tmp_path_factory):
    chromium_path()  # skips before anything starts when there is no browser
    tmp = tmp_path_factory.mktemp("competitor")
    site = CompetitorSite(tmp)
    with running_chromium(tmp, site.resolver_rules()) as cdp:
        yield {"cdp": cdp, "site": site, "tmp": tmp}
    site.close()


def probe(request: dict, timeout: int = 240, env=None) -> dict:
    done = subprocess.run([str(_probe_binary())], input=json.dumps(request), capture_output=True, text=True,
                          timeout=timeout, env=env)
    assert done.returncode == 0, done.stderr
    return json.loads(done.stdout)


def collect(browser, tmp_path, config: dict, decoration: bool = False) -> dict:
    cfg = {"browser_mode": "existing", "cdp_url": browser["cdp"], "output_dir": str(tmp_path / "out"),
           "scroll_passes": 0, **config}
    req = {"op": "collect", "config": cfg}
    if decoration:
        req["decoration_dir"] = str(DECORATION)
    return probe(req)


class _VersionHandler(http.server.BaseHTTPRequestHandler):
    def log_message(self, *args):
        pass

    def do_GET(self):
        if self.server.mode == "500":
            self.send_response(500)
            self.send_header("Content-Length", "0")
            self.end_headers()
            return
        body = json.dumps({"Browser": "Fake/1.0"}).encode()
        send_json(self, 200, body)


def _fake_version_endpoint(mode: str):
    server = http.server.HTTPServer(("127.0.0.1", 0), _VersionHandler)
    server.mode = mode
    threading.Thread(target=server.serve_forever, daemon=True).start()
    return server


def test_environment_check_reports_each_endpoint_state(browser, tmp_path):
    ready = probe({"op": "check_environment", "config": {"browser_mode": "existing", "cdp_url": browser["cdp"]}})
    assert ready["ok"] is True
    assert ready["checks"]["cdp_endpoint"]["status"] == "ready"
    assert "chrome" not in ready["checks"]
    assert ready["runtime"]["python_required"] is False

    closed = f"http://127.0.0.1:{free_port()}"
    gone = probe({"op": "check_environment", "config": {"browser_mode": "existing", "cdp_url": closed}})
    assert gone["ok"] is False
    assert gone["checks"]["cdp_endpoint"]["status"] == "unavailable"
    assert gone["checks"]["cdp_endpoint"]["required"] is True

    for mode, detail in (("500", "CDP endpoint returned HTTP 500"), ("nows", "did not provide a browser websocket URL")):
        server = _fake_version_endpoint(mode)
        try:
            url = f"http://127.0.0.1:{server.server_address[1]}"
            got = probe({"op": "check_environment", "config": {"browser_mode": "existing", "cdp_url": url}})
            assert got["ok"] is False
            assert detail in got["checks"]["cdp_endpoint"]["detail"]
        finally:
            server.shutdown()

    # Auto mode with nothing listening: the managed launch probe starts our
    # wrapper around Chromium and closes it again.
    wrapper = write_wrapper(tmp_path, browser["site"].resolver_rules())
    launch = probe({"op": "check_environment",
                    "config": {"browser_mode": "auto", "cdp_url": closed, "chrome_path": str(wrapper),
                               "chrome_user_data_root": str(tmp_path / "profiles")}})
    assert launch["ok"] is True, launch
    assert launch["checks"]["cdp_endpoint"]["status"] == "auto_start_ready"
    assert launch["checks"]["chrome"]["detail"] == "Chrome is available and a managed CDP launch probe succeeded"


@pytest.mark.parametrize("own_root", [True, False], ids=["given-root", "temporary-root"])
def test_a_managed_launch_leaves_nothing_in_the_temporary_folder(browser, tmp_path, own_root):
    """Chrome leaves a folder in its temporary folder whenever it ends, a
    clean exit included: the program gives it one of its own, removed with
    the launch."""
    # A short path (a browser's lock socket lies below it), removed with the run.
    system_tmp = pathlib.Path(tempfile.mkdtemp())
    config = {"browser_mode": "auto", "cdp_url": f"http://127.0.0.1:{free_port()}",
              "chrome_path": str(write_wrapper(tmp_path, browser["site"].resolver_rules()))}
    if own_root:
        config["chrome_user_data_root"] = str(tmp_path / "profiles")
    try:
        launch = probe({"op": "check_environment", "config": config}, env={**os.environ, "TMPDIR": str(system_tmp)})
        assert launch["checks"]["cdp_endpoint"]["status"] == "auto_start_ready", launch
        assert sorted(p.name for p in system_tmp.iterdir()) == []
    finally:
        shutil.rmtree(system_tmp, ignore_errors=True)


def test_product_run_reads_title_moq_and_degrades_a_blocked_page(browser, tmp_path):
    got = collect(browser, tmp_path, {"mode": "product", "keyword": "led strip light", "benchmark_count": 3})
    assert got["ok"] is True, got
    products = got["data"]["products"]
    titles = [p["title"] for p in products]
    # The garden hose fails the keyword gate; the blocked page keeps its
    # verified search fields at low confidence.
    assert titles == ["LED Strip Light 5050 Waterproof RGB", "LED Strip Light COB Flexible Tape",
                      "LED Strip Light Neon Sign Flex"]
    first, second, blocked = products
    assert first["moq"] == "Min. order: 100 pieces"  # the search card's MOQ wins over the page's
    assert first["extraction_confidence"] == "high"
    assert first["store_url"] == "https://acme.en.veltrix.com/"
    assert second["moq"] == "Min. order: 500 meters"
    assert blocked["extraction_confidence"] == "low"
    details = [s for s in got["data"]["sources"] if s["phase"] == "product_detail"]
    assert [s["status"] for s in details] == ["ok", "ok", "degraded"]
    assert "blocked by a browser verification or access-denied page" in details[2]["note"]
    assert got["summary"]["coverage"]["status"] == "partial"
    assert got["summary"]["collection_quality"]["product_detail_recovered"] == 1


def test_product_page_title_and_refused_local_file(browser, tmp_path):
    got = collect(browser, tmp_path, {"mode": "product", "benchmark_count": 2,
                                      "product_urls": ["https://www.veltrix.com/product-detail/led-strip-1.html",
                                                       "file:///etc/passwd"]})
    assert got["ok"] is True, got
    own, local = got["data"]["products"]
    assert own["title"] == "LED Strip Light 5050 Waterproof RGB"
    assert own["moq"] == "MOQ: 100 pieces"
    assert local["extraction_confidence"] == "unavailable"
    failed = [s for s in got["data"]["sources"] if s["phase"] == "product_detail"][1]
    assert failed["status"] == "failed" and "not an http or https address" in failed["note"]
    assert not any("passwd" in h for h in browser["site"].hits)


def test_store_run_uses_decoration_and_falls_back_to_the_page(browser, tmp_path):
    stores = ["https://acme.en.veltrix.com/", "https://lumen.en.veltrix.com/", "https://brightco.en.veltrix.com/",
              "https://movedstore.en.veltrix.com/"]
    got = collect(browser, tmp_path, {"mode": "store", "store_urls": stores, "benchmark_count": 4,
                                      "analysis_focus": "homepage"}, decoration=True)
    assert got["ok"] is True, got
    by_url = {s["candidate"]["store_url"]: s for s in got["data"]["stores"]}
    acme = by_url["https://acme.en.veltrix.com/"]["profile"]
    facts = acme["homepage_deep_dive"]["decoration"]
    assert facts["source"] == "minisite_decoration_mcp" and facts["status"] == "success"
    assert facts["store_identity"] == "Acme Lighting Co., Ltd.；生产制造商 + 贸易公司；中国浙江Ningbo"
    assert facts["module_composition"][0] == "商品橱窗×2"
    lumen = by_url["https://lumen.en.veltrix.com/"]["profile"]["homepage_deep_dive"]["decoration"]
    assert lumen["status"] == "partial" and lumen["warnings"] == ["module_count_mismatch"]
    bright = by_url["https://brightco.en.veltrix.com/"]
    assert bright["status"]["status"] == "ok"
    fallback = bright["profile"]["homepage_deep_dive"]["decoration"]
    assert fallback["source"] == "browser" and fallback["status"] == "fallback_success"
    assert bright["profile"]["supplier_name"] == "brightco Lighting Co., Ltd."
    moved = by_url["https://movedstore.en.veltrix.com/"]
    assert moved["status"]["status"] == "partial"
    assert "redirected to a different store" in moved["status"]["errors"][0]
    assert got["summary"]["coverage"] == {"required": 4, "attempted": 4, "complete": 3, "partial": 1, "failed": 0,
                                          "missing": 0, "status": "partial"}


def test_too_short_a_timeout_publishes_nothing(browser, tmp_path):
    # The store's pages stall past the bound, so the time-out, stretched with
    # the suite's, ends the run before any store however busy the machine is.
    got = collect(browser, tmp_path, {"mode": "store", "store_urls": ["https://stallstore.en.veltrix.com/"],
                                      "benchmark_count": 1, "timeout_seconds": 1.5 * SLOWDOWN})
    assert got["ok"] is False, got
    assert "timeout" in got, got
    assert got["timeout"]["completed_stores"] == 0
    assert got["timeout"]["retry_allowed"] is False
    assert got["error"].startswith("competitor analysis collection timed out during ")
    assert not (tmp_path / "out").exists()


def test_benchmark_worker_tabs_run_in_parallel(browser, tmp_path):
    stores = [f"https://{label}.en.veltrix.com/" for label in ("acme", "lumen", "brightco", "nova")]
    config = {"mode": "benchmark", "store_urls": stores, "benchmark_count": 4, "analysis_focus": "price",
              "products_per_store": 3}
    timings = {}
    for concurrency in (1, 4):
        got = collect(browser, tmp_path / str(concurrency), {**config, "concurrency": concurrency})
        assert got["ok"] is True, got
        assert [s["status"]["status"] for s in got["data"]["stores"]] == ["ok"] * 4
        assert sorted(s["status"]["worker_id"] for s in got["data"]["stores"]) == (
            ["worker-1"] * 4 if concurrency == 1 else ["worker-1", "worker-2", "worker-3", "worker-4"])
        timings[concurrency] = got["elapsed_ms"]
    ratio = timings[4] / (timings[1] / 4)
    print(f"benchmark worker tabs: concurrency 1 {timings[1]} ms, concurrency 4 {timings[4]} ms, "
          f"ratio to a quarter {ratio:.2f}")
    # New tabs cost the browser a renderer start (2 s and more on a busy
    # machine), so four tabs do not reach a quarter; serial work would show
    # a ratio near 4. With fewer than four cores the renderers share them.
    assert ratio < (2.5 if (os.cpu_count() or 1) >= 4 else 3.5), timings


CONFIG_CASES = [
    ({"mode": "Store ", "store_urls": ["https://acme.en.veltrix.com/"]}, None, "store"),
    ({"mode": "  "}, "--mode must be auto, product, store, or benchmark", None),
    ({"keyword": "lamp"}, None, "product"),
    ({"own_store_url": "https://acme.en.veltrix.com/", "keyword": "lamp"}, None, "store"),
    ({"own_store_url": "https://acme.en.veltrix.com/"},
     "provide --keyword, --store-url, or --supplier-search-json for store competitor discovery", None),
    ({"mode": "store", "keyword": "lamp", "benchmark_count": 6}, "--benchmark-count must be between 1 and 5 for store mode", None),
    ({"mode": "product", "keyword": "lamp", "benchmark_count": 6}, None, "product"),
    ({"mode": "store", "keyword": "lamp", "required_count": 4}, "--required-count must equal --benchmark-count for store or benchmark mode", None),
    ({"mode": "product", "keyword": "lamp", "required_count": 2}, "--required-count must be greater than or equal to --benchmark-count", None),
    ({"mode": "product", "keyword": "lamp", "scroll_passes": 13}, "--scroll-passes must be between 0 and 12", None),
    ({"mode": "product", "keyword": "lamp", "concurrency": 0}, "--concurrency must be between 1 and 8", None),
    ({"mode": "product", "keyword": "lamp", "analysis_focus": "homepage"}, "--analysis-focus homepage requires store or benchmark mode", None),
    ({"mode": "product", "product_search_json": "/nonexistent.json"}, "search JSON file does not exist: /nonexistent.json", None),
    ({"mode": "product"}, "provide --keyword, --product-url, or --product-search-json for product competitor discovery", None),
    ({"mode": "benchmark", "product_urls": ["https://x"]}, "benchmark mode does not accept --product-url, --product-search-json, or --own-product-url", None),
]


@pytest.mark.parametrize("config,error,mode", CONFIG_CASES)
def test_config_checks(config, error, mode):
    got = probe({"op": "validate", "config": config})
    if error is None:
        assert got["ok"] is True, got
        assert got["mode"] == mode
    else:
        assert got["ok"] is False
        assert got["error"] == error
