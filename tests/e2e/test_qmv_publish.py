"""`ulvo-qmv publishflow publish-from-json` on the fake gateway serving the
qmv tool listing: items published at most once under claims and receipts
bound to the account scope and catalog, outcomes that cannot be proven
blocking every later run, and batch publishing over the checkpointed
pipeline state of a split work directory."""

import json
import pathlib
import subprocess
import threading

import pytest

from e2e_support import SLOWDOWN, error_with, ok_data, past_the_answers_tick, program, wait_for
from fake_gateway import FakeGateway

E2E = pathlib.Path(__file__).parent
SEED = json.loads((E2E.parents[1] / "src" / "mcpadapter" / "qmv" / "seed_tools.json").read_text())["tools"]
TRACE = json.dumps({"traceId": "t-1", "connectId": "veltrix:12345"})
ROUTES = ("shoe-a", "shoe-b", "shoe-c")
STATE = pathlib.Path(".sellbox") / "ulvo-qmv" / "pipeline_state.json"


def listing(tools):
    return {"success": True, "data": {"tools": tools, "total": len(tools)}}


def tool_text(body):
    return {"success": True, "data": {"content": [{"type": "text", "text": json.dumps(body)}]}}


def product(title):
    return {"basicInfo": {"productTitle": title, "images": ["https://img.example/%s.jpg" % title]},
            "trade": {"sku": [{"skuAttributes": [{"attrName": "Color", "attrValue": "Red"}], "price": "9.5"}]}}


class Market:
    """Answers the qmv procedures: material results by task id, and publish
    calls with `publish` (a callable of the material, or a (status, body)
    pair such as (RESET, None))."""

    def __init__(self, gateway):
        self.gateway = gateway
        self.results = {}
        self.publish = lambda material: (200, tool_text({"productId": "p-" + material["basicInfo"]["productTitle"]}))
        self.hold = None  # an Event a publish call waits for
        gateway.reply("GET", "/mcp/proxy/tools", 200, listing(SEED))
        gateway.reply("POST", "/mcp/proxy", 200, self._answer)

    def _answer(self, request):
        call = request.json()
        name, args = call["name"], call.get("arguments") or {}
        if name == "qmv_query_material_analysis_result":
            return tool_text(self.results.get(int(args["taskId"])))
        if name == "qmv_new_publish_product":
            if self.hold is not None:
                self.hold.wait(20)
            status, body = self.publish(json.loads(args["material"]))
            assert status == 200, "non-200 answers go through gateway.script"
            return body
        return tool_text({})

    def publish_calls(self):
        return [c for c in self.gateway.tool_calls() if c["name"] == "qmv_new_publish_product"]

    def env(self):
        return dict(self.gateway.env(), TARVO_TRACE_CONTEXT=TRACE)


@pytest.fixture
def market(gateway):
    return Market(gateway)


def flow(sellbox, market, *args, cwd=None):
    argv = [program(sellbox), "ulvo-qmv", "publishflow", *args]
    env = dict(sellbox.env, **market.env())
    return subprocess.run(argv, env=env, cwd=str(cwd) if cwd else None, capture_output=True, text=True, timeout=60 * SLOWDOWN)


def error_of(result, exit_code):
    return error_with(result, exit_code)


def work_dir(tmp_path, market, routes=ROUTES):
    """A split work directory whose routes each have a finished analysis task."""
    work = tmp_path / "work"
    work.mkdir()
    (work / "split_manifest.json").write_text(json.dumps({"products": [{"dir": "split/" + r} for r in routes]}))
    task_map = {r: 700 + n for n, r in enumerate(routes)}
    for r, task in task_map.items():
        market.results[task] = product(r)
    (tmp_path / "tasks.json").write_text(json.dumps(task_map))
    return work


def fetch_batch(sellbox, market, work, *extra):
    return flow(sellbox, market, "fetch-material-result", "--batch", "--work_dir", str(work), *extra)


def publish_batch(sellbox, market, work, *extra):
    return flow(sellbox, market, "publish-from-json", "--batch", "--work_dir", str(work), "--yes", *extra)


def fetched(sellbox, market, tmp_path, work):
    """A first batch fetch of every route with the task map."""
    ok_data(fetch_batch(sellbox, market, work, "--task-map", "@" + str(tmp_path / "tasks.json")))


def single(tmp_path, title="Lamp"):
    path = tmp_path / "product.json"
    path.write_text(json.dumps(product(title)))
    return path


def receipt_of(path):
    return json.loads(pathlib.Path(str(path) + ".ulvo-qmv.receipt.json").read_text())


def test_a_batch_is_fetched_published_once_and_a_rerun_publishes_nothing(sellbox, market, tmp_path):
    work = work_dir(tmp_path, market)
    first = ok_data(fetch_batch(sellbox, market, work, "--task-map", "@" + str(tmp_path / "tasks.json")))
    assert first["ready"] is True and first["counts"] == {"done": 3}

    published = ok_data(publish_batch(sellbox, market, work))
    assert published == {"status": "checkpointed", "ready": True, "stage": "publish", "batchIndex": 1,
                         "batchTotal": 1, "selectedCount": 3, "counts": {"succeeded": 3},
                         "outcomeCounts": {"total": 3, "made": 3, "failed": 0, "pending": 0, "skipped": 0,
                                           "summary": "3 of 3 made"}}
    titles = sorted(json.loads(c["arguments"]["material"])["basicInfo"]["productTitle"]
                    for c in market.publish_calls())
    assert titles == sorted(ROUTES)
    state = json.loads((work / STATE).read_text())
    assert {r: e["publish_status"] for r, e in state["routes"].items()} == dict.fromkeys(ROUTES, "succeeded")
    for r in ROUTES:
        receipt = receipt_of(work / r / "product.json")
        assert receipt["status"] == "succeeded" and receipt["productId"] == "p-" + r
        assert receipt["scope_hash"] == state["scope_hash"] and receipt["catalog_revision"] == state["catalog_revision"]
    assert oct((work / STATE).stat().st_mode & 0o777) == "0o600"

    # A rerun, even a forced one, makes no remote publish call.
    assert ok_data(publish_batch(sellbox, market, work))["ready"] is True
    assert ok_data(publish_batch(sellbox, market, work, "--force"))["counts"] == {"succeeded": 3}
    assert len(market.publish_calls()) == 3
    assert not (work / (str(STATE) + ".claim")).exists()


def test_batch_publish_without_state_is_refused_and_leaves_no_claim(sellbox, market, tmp_path):
    work = work_dir(tmp_path, market)
    err = error_of(publish_batch(sellbox, market, work), 30)
    assert err["message"].endswith("QMV batch state is missing")
    assert not (work / (str(STATE) + ".claim")).exists()
    assert market.publish_calls() == []


def test_a_present_claim_blocks_the_item_without_a_call(sellbox, market, tmp_path):
    path = single(tmp_path)
    claim = pathlib.Path(str(path) + ".ulvo-qmv.receipt.json.claim")
    claim.write_text("")
    err = error_of(flow(sellbox, market, "publish-from-json", "--input", str(path), "--yes"), 11)
    assert err["reason"] == "qmv_publish_outcome_ambiguous"
    assert market.publish_calls() == [] and claim.exists()


@pytest.mark.parametrize("answer", [
    (200, tool_text({"totalCount": 3, "publishedCount": 2, "results": []})),
    (FakeGateway.RESET, None),
], ids=["two of three published", "connection reset"])
def test_an_unprovable_outcome_is_ambiguous_and_blocks_later_runs(sellbox, market, tmp_path, answer):
    path = single(tmp_path)
    market.gateway.script("POST", "/mcp/proxy", [answer])
    first = flow(sellbox, market, "publish-from-json", "--input", str(path), "--yes")
    err = error_of(first, 11)
    assert err["reason"] == "qmv_publish_outcome_ambiguous"
    assert receipt_of(path)["status"] == "ambiguous"
    assert len(market.gateway.tool_calls()) == 1

    market.gateway.script("POST", "/mcp/proxy", [(200, tool_text({"productId": "p-1"}))])
    for extra in ((), ("--retry-business-failed",)):
        again = flow(sellbox, market, "publish-from-json", "--input", str(path), "--yes", *extra)
        assert error_of(again, 11)["reason"] == "qmv_publish_outcome_ambiguous"
    assert len(market.gateway.tool_calls()) == 1
    assert receipt_of(path)["status"] == "ambiguous"


def test_a_second_run_reuses_the_receipt_without_a_call(sellbox, market, tmp_path):
    path = single(tmp_path)
    first = ok_data(flow(sellbox, market, "publish-from-json", "--input", str(path), "--yes"))
    assert first["status"] == "done" and first["results"][0]["status"] == "succeeded"
    again = ok_data(flow(sellbox, market, "publish-from-json", "--input", str(path), "--yes"))
    assert again["results"][0]["status"] == "reused"
    assert again["results"][0]["result"] == first["results"][0]["result"] == {"productId": "p-Lamp"}
    assert len(market.publish_calls()) == 1
    sent = market.publish_calls()[0]["arguments"]
    assert sent["publishType"] == "product" and json.loads(sent["material"])["basicInfo"]["productTitle"] == "Lamp"


def test_a_changed_catalog_revision_refuses_the_state(sellbox, market, tmp_path):
    work = work_dir(tmp_path, market)
    fetched(sellbox, market, tmp_path, work)
    assert ok_data(publish_batch(sellbox, market, work, "--dirs", "shoe-a"))["counts"] == {"succeeded": 1}
    before = (work / STATE).read_bytes()

    changed = [dict(t, description=t.get("description", "") + " (revised)") if t["name"] == "qmv_predict_category"
               else t for t in SEED]
    market.gateway.reply("GET", "/mcp/proxy/tools", 200, listing(changed))
    err = error_of(publish_batch(sellbox, market, work), 30)
    assert err["message"].endswith("QMV batch state does not match this invocation")
    assert (work / STATE).read_bytes() == before
    assert not (work / (str(STATE) + ".claim")).exists()
    assert len(market.publish_calls()) == 1


def test_two_batch_runs_at_once_one_is_refused(sellbox, market, tmp_path):
    work = work_dir(tmp_path, market)
    fetched(sellbox, market, tmp_path, work)
    market.hold = threading.Event()
    argv = [program(sellbox), "ulvo-qmv", "publishflow", "publish-from-json", "--batch", "--work_dir", str(work),
            "--yes"]
    first = subprocess.Popen(argv, env=dict(sellbox.env, **market.env()), stdout=subprocess.PIPE,
                             stderr=subprocess.PIPE, text=True)
    try:
        wait_for(lambda: market.publish_calls() or first.poll() is not None, timeout=30 * SLOWDOWN)
        assert first.poll() is None, "the first run ended before it published"
        err = error_of(publish_batch(sellbox, market, work), 30)
        assert err["subreason"] == "batch_claim_exists"
    finally:
        market.hold.set()
        out, errs = first.communicate(timeout=60 * SLOWDOWN)
    assert first.returncode == 0, out + errs
    assert json.loads(out)["success"] is True
    assert len(market.publish_calls()) == 3


@pytest.mark.parametrize("target, message", [
    ("shoe-c/publish_items/envelope.json", "workflow-managed directory conflicts with --output"),
    ("shoe-b/product.json", "workflow artifact path conflicts with --output"),
    (".sellbox/ulvo-qmv/pipeline_state.json.claim", "workflow artifact path conflicts with --output"),
])
def test_output_may_not_hit_a_managed_path(sellbox, market, tmp_path, target, message):
    work = work_dir(tmp_path, market)
    err = error_of(publish_batch(sellbox, market, work, "--dirs", "shoe-a", "--output", str(work / target)), 30)
    assert err["message"].endswith(message)
    assert not (work / ".sellbox").exists() and market.publish_calls() == []


def test_a_batch_that_made_no_route_fails_and_one_that_made_some_says_how_many(sellbox, market, tmp_path):
    work = work_dir(tmp_path, market, routes=ROUTES[:2])
    tasks = "@" + str(tmp_path / "tasks.json")
    # Every analysis result is unusable: the fetch made no route.
    market.results = {700: "not json {", 701: "not json {"}
    err = error_with(fetch_batch(sellbox, market, work, "--task-map", tasks), 1, "command_reported_failure",
                     "all_routes_failed")
    assert err["details"]["outcomeCounts"]["failed"] == 2 and err["details"]["counts"] == {"error": 2}
    market.results[700] = product(ROUTES[0])
    partial = ok_data(fetch_batch(sellbox, market, work))
    assert partial["outcomeCounts"]["summary"] == "1 of 2 made, 1 failed"
    market.results[701] = product(ROUTES[1])
    assert ok_data(fetch_batch(sellbox, market, work))["ready"] is True

    # The service refuses every route: the publish made none.
    market.publish = lambda material: (200, tool_text({"totalCount": 1, "publishedCount": 0, "results": []}))
    err = error_with(publish_batch(sellbox, market, work), 1, "command_reported_failure", "all_routes_failed")
    assert err["details"]["counts"] == {"business_failed": 2}
    market.publish = lambda material: (200, tool_text({"productId": "p-1"}) if material["basicInfo"]["productTitle"]
                                       == ROUTES[0] else tool_text({"totalCount": 1, "publishedCount": 0,
                                                                    "results": []}))
    past_the_answers_tick()  # the retry is a deliberate rerun of the identical publish
    partial = ok_data(publish_batch(sellbox, market, work, "--retry-business-failed"))
    assert partial["counts"] == {"business_failed": 1, "succeeded": 1}
    assert partial["outcomeCounts"]["summary"] == "1 of 2 made, 1 failed"
