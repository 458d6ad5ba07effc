"""The supplier commands of a competitor-analysis run through the binary:
`fetch-supplier-candidates` against the fake gateway, which lists the
supplier-ranking tool with the embedded catalog's schema, and the keyword
discovery fallback against the loopback fixture site in a headless
Chromium."""

import contextlib
import hashlib
import json
import pathlib
import socket

import pytest

from chromium_fixture import chromium_path, running_chromium
from competitor_site import CompetitorSite
from competitor_support import GROUP, SEED, stage_killed_publication, write_scope_ready_run, data_of
from e2e_support import SLOWDOWN, machine_lock


def make_run(root: pathlib.Path) -> pathlib.Path:
    """A category-discovery run of three stores for "LED strip lights"."""
    return write_scope_ready_run(root / "run")


def error_of(r):
    assert r.returncode != 0, r.stdout
    return json.loads(r.stdout)["error"]


# --- supplier rankings -------------------------------------------------------

SUPPLIER_TOOL = next(t for t in SEED if t["name"] == "data_compass_supplier_selection")
FETCH = (*GROUP, "fetch-supplier-candidates")
STEMS = ["supplier-rec-ord-amt", "supplier-prepay-ord-cnt", "supplier-ab-cnt", "supplier-uv-detail"]


def ranking(*labels):
    return {"success": True, "data": {"suppliers": [
        {"companyName": f"{label} Co.", "url": f"https://{label}.en.veltrix.com/", "mainProducts": "LED strip"}
        for label in labels]}}


@pytest.fixture
def rankings(sellbox, gateway):
    """The gateway answers each ranking by its metric field from `replies`
    (an empty ranking otherwise)."""
    sellbox.env.update(gateway.env())
    gateway.serve_tools([SUPPLIER_TOOL])
    replies = {}
    gateway.reply("POST", "/mcp/proxy", 200,
                  lambda request: replies.get(request.json()["arguments"]["orderBy"], ranking()))
    gateway.replies = replies
    return gateway


def ranking_calls(gateway):
    return [c["arguments"]["orderBy"] for c in gateway.tool_calls() if c.get("name") == SUPPLIER_TOOL["name"]]


def fetch(sellbox, out, *args):
    return sellbox.run(*FETCH, "--cate-id", "127726", "--output-dir", str(out), *args, timeout=120 * SLOWDOWN)


def test_rankings_are_kept_compacted_bound_and_reused(sellbox, rankings, ws):
    out = ws / "out"
    out.mkdir()
    rankings.replies.update({"rec_ord_amt": ranking("acme", "brightco"), "uv_detail": ranking("brightco", "lumen"),
                             "ab_cnt": {"success": "true", "data": ranking("nova")["data"]}})
    data = data_of(fetch(sellbox, out))
    assert (data["request_count"], data["candidate_count"], data["delivery_status"], data["fallback_state"]) == (
        4, 3, "partial", "candidates_available")
    calls = ranking_calls(rankings)
    # The gateway client may retry an invalid envelope itself; only that
    # ranking is asked again.
    assert sorted(c for c in calls if c != "ab_cnt") == ["prepay_ord_cnt", "rec_ord_amt", "uv_detail"]
    assert calls.count("ab_cnt") >= 2
    for stem in STEMS:
        request = json.loads((out / "mcp-requests" / f"{stem}.json").read_text())
        assert request["cateId"] == 127726 and request["statisticsType"] == "30d", request
    # The text "true" is no success: that ranking alone failed and left no reply.
    assert not (out / "supplier-ab-cnt.json").exists()
    assert json.loads((out / "supplier-uv-detail.json").read_bytes()) == rankings.replies["uv_detail"]
    summary_path = out / "supplier_candidate_summary.json"
    summary = json.loads(summary_path.read_text())
    failed = [r for r in summary["requests"] if r["status"] == "failed"]
    assert [(r["order_by"], r["attempts"]) for r in failed] == [("ab_cnt", 2)]
    receipt = json.loads((out / "supplier_candidate_fetch_receipt.json").read_text())
    assert receipt["summary_sha256"] == hashlib.sha256(summary_path.read_bytes()).hexdigest()
    assert receipt["scope"]["command_path"] == "ulvo.product.data-compass-supplier-selection"
    assert oct(summary_path.stat().st_mode & 0o777) == "0o600"
    # Published: no transaction record or staged copy is left.
    assert not (out / ".competitor-fetch-supplier-candidates-leaf.json").exists()
    assert not [p for p in out.glob(".competitor-fetch-supplier-candidates-leaf-*") if p.is_dir()]

    again = data_of(fetch(sellbox, out))
    assert again["recovered"] is True
    assert again["candidate_count"] == 3
    assert len(ranking_calls(rankings)) == len(calls)


def test_an_interrupted_publication_is_completed_without_a_call(sellbox, rankings, ws):
    out = ws / "out"
    out.mkdir()
    rankings.replies["rec_ord_amt"] = ranking("acme")
    data_of(fetch(sellbox, out))
    calls = len(ranking_calls(rankings))
    summary, receipt = out / "supplier_candidate_summary.json", out / "supplier_candidate_fetch_receipt.json"
    committed = {p.name: p.read_bytes() for p in (summary, receipt)}
    # Where a killed publisher leaves it: staged copies and the record, with
    # none or one of the two files in place.
    for moved in (0, 1):
        stage = stage_killed_publication(out, "supplier-candidates-leaf", committed, moved, {})
        data = data_of(fetch(sellbox, out))
        assert (data["recovered"], data["candidate_count"]) == (True, 1), moved
        assert len(ranking_calls(rankings)) == calls, moved
        assert {p.name: p.read_bytes() for p in (summary, receipt)} == committed
        assert not (out / ".competitor-fetch-supplier-candidates-leaf.json").exists()
        assert not stage.exists()


def candidate_run(sellbox, rankings, ws):
    """A store-list run of the gmv ranking resting at its candidate summary."""
    category_tool = next(t for t in SEED if t["name"] == "data_compass_category_infer")
    rankings.serve_tools([category_tool, SUPPLIER_TOOL])
    rankings.replies["rec_ord_amt"] = ranking("acme", "brightco", "lumen", "nova")
    found = {"success": True, "data": {"cateId": 127726, "cateLevel": 3, "catePath": "a/b/c"}}
    rankings.reply("POST", "/mcp/proxy", 200, lambda request: found if request.json()["name"] == category_tool["name"]
                   else rankings.replies.get(request.json()["arguments"]["orderBy"], ranking()))
    run = ws / "run"
    data_of(sellbox.run(*GROUP, "start", "--request-text", "找蓝牙耳机标杆商家", "--category", "蓝牙耳机",
                        "--output-level", "store_list", "--required-ranking", "gmv", "--output-dir", str(run)))
    data_of(sellbox.run(*GROUP, "infer-category", "--run-dir", str(run), timeout=120 * SLOWDOWN))
    return run, data_of(fetch(sellbox, run, "--required-ranking", "gmv"))


def test_a_ranking_run_moves_on_from_its_rankings(sellbox, rankings, ws):
    run, data = candidate_run(sellbox, rankings, ws)
    assert data["completed_action"] == "fetch-supplier-candidates"
    assert data["artifacts"]["supplier_candidate_summary"] == str(run / "supplier_candidate_summary.json")
    assert data["next_action"]["command_args"][3] != "fetch-supplier-candidates", data["next_action"]
    assert ranking_calls(rankings) == ["rec_ord_amt"]
    assert (run / ".competitor-workflow" / "supplier_ranking_attempt.json").exists()


def test_all_empty_rankings_ask_for_the_controlled_fallback(sellbox, rankings, ws):
    out = ws / "out"
    out.mkdir()
    data = data_of(fetch(sellbox, out, "--required-ranking", "visitor", "--required-ranking", "gmv"))
    assert (data["fallback_state"], data["candidate_count"], data["request_count"]) == (
        "requires_controlled_fallback", 0, 2)
    assert sorted(ranking_calls(rankings)) == ["rec_ord_amt", "uv_detail"]


@pytest.mark.parametrize("args, message", [
    (["--required-ranking", "gmv", "--required-ranking", "gmv"], "--required-ranking"),
    (["--statistics-type", "7d"], "--country-id must be non-empty and --statistics-type must be 30d"),
    (["--timeout", "15s"], "--timeout must be greater than 15s"),
])
def test_bad_flags_are_refused_before_any_file(sellbox, rankings, ws, args, message):
    out = ws / "out"
    out.mkdir()
    r = fetch(sellbox, out, *args)
    assert r.returncode == 30, r.stdout
    err = error_of(r)
    assert err["reason"] == "invalid_parameter_value"
    assert err["message"].endswith(message)
    assert list(out.iterdir()) == []
    assert ranking_calls(rankings) == []


# --- keyword discovery -------------------------------------------------------

DEFAULT_CDP_PORT = 9222
# The browser on that fixed port is one for the module: its tests share a worker.
DEFAULT_PORT = pytest.mark.xdist_group("default-devtools-port")


@pytest.fixture(scope="module")
def default_port_browser(tmp_path_factory):
    """A Chromium on the DevTools port that discovery attaches to by default,
    resolving the marketplace's hosts to the fixture site."""
    chromium_path()
    # A second run of the suite on this machine waits for the port.
    with machine_lock(f"port-{DEFAULT_CDP_PORT}"):
        with contextlib.closing(socket.socket()) as s:
            if s.connect_ex(("127.0.0.1", DEFAULT_CDP_PORT)) == 0:
                pytest.skip("the default DevTools port is in use")
        tmp = tmp_path_factory.mktemp("discovery")
        site = CompetitorSite(tmp)
        try:
            with running_chromium(tmp, site.resolver_rules(), port=DEFAULT_CDP_PORT) as cdp:
                yield cdp
        finally:
            site.close()


def discover(sellbox, out, *args, command="discover-keyword-suppliers"):
    return sellbox.run(*GROUP, command, "--keyword", "LED strip lights", "--count", "3", "--output-dir", str(out),
                       *args, timeout=240 * SLOWDOWN)


@pytest.mark.parametrize("command", ["discover-keyword-suppliers", "discover-product-supplier-candidates"])
def test_discovery_is_refused_outside_a_run(sellbox, ws, command):
    out = ws / "plain"
    out.mkdir()
    err = error_of(discover(sellbox, out, command=command))
    assert err["reason"] == "invalid_parameter_value"
    assert err["message"].endswith("keyword discovery must use the immutable Workflow category, count, and own-store scope")
    assert list(out.iterdir()) == []


@DEFAULT_PORT
def test_supplier_search_freezes_the_stores_it_found(sellbox, ws, default_port_browser):
    run = make_run(ws)
    data = data_of(discover(sellbox, run, "--timeout", "2m", command="discover-product-supplier-candidates"))
    assert data["completed_action"] == "discover-product-supplier-candidates"
    receipt = json.loads((run / "product_supplier_search_receipt.json").read_text())
    assert (receipt["stage"], receipt["status"], receipt["candidate_count"]) == (
        "product_supplier_search", "complete", 3), receipt
    assert receipt["sources"][0]["source"] == "veltrix_supplier_search_page"
    selection = json.loads((run / "selected_supplier_candidates.json").read_text())
    assert [s["domain"] for s in selection["suppliers"]] == [
        "acme.en.veltrix.com", "lumen.en.veltrix.com", "brightco.en.veltrix.com"]
    assert data["artifacts"]["supplier_selection_receipt"] == str(run / "supplier_selection_receipt.json")


@DEFAULT_PORT
def test_keyword_discovery_records_too_few_stores_once(sellbox, ws, default_port_browser):
    run = make_run(ws)
    data_of(discover(sellbox, run, "--timeout", "2m"))
    path = run / "keyword_supplier_discovery_receipt.json"
    receipt = json.loads(path.read_text())
    # Two stores of the product search sell matching products.
    assert (receipt["stage"], receipt["status"], receipt["candidate_count"]) == ("keyword", "insufficient", 2), receipt
    assert receipt["sources"][0]["source"] == "veltrix_product_search_page"
    assert not (run / "selected_supplier_candidates.json").exists()
    # The outcome is final: a second call reuses it without a new search.
    before = path.read_bytes()
    data_of(discover(sellbox, run))
    assert path.read_bytes() == before


def test_unreadable_rankings_are_failed_rankings_not_the_step_s_end(sellbox, rankings, ws):
    out = ws / "out"
    out.mkdir()
    for metric in ["rec_ord_amt", "prepay_ord_cnt", "ab_cnt", "uv_detail"]:
        rankings.replies[metric] = {"success": True, "data": "no rows today"}
    data = data_of(fetch(sellbox, out))
    assert data["candidate_count"] == 0 and data["fallback_state"] == "requires_controlled_fallback", data
    summary = json.loads((out / "supplier_candidate_summary.json").read_text())
    assert all("supplier rows" in r["error"] for r in summary["requests"]), summary
    # So the step declares no exit for an answer's shape.
    declared = json.loads(sellbox.run("schema", *FETCH, "--jq", ".exit_codes").stdout)
    assert 12 not in {e["code"] for e in declared}, declared
