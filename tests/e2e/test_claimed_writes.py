"""Remote writes guarded by a claim, tried as a seller's agent runs them:
identical runs launched together against a marketplace that answers at once,
quickly or slowly, an interrupt in the middle of a run, and a 5xx answer."""

import json
import os
import pathlib
import random
import re
import shlex
import signal
import subprocess
import threading
import time

import pytest

from e2e_support import SLOWDOWN, wait_for
from test_chat_reception import cli, online  # noqa: F401  (fixtures)
from test_logistics_workflow import assistant  # noqa: F401
from test_material_collect import cdn  # noqa: F401
from test_rate_limits import in_nine_seconds
from test_site_publish import project, site, zips  # noqa: F401
from test_static_contracts import leaves  # noqa: F401

RUNS = 4


def tool_text(body):
    return {"success": True, "data": {"content": [{"type": "text", "text": json.dumps(body)}]}}


def product_item(title):
    return ('{"basicInfo": {"productTitle": "%s", "images": ["https://cdn/x.jpg"]}, '
            '"trade": {"sku": [{"skuAttributes": [{"n": "c", "v": "red"}], "unitPrice": 9}]}}' % title)


class CountingMarketplace:
    """Creates one product per call after `delay` seconds; the id names the
    call, so a second create of the same item shows as a second id."""

    def __init__(self, gateway, delay=0.0):
        self.delay = delay
        self.lock = threading.Lock()
        self.created = []

        def answer(request):
            time.sleep(self.delay)
            title = json.loads(request.json()["arguments"]["material"])["basicInfo"]["productTitle"]
            with self.lock:
                self.created.append(title)
                pid = str(770000 + len(self.created))
            return tool_text({"success": True, "data": {"productId": pid}})

        gateway.reply("POST", "/mcp/proxy", 200, answer)


def start(sellbox, gateway, argv, cwd):
    return subprocess.Popen([str(sellbox.binary), "--format", "json", *argv], env=dict(sellbox.env, **gateway.env()),
                            cwd=str(cwd), stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                            start_new_session=True)


def finish(procs):
    return [(p.wait(timeout=120 * SLOWDOWN), p.communicate()[0]) for p in procs]


def declared(leaves, path):
    return {(e["code"], e["reason"]) for e in leaves[path]["exit_codes"]}


def interrupted_as_declared(code, out, leaves, path):
    """A run stopped by SIGINT ends 130 with an exit its leaf declares; its error."""
    assert code == 130, out
    err = json.loads(out)["error"]
    assert (130, err["reason"]) in declared(leaves, path), err
    return err


def product_ids(stdout):
    doc = json.loads(stdout)
    body = doc.get("data") or doc
    if not doc["success"]:
        body = doc["error"]["details"]
    return [e.get("productId") for e in body["results"]]


@pytest.mark.parametrize("delay,stagger", [(0.0, 0.0), (0.05, 0.0), (1.0, 0.0), (0.05, 1.0)],
                         ids=["at-once", "fast", "slow", "staggered"])
def test_identical_publish_runs_create_each_product_once(sellbox, gateway, tmp_path, delay, stagger):
    market = CountingMarketplace(gateway, delay)
    product = tmp_path / "product.json"
    product.write_text("[%s, %s]" % (product_item("A"), product_item("B")), encoding="utf-8")
    rng = random.Random(7)
    procs = []
    for _ in range(RUNS):
        procs.append(start(sellbox, gateway, ["publishflow", "publish-from-json", "--input", str(product)], tmp_path))
        time.sleep(rng.uniform(0, stagger / RUNS))
    runs = finish(procs)
    assert sorted(market.created) == ["A", "B"], runs
    ids = {tuple(product_ids(out)) for code, out in runs}
    assert all(code == 0 for code, _ in runs), runs
    assert len(ids) == 1 and None not in next(iter(ids)), runs  # every run names the one product per item
    assert not list((tmp_path / "publish_items").glob("*.claim"))


@pytest.mark.parametrize("delay", [0.0, 0.05, 1.0], ids=["at-once", "fast", "slow"])
def test_one_item_spelled_three_ways_in_eight_runs_at_once_is_created_once(sellbox, gateway, tmp_path, delay):
    """Eight documents in one folder hold the same item, its price spelled 9,
    9.0 or 9e0; their runs start together."""
    market = CountingMarketplace(gateway, delay)
    procs = []
    for n, price in enumerate(["9", "9.0", "9e0"] * 3):
        if n == 8:
            break
        doc = tmp_path / ("product-%d.json" % n)
        doc.write_text(product_item("A").replace('"unitPrice": 9', '"unitPrice": ' + price), encoding="utf-8")
        procs.append(start(sellbox, gateway, ["publishflow", "publish-from-json", "--input", str(doc)], tmp_path))
    runs = finish(procs)
    assert market.created == ["A"], runs
    assert all(code == 0 for code, _ in runs), runs
    assert len({tuple(product_ids(out)) for _, out in runs}) == 1, runs


def test_an_interrupted_apply_leaves_the_unsent_groups_to_the_rerun(sellbox, gateway, leaves):
    """One SIGINT while the first draft group is in flight: that group gets
    its answer, the two never started are not sent and leave no claim, the
    run ends 130, and the rerun sends just those two."""
    from test_optimize_apply import DRAFT_TOOLS, PRODUCT, Tools, done, prepared, state_dir
    tools = Tools(gateway, query_product_diagnosis_optimize_result=done())
    before = prepared(sellbox, gateway, "all")
    # The answer must come within the 2 s an interrupted run gives the write
    # in flight, whatever the build: that grace does not grow with it.
    tools.delays = {DRAFT_TOOLS[0]: 1.0}
    proc = start(sellbox, gateway, ["optimizeflow", "apply", "--productId", PRODUCT], sellbox.home)
    wait_for(lambda: DRAFT_TOOLS[0] in tools.names()[before:], timeout=20 * SLOWDOWN)
    proc.send_signal(signal.SIGINT)
    code, out = finish([proc])[0]
    err = interrupted_as_declared(code, out, leaves, "optimizeflow.apply")
    assert err["subreason"] == "apply_interrupted", err
    assert [g["group"] for g in err["details"]["notSent"]] == ["trade", "detail"]
    assert sorted(p.name for p in state_dir(sellbox).glob("*.claim")) == []
    record = json.loads((state_dir(sellbox) / "apply-result.json").read_text())["groups"]
    assert {g: r["status"] for g, r in record.items()} == {"basicInfo": "applied"}

    tools.delays = {}
    rerun = subprocess.run([str(sellbox.binary), "--format", "json", "optimizeflow", "apply", "--productId", PRODUCT],
                           env=dict(sellbox.env, **gateway.env()), capture_output=True, text=True, timeout=60 * SLOWDOWN)
    assert rerun.returncode == 0, rerun.stdout + rerun.stderr
    assert sorted(json.loads(rerun.stdout)["applied"]) == ["basicInfo", "detail", "trade"]
    sent = [n for n in tools.names()[before:] if n in DRAFT_TOOLS]
    assert sorted(sent) == sorted(DRAFT_TOOLS)  # each group exactly once in all


def five_hundred(request):
    return 500, {"success": False, "errorMsg": "upstream exploded"}


def fail_tool(gateway, is_write):
    """The gateway's current answer, except `gateway.write_failure` (a 500
    unless the test sets another, none once it sets None) for each call
    `is_write` picks (by its body); those calls are kept in `gateway.writes`."""
    answer = gateway._replies[("POST", "/mcp/proxy")][1]
    gateway.writes = []

    def replied(request):
        if is_write(request.json()):
            gateway.writes.append(request.json())
            failure = getattr(gateway, "write_failure", five_hundred)
            if failure is not None:
                return failure(request)
        return answer(request) if callable(answer) else answer

    gateway.reply("POST", "/mcp/proxy", 200, replied)


def named(tool):
    return lambda body: body["name"] == tool


def publish_500(request, sellbox, gateway, tmp_path):
    CountingMarketplace(gateway)
    fail_tool(gateway, named("new_publish_product"))
    product = tmp_path / "product.json"
    product.write_text(product_item("A"), encoding="utf-8")
    return sellbox.run("--format", "json", "publishflow", "publish-from-json", "--input", str(product),
                       env=gateway.env())


def batch_publish_500(request, sellbox, gateway, tmp_path):
    CountingMarketplace(gateway)
    fail_tool(gateway, named("new_publish_product"))
    work = tmp_path / "batch"
    (work / "r1").mkdir(parents=True)
    (work / "r1" / "product.json").write_text(product_item("A"), encoding="utf-8")
    (work / "split_manifest.json").write_text(json.dumps({"products": [{"dir": str(work / "r1")}]}))
    return sellbox.run("--format", "json", "publishflow", "publish-from-json", "--batch", "--work_dir", str(work),
                       env=gateway.env())


def prepare_500(request, sellbox, gateway, tmp_path):
    from test_optimize_apply import PRODUCT, Tools, run
    Tools(gateway)
    assert run(sellbox, gateway, "diagnose", "--productId", PRODUCT).returncode == 0
    fail_tool(gateway, named("submit_product_diagnosis_optimize_task"))
    return run(sellbox, gateway, "prepare", "--productId", PRODUCT, "--select", "1")


def apply_500(request, sellbox, gateway, tmp_path):
    from test_optimize_apply import DRAFT_TOOLS, PRODUCT, Tools, done, prepared, run
    Tools(gateway, query_product_diagnosis_optimize_result=done())
    prepared(sellbox, gateway, "all")
    fail_tool(gateway, named(DRAFT_TOOLS[0]))
    return run(sellbox, gateway, "apply", "--productId", PRODUCT)


def collect_500(request, sellbox, gateway, tmp_path):
    from test_material_collect import OBX_URL, answer_per_tool, collect, tool_reply, write_result
    cdn = request.getfixturevalue("cdn")
    answer_per_tool(gateway, {"obx_upload_file": tool_reply({"url": OBX_URL}),
                              "analyze_merge_optimize_material": tool_reply({"success": True,
                                                                             "data": {"unique_key": "K-1"}})})
    fail_tool(gateway, named("analyze_merge_optimize_material"))
    write_result(tmp_path / "w", [cdn.url("/a.jpg")])
    return collect(sellbox, gateway, tmp_path / "w", "--submit", "--decoration-plan", "standard")


def reception_500(command):
    def run(request, sellbox, gateway, tmp_path):
        from test_chat_reception import write_draft
        request.getfixturevalue("online")
        cli = request.getfixturevalue("cli")
        assert cli("download").returncode == 0
        tool = {"save": "save_reception_strategy", "delete": "delete_reception_strategy"}[command]
        fail_tool(gateway, named(tool))
        if command == "save":
            draft = write_draft(cli, "new.md", "---\nname: Returns\ndescription: Return policy\n---\nSend it back\n")
            return cli("save", draft, "--yes")
        return cli("delete", "--strategy-id", "102", "--yes")
    return run


def logistics_500(request, sellbox, gateway, tmp_path):
    request.getfixturevalue("assistant").answers["logistics_start"] = {"code": 0, "data": {"session_id": "s1"}}
    fail_tool(gateway, lambda body: body["arguments"].get("apiName") == "logistics_start")
    return sellbox.run("workflow", "logistics", "start", "ship", "boxes", "--format", "json", env=gateway.env())


def logistics_cancel_500(request, sellbox, gateway, tmp_path):
    request.getfixturevalue("assistant")
    fail_tool(gateway, lambda body: body["arguments"].get("apiName") == "logistics_cancel")
    return sellbox.run("workflow", "logistics", "cancel", "s1", "--format", "json", env=gateway.env())


def logistics_poll_500(request, sellbox, gateway, tmp_path):
    """The cancel a poll sends itself once the client's total time is up."""
    request.getfixturevalue("assistant")
    state = tmp_path / "state"
    state.mkdir(exist_ok=True)
    session = state / "lg-sid-s1.json"
    if not session.exists():
        session.write_text(json.dumps({"startedAt": int(time.time() * 1000) - 600_000}))
    fail_tool(gateway, lambda body: body["arguments"].get("apiName") == "logistics_cancel")
    return sellbox.run("workflow", "logistics", "poll", "s1", "--max-total-ms", "1500", "--state-dir", str(state),
                       "--format", "json", env=gateway.env())


def site_500(request, sellbox, gateway, tmp_path):
    from test_site_publish import obx_store
    site, project = request.getfixturevalue("site"), request.getfixturevalue("project")
    project.build_writes({"index.html": "<p>one</p>"})
    obx_store(site, request.getfixturevalue("zips"))
    fail_tool(gateway, named("ai_minisite_dezazazuz_publish_page"))
    return project.publish()


def spec_500(road):
    def run(request, sellbox, gateway, tmp_path):
        from test_gateway_calls import listing
        from test_batch_write_claims import LOST, PATH, TOOLS, write_spec
        gateway.reply("GET", "/mcp/proxy/tools", 200, listing(TOOLS))
        gateway.reply("POST", "/mcp/proxy", 200, {"success": True, "data": {}})
        fail_tool(gateway, named("update_order_note"))
        spec = write_spec(tmp_path, ("w", PATH, LOST))
        return sellbox.run(*road, "--file", str(spec), "--allow-mutating", "--yes", "--format", "json",
                           env=gateway.env())
    return run


FIVE_HUNDRED = {
    "batch.call": spec_500(["batch", "call"]),
    "workflow.run": spec_500(["workflow", "run"]),
    "publishflow.publish-from-json": publish_500,
    "optimizeflow.prepare": prepare_500,
    "optimizeflow.apply": apply_500,
    "publishflow.material-collect": collect_500,
    "workflow.chat-analysis.reception-strategy.save": reception_500("save"),
    "workflow.chat-analysis.reception-strategy.delete": reception_500("delete"),
    "workflow.logistics.start": logistics_500,
    "workflow.logistics.cancel": logistics_cancel_500,
    "workflow.logistics.poll": logistics_poll_500,
    "ulvo.storefront.site-publish": site_500,
}
UNKNOWN_REASONS = {"remote_write_outcome_unknown", "reception_strategy_mutation_outcome_unknown"}


def test_every_claimed_write_of_the_command_tree_is_tried_here(leaves):
    guarded = {path for path, node in leaves.items()
               if (11, "remote_write_outcome_unknown") in {(e["code"], e["reason"]) for e in node["exit_codes"]}}
    assert guarded == set(FIVE_HUNDRED)
    for path in guarded:  # each declares the one answer for a claim another run holds
        assert (30, "remote_write_in_progress") in {(e["code"], e["reason"]) for e in leaves[path]["exit_codes"]}


@pytest.mark.parametrize("path", sorted(FIVE_HUNDRED))
def test_a_500_to_a_claimed_write_is_its_unknown_outcome(request, sellbox, gateway, tmp_path, path):
    r = FIVE_HUNDRED[path](request, sellbox, gateway, tmp_path)
    assert r.returncode == 11, r.stdout + r.stderr
    doc = json.loads(r.stdout)
    assert doc["error"]["reason"] in UNKNOWN_REASONS, doc


def catalog_write(request, sellbox, gateway, tmp_path):
    from test_gateway_calls import CHANGE, listing
    gateway.reply("GET", "/mcp/proxy/tools", 200, listing())
    gateway.reply("POST", "/mcp/proxy", 200, {"success": True, "data": {"ok": True}})
    fail_tool(gateway, named("send_msg"))
    return sellbox.run(*CHANGE, "--format", "json", env=gateway.env())


def batch_collect(request, sellbox, gateway, tmp_path):
    from test_publishflow_batch import split_work
    cdn = request.getfixturevalue("cdn")
    work = split_work(tmp_path, ["r1"])
    (work / "r1" / "result").mkdir()
    (work / "r1" / "result" / "extracted_texts.json").write_text(json.dumps([{"filename": "n.txt", "content": "r1"}]))
    (work / "r1" / "result" / "image_list.json").write_text(json.dumps([cdn.url("/a.png")]))

    def answer(request):
        if request.json()["name"] == "obx_upload_file":
            return tool_text({"success": True, "data": {"url": "https://obx.example/r1.zip"}})
        return tool_text({"success": True, "data": {"unique_key": "K-1"}})

    gateway.reply("POST", "/mcp/proxy", 200, answer)
    fail_tool(gateway, named("analyze_merge_optimize_material"))
    return sellbox.run("--format", "json", "publishflow", "material-collect", "--batch", "--work_dir", str(work),
                       "--submit", "--decoration-plan", "standard", env=gateway.env())


# Each way a 429 names its delay (or none: the program's own few seconds).
LIMIT_FORMS = {
    "Retry-After seconds": (lambda request: (429, {"message": "slow down"}, {"Retry-After": "9"}), 9000),
    "Retry-After date": (lambda request: (429, {"message": "slow down"}, {"Retry-After": in_nine_seconds()}), 9000),
    "no delay": (lambda request: (429, b"slow down"), 5000),
    "retryAfterMs in the body": (lambda request: (429, {"retryAfterMs": 9000}), 9000),
    "the gateway's refusal with its delay": (
        lambda request: (429, {"success": False, "errorMsg": "too many requests", "retry_after_ms": 9000}), 9000),
}
LIMITED = dict(FIVE_HUNDRED, **{"ulvo.qk.send-msg": catalog_write,
                                "publishflow.publish-from-json --batch": batch_publish_500,
                                "publishflow.material-collect --batch": batch_collect})


@pytest.mark.parametrize("form", list(LIMIT_FORMS))
@pytest.mark.parametrize("path", sorted(LIMITED))
def test_a_429_to_a_claimed_write_is_a_limit_with_its_delay_and_nothing_done(request, sellbox, gateway, tmp_path,
                                                                             leaves, launches, path, form):
    """Whatever writes, a 429 turned the write away before it ran: the run
    ends with the limit and the delay the service named, sent once (neither
    resent nor waited out and resent), and leaves no claim, so the rerun
    once the limit has passed sends it again."""
    gateway.write_failure, delay = LIMIT_FORMS[form]
    r = LIMITED[path](request, sellbox, gateway, tmp_path)
    argv, kw = [c for c in launches if str(c[0][0]) == str(sellbox.binary)][-1]
    assert r.returncode == 11, r.stdout + r.stderr
    err = json.loads(r.stdout)["error"]
    assert (err["reason"], err["retryable"]) == ("mcp_rate_limited", True), err
    # An HTTP date is read to the second it was sent at.
    assert delay - 2000 <= err["retry_after_ms"] <= delay, err
    assert "nothing was done" in err["next_action"], err
    assert len(gateway.writes) == 1, gateway.writes
    leaf = path.split()[0]  # a road of a command is declared by its command
    if leaf in leaves:
        exits = declared(leaves, leaf)
    else:
        node = json.loads(sellbox.run("schema", leaf, "--detail", "full", env=gateway.env()).stdout)
        exits = {(e["code"], e["reason"]) for e in node.get("data", node)["exit_codes"]}
    assert (11, "mcp_rate_limited") in exits, sorted(exits)

    gateway.write_failure = None
    again = subprocess.run(argv, env=kw.get("env"), cwd=kw.get("cwd"), capture_output=True, text=True,
                           timeout=120 * SLOWDOWN)
    assert again.returncode == 0, again.stdout + again.stderr
    assert len(gateway.writes) == 2, gateway.writes


@pytest.mark.parametrize("seed", [3, 11])
def test_an_interrupted_publish_leaves_the_rest_to_the_rerun(sellbox, gateway, tmp_path, leaves, seed):
    """One SIGINT once a seeded number of the four items of a publish have
    been created: the run ends 130, never "done"; no claim stays for an item
    never sent, and the rerun publishes each remaining item, so every item
    is created exactly once."""
    market = CountingMarketplace(gateway, 0.2)
    product = tmp_path / "product.json"
    titles = ["A", "B", "C", "D"]
    product.write_text("[%s]" % ", ".join(product_item(t) for t in titles), encoding="utf-8")
    argv = ["publishflow", "publish-from-json", "--input", str(product)]
    proc = start(sellbox, gateway, argv, tmp_path)
    created = random.Random(seed).randint(1, len(titles) - 1)
    wait_for(lambda: len(market.created) >= created, timeout=20 * SLOWDOWN)
    proc.send_signal(signal.SIGINT)
    code, out = finish([proc])[0]
    if len(market.created) < len(titles):
        err = interrupted_as_declared(code, out, leaves, "publishflow.publish-from-json")
        assert err["details"]["status"] == "interrupted"
    # A claim stays only for a write that was sent.
    claimed = {titles[int(p.name[5:8]) - 1] for p in (tmp_path / "publish_items").glob("*.claim")}
    assert claimed <= set(market.created), claimed
    rerun = finish([start(sellbox, gateway, argv, tmp_path)])[0]
    assert rerun[0] == 0, rerun
    assert sorted(market.created) == titles


def test_an_interrupted_batch_publish_ends_non_zero_and_the_rerun_completes(sellbox, gateway, tmp_path, leaves):
    """One SIGINT during a three-route batch publish: the batch ends 130
    with status "interrupted" (not "done" with the unsent routes under
    failed), and the full rerun creates each remaining product once."""
    market = CountingMarketplace(gateway, 0.3)
    work = tmp_path / "batch"
    routes = ["r1", "r2", "r3"]
    for route in routes:
        (work / route).mkdir(parents=True)
        (work / route / "product.json").write_text(product_item("Cup " + route), encoding="utf-8")
    (work / "split_manifest.json").write_text(json.dumps({"products": [{"dir": str(work / r)} for r in routes]}))
    argv = ["publishflow", "publish-from-json", "--batch", "--work_dir", str(work)]
    proc = start(sellbox, gateway, argv, tmp_path)
    wait_for(lambda: len(market.created) >= 1, timeout=20 * SLOWDOWN)
    proc.send_signal(signal.SIGINT)
    code, out = finish([proc])[0]
    if len(market.created) < len(routes):
        err = interrupted_as_declared(code, out, leaves, "publishflow.publish-from-json")
        assert err["details"]["status"] == "interrupted", out
    rerun = finish([start(sellbox, gateway, argv, tmp_path)])[0]
    assert rerun[0] == 0, rerun
    assert sorted(market.created) == ["Cup " + r for r in routes]


def test_an_interrupted_batch_collect_ends_non_zero_and_the_rerun_submits_the_rest(request, sellbox, gateway,
                                                                                   tmp_path, leaves):
    """One SIGINT while the first route's analysis submission is in flight:
    the batch ends 130 with status "interrupted", and the rerun submits each
    remaining route, so every route is submitted exactly once in all."""
    from test_publishflow_batch import ROUTES, split_work
    cdn = request.getfixturevalue("cdn")
    work = split_work(tmp_path, ROUTES)
    for route in ROUTES:
        (work / route / "result").mkdir()
        (work / route / "result" / "extracted_texts.json").write_text(json.dumps([{"filename": "n.txt",
                                                                                  "content": route}]))
        (work / route / "result" / "image_list.json").write_text(json.dumps([cdn.url("/a.png")]))
    received = []

    def answer(request):
        call = request.json()
        if call["name"] == "obx_upload_file":
            return tool_text({"success": True, "data": {"url": "https://obx.example/%d.zip" % time.monotonic_ns()}})
        received.append(call["arguments"]["obxUrl"])
        time.sleep(1.0)  # within the interrupted run's 2 s grace, whatever the build
        return tool_text({"success": True, "data": {"unique_key": "K-%d" % len(received)}})

    gateway.reply("POST", "/mcp/proxy", 200, answer)
    argv = ["publishflow", "material-collect", "--batch", "--work_dir", str(work), "--submit", "--decoration-plan",
            "standard"]
    proc = start(sellbox, gateway, argv, tmp_path)
    wait_for(lambda: len(received) >= 1, timeout=20 * SLOWDOWN)
    proc.send_signal(signal.SIGINT)
    code, out = finish([proc])[0]
    assert len(received) < len(ROUTES), received
    err = interrupted_as_declared(code, out, leaves, "publishflow.material-collect")
    assert err["details"]["status"] == "interrupted", out
    rerun = finish([start(sellbox, gateway, argv, tmp_path)])[0]
    assert rerun[0] == 0, rerun
    assert len(received) == len(ROUTES), received


class SlowWrites:
    """The gateway's current answer (or `answer`), each call `is_write`
    picks counted and answered after `delay` seconds, or once `hold()`
    returns."""

    def __init__(self, gateway, is_write, delay, answer=None, hold=None):
        answer = answer or gateway._replies[("POST", "/mcp/proxy")][1]
        self.lock = threading.Lock()
        self.count = 0

        def replied(request):
            if is_write(request.json()):
                with self.lock:
                    self.count += 1
                hold() if hold else time.sleep(delay)
            return answer(request) if callable(answer) else answer

        gateway.reply("POST", "/mcp/proxy", 200, replied)


def apply_runs(request, sellbox, gateway, tmp_path, delay):
    from test_optimize_apply import DRAFT_TOOLS, PRODUCT, Tools, done, prepared
    Tools(gateway, query_product_diagnosis_optimize_result=done())
    prepared(sellbox, gateway, "all")
    writes = SlowWrites(gateway, lambda body: body["name"] in DRAFT_TOOLS, delay)
    return writes, ["optimizeflow", "apply", "--productId", PRODUCT], sellbox.home, len(DRAFT_TOOLS), \
        lambda doc: sorted(doc["applied"])


def prepare_runs(request, sellbox, gateway, tmp_path, delay):
    from test_optimize_apply import PRODUCT, Tools, run
    Tools(gateway)
    assert run(sellbox, gateway, "diagnose", "--productId", PRODUCT).returncode == 0
    writes = SlowWrites(gateway, named("submit_product_diagnosis_optimize_task"), delay)
    return writes, ["optimizeflow", "prepare", "--productId", PRODUCT, "--select", "1"], sellbox.home, 1, \
        lambda doc: doc["requestKey"]


def collect_runs(request, sellbox, gateway, tmp_path, delay):
    from test_material_collect import OBX_URL, answer_per_tool, tool_reply, write_result
    cdn = request.getfixturevalue("cdn")
    answer_per_tool(gateway, {"obx_upload_file": tool_reply({"url": OBX_URL}),
                              "analyze_merge_optimize_material": tool_reply({"success": True,
                                                                             "data": {"unique_key": "K-1"}})})
    writes = SlowWrites(gateway, named("analyze_merge_optimize_material"), delay)
    write_result(tmp_path / "w", [cdn.url("/a.jpg")])
    argv = ["publishflow", "material-collect", "--work_dir", str(tmp_path / "w"), "--submit", "--decoration-plan",
            "standard"]
    return writes, argv, tmp_path, 1, lambda doc: doc["uniqueRequestId"]


def delete_runs(request, sellbox, gateway, tmp_path, delay):
    request.getfixturevalue("online")
    cli = request.getfixturevalue("cli")
    assert cli("download").returncode == 0
    from test_chat_reception import GROUP
    writes = SlowWrites(gateway, named("delete_reception_strategy"), delay)
    argv = [*GROUP, "delete", "--strategy-id", "102", "--yes"]
    return writes, argv, cli.root, 1, lambda doc: doc.get("strategyId") or doc.get("data", {}).get("strategyId")


IDENTICAL = {"optimizeflow.apply": apply_runs, "optimizeflow.prepare": prepare_runs,
             "publishflow.material-collect": collect_runs,
             "workflow.chat-analysis.reception-strategy.delete": delete_runs}


@pytest.mark.parametrize("delay,stagger", [(0.0, 0.0), (0.05, 0.0), (1.0, 0.0), (0.05, 1.0)],
                         ids=["at-once", "fast", "slow", "staggered"])
@pytest.mark.parametrize("path", sorted(IDENTICAL))
def test_identical_runs_of_a_claimed_write_make_it_once(request, sellbox, gateway, tmp_path, path, delay, stagger):
    writes, argv, cwd, want, answer_of = IDENTICAL[path](request, sellbox, gateway, tmp_path, delay)
    env = dict(sellbox.env, **gateway.env())
    rng = random.Random(5)
    procs = []
    for _ in range(RUNS):
        procs.append(subprocess.Popen([str(sellbox.binary), "--format", "json", *argv], env=env, cwd=str(cwd),
                                      stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True))
        time.sleep(rng.uniform(0, stagger / RUNS))
    runs = finish(procs)
    assert writes.count == want, runs
    assert [code for code, _ in runs] == [0] * RUNS, [out for code, out in runs if code]
    # Every run names the one write, a run that waited for another included.
    answers = {json.dumps(answer_of(json.loads(out)), sort_keys=True) for _, out in runs}
    assert len(answers) == 1 and "null" not in answers, runs


@pytest.fixture
def launches(monkeypatch):
    """Every process the test starts, as (argv, keywords), to run one again."""
    calls = []
    real = subprocess.Popen

    class Recorded(real):
        def __init__(self, args, *rest, **kw):
            calls.append((args, kw))
            super().__init__(args, *rest, **kw)

    monkeypatch.setattr(subprocess, "Popen", Recorded)
    return calls


# A spec's step a live claim stops is one of its failed steps (its own
# tests follow it), not the run's error.
SPEC_ROADS = {"batch.call", "workflow.run"}
LIVE_CLAIM = dict({path: run for path, run in FIVE_HUNDRED.items() if path not in SPEC_ROADS},
                  **{"publishflow.publish-from-json --batch": batch_publish_500})


@pytest.mark.parametrize("path", sorted(LIVE_CLAIM))
def test_a_claim_a_live_run_holds_is_waited_for_then_answered_30(request, sellbox, gateway, tmp_path, path,
                                                                 launches):
    """Whatever the family, a write whose claim a live run holds is not sent:
    the run waits for it, then answers 30 remote_write_in_progress naming
    the holder, to be run again once that run ends."""
    r = LIVE_CLAIM[path](request, sellbox, gateway, tmp_path)
    assert r.returncode == 11, r.stdout + r.stderr
    argv, kw = [c for c in launches if str(c[0][0]) == str(sellbox.binary)][-1]
    # The claim the 500 left, now held by a process that still runs.
    holder = subprocess.Popen(["sleep", "120"])
    try:
        # A write named by its request keeps that claim in the configuration
        # folder beside its folder's own: the request's is the one held.
        claims = sorted(tmp_path.rglob("*.claim"), key=lambda c: "write-claims" not in c.parts)
        assert len(claims) == 1 or (len(claims) == 2 and "write-claims" in claims[0].parts), claims
        record = json.loads(claims[0].read_text())
        record["pid"] = holder.pid
        record.pop("ownerStarted", None)
        claims[0].write_text(json.dumps(record))
        again = subprocess.run(argv, env=kw.get("env"), cwd=kw.get("cwd"), capture_output=True, text=True,
                               timeout=120 * SLOWDOWN)
    finally:
        holder.kill()
        holder.wait()
    assert again.returncode == 30, again.stdout + again.stderr
    err = json.loads(again.stdout)["error"]
    assert (err["reason"], err["retryable"]) == ("remote_write_in_progress", True), err
    assert err["details"]["holderPid"] == holder.pid, err
    assert str(holder.pid) in err["next_action"], err
    assert claims[0].exists()


def running(program):
    """Pids of processes still running `program` (a zombie has ended)."""
    pids = []
    for proc in pathlib.Path("/proc").iterdir():
        try:
            argv = (proc / "cmdline").read_bytes().split(b"\0")
            state = (proc / "stat").read_text().rsplit(")", 1)[1].split()[0]
        except OSError:
            continue
        if str(program).encode() in argv and state not in ("Z", "X"):
            pids.append(int(proc.name))
    return pids


def test_a_killed_site_publish_takes_its_build_with_it(site, project):
    """SIGKILL leaves the run no moment to stop its build: the build ends
    with it all the same, and does not go on writing into the project."""
    project.build_writes({"index.html": "<p>late</p>"}, slow=60)
    npx = project.dir.parent.parent / "stubbin" / "npx"
    argv = [str(site.sellbox.binary), "--format", "json", "ulvo", "storefront", "site-publish", "--cwd",
            str(project.dir), "--publish-type", "all"]
    proc = subprocess.Popen(argv, env=dict(site.env, **project.env), stdout=subprocess.DEVNULL,
                            stderr=subprocess.DEVNULL, start_new_session=True)
    try:
        wait_for(lambda: running(npx), timeout=30 * SLOWDOWN)
        proc.kill()
        proc.wait(timeout=30 * SLOWDOWN)
        wait_for(lambda: not running(npx), timeout=10 * SLOWDOWN)
    finally:
        for pid in running(npx):
            os.kill(pid, signal.SIGKILL)


def printed_steps(doc):
    """Every step an answer prints: its own and each item's."""
    steps = []

    def walk(node):
        if isinstance(node, dict):
            for key, value in node.items():
                if key in ("next_action", "next_step", "hint") and isinstance(value, str):
                    steps.append(value)
                else:
                    walk(value)
        elif isinstance(node, list):
            for value in node:
                walk(value)
    walk(doc)
    return steps


def command_writes(sellbox, gateway, argv):
    """Whether the command `argv` names is a write, as the program's own
    schema says (its longest path that is a command)."""
    words = [a for a in argv if not a.startswith("-")]
    for n in range(len(words), 0, -1):
        r = sellbox.run("schema", ".".join(words[:n]), "--detail", "full", env=gateway.env())
        if r.returncode == 0:
            node = json.loads(r.stdout)
            return node.get("data", node).get("mutating", False)
    raise AssertionError(f"no command of {argv}")


def serve_publish_tools(gateway):
    """The publish's reads are tools of its own server: listed as the
    program's seed lists them."""
    seed = json.loads((pathlib.Path(__file__).resolve().parents[2] / "src" / "backend" / "kestrel" /
                       "seed_tools.json").read_text())
    tools = seed["tools"] if isinstance(seed, dict) else seed
    gateway.serve_tools([t for t in tools if t.get("_meta", {}).get("aggregator_server") == "ulvo-product-agent"])


# Each claimed write, and the roads of one that print their own steps.
STEP_CASES = dict(FIVE_HUNDRED, **{"publishflow.publish-from-json --batch": batch_publish_500})


@pytest.mark.parametrize("path", sorted(STEP_CASES))
def test_every_printed_step_of_an_unknown_outcome_runs_as_printed(request, sellbox, gateway, tmp_path, path):
    """The read each unknown outcome's step names, run as printed against
    the same stand-in: accepted and sent; a step naming none says so."""
    if path.startswith("publishflow.publish"):
        serve_publish_tools(gateway)
    r = STEP_CASES[path](request, sellbox, gateway, tmp_path)
    doc = json.loads(r.stdout)
    steps = printed_steps(doc.get("error", doc))
    assert steps, doc
    reads = set()
    for step in steps:
        for quoted in re.findall(r"`(sellbox [^`]+)`", step):
            argv = shlex.split(quoted)[1:]
            if not command_writes(sellbox, gateway, argv):
                reads.add(tuple(argv))
    if not reads:
        # No read can show the write: the step says so, or names the record
        # the run reconciled, to look at.
        assert any(re.search(r"No (sellbox|read) command|没有 sellbox 命令|inspect the reconciled snapshot", s)
                   for s in steps), steps
    for argv in reads:
        assert not any("<" in a for a in argv), argv  # a placeholder the caller would have to fill
        before = len(gateway.received("POST", "/mcp/proxy"))
        ran = sellbox.run(*argv, env=gateway.env())
        assert ran.returncode not in (2, 30, 33), (argv, ran.stdout + ran.stderr)
        assert len(gateway.received("POST", "/mcp/proxy")) > before, argv
