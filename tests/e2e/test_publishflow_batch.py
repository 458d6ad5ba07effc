"""Batch mode on the fake gateway: three split products through extract,
collect with submission, fetch, publish and render to one workbook each
(read back with openpyxl), reruns that repeat nothing already done, batch
selection errors, the zero-output extract and two commands on one directory."""

import base64
import collections
import hashlib
import io
import itertools
import json
import pathlib
import random
import subprocess
import threading
import zipfile

import openpyxl
import pytest

from cdn_host import CDNHost
from e2e_support import SLOWDOWN, CallGate, kill_when, ok_data, program, reported_failure, run_killed_at_seeded_point
from test_material_extract import png

ROUTES = ["split_product_001", "split_product_002", "split_product_003"]


def tool_text(body):
    return {"success": True, "data": {"content": [{"type": "text", "text": json.dumps(body)}]}}


def stage(sellbox, gateway, command, work, *args):
    return ok_data(sellbox.run("--format", "json", "publishflow", command, "--batch", "--work_dir", str(work), *args,
                               env=gateway.env(), timeout=120 * SLOWDOWN))


def split_work(tmp_path, routes):
    work = tmp_path / "batch"
    work.mkdir()
    for n, route in enumerate(routes):
        (work / route).mkdir()
        (work / route / "front.png").write_bytes(png(24, 24, (40 * n, 90, 160)))
        (work / route / "notes.txt").write_text("卖点: 保温 %d 小时" % (n + 10), encoding="utf-8")
    (work / "split_manifest.json").write_text(json.dumps({"products": [{"dir": str(work / r)} for r in routes]}))
    return work


@pytest.fixture
def cdn():
    host = CDNHost()
    try:
        yield host
    finally:
        host.stop()


@pytest.fixture
def cloud(gateway):
    """Uploads, analyses (one key per submission), analysis results served
    as files, and publishing with an id per product title."""
    keys = itertools.count(1)
    ids = {}

    def answer(request):
        call = request.json()
        name, args = call["name"], call["arguments"]
        if name == "obx_upload_file":
            # An address per package: different material is a different
            # submission, as the service sees it.
            digest = hashlib.sha256(json.dumps(args, sort_keys=True).encode()).hexdigest()[:12]
            return tool_text({"success": True, "data": {"url": "https://obx.example/%s/material_upload.zip" % digest}})
        if name == "analyze_merge_optimize_material":
            return tool_text({"success": True, "data": {"unique_key": "K%d" % next(keys)}})
        if name == "query_material_analysis_result":
            return tool_text({"success": True, "model": gateway.url + "/obx/%s.json" % args["uniqueRequestId"]})
        if name == "new_publish_product":
            title = json.loads(args["material"])["basicInfo"]["productTitle"]
            ids.setdefault(title, str(770000 + len(ids)))
            return tool_text({"success": True, "data": {"productId": ids[title], "finalScore": 4}})
        return {"success": False, "error": "unexpected tool " + name}

    gateway.reply("POST", "/mcp/proxy", 200, answer)
    for k in range(1, 10):
        product = {"basicInfo": {"productTitle": "Cup %d" % k, "images": ["https://cdn/x.jpg"]},
                   "trade": {"sku": [{"skuAttributes": [{"n": "c", "v": "red"}], "unitPrice": 12.5}]}}
        gateway.reply("GET", "/obx/K%d.json" % k, 200, json.dumps([product]).encode())
    return gateway


def names(gateway, tool):
    return [c for c in gateway.tool_calls() if c["name"] == tool]


def test_three_products_go_through_every_stage_and_reruns_repeat_nothing(sellbox, cloud, cdn, tmp_path):
    work = split_work(tmp_path, ROUTES)

    data = stage(sellbox, cloud, "material-extract", work)
    assert (data["stage"], data["total"], data["succeeded"], data["failed"]) == ("extract", 3, 3, [])
    for r in ROUTES:
        assert (work / r / "result" / "extracted_texts.json").exists()
        # What the agent does between the stages: pictures to the CDN.
        (work / r / "result" / "image_list.json").write_text(json.dumps([cdn.url("/%s.png" % r)]))
    again = stage(sellbox, cloud, "material-extract", work)
    assert again["skippedValid"] == ROUTES and again["succeeded"] == 3

    data = stage(sellbox, cloud, "material-collect", work, "--submit", "--decoration-plan", "standard")
    assert data["failed"] == [] and data["skippedValid"] == []
    assert sorted(s["uniqueRequestId"] for s in data["submitted"]) == ["K1", "K2", "K3"]
    assert [s["name"] for s in data["submitted"]] == ROUTES
    state = json.loads((work / "publishflow_batch_state.json").read_text())
    assert sorted(state) == ROUTES
    assert all(set(e) == {"obxUrl", "uniqueRequestId"} for e in state.values()), state
    assert len(names(cloud, "analyze_merge_optimize_material")) == 3
    again = stage(sellbox, cloud, "material-collect", work, "--submit", "--decoration-plan", "standard")
    assert again["skippedValid"] == ROUTES and again["submitted"] == data["submitted"]
    assert len(names(cloud, "analyze_merge_optimize_material")) == 3

    data = stage(sellbox, cloud, "fetch-material-result", work)
    assert data["status"] == "done" and data["pending"] == [] and data["failed"] == []
    assert [d["name"] for d in data["done"]] == ROUTES
    assert data["next_step"] == "全部完成, 执行 publish-from-json --batch"
    queries = len(names(cloud, "query_material_analysis_result"))
    stage(sellbox, cloud, "fetch-material-result", work)
    assert len(names(cloud, "query_material_analysis_result")) == queries

    data = stage(sellbox, cloud, "publish-from-json", work)
    assert data["failed"] == [] and data["publishType"] == "draft"
    published = {p["name"]: p["productId"] for p in data["published"]}
    assert sorted(published) == ROUTES and len(set(published.values())) == 3
    assert all(c["arguments"]["publishType"] == "draft" for c in names(cloud, "new_publish_product"))
    again = stage(sellbox, cloud, "publish-from-json", work)
    assert again["skippedValid"] == ROUTES and again["succeeded"] == 3
    assert len(names(cloud, "new_publish_product")) == 3

    data = stage(sellbox, cloud, "render-product-excel", work)
    assert data["stage"] == "render-excel" and data["failed"] == [], data
    assert sorted(r["excelPath"] for r in data["rendered"]) == sorted(str(work / (i + ".xlsx"))
                                                                        for i in published.values())
    titles = set()
    for r in data["rendered"]:
        sheet = openpyxl.load_workbook(r["excelPath"]).worksheets[0]
        titles.update(v for row in sheet.iter_rows(values_only=True) for v in row
                      if isinstance(v, str) and v.startswith("Cup "))
    assert titles == {"Cup 1", "Cup 2", "Cup 3"}

    # A receipt whose id is no number fails its item; the other routes render.
    receipt = work / ROUTES[0] / "publish_items" / "item_001.receipt.json"
    doc = json.loads(receipt.read_text())
    doc["productId"] = "77x"
    receipt.write_text(json.dumps(doc))
    data = stage(sellbox, cloud, "render-product-excel", work)
    assert data["failed"] == [{"name": ROUTES[0], "error": 'item 1 的收据 productId 非法 ("77x"), 只接受纯数字'}]
    assert sorted(r["name"] for r in data["rendered"]) == ROUTES[1:]

    # A route directory on its own is the local direct-publishing chain.
    lone = work / ROUTES[1]
    data = stage(sellbox, cloud, "render-product-excel", lone)
    assert (data["total"], data["failed"]) == (1, [])
    assert data["rendered"][0]["excelPath"] == str(lone / (published[ROUTES[1]] + ".xlsx"))
    data = stage(sellbox, cloud, "render-product-excel", lone, "--batch-index", "2")
    assert data["message"] == "--batch-index 2 超界: 本地直发链路只有单路 (共 1 批)"


def test_selection_errors_halt_before_any_route(sellbox, gateway, tmp_path):
    work = split_work(tmp_path, ROUTES[:1])
    many = ["split_product_%03d" % n for n in range(1, 121)]
    (work / "split_manifest.json").write_text(json.dumps({"products": [{"dir": "x/" + r} for r in many]}))
    cases = [
        (["--batch-index", "4"], "--batch-index 4 超界 (共 3 批, 每批 50 路)"),
        (["--dirs", "split_product_001,nope"],
         '--dirs 中的 "nope" 不在 split_manifest.json 的 products[] 里 (目录名以 manifest 为唯一权威来源)'),
        (["--dirs", " split_product_002 , ,split_product_002"],
         '--dirs 中的 "split_product_002" 重复出现; 每路只能出现一次 (重复会导致该路被执行两次并产生重复的云端写操作)'),
    ]
    for argv, message in cases:
        data = stage(sellbox, gateway, "material-extract", work, *argv)
        assert (data["status"], data["message"]) == ("pending_fix", message), data
    assert not (work / ROUTES[0] / "result").exists()

    # The last batch's 20 routes have no directory: each fails, so the stage
    # made nothing and says so in its exit.
    r = sellbox.run("--format", "json", "publishflow", "material-extract", "--batch", "--work_dir", str(work),
                    "--batch-index", "3", "--dirs", "", env=gateway.env(), timeout=120 * SLOWDOWN)
    data = reported_failure(r)
    assert (data["batchIndex"], data["batchTotal"], data["total"]) == (3, 3, 20)
    assert data["outcomeCounts"]["failed"] == 20


def test_extract_with_nothing_to_extract_fails_the_route(sellbox, gateway, tmp_path):
    work = split_work(tmp_path, ROUTES[:2])
    for f in (work / ROUTES[1]).iterdir():
        f.unlink()
    (work / ROUTES[1] / "empty.txt").write_text("")
    data = stage(sellbox, gateway, "material-extract", work)
    assert data["succeeded"] == 1
    assert data["failed"] == [{"name": ROUTES[1], "error": "提取产物全为 0 (imageCount/textCount/pdfPagesCount), "
                                                           "素材可能缺失或目录错误"}]


def test_collect_without_submit_and_render_without_receipts_halt(sellbox, gateway, tmp_path):
    work = split_work(tmp_path, ROUTES[:1])
    data = stage(sellbox, gateway, "material-collect", work, "--decoration-plan", "standard")
    assert (data["status"], data["message"]) == ("pending_fix", "批量采集必须带 --submit")
    data = stage(sellbox, gateway, "material-collect", work, "--submit")
    assert data["message"] == 'decoration-plan 缺失或非法: ""'
    data = stage(sellbox, gateway, "publish-from-json", work, "--publish_type", "Draft")
    assert (data["status"], data["message"]) == ("pending_fix", "publish_type 参数值非法: Draft")
    lone = tmp_path / "lone"
    lone.mkdir()
    data = stage(sellbox, gateway, "render-product-excel", lone)
    assert data["status"] == "pending_fix" and "发品收据 (本地直发链路)" in data["message"]
    assert gateway.tool_calls() == []


def test_a_second_batch_command_on_one_directory_halts_while_the_first_runs(sellbox, gateway, cdn, tmp_path):
    work = split_work(tmp_path, ROUTES[:1])
    result = work / ROUTES[0] / "result"
    result.mkdir()
    (result / "extracted_texts.json").write_text(json.dumps([{"filename": "n.txt", "content": "pump"}]))
    (result / "image_list.json").write_text(json.dumps([cdn.url("/a.png")]))
    uploading, second_done = threading.Event(), threading.Event()

    def answer(request):
        call = request.json()
        if call["name"] == "obx_upload_file":
            uploading.set()
            second_done.wait(60 * SLOWDOWN)  # the first command holds the state while it uploads
            return tool_text({"success": True, "data": {"url": "https://obx.example/m.zip"}})
        return tool_text({"success": True, "data": {"unique_key": "K1"}})

    gateway.reply("POST", "/mcp/proxy", 200, answer)
    first = {}
    runner = threading.Thread(target=lambda: first.update(data=stage(sellbox, gateway, "material-collect", work,
                                                                      "--submit", "--decoration-plan", "standard")))
    runner.start()
    assert uploading.wait(20 * SLOWDOWN)
    try:
        second = stage(sellbox, gateway, "material-collect", work, "--submit", "--decoration-plan", "standard")
    finally:
        second_done.set()
    runner.join(60 * SLOWDOWN)
    assert second["status"] == "pending_fix" and "另一个批量命令正在使用" in second["message"], second
    assert first["data"]["submitted"] == [{"name": ROUTES[0], "uniqueRequestId": "K1"}]
    assert len([c for c in gateway.tool_calls() if c["name"] == "analyze_merge_optimize_material"]) == 1


def test_killed_batch_publishes_create_each_product_at_most_once(sellbox, gateway, tmp_path):
    """Seeded SIGKILLs while products are being created, then a full run:
    the fake counts every create it received; none is received twice, and
    the final run names each item whose create it cannot know."""
    received = collections.Counter()
    lock = threading.Lock()
    gate = CallGate()

    def answer(request):
        call = request.json()
        assert call["name"] == "new_publish_product"
        title = json.loads(call["arguments"]["material"])["basicInfo"]["productTitle"]
        with lock:
            received[title] += 1
            pid = str(660000 + len(received))
        gate.hold()
        return tool_text({"success": True, "data": {"productId": pid}})

    gateway.reply("POST", "/mcp/proxy", 200, answer)
    work = tmp_path / "batch"
    work.mkdir()
    titles = {}
    for r, route in enumerate(ROUTES):
        (work / route).mkdir()
        items = []
        for i in (1, 2):
            titles[(route, i)] = "Cup %d-%d" % (r, i)
            items.append({"basicInfo": {"productTitle": titles[(route, i)], "images": ["https://cdn/x.jpg"]},
                          "trade": {"sku": [{"skuAttributes": [{"n": "c", "v": "red"}], "unitPrice": 12.5}]}})
        (work / route / "product.json").write_text(json.dumps(items))
    (work / "split_manifest.json").write_text(json.dumps({"products": [{"dir": str(work / r)} for r in ROUTES]}))
    argv = [program(sellbox), "--format", "json", "publishflow", "publish-from-json", "--batch", "--work_dir",
            str(work)]
    env = dict(sellbox.env, **gateway.env())
    rng = random.Random(9601)
    kills = sum(run_killed_at_seeded_point(argv, env, tmp_path, rng, gate) for _ in range(6))
    assert kills > 0
    gate.opened()

    def final_run():
        r = subprocess.run(argv, env=env, cwd=tmp_path, capture_output=True, text=True, timeout=120 * SLOWDOWN)
        doc = json.loads(r.stdout)
        if r.returncode == 0:
            return doc, set()
        assert r.returncode == 11, r.stdout + r.stderr
        err = doc["error"]
        assert err["reason"] == "remote_write_outcome_unknown"
        listed = err["details"]["outcomeUnknown"]
        return err, {(u["name"], int(u["index"])) for u in listed}

    # A state save killed midway leaves its temporary; the next run removes it.
    (work / "publishflow_batch_state.json.tmp-12345678901234567").write_text("{\"split_")
    _, unknown = final_run()
    assert all(n <= 1 for n in received.values()), received
    assert not [p.name for p in work.iterdir() if p.name.startswith("publishflow_batch_state.json.")]
    for route in ROUTES:  # nothing a killed write of an item or its claim left
        items_dir = work / route / "publish_items"
        assert not [p.name for p in items_dir.iterdir() if ".tmp" in p.name]
    for key, title in titles.items():
        route, i = key
        receipt = work / route / "publish_items" / ("item_%03d.receipt.json" % i)
        claim = work / route / "publish_items" / ("item_%03d.publish.claim" % i)
        if key in unknown:
            assert claim.exists() and not receipt.exists(), key
        else:
            assert receipt.exists() and not claim.exists() and received[title] == 1, key

    # The documented way to send again: after checking, remove the claim.
    for route, i in unknown:
        if received[titles[(route, i)]] == 0:
            (work / route / "publish_items" / ("item_%03d.publish.claim" % i)).unlink()
    _, still = final_run()
    assert still == {k for k in unknown if received[titles[k]] == 1}
    assert all(n <= 1 for n in received.values()), received


def test_a_collect_cut_off_during_a_submission_names_it_and_never_submits_it_again(sellbox, gateway, cdn, tmp_path):
    """A batch collect killed while a route's analysis submission is in
    flight, then a full run: the fake counts the submissions of each route;
    none gets a second one, and the run exits 11 naming each route whose
    task may exist."""
    work = split_work(tmp_path, ROUTES)
    for route in ROUTES:
        result = work / route / "result"
        result.mkdir()
        (result / "extracted_texts.json").write_text(json.dumps([{"filename": "n.txt", "content": route}]))
        (result / "image_list.json").write_text(json.dumps([cdn.url("/a.png")]))
    received = collections.Counter()
    lock = threading.Lock()
    gate = CallGate()

    def answer(request):
        call = request.json()
        name, args = call["name"], call["arguments"]
        if name == "obx_upload_file":
            pack = zipfile.ZipFile(io.BytesIO(base64.b64decode(args["file_content"])))
            route = next(r for r in ROUTES if any(r.encode() in pack.read(n) for n in pack.namelist()))
            return tool_text({"success": True, "data": {"url": "https://obx.example/%s.zip" % route}})
        assert name == "analyze_merge_optimize_material", name
        route = args["obxUrl"].rsplit("/", 1)[1][:-len(".zip")]
        with lock:
            received[route] += 1
        gate.hold()
        return tool_text({"success": True, "data": {"unique_key": "K-" + route}})

    gateway.reply("POST", "/mcp/proxy", 200, answer)
    argv = [program(sellbox), "--format", "json", "publishflow", "material-collect", "--batch", "--work_dir",
            str(work), "--submit", "--decoration-plan", "standard"]
    kill_when(sellbox, gateway, tmp_path, argv, lambda: sum(received.values()) > 0)
    gate.opened()
    cut_off = set(received)
    r = subprocess.run(argv, env=dict(sellbox.env, **gateway.env()), cwd=tmp_path, capture_output=True, text=True,
                       timeout=120 * SLOWDOWN)
    assert r.returncode == 11, r.stdout + r.stderr
    err = json.loads(r.stdout)["error"]
    assert err["reason"] == "remote_write_outcome_unknown"
    unknown = {u["name"] for u in err["details"]["outcomeUnknown"]}
    submitted = {s["name"] for s in err["details"]["submitted"]}
    assert cut_off <= unknown and not unknown & submitted and unknown | submitted == set(ROUTES)
    assert all(n <= 1 for n in received.values()), received
    assert all(received[route] == 1 for route in submitted), received


# Every batch stage, the tool whose refusal fails a route there (None: the
# fault is local, made by `spoil`), and its own arguments.
BATCH_STAGES = [
    ("material-extract", None, ()),
    ("material-collect", "obx_upload_file", ("--submit", "--decoration-plan", "standard")),
    ("fetch-material-result", "query_material_analysis_result", ()),
    ("publish-from-json", "new_publish_product", ()),
    ("render-product-excel", None, ()),
]


@pytest.fixture
def refusing_cloud(cloud):
    """The cloud above, refusing the next `refusals[tool]` calls of a tool
    (-1: every call) with the service's own words."""
    refusals = {}
    served = cloud._replies[("POST", "/mcp/proxy")][1]
    lock = threading.Lock()

    def answer(request):
        name = request.json()["name"]
        with lock:
            left = refusals.get(name, 0)
            if left:
                refusals[name] = left - 1 if left > 0 else -1
                return tool_text({"success": False, "errorMsg": "额度不足"})
        return served(request)

    cloud.reply("POST", "/mcp/proxy", 200, answer)
    cloud.refusals = refusals
    return cloud


def spoil(work, stage, route):
    """A local fault that fails `route` at `stage`; returns its undoing."""
    if stage == "material-extract":
        kept = {f.name: f.read_bytes() for f in (work / route).iterdir() if f.is_file()}
        for f in (work / route).iterdir():
            if f.is_file():
                f.unlink()
        (work / route / "empty.txt").write_text("")

        def undo():
            (work / route / "empty.txt").unlink()
            for name, body in kept.items():
                (work / route / name).write_bytes(body)
        return undo
    receipt = work / route / "publish_items" / "item_001.receipt.json"
    body = receipt.read_text()
    doc = json.loads(body)
    doc["productId"] = "77x"
    receipt.write_text(json.dumps(doc))
    return lambda: receipt.write_text(body)


@pytest.mark.parametrize("at", range(len(BATCH_STAGES)), ids=[s[0] for s in BATCH_STAGES])
def test_a_stage_that_made_no_route_fails_one_that_made_some_says_how_many(sellbox, refusing_cloud, cdn, tmp_path, at):
    cloud, routes = refusing_cloud, ROUTES[:2]
    work = split_work(tmp_path, routes)

    def run(command, args):
        return sellbox.run("--format", "json", "publishflow", command, "--batch", "--work_dir", str(work), *args,
                           env=cloud.env(), timeout=120 * SLOWDOWN)

    for command, _, args in BATCH_STAGES[:at]:
        ok_data(run(command, args))
        if command == "material-extract":
            for r in routes:
                (work / r / "result" / "image_list.json").write_text(json.dumps([cdn.url("/%s.png" % r)]))
    command, tool, args = BATCH_STAGES[at]

    # Every route failed: the stage ends 1 naming it, the routes in the details.
    undo = []
    if tool:
        cloud.refusals[tool] = -1
    else:
        undo = [spoil(work, command, r) for r in routes]
    r = run(command, args)
    details = reported_failure(r)
    assert details["outcomeCounts"]["made"] == 0 and details["outcomeCounts"]["failed"] == 2, details
    assert sorted(f["name"] for f in details["failed"]) == routes
    err = json.loads(r.stdout)["error"]
    assert err["subreason"] == "all_routes_failed" and "made nothing: 0 of 2 made, 2 failed" in err["message"], err

    # One route made: a success that says one of two.
    if tool:
        cloud.refusals[tool] = 1
    else:
        undo.pop()()
    data = ok_data(run(command, args))
    counts = data["outcomeCounts"]
    assert (counts["total"], counts["made"], counts["failed"]) == (2, 1, 1), data
    assert counts["summary"] == "1 of 2 made, 1 failed" and "reason" not in counts

    # Every route made, then a rerun with nothing left to make: both stay 0.
    if tool:
        cloud.refusals[tool] = 0
    else:
        undo.pop()()
    for _ in range(2):
        data = ok_data(run(command, args))
        assert data["outcomeCounts"]["made"] == 2 and data["failed"] == [], data


# A refused analysis read, in the forms the service gives it, fails the route
# with the service's words: never work in progress to poll.
@pytest.mark.parametrize("refusal", [
    {"success": "0", "businessSuccess": False, "errorMsg": "解析任务不存在"},
    {"success": True, "data": {"businessSuccess": False, "errorMsg": "解析任务不存在"}},
], ids=["flags", "inner"])
def test_a_refused_analysis_read_is_a_failure_not_pending(sellbox, cloud, cdn, tmp_path, refusal):
    routes = ROUTES[:2]
    work = split_work(tmp_path, routes)
    stage(sellbox, cloud, "material-extract", work)
    for r in routes:
        (work / r / "result" / "image_list.json").write_text(json.dumps([cdn.url("/%s.png" % r)]))
    stage(sellbox, cloud, "material-collect", work, "--submit", "--decoration-plan", "standard")
    served = cloud._replies[("POST", "/mcp/proxy")][1]

    def answer(request):
        if request.json()["name"] == "query_material_analysis_result":
            return tool_text(refusal)
        return served(request)

    cloud.reply("POST", "/mcp/proxy", 200, answer)
    r = sellbox.run("--format", "json", "publishflow", "fetch-material-result", "--batch", "--work_dir", str(work),
                    env=cloud.env(), timeout=120 * SLOWDOWN)
    details = reported_failure(r)
    assert details["outcomeCounts"]["made"] == 0 and details["outcomeCounts"]["failed"] == 2, details
    assert details.get("pending") in (None, []) and "retry_after_ms" not in details
    assert all("解析任务不存在" in f["error"] for f in details["failed"]), details["failed"]
    assert len(names(cloud, "query_material_analysis_result")) == 2
