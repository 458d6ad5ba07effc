"""Whole runs of the competitor-analysis workflow through the binary on the
fake gateway, each step taken exactly as the run hands it out in
`next_action.command_args`, as an agent would; where a test runs no
browser, the run fixture writer publishes the page collection in its place."""

import hashlib
import json
import pathlib
import re
import shlex
import subprocess

import pytest

import test_competitor_fetch_stores as stores
import test_competitor_supplier_metrics as metrics
from chromium_fixture import chromium_path, free_port, write_wrapper
from competitor_site import FIXTURES, CompetitorSite
from e2e_support import SLOWDOWN, read_xlsx_sheet
from test_competitor_orchestrator import probe

from test_competitor_fetch_suppliers import (  # noqa: F401  (rankings is a fixture)
    GROUP, SEED, SUPPLIER_TOOL, data_of, error_of, ranking, rankings)

CATEGORY_TOOL = next(t for t in SEED if t["name"] == "data_compass_category_infer")
DECORATION_TOOL, DECORATION = "ai_minisite_get_home_page_decoration", FIXTURES / "decoration"
FOUND = {"success": True, "data": {"cateId": 127726, "cateLevel": 3, "catePath": "a/b/c"}}


def serve_category_and_rankings(gateway):
    gateway.serve_tools([CATEGORY_TOOL, SUPPLIER_TOOL])
    gateway.replies["rec_ord_amt"] = ranking("acme", "brightco", "lumen", "nova")
    gateway.reply("POST", "/mcp/proxy", 200, lambda request: FOUND if request.json()["name"] == CATEGORY_TOOL["name"]
                  else gateway.replies.get(request.json()["arguments"]["orderBy"], ranking()))


def follow(sellbox, step, stop_at=None, limit=12):
    """Runs the handed-out commands until the run stops handing one out;
    returns the last data and the ids of the actions taken."""
    taken = []
    data = step
    while data.get("next_action", {}).get("command_args") and len(taken) < limit:
        action = data["next_action"]
        if action["id"] == stop_at:
            break
        taken.append(action["id"])
        data = data_of(sellbox.run(*action["command_args"][1:], timeout=240 * SLOWDOWN))
    return data, taken


def test_a_store_list_run_is_delivered_from_start(sellbox, rankings, ws):
    serve_category_and_rankings(rankings)
    run = ws / "run"
    started = data_of(sellbox.run(*GROUP, "start", "--request-text", "找蓝牙耳机标杆商家", "--category", "蓝牙耳机",
                                  "--output-level", "store_list", "--required-ranking", "gmv",
                                  "--output-dir", str(run)))
    data, taken = follow(sellbox, started)
    assert taken == ["infer_category", "fetch_supplier_candidates", "select_suppliers"], taken
    assert (data["status"], data["stage"], data["next_action"]["id"]) == ("delivered", "delivered", "complete"), data
    state = json.loads((run / "workflow_state.json").read_text())
    assert state["status"] == "delivered"
    receipt_path = run / "store_list_delivery_receipt.json"
    assert state["artifacts"]["store_list_delivery_receipt"] == str(receipt_path)
    receipt = json.loads(receipt_path.read_text())
    assert (receipt["run_id"], receipt["delivery_status"], receipt["selected_count"]) == (
        state["run_id"], "complete", 3), receipt
    workbook = pathlib.Path(state["artifacts"]["store_list_xlsx"])
    assert receipt["workbook"] == {"path": str(workbook), "size": workbook.stat().st_size,
                                   "sha256": hashlib.sha256(workbook.read_bytes()).hexdigest()}
    _, _, rows = read_xlsx_sheet(workbook)
    # The gmv ranking's first three stores, in ranking order.
    assert [(r["A"], r["C"]) for r in rows[1:]] == [
        (str(n), f"https://{label}.en.veltrix.com/") for n, label in enumerate(("acme", "brightco", "lumen"), 1)]
    # Each gateway tool was asked once on the whole road.
    names = [c.get("name") for c in rankings.tool_calls()]
    assert sorted(names) == sorted([CATEGORY_TOOL["name"], SUPPLIER_TOOL["name"]]), names


def store_answers():
    """Answers the supplier-selection, shop-product, customer-profile and
    decoration tools by store."""
    supplier, shop = metrics.Answers(), stores.Answers()

    def answer(request):
        call = request.json()
        if call["name"] == metrics.SUPPLIER:
            return supplier(request)
        if call["name"] == DECORATION_TOOL:
            fixture = DECORATION / f"{call['arguments']['domainId']}.json"
            return {"success": True, "data": json.loads(fixture.read_text())}
        return shop(request)

    return answer


@pytest.fixture
def store_gateway(sellbox, gateway):
    """The gateway lists the supplier-selection, shop-product and
    customer-profile tools and answers each by store."""
    sellbox.env.update(gateway.env())
    gateway.serve_tools(metrics.TOOLS + stores.TOOLS)
    gateway.reply("POST", "/mcp/proxy", 200, store_answers())
    return gateway


def start_named_full_report(sellbox, parent):
    return data_of(sellbox.run(*GROUP, "start", "--request-text", "对比这两家店", "--output-parent", str(parent),
                               "--competitor-url", "https://acme.en.veltrix.com/,https://lumen.en.veltrix.com/",
                               "--output-level", "full_report", "--format", "json"))


def test_a_full_report_run_fetches_every_source_before_collecting(sellbox, store_gateway, tmp_path):
    started = start_named_full_report(sellbox, tmp_path / "runs")
    data, taken = follow(sellbox, started, stop_at="collect_pages")
    assert taken == ["fetch_supplier_metrics", "fetch_shop_products", "fetch_customer_profiles"], taken
    run = pathlib.Path(data["output_dir"])
    for key in ("supplier_selection_results", "customer_profile_summary", "customer_profile_receipt"):
        assert pathlib.Path(data["artifacts"][key]).is_file(), key
    assert (run / "shop_product_fetch_receipt.json").is_file()
    calls = store_gateway.tool_calls()
    # Two stores: one metrics call, one shop-product call and four profile
    # dimensions each.
    by_tool = {name: sorted(stores.store_of(c) or metrics.domain_of(c) for c in calls if c.get("name") == name)
               for name in (metrics.SUPPLIER, stores.SHOP, stores.PROFILE)}
    assert by_tool == {metrics.SUPPLIER: ["acme", "lumen"], stores.SHOP: ["acme", "lumen"],
                       stores.PROFILE: ["acme"] * 4 + ["lumen"] * 4}, by_tool
    collect = data["next_action"]["command_args"][1:]
    assert collect[:3] == [*GROUP, "collect"], collect
    flags = dict(zip(collect[3::2], collect[4::2]))
    assert flags["--supplier-search-json"] == data["artifacts"]["supplier_selection_results"]
    assert flags["--customer-profile-json"] == data["artifacts"]["customer_profile_summary"]
    assert flags["--output-dir"] == str(run)


SLOT = re.compile(r"(<!-- workflow-slot:(\w+):start -->\n).*?(\n<!-- workflow-slot:\2:end -->)", re.S)
NOTE = "两家店铺的主图卖点清晰，首页装修楼层完整，价格区间与起订量对比同类更具竞争力，详情页的认证与物流信息完整。" * 4


def test_a_full_report_run_is_delivered_from_start(sellbox, store_gateway, tmp_path):
    chromium_path()  # skips without Chromium
    site = CompetitorSite(tmp_path)
    try:
        # The handed-out collect launches its own browser; the wrapper adds
        # the fixture site's host rules and the flags a root CI needs. Its
        # ports are free ones: on the default 9222 it would attach to the
        # browser another worker's discovery tests keep there, and gone with
        # it when they end.
        browser = ["--chrome-path", str(write_wrapper(tmp_path, site.resolver_rules())),
                   "--cdp-url", f"http://127.0.0.1:{free_port()}", "--cdp-base-port", str(free_port())]
        data, taken = follow(sellbox, start_named_full_report(sellbox, tmp_path / "runs"), stop_at="collect_pages")
        assert taken == ["fetch_supplier_metrics", "fetch_shop_products", "fetch_customer_profiles"], taken
        data = data_of(sellbox.run(*data["next_action"]["command_args"][1:], *browser, timeout=280 * SLOWDOWN))
    finally:
        site.close()
    assert (data["completed_action"], data["stage"], data["next_action"]["id"]) == (
        "collect", "awaiting_analysis", "author_analysis"), data
    decorated = sorted(c["arguments"]["domainId"] for c in store_gateway.tool_calls()
                       if c.get("name") == DECORATION_TOOL)
    assert decorated == ["acme", "lumen"]
    run = pathlib.Path(data["output_dir"])

    # The agent fills every slot of the notes, then takes what the run hands out.
    notes = pathlib.Path(data["artifacts"]["analysis_notes"])
    filled, count = SLOT.subn(lambda m: m.group(1) + NOTE + m.group(3), notes.read_text())
    assert count >= 5 and all(slot in filled for slot in ("executive_summary", "next_steps"))
    notes.write_text(filled)
    resumed = data_of(sellbox.run(*GROUP, "resume", "--run-dir", str(run)))
    assert resumed["next_action"]["id"] == "finish", resumed["next_action"]
    data, taken = follow(sellbox, resumed)
    assert taken == ["finish"]
    # The test account has no bound store, so the own store's rows cannot be
    # asked: the delivery is partial for that reason alone.
    assert (data["status"], data["next_action"]["id"]) == ("delivered_partial", "complete"), data
    failed = [w for w in data["delivery_warnings"] if "_failed:" in w]
    assert failed and all(":own_store:" in w for w in failed), data["delivery_warnings"]
    receipt = json.loads((run / "workflow_delivery_receipt.json").read_text())
    for kind in ("md", "html", "xlsx"):
        path = run / f"acme Co、lumen Co竞品分析报告.{kind}"
        assert path.stat().st_size > 0, kind
        assert f"report_{kind}" in receipt["artifacts"], receipt
    report = (run / "acme Co、lumen Co竞品分析报告.md").read_text()
    assert NOTE[:40] in report and "workflow-slot" not in report


def test_a_ranked_run_whose_selection_froze_short_is_delivered_partial(sellbox, store_gateway, tmp_path):
    """A Top3 run whose agent-side selection froze two stores: every step
    the run hands out leads on, and the delivery claims the two it has."""
    chromium_path()
    store_gateway.serve_tools([CATEGORY_TOOL, *metrics.TOOLS, *stores.TOOLS])
    by_store = store_answers()
    store_gateway.reply("POST", "/mcp/proxy", 200, lambda request: FOUND if request.json()["name"] == CATEGORY_TOOL["name"]
                        else by_store(request))
    site = CompetitorSite(tmp_path)
    try:
        browser = ["--chrome-path", str(write_wrapper(tmp_path, site.resolver_rules())),
                   "--cdp-url", f"http://127.0.0.1:{free_port()}", "--cdp-base-port", str(free_port())]
        data = data_of(sellbox.run(*GROUP, "start", "--request-text", "找蓝牙耳机 Top3 标杆商家", "--category", "蓝牙耳机",
                                   "--selection-mode", "custom", "--output-dir", str(tmp_path / "run")))
        data, taken = follow(sellbox, data)
        assert (taken, data["next_action"]["id"]) == (["infer_category"], "select_custom_suppliers"), data
        # The agent finds two stores where three were asked.
        slot = pathlib.Path(data["next_action"]["selection_input_path"])
        picked = json.loads(slot.read_text())
        picked["suppliers"] = [{"store_url": f"https://{label}.en.veltrix.com/", "store_name": f"{label} Co",
                                "selection_reason": "订单指数靠前"} for label in ("acme", "lumen")]
        slot.write_text(json.dumps(picked, ensure_ascii=False))
        data = data_of(sellbox.run(*data["next_action"]["submit_action"]["command_args"][1:]))
        data, taken = follow(sellbox, data, stop_at="collect_pages")
        assert taken == ["fetch_supplier_metrics", "fetch_shop_products", "fetch_customer_profiles"], taken
        data = data_of(sellbox.run(*data["next_action"]["command_args"][1:], *browser, timeout=280 * SLOWDOWN))
    finally:
        site.close()
    assert data["next_action"]["id"] == "author_analysis", data["next_action"]
    notes = pathlib.Path(data["artifacts"]["analysis_notes"])
    notes.write_text(SLOT.sub(lambda m: m.group(1) + NOTE + m.group(3), notes.read_text()))
    data, taken = follow(sellbox, data_of(sellbox.run(*GROUP, "status", "--run-dir", data["output_dir"])))
    assert taken == ["finish"], taken
    assert (data["status"], data["next_action"]["id"]) == ("delivered_partial", "complete"), data
    assert "Top2" in data["report_title"] and "Top3" not in data["report_stem"], data
    assert any(w.startswith("coverage_partial:") for w in data["delivery_warnings"]), data["delivery_warnings"]
    run = pathlib.Path(data["output_dir"])
    for kind in ("md", "html", "xlsx"):
        assert (run / f"{data['report_stem']}.{kind}").stat().st_size > 0, kind


# The printed answer is the run's payload, enveloped under data outside
# agent mode.
NEXT_LINE = '(.data // .) | .next_action | {id, line: ((.command_args // []) | join(" "))}'


def follow_filtered(sellbox, run_dir, line, env, stop_at):
    """Runs the handed-out commands, each with --jq over its printed answer,
    taking the next command line from what the filter yields; each line is
    the one `status` prints after the step. Returns the ids taken."""
    taken = []
    while line:
        args = line.split(" ")
        r = sellbox.run(*args[1:], "--jq", NEXT_LINE, env=env, timeout=240 * SLOWDOWN)
        assert r.returncode == 0, r.stdout + r.stderr
        taken.append(args[3])
        step = json.loads(r.stdout)
        status = data_of(sellbox.run(*GROUP, "status", "--run-dir", str(run_dir), env=env))
        assert step == {"id": status["next_action"]["id"],
                        "line": " ".join(status["next_action"].get("command_args", []))}, (step, status)
        if step["id"] == stop_at:
            break
        line = step["line"]
    return taken


@pytest.mark.parametrize("agent", ["1", "0"])
def test_filters_read_the_answer_each_step_prints(sellbox, store_gateway, tmp_path, agent):
    env = {"SELLBOX_AGENT_MODE": agent}
    store_gateway.serve_tools([CATEGORY_TOOL, *metrics.TOOLS, *stores.TOOLS])
    by_store = store_answers()
    listed = ranking("acme", "brightco", "lumen", "nova")

    def answer(request):
        call = request.json()
        if call["name"] == CATEGORY_TOOL["name"]:
            return FOUND
        # A ranking is asked by category, a store's metrics by its domain.
        return listed if "orderBy" in call["arguments"] else by_store(request)

    store_gateway.reply("POST", "/mcp/proxy", 200, answer)
    listing = data_of(sellbox.run(*GROUP, "start", "--request-text", "找蓝牙耳机标杆商家", "--category", "蓝牙耳机",
                                  "--output-level", "store_list", "--required-ranking", "gmv",
                                  "--output-dir", str(tmp_path / "list"), env=env))
    assert follow_filtered(sellbox, tmp_path / "list", " ".join(listing["next_action"]["command_args"]), env, "complete") == [
        "infer-category", "fetch-supplier-candidates", "select-suppliers"]
    full = data_of(sellbox.run(*GROUP, "start", "--request-text", "对比这两家店", "--output-dir", str(tmp_path / "full"),
                               "--competitor-url", "https://acme.en.veltrix.com/,https://lumen.en.veltrix.com/",
                               "--output-level", "full_report", env=env))
    assert follow_filtered(sellbox, tmp_path / "full", " ".join(full["next_action"]["command_args"]), env, "collect_pages") == [
        "fetch-supplier-metrics", "fetch-shop-products", "fetch-customer-profiles"]


FETCH_TOOLS = {"fetch_supplier_metrics": metrics.SUPPLIER, "fetch_shop_products": stores.SHOP,
               "fetch_customer_profiles": stores.PROFILE}
FAULTS = {"refusal": {"success": False, "errorMsg": "no data for lumen"},
          "unreadable": {"success": True, "data": "not json at all"},
          "rate limited": (429, {"message": "slow down"}, {"Retry-After": "7"})}


@pytest.mark.parametrize("fault", list(FAULTS))
@pytest.mark.parametrize("step", list(FETCH_TOOLS))
def test_one_store_failing_at_a_fetch_step_is_named_and_the_run_goes_on(sellbox, store_gateway, tmp_path, step,
                                                                         fault):
    """One store of three refused (or answered unreadably) at one fetch step:
    the step goes on without it and names it, and the run reaches collection;
    it never loops on a rerun that fails the same way."""
    by_store = store_answers()

    def answer(request):
        call = request.json()
        if call["name"] == FETCH_TOOLS[step] and (stores.store_of(call) or metrics.domain_of(call)) == "lumen":
            return FAULTS[fault]
        return by_store(request)

    store_gateway.reply("POST", "/mcp/proxy", 200, answer)
    started = data_of(sellbox.run(*GROUP, "start", "--request-text", "对比这三家店", "--output-parent",
                                  str(tmp_path / "runs"), "--competitor-url",
                                  "https://acme.en.veltrix.com/,https://lumen.en.veltrix.com/,https://nova.en.veltrix.com/",
                                  "--output-level", "full_report", "--format", "json"))
    answers = {}
    data = started
    while data.get("next_action", {}).get("id") not in (None, "collect_pages") and len(answers) < 6:
        action = data["next_action"]
        assert action["id"] not in answers, (action, answers)  # no step is handed out twice
        data = data_of(sellbox.run(*action["command_args"][1:], timeout=240 * SLOWDOWN))
        answers[action["id"]] = data
    assert list(answers) == list(FETCH_TOOLS), answers.keys()
    assert data["next_action"]["id"] == "collect_pages", data
    # The step's answer (the run's payload) names the store it went on without.
    assert any("lumen" in w for w in answers[step].get("step_warnings", [])), answers[step]
    if step == "fetch_supplier_metrics":
        output = json.loads(pathlib.Path(data["artifacts"]["supplier_selection_results"]).read_text())
        rows = {s["domain"]: s for s in output["suppliers"]}
        assert "data_compass_metrics" not in rows.get("lumen.en.veltrix.com", {}), rows
        # The gap is in the receipt's counts and the run's delivery warnings.
        receipt = json.loads(pathlib.Path(data["artifacts"]["supplier_metrics_receipt"]).read_text())
        assert (receipt["analyzed_count"], [o["domain_id"] for o in receipt["omitted_stores"]]) == (2, ["lumen"])
        assert any("lumen" in w for w in data.get("delivery_warnings", [])), data


RATE_LIMITS = {
    "429 with Retry-After": lambda: (429, {"message": "slow down"}, {"Retry-After": "9"}),
    "in the answer": lambda: {"success": False, "errorMsg": "rate limit exceeded", "retryAfterMs": 9000},
}
RATE_LIMITED_STEPS = {"infer_category": CATEGORY_TOOL["name"], "fetch_supplier_candidates": SUPPLIER_TOOL["name"],
                      **FETCH_TOOLS}


@pytest.mark.parametrize("limit", list(RATE_LIMITS))
@pytest.mark.parametrize("step", list(RATE_LIMITED_STEPS))
def test_a_rate_limited_step_says_when_to_run_it_again(sellbox, store_gateway, tmp_path, step, limit):
    """Every store (or the one request) of a step rate limited: the step says
    retry the same command after the service's delay, leaves the run where it
    was, and the same command, run again, goes on."""
    limited = {"on": True}
    by_store = store_answers()
    store_gateway.serve_tools([CATEGORY_TOOL, *metrics.TOOLS, *stores.TOOLS])

    def answer(request):
        call = request.json()
        # Rankings and store metrics are both asked of the supplier tool.
        ranked = call["name"] == SUPPLIER_TOOL["name"] and "orderBy" in (call.get("arguments") or {})
        own_step = "fetch_supplier_candidates" if ranked else step
        if limited["on"] and call["name"] == RATE_LIMITED_STEPS[step] and own_step == step:
            return RATE_LIMITS[limit]()
        if call["name"] == CATEGORY_TOOL["name"]:
            return FOUND
        if ranked:
            return ranking("acme", "brightco", "lumen", "nova")
        return by_store(request)

    store_gateway.reply("POST", "/mcp/proxy", 200, answer)
    if step in ("infer_category", "fetch_supplier_candidates"):
        data = data_of(sellbox.run(*GROUP, "start", "--request-text", "找蓝牙耳机标杆商家", "--category", "蓝牙耳机",
                                   "--output-level", "store_list", "--required-ranking", "gmv",
                                   "--output-dir", str(tmp_path / "run")))
    else:
        data = start_named_full_report(sellbox, tmp_path / "runs")
    data, _ = follow(sellbox, data, stop_at=step)
    action = data["next_action"]
    assert action["id"] == step, action
    r = sellbox.run(*action["command_args"][1:], timeout=240 * SLOWDOWN)
    assert r.returncode != 0, r.stdout
    err = json.loads(r.stdout)["error"]
    assert (err["reason"], err.get("retryable"), err.get("retry_after_ms")) == ("mcp_rate_limited", True, 9000), err
    assert "retry the same command" in err["next_action"], err
    assert "[proxy]" not in r.stderr
    limited["on"] = False
    again = data_of(sellbox.run(*action["command_args"][1:], timeout=240 * SLOWDOWN))
    assert again["next_action"]["id"] != step, again


def test_a_next_action_quoted_with_sh_runs_from_a_folder_with_spaces(sellbox, store_gateway, tmp_path):
    """command_args joined with blanks splits a folder whose name has one;
    `--jq '.next_action.command_args | @sh'` quotes each argument, and the
    shell runs the step the run handed out."""
    parent = tmp_path / "runs with spaces"
    started = sellbox.run("--jq", ".next_action.command_args | @sh", *GROUP, "start", "--request-text", "对比这两家店",
                          "--output-parent", str(parent), "--competitor-url",
                          "https://acme.en.veltrix.com/,https://lumen.en.veltrix.com/", "--output-level",
                          "full_report", "--format", "json")
    assert started.returncode == 0, started.stdout + started.stderr
    line = json.loads(started.stdout)
    assert line.startswith("'sellbox' "), line
    binary = shlex.quote(str(sellbox.binary))
    r = subprocess.run(binary + " " + line[len("'sellbox' "):], shell=True, env=sellbox.env, capture_output=True,
                       text=True, timeout=240 * SLOWDOWN)
    data = data_of(r)
    assert data["completed_action"] == "fetch-supplier-metrics", data
    assert pathlib.Path(data["output_dir"]).parent == parent


def test_a_run_of_which_nothing_was_obtained_is_not_delivered(sellbox, store_gateway, tmp_path):
    by_store = store_answers()

    def nothing_to_show(request):
        # Each store answers, with neither products nor a metric figure.
        call = request.json()
        if call["name"] == stores.SHOP:
            return {"success": True, "data": {"recordCount": 0, "domainId": stores.store_of(call), "data": []}}
        if call["name"] == metrics.SUPPLIER:
            store = metrics.domain_of(call)
            return {"success": True, "data": [{"companyName": f"{store} Co.", "domainId": store,
                                               "url": f"https://{store}.en.veltrix.com/"}]}
        return by_store(request)

    store_gateway.reply("POST", "/mcp/proxy", 200, nothing_to_show)
    data, taken = follow(sellbox, start_named_full_report(sellbox, tmp_path / "runs"), stop_at="collect_pages")
    assert taken == ["fetch_supplier_metrics", "fetch_shop_products", "fetch_customer_profiles"], taken
    run = pathlib.Path(data["output_dir"])
    # The browser reached no page of either store: the collection as it
    # publishes that, and the analysis filled.
    probe(run, json.loads((run / "workflow_plan.json").read_text()), steps=["snapshot", "templates", "fill_notes"],
          note=NOTE, stores=["acme.en.veltrix.com", "lumen.en.veltrix.com"], stores_failed=True)
    r = sellbox.run(*GROUP, "finish", "--run-dir", str(run), timeout=300 * SLOWDOWN)
    assert r.returncode == 1, r.stdout + r.stderr
    err = error_of(r)
    assert (err["reason"], err["subreason"]) == ("command_reported_failure", "no_store_data_obtained"), err
    assert "0 of 2 made" in err["message"], err
    assert not (run / "workflow_delivery_receipt.json").exists()
    assert json.loads((run / "workflow_state.json").read_text())["stage"] not in ("delivered", "delivered_partial")


NAMED_TITLE = "acme Co、lumen Co竞品分析报告"


def filled_named_run(sellbox, tmp_path):
    """A full report of two named stores taken through its fetches on the
    fake gateway, its pages collected and its analysis filled."""
    data, _ = follow(sellbox, start_named_full_report(sellbox, tmp_path / "runs"), stop_at="collect_pages")
    run = pathlib.Path(data["output_dir"])
    probe(run, json.loads((run / "workflow_plan.json").read_text()), steps=["snapshot", "templates", "fill_notes"],
          note=NOTE, stores=["acme.en.veltrix.com", "lumen.en.veltrix.com"])
    return run


def delivered_named_run(sellbox, tmp_path):
    """That run delivered by finish under the stores' names."""
    run = filled_named_run(sellbox, tmp_path)
    delivered = data_of(sellbox.run(*GROUP, "finish", "--run-dir", str(run), timeout=300 * SLOWDOWN))
    assert delivered["report_title"] == NAMED_TITLE, delivered
    return run


def test_a_folder_where_the_report_page_goes_is_named_as_the_local_fault_it_is(sellbox, store_gateway, tmp_path):
    run = filled_named_run(sellbox, tmp_path)
    page = run / f"{NAMED_TITLE}.html"
    page.mkdir()
    r = sellbox.run(*GROUP, "finish", "--run-dir", str(run), timeout=300 * SLOWDOWN)
    assert r.returncode == 30, r.stdout + r.stderr
    err = error_of(r)
    # The folder is in the way, not the Markdown.
    assert err["reason"] != "report_markdown_invalid" and str(page) in err["message"], err
    assert not (run / "workflow_delivery_receipt.json").exists()


# The report's stores are the targets; the gateway refuses the region (the
# machine's network, 50), or its answers hold nothing live (12): the
# collector's discovery failed, or the listing fell back to its seed; or
# every store failed for a cause the run does not name (70).
@pytest.mark.parametrize("reply, code, reason", [
    ({"success": True, "networkContext": {"bannedRegion": True}, "data": {"data": []}}, 50, "network_region_blocked"),
    ({"success": True, "discovery": {"success": False}, "data": {"data": []}}, 12, "monitor_live_data_unavailable"),
    ({"success": True, "data": {"data": [], "discovery": {"seedFallback": True, "liveProductCount": 0}}}, 12,
     "monitor_live_data_unavailable"),
    ({"success": True, "data": None}, 70, "monitor_run_failed"),
], ids=["region blocked", "discovery failed", "seed fallback", "no cause named"])
def test_a_monitor_from_a_delivered_report_whose_baseline_holds_no_live_data_keeps_nothing(
        sellbox, store_gateway, tmp_path, reply, code, reason):
    run = delivered_named_run(sellbox, tmp_path)
    store_gateway.reply("POST", "/mcp/proxy", 200, reply)
    root = tmp_path / "monitor"
    r = sellbox.run(*GROUP, "monitor", "init-from-report", "--run-dir", str(run), "--root", str(root),
                    timeout=120 * SLOWDOWN)
    assert r.returncode == code, r.stdout + r.stderr
    err = error_of(r)
    assert err["reason"] == reason, err
    details = json.loads(err["next_action"])
    assert [t["identity"] for t in details["targets"]] == ["acme.en.veltrix.com", "lumen.en.veltrix.com"], details
    assert not (root / "monitor_config.json").exists()
    assert not (root / ".competitor-workflow" / "run-monitor.sh").exists()
    assert not list(root.rglob("snapshots/*.json"))
