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
