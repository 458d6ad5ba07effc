"""`workflow competitor-analysis collect` through the binary: option checks
before any browser work, a missing Chrome, a product run into an empty
directory, a store run whose storefront decoration comes from the gateway
once per store, a foreign workspace, and a time-out that tells the agent
not to retry. The browser runs use a headless Chromium against the loopback
fixture site."""

import json
import os
import signal
import stat
import subprocess
import time

import pytest

from chromium_fixture import chromium_path, free_port, running_chromium, write_wrapper
from competitor_site import FIXTURES, CompetitorSite
from e2e_support import SLOWDOWN

GROUP = ("workflow", "competitor-analysis", "collect")
DECORATION = FIXTURES / "decoration"
PRODUCT = "https://www.veltrix.com/product-detail/led-strip-1.html"


def error_of(r):
    return json.loads(r.stdout)["error"]


def data_of(r):
    payload = json.loads(r.stdout)
    assert payload.pop("success") is True
    payload.pop("meta", None)
    return payload.get("data", payload)


@pytest.fixture(scope="module")
def browser(tmp_path_factory):
    chromium_path()
    tmp = tmp_path_factory.mktemp("collect-cmd")
    site = CompetitorSite(tmp)
    with running_chromium(tmp, site.resolver_rules()) as cdp:
        yield {"cdp": cdp, "site": site}
    site.close()


def collect(sellbox, browser, out, *args, env=None, timeout=240 * SLOWDOWN):
    return sellbox.run(*GROUP, "--browser-mode", "existing", "--cdp-url", browser["cdp"], "--scroll-passes", "0",
                       "--output-dir", str(out), *args, env=env, timeout=timeout)


@pytest.mark.parametrize("args, code, reason, message", [
    (["--mode", "AUTO", "--keyword", "lamp"], 30, "invalid_parameter_value",
     "--mode must be auto, product, store, or benchmark"),
    (["--own-store-url", "https://acme.en.veltrix.com/"], 30, "invalid_parameter_value",
     "provide --keyword, --store-url, or --supplier-search-json for store competitor discovery"),
    (["--mode", "store", "--keyword", "lamp", "--benchmark-count", "6"], 30, "invalid_parameter_value",
     "--benchmark-count must be between 1 and 5 for store mode"),
    (["--product-url", PRODUCT, "--timeout", "5m"], 30, "invalid_parameter_value",
     "--timeout must not exceed 4m30s for collect"),
    (["--mode", "product", "--product-search-json", "missing.json"], 30, "invalid_parameter_value",
     "search JSON file does not exist: missing.json"),
])
def test_option_checks_come_before_any_file(sellbox, tmp_path, args, code, reason, message):
    out = tmp_path / "out"
    r = sellbox.run(*GROUP, "--output-dir", str(out), *args)
    assert r.returncode == code, r.stdout + r.stderr
    err = error_of(r)
    assert err["reason"] == reason
    assert err["message"].endswith(message)
    assert not out.exists()


def test_missing_chrome_is_named(sellbox, tmp_path):
    closed = f"http://127.0.0.1:{free_port()}"
    r = sellbox.run(*GROUP, "--chrome-path", "/nonexistent", "--cdp-url", closed, "--product-url", PRODUCT,
                    "--output-dir", str(tmp_path), timeout=120 * SLOWDOWN)
    # A missing browser is the machine's to mend, named with what to do.
    assert r.returncode == 50, r.stdout + r.stderr
    err = error_of(r)
    assert err["reason"] == "chrome_not_found"
    assert "/nonexistent" in err["message"] and "--chrome-path" in err["next_action"], err


def test_a_browser_that_exits_before_it_is_ready_names_why(sellbox, tmp_path):
    # What the browser says when run as root without --no-sandbox, then its exit.
    chrome = tmp_path / "chrome.sh"
    chrome.write_text("#!/bin/sh\necho 'ERROR: Running as root without --no-sandbox is not supported.' >&2\nexit 1\n")
    chrome.chmod(0o755)
    r = sellbox.run(*GROUP, "--chrome-path", str(chrome), "--cdp-url", f"http://127.0.0.1:{free_port()}",
                    "--product-url", PRODUCT, "--output-dir", str(tmp_path / "out"), timeout=120 * SLOWDOWN)
    assert r.returncode == 50, r.stdout + r.stderr
    err = error_of(r)
    assert err["reason"] == "cdp_not_reachable", err
    assert "Running as root without --no-sandbox" in r.stdout, err
    assert "--no-sandbox" in err["next_action"] and "--chrome-path" in err["next_action"], err
    declared = json.loads(sellbox.run("schema", *GROUP, "--jq", ".exit_codes").stdout)
    assert {"code": 50, "reason": "cdp_not_reachable"} in [{k: e[k] for k in ("code", "reason")} for e in declared]


def test_a_browser_that_never_opens_its_port_is_given_up_at_the_launch_bound(sellbox, tmp_path):
    """A browser that starts but never answers on its DevTools port is given
    up at the bound SELLBOX_CHROME_LAUNCH_SECONDS sets, not a fixed one."""
    chrome = tmp_path / "chrome.sh"
    chrome.write_text("#!/bin/sh\nexec sleep 600\n")
    chrome.chmod(0o755)
    started = time.monotonic()
    r = sellbox.run(*GROUP, "--chrome-path", str(chrome), "--cdp-url", f"http://127.0.0.1:{free_port()}",
                    "--product-url", PRODUCT, "--output-dir", str(tmp_path / "out"),
                    env={"SELLBOX_CHROME_LAUNCH_SECONDS": "1"}, timeout=120 * SLOWDOWN)
    assert r.returncode == 50, r.stdout + r.stderr
    err = error_of(r)
    assert err["reason"] == "cdp_not_reachable" and "CDP was not reachable" in err["message"], err
    assert "SELLBOX_CHROME_LAUNCH_SECONDS" in err["next_action"], err
    assert time.monotonic() - started < 15 * SLOWDOWN


def test_a_browser_that_cannot_be_started_is_named(sellbox, tmp_path):
    # An executable file the system cannot run.
    chrome = tmp_path / "chrome.bin"
    chrome.write_bytes(b"\x7fELF not a program")
    chrome.chmod(0o755)
    r = sellbox.run(*GROUP, "--chrome-path", str(chrome), "--cdp-url", f"http://127.0.0.1:{free_port()}",
                    "--product-url", PRODUCT, "--output-dir", str(tmp_path / "out"), timeout=120 * SLOWDOWN)
    assert r.returncode == 50, r.stdout + r.stderr
    err = error_of(r)
    assert err["reason"] == "cdp_not_reachable" and str(chrome) in err["message"], err
    assert "--chrome-path" in err["next_action"], err


def test_product_run_into_an_empty_directory(sellbox, browser, tmp_path):
    out = tmp_path / "out"
    out.mkdir()
    r = collect(sellbox, browser, out, "--product-url", PRODUCT)
    assert r.returncode == 0, r.stdout + r.stderr
    data = data_of(r)
    assert data["mode"] == "product" and data["products"] == 1
    workspace = out / ".competitor-analysis"
    owner = json.loads((out / ".competitor-analysis-owner.json").read_text())
    assert owner["owner"] == "tarvo-cli/competitor-analysis"
    assert stat.S_IMODE(os.stat(workspace / "staging").st_mode) == 0o700
    manifest = json.loads((workspace / "current.json").read_text())
    assert data["data_paths"]["current_manifest"] == str(workspace / "current.json")
    assert os.path.isfile(data["data_path"]) and data["data_path"].startswith(str(workspace / "runs"))
    assert manifest["run_id"] == data["run_id"]
    # The one product's context, bound to this snapshot, and its status file.
    context = data["product_context"]
    assert context["snapshot_run_id"] == data["run_id"]
    assert context["product"]["product_url"] == PRODUCT
    assert data["product_context_path"].startswith(str(out / ".competitor-product-context") + "/")
    assert stat.S_IMODE(os.stat(data["product_context_path"]).st_mode) == 0o600
    assert data["data_paths"]["shop_product_status"] == str(out / "shop_product_requests.json")
    assert (out / "shop_product_requests.json").is_file()


def test_store_run_calls_the_decoration_tool_once_per_store(sellbox, browser, tmp_path, gateway):
    def decoration(request):
        label = request.json()["arguments"]["domainId"]
        fixture = DECORATION / f"{label}.json"
        if not fixture.exists():
            return {"success": False, "message": "no decoration"}
        return {"success": True, "data": json.loads(fixture.read_text())}

    gateway.reply("POST", "/mcp/proxy", 200, decoration)
    stores = ["https://acme.en.veltrix.com/", "https://lumen.en.veltrix.com/"]
    args = [a for s in stores for a in ("--store-url", s)]
    r = collect(sellbox, browser, tmp_path / "out", *args, "--analysis-focus", "homepage", env=gateway.env())
    assert r.returncode == 0, r.stdout + r.stderr
    data = data_of(r)
    assert data["mode"] == "store" and data["stores"] == 2
    assert data["coverage"]["required"] == 2
    assert "shop_product_status" not in data["data_paths"]
    assert not (tmp_path / "out" / "shop_product_requests.json").exists()
    calls = gateway.received("POST", "/mcp/proxy")
    assert [c.json()["name"] for c in calls] == ["ai_minisite_get_home_page_decoration"] * 2
    assert sorted(c.json()["arguments"]["domainId"] for c in calls) == ["acme", "lumen"]
    # Starts are 1 s apart in the program; arrival adds the first call's
    # connection set-up to one side only.
    assert calls[1].at - calls[0].at >= 0.9
    assert data["analysis_entry"]["files"]


def test_foreign_workspace_is_refused(sellbox, browser, tmp_path):
    out = tmp_path / "out"
    out.mkdir()
    (out / ".competitor-analysis-owner.json").write_text(json.dumps({"owner": "someone-else", "schema_version": 1}))
    (out / ".competitor-analysis").mkdir()
    r = collect(sellbox, browser, out, "--product-url", PRODUCT)
    assert r.returncode == 70, r.stdout + r.stderr
    err = error_of(r)
    assert err["reason"] == "collection_failed"
    assert "owner" in json.dumps(err)
    assert sorted(p.name for p in (out / ".competitor-analysis").iterdir()) == []


def test_too_short_a_timeout_is_terminal(sellbox, browser, tmp_path):
    r = collect(sellbox, browser, tmp_path / "out", "--store-url", "https://acme.en.veltrix.com/", "--timeout", "1500ms",
                env={"SELLBOX_AGENT_MODE": "0"})
    assert r.returncode == 10, r.stdout + r.stderr
    err = error_of(r)
    assert err["reason"] == "timeout"
    assert "must not be retried automatically" in err["message"]
    hint = json.loads(err["hint"])
    assert hint["retry_allowed"] is False
    assert hint["timeout_phase"] and hint["required_stores"] == 1


def stopped_envelope(proc, sig, code):
    """Stops the run and returns its one printed envelope's error."""
    proc.send_signal(sig)
    out, err = proc.communicate(timeout=60 * SLOWDOWN)
    assert proc.returncode == code, out + err
    # One JSON document on stdout, nothing after it.
    doc, end = json.JSONDecoder().raw_decode(out)
    assert out[end:].strip() == "", out
    assert doc["success"] is False, doc
    return doc["error"]


@pytest.mark.parametrize("sig, code", [(signal.SIGTERM, 143), (signal.SIGINT, 130)], ids=["SIGTERM", "SIGINT"])
def test_a_collect_stopped_while_it_waits_for_its_browser_prints_the_stopped_envelope(sellbox, tmp_path, sig, code):
    chrome = tmp_path / "chrome.sh"
    started = tmp_path / "chrome.pid"
    chrome.write_text(f"#!/bin/sh\necho $$ > {started}\nexec sleep 600\n")
    chrome.chmod(0o755)
    proc = subprocess.Popen(
        [str(sellbox.binary), *GROUP, "--chrome-path", str(chrome), "--cdp-url", f"http://127.0.0.1:{free_port()}",
         "--product-url", PRODUCT, "--output-dir", str(tmp_path / "out"), "--format", "json"],
        env=dict(sellbox.env, SELLBOX_CHROME_LAUNCH_SECONDS="300"), stdin=subprocess.DEVNULL,
        stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    try:
        deadline = time.monotonic() + 60 * SLOWDOWN
        while not started.exists() and time.monotonic() < deadline:
            time.sleep(0.05)
        assert started.exists(), "the browser was never started"
        err = stopped_envelope(proc, sig, code)
    finally:
        proc.kill()
        proc.wait()
        if started.exists() and started.read_text().strip():
            try:
                os.kill(int(started.read_text()), signal.SIGKILL)
            except ProcessLookupError:
                pass
    assert err["reason"] == "cli_wait_cancelled", err
    assert err["exit_code"] == code and "run the same command again" in err["next_action"], err


def stall_hits(site):
    return sum(1 for hit in site.hits if hit.startswith("stallstore."))


@pytest.mark.parametrize("launch", [False, True], ids=["existing browser", "launched browser"])
def test_a_collect_stopped_while_a_page_stalls_prints_the_stopped_envelope(sellbox, browser, tmp_path, launch):
    site = browser["site"]
    before = stall_hits(site)
    if launch:
        # Its own browser, on free ports: the fixture's is another worker's too.
        how = ["--chrome-path", str(write_wrapper(tmp_path, site.resolver_rules())),
               "--cdp-url", f"http://127.0.0.1:{free_port()}", "--cdp-base-port", str(free_port())]
    else:
        how = ["--browser-mode", "existing", "--cdp-url", browser["cdp"]]
    proc = subprocess.Popen(
        [str(sellbox.binary), *GROUP, *how, "--scroll-passes", "0", "--output-dir", str(tmp_path / "out"),
         "--mode", "store", "--store-url", "https://stallstore.en.veltrix.com/", "--format", "json"],
        env=sellbox.env, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    try:
        deadline = time.monotonic() + 120 * SLOWDOWN
        while time.monotonic() < deadline and stall_hits(site) == before:
            time.sleep(0.1)
        assert stall_hits(site) > before, site.hits
        err = stopped_envelope(proc, signal.SIGTERM, 143)
    finally:
        proc.kill()
        proc.wait()
    assert err["reason"] == "cli_wait_cancelled", err
    assert not (tmp_path / "out" / ".competitor-analysis" / "current.json").exists()
