"""`optimizeflow apply --result-file`: the three-way compilation on a state
directory prepared by hand, where nothing reaches the gateway: a result with
no change ends "completed" with only preview.json written, and a result that
does not compile ends "pending_fix" with its errors and writes nothing."""

import json
import os

from e2e_support import SLOWDOWN, ok_data

PRODUCT = "1601796199222"


def prepare_state(sellbox, items, context):
    state = sellbox.home / ".sellbox" / "optimize" / PRODUCT
    state.mkdir(parents=True)
    (state / "items.json").write_text(json.dumps(items), encoding="utf-8")
    (state / "context.json").write_text(json.dumps(context), encoding="utf-8")
    return state


def apply(sellbox, tmp_path, result, gateway):
    result_file = tmp_path / "result.json"
    result_file.write_text(json.dumps(result, ensure_ascii=False), encoding="utf-8")
    return sellbox.run("--format", "json", "optimizeflow", "apply", "--productId", PRODUCT,
                       "--result-file", str(result_file), env=gateway.env(), timeout=60 * SLOWDOWN)


def test_the_changed_group_is_compiled_and_sent(sellbox, gateway, tmp_path):
    state = prepare_state(
        sellbox,
        {"items": [{"itemType": "text", "optimizeCommand": "optimizeTitleAndAttr", "fields": ["title"]}]},
        {"basicInfo": {"productTitle": "Steel rack"}, "detail": {"productSellingPoint": "p"}})
    gateway.reply("POST", "/mcp/proxy", 200,
                  {"success": True, "data": {"content": [{"type": "text", "text": json.dumps({"success": True})}]}})
    # The result as a JSON text under `data`, its groups under `result`.
    data = ok_data(apply(sellbox, tmp_path, {"data": json.dumps({"result": {
        "basicInfo": {"productTitle": "Steel rack"}, "detail": {"productSellingPoint": "new | points\nline"}}})},
        gateway))
    edit = json.loads((state / "edit-detail.json").read_text(encoding="utf-8"))
    assert edit == {"productId": int(PRODUCT), "productSellingPoint": "new | points\nline"}
    assert not (state / "edit-basicInfo.json").exists()
    assert [(c["name"], c["arguments"]) for c in gateway.tool_calls()] == [("product_edit_draft_detail", edit)]
    preview = json.loads((state / "preview.json").read_text(encoding="utf-8"))
    # The title item got nothing: the title was already the proposed one.
    assert preview["itemOutcomes"][0]["status"] == "empty"
    assert "| detail | productSellingPoint | REPLACE | p | new \\| points line |" in preview["preview"]
    assert data["preview"] == preview["preview"]


def test_completed_when_nothing_is_to_be_written(sellbox, gateway, tmp_path):
    state = prepare_state(sellbox, [], {"basicInfo": {"productTitle": "Steel rack"}})
    data = ok_data(apply(sellbox, tmp_path, {"basicInfo": {"productTitle": "Steel rack"}, "extra": 1}, gateway))
    assert data["status"] == "completed" and data["valid"] is True
    assert data["editParamFiles"] == {} and data["itemOutcomes"] is None
    assert data["preview"] == "（无字段级改动）"
    assert data["editUrl"].startswith("https://") and data["editUrl"].endswith(f"/product/publish.htm?itemId={PRODUCT}")
    assert "requestKey" not in data
    assert data["warnings"] == ["basicInfo.productTitle 与当前值一致，已跳过",
                                "result.extra 不在回写白名单（basicInfo/trade/detail），已忽略",
                                "result 中无可回写的编辑字段"]
    assert sorted(os.listdir(state)) == ["context.json", "items.json", "preview.json"]
    assert gateway.tool_calls() == []


def test_a_result_that_does_not_compile_writes_nothing(sellbox, gateway, tmp_path):
    state = prepare_state(sellbox, [], {"basicInfo": {"images": ["a", "b"]}})
    data = ok_data(apply(sellbox, tmp_path, {"basicInfo": {
        "productTitle": "New", "images": [{"operationType": "EDIT", "newImageUrl": "u"}]}}, gateway))
    assert data["status"] == "pending_fix"
    assert data["message"] == "result 编译失败，未产出编辑参数"
    assert data["details"]["errors"] == [
        "basicInfo.images 第 0 项 EDIT 缺少 originalImageUrl 且无法按 imageIndex 对位补齐，无法编译: "
        "map[newImageUrl:u operationType:EDIT]"]
    assert sorted(os.listdir(state)) == ["context.json", "items.json"]
    assert gateway.tool_calls() == []
