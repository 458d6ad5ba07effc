"""Remote writes guarded by a claim, tried as a seller's agent runs them:
identical runs launched together against a marketplace that answers at once,
quickly or slowly, an interrupt in the middle of a run, and a 5xx answer."""

import json
import random
import signal
import subprocess
import threading
import time

import pytest

from e2e_support import SLOWDOWN, wait_for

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


def test_an_interrupted_apply_leaves_the_unsent_groups_to_the_rerun(sellbox, gateway):
    """One SIGINT while the first draft group is in flight: that group gets
    its answer, the two never started are not sent and leave no claim, the
    run ends 130, and the rerun sends just those two."""
    from test_optimize_apply import DRAFT_TOOLS, PRODUCT, Tools, done, prepared, state_dir
    tools = Tools(gateway, query_product_diagnosis_optimize_result=done())
    before = prepared(sellbox, gateway, "all")
    tools.delays = {DRAFT_TOOLS[0]: 1.0 * SLOWDOWN}
    proc = start(sellbox, gateway, ["optimizeflow", "apply", "--productId", PRODUCT], sellbox.home)
    wait_for(lambda: DRAFT_TOOLS[0] in tools.names()[before:], timeout=20)
    proc.send_signal(signal.SIGINT)
    code, out = finish([proc])[0]
    assert code == 130, out
    err = json.loads(out)["error"]
    assert err["subreason"] == "apply_interrupted", err
    assert [g["group"] for g in err["details"]["notSent"]] == ["trade", "detail"]
    assert sorted(p.name for p in state_dir(sellbox).glob("*.claim")) == []
    record = json.loads((state_dir(sellbox) / "apply-result.json").read_text())["groups"]
    assert {g: r["status"] for g, r in record.items()} == {"basicInfo": "applied"}

    tools.delays = {}
    rerun = subprocess.run([str(sellbox.binary), "--format", "json", "optimizeflow", "apply", "--productId", PRODUCT],
                           env=dict(sellbox.env, **gateway.env()), capture_output=True, text=True, timeout=60)
    assert rerun.returncode == 0, rerun.stdout + rerun.stderr
    assert sorted(json.loads(rerun.stdout)["applied"]) == ["basicInfo", "detail", "trade"]
    sent = [n for n in tools.names()[before:] if n in DRAFT_TOOLS]
    assert sorted(sent) == sorted(DRAFT_TOOLS)  # each group exactly once in all
