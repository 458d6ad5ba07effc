"""Whole runs of the competitor-analysis workflow through the binary on the
fake gateway, each step taken exactly as the run hands it out in
`next_action.command_args`, as an agent would."""

import hashlib
import json
import pathlib

from e2e_support import read_xlsx_sheet

from test_competitor_fetch_suppliers import (  # noqa: F401  (rankings is a fixture)
    GROUP, SEED, SUPPLIER_TOOL, data_of, error_of, ranking, rankings)

CATEGORY_TOOL = next(t for t in SEED if t["name"] == "data_compass_category_infer")
FOUND = {"success": True, "data": {"cateId": 127726, "cateLevel": 3, "catePath": "a/b/c"}}


def serve_category_and_rankings(gateway):
    gateway.serve_tools([CATEGORY_TOOL, SUPPLIER_TOOL])
    gateway.replies["rec_ord_amt"] = ranking("acme", "brightco", "lumen", "nova")
    gateway.reply("POST", "/mcp/proxy", 200, lambda request: FOUND if request.json()["name"] == CATEGORY_TOOL["name"]
                  else gateway.replies.get(request.json()["arguments"]["orderBy"], ranking()))


def follow(sellbox, step, limit=12):
    """Runs the handed-out commands until the run stops handing one out;
    returns the last data and the ids of the actions taken."""
    taken = []
    data = step
    while data.get("next_action", {}).get("command_args") and len(taken) < limit:
        action = data["next_action"]
        taken.append(action["id"])
        data = data_of(sellbox.run(*action["command_args"][1:], timeout=240))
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
