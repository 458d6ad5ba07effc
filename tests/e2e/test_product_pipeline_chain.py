"""The product road end to end on one fake gateway: material collected and
submitted, the analysis result fetched into the work directory, its item
published once, and a rerun that publishes nothing twice."""

import json

from e2e_support import ok_data
from test_material_collect import OBX_URL, answer_per_tool, cdn, collect, tool_reply, write_result  # noqa: F401
from test_material_fetch import RESULT, fetch, query_reply
from test_publish_from_json import item, publish


def test_collected_material_is_fetched_and_published_once(sellbox, gateway, cdn, tmp_path):  # noqa: F811
    served = ("[%s]" % item("Pump")).encode()
    gateway.reply("GET", RESULT, 200, served)
    answer_per_tool(gateway, {
        "obx_upload_file": tool_reply({"url": OBX_URL}),
        "analyze_merge_optimize_material": tool_reply({"success": True, "data": {"unique_key": "K-7"}}),
        "query_material_analysis_result": query_reply(gateway.url + RESULT),
        "new_publish_product": tool_reply({"success": True, "data": {"productId": "880001", "finalScore": 4}}),
    })
    work = tmp_path / "w"
    write_result(work, [cdn.url("/a.jpg")])

    submitted = ok_data(collect(sellbox, gateway, work, "--submit"))
    key = submitted["uniqueRequestId"]
    assert key == "K-7" and submitted["obxUrl"] == OBX_URL, submitted

    product = work / "product.json"
    fetched = ok_data(fetch(sellbox, gateway, "--out", str(product), key=key))
    assert (fetched["status"], fetched["productJsonPath"], fetched["itemCount"]) == ("done", str(product), 1)
    assert product.read_bytes() == served
    assert gateway.tool_calls()[-1]["arguments"] == {"uniqueRequestId": key}

    published = ok_data(publish(sellbox, gateway, "--input", str(product)))
    assert (published["status"], published["succeeded"], published["failed"]) == ("done", 1, 0), published
    assert [c["name"] for c in gateway.tool_calls()] == [
        "obx_upload_file", "analyze_merge_optimize_material", "query_material_analysis_result",
        "new_publish_product"]
    material = json.loads(gateway.tool_calls()[-1]["arguments"]["material"])
    assert material["basicInfo"]["productTitle"] == "Pump"
    receipt = json.loads((work / "publish_items" / "item_001.receipt.json").read_text())
    assert receipt["productId"] == "880001"

    calls = len(gateway.tool_calls())
    again = ok_data(publish(sellbox, gateway, "--input", str(product)))
    assert len(gateway.tool_calls()) == calls
    [entry] = again["results"]
    assert entry["reusedReceipt"] is True and entry["productId"] == "880001"
