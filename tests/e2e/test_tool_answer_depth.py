"""One tool answer, one reading: the gateway relays a tool's own envelope
either as a content text or as an object, and the catalog command and the
workflows that call the same tool read the same answer out of both."""

import json

import pytest

from competitor_support import SEED, data_of, write_scope_ready_run
from e2e_support import SLOWDOWN, ok_data

CATEGORY_TOOL = next(t for t in SEED if t["name"] == "data_compass_category_infer")
SCORE_TOOL = next(t for t in SEED if t["name"] == "get_product_score_detail")
PRODUCT = "1601796199222"
SCORE = {"finalScore": 4.2, "extend": {"extendProblemMap": {"price": True}, "ruleScoreMap": {"price": 0.2}}}

RELAYED = {
    "content text": lambda answer: {"success": True,
                                    "data": {"content": [{"type": "text", "text": json.dumps(answer)}]}},
    "tool envelope as object": lambda answer: {"success": True, "data": answer},
}


@pytest.mark.parametrize("relayed", list(RELAYED))
def test_the_category_answer_reads_the_same_in_the_catalog_and_the_competitor_run(sellbox, gateway, ws, relayed):
    sellbox.env.update(gateway.env())
    gateway.serve_tools([CATEGORY_TOOL])
    gateway.reply("POST", "/mcp/proxy", 200, RELAYED[relayed]({"success": True, "data": {"cateId": 127}}))
    catalog = ok_data(sellbox.run("ulvo", "product", "data-compass-category-infer", "--categoryDesc", "LED"))
    assert catalog["cateId"] == 127, catalog
    run = write_scope_ready_run(ws / "run")
    (run / "mcp-requests").mkdir()
    (run / "mcp-requests" / "category-infer.json").write_text(json.dumps({"categoryDesc": "LED"}))
    data = data_of(sellbox.run("workflow", "competitor-analysis", "infer-category", "--run-dir", str(run),
                               timeout=120 * SLOWDOWN))
    assert data["next_action"]["id"] == "fetch_supplier_candidates", data
    assert data["next_action"]["command_args"][4:6] == ["--cate-id", "127"], data


# The score tool's own envelope carries its answer under "model" or "data".
SCORE_ENVELOPES = {"data": ("finalScore",), "model": ("model", "finalScore")}


@pytest.mark.parametrize("relayed", list(RELAYED))
@pytest.mark.parametrize("key", list(SCORE_ENVELOPES))
def test_the_score_answer_reads_the_same_in_the_catalog_and_the_diagnosis(sellbox, gateway, relayed, key):
    gateway.serve_tools([SCORE_TOOL])
    gateway.reply("POST", "/mcp/proxy", 200, RELAYED[relayed]({"success": True, key: SCORE}))
    env = gateway.env()
    catalog = ok_data(sellbox.run("ulvo", "product", "get-score", "--productId", PRODUCT, env=env))
    for part in SCORE_ENVELOPES[key]:
        catalog = catalog[part]
    assert catalog == 4.2, catalog
    r = sellbox.run("--format", "json", "optimizeflow", "diagnose", "--productId", PRODUCT, env=env,
                    timeout=60 * SLOWDOWN)
    data = ok_data(r)
    assert data["branch"] == "repair", data
