"""The result fetch stage end to end: the analysis query answered by the
fake gateway, which also serves the result file as a loopback CDN."""

import json
import os
import time

import pytest

from e2e_support import SLOWDOWN, ok_data

RESULT = "/obx/result/product.json"


def query_reply(model):
    """The gateway's answer of query_material_analysis_result in the new
    format: the business object as text content."""
    return {"success": True, "data": {"content": [{"type": "text", "text": json.dumps({"success": True,
                                                                                          "model": model})}]}}


def fetch(sellbox, gateway, *args, key="K1", timeout=60 * SLOWDOWN):
    return sellbox.run("--format", "json", "publishflow", "fetch-material-result", "--uniqueRequestId", key, *args,
                       env=gateway.env(), timeout=timeout)


@pytest.mark.parametrize("scene, seconds", [("initial", 20), ("merge", 10)])
def test_pending_suggests_the_scene_interval(sellbox, gateway, tmp_path, scene, seconds):
    gateway.reply("POST", "/mcp/proxy", 200, query_reply(None))
    out = tmp_path / "p.json"
    data = ok_data(fetch(sellbox, gateway, "--out", str(out), "--scene", scene))
    assert data == {"status": "pending_dependency", "ready": False, "message": "素材解析仍在处理中",
                    "next_step": "等待 %d 秒后重试本命令(相同参数)" % seconds, "retry_after_ms": seconds * 1000,
                    "uniqueRequestId": "K1"}
    calls = gateway.tool_calls()
    assert [(c["name"], c["arguments"]) for c in calls] == [("query_material_analysis_result",
                                                              {"uniqueRequestId": "K1"})]
    assert not out.exists()


def test_done_stores_the_served_bytes_and_reports_cloud_results(sellbox, gateway, tmp_path):
    served = (b'[{"product": {"basicInfo": {"productTitle": "Cup"}, "trade": {"sku": [{"unitPrice": 12.50}]}},\n'
              b'  "publish_result": {"success": true, "model": {"productId": "880001", "finalScore": 61}}},\n'
              b' {"basicInfo": {"productTitle": "Plate \\u00e9"}}]')
    gateway.reply("GET", RESULT, 200, served)
    gateway.reply("POST", "/mcp/proxy", 200,
                  query_reply(json.dumps({"cover": gateway.url + "/obx/cover.png", "file": gateway.url + RESULT})))
    out = tmp_path / "route" / "product.json"
    data = ok_data(fetch(sellbox, gateway, "--out", str(out)))
    assert data == {"status": "done", "productJsonPath": str(out), "itemCount": 2, "obxJsonUrl": gateway.url + RESULT,
                    "uniqueRequestId": "K1",
                    "publishResults": [{"index": 1, "productId": "880001", "success": True, "publishType": "draft",
                                        "publishTypeSource": "derived_from_quality_score", "finalScore": 61}],
                    "succeeded": 1, "failed": 0, "total": 1}
    assert out.read_bytes() == served
    assert oct(os.stat(out).st_mode & 0o777) == "0o644"
    assert os.listdir(out.parent) == ["product.json"]


@pytest.mark.parametrize("status, attempts, hint", [
    (403, 1, "OBX 地址被拒绝(可能已过期或签名失效)"),
    (502, 4, "网络或 OBX 侧故障(已在进程内有界重试后仍失败)"),
])
def test_refused_download_is_tried_once_and_a_failing_one_four_times(sellbox, gateway, tmp_path, status,
                                                                      attempts, hint):
    gateway.reply("GET", RESULT, status, {"error": "no"})
    gateway.reply("POST", "/mcp/proxy", 200, query_reply(gateway.url + RESULT))
    out = tmp_path / "product.json"
    r = fetch(sellbox, gateway, "--out", str(out))
    assert r.returncode == 10, r.stdout + r.stderr
    err = json.loads(r.stdout)["error"]
    assert err["reason"] == "material_json_download_failed"
    assert err["next_action"].startswith(hint), err
    assert "HTTP %d" % status in err["message"], err
    gets = gateway.received("GET", RESULT)
    assert len(gets) == attempts
    if attempts > 1:
        gaps = [round(b.at - a.at) for a, b in zip(gets, gets[1:])]
        assert gaps == [1, 2, 4]
    assert not out.exists()


def test_wait_ends_in_timeout_with_the_key_still_valid(sellbox, gateway, tmp_path):
    gateway.reply("POST", "/mcp/proxy", 200, query_reply(None))
    started = time.monotonic()
    data = ok_data(fetch(sellbox, gateway, "--out", str(tmp_path / "p.json"), "--wait", "--wait-timeout", "2s"))
    elapsed = time.monotonic() - started
    assert data["status"] == "timeout" and data["ready"] is False
    assert data["message"] == "等待 2s 后云端素材处理仍在进行中"
    assert data["waitTimeoutMs"] == 2000 and data["uniqueRequestId"] == "K1"
    assert "禁止重新提交素材" in data["next_step"]
    # One query at the start and one at the deadline.
    assert len(gateway.tool_calls()) == 2
    # It ends at its deadline, not after polling on.
    assert 2 <= elapsed < 20 * SLOWDOWN


def test_bad_parameters_halt_without_a_call(sellbox, gateway, tmp_path):
    r = fetch(sellbox, gateway, "--out", str(tmp_path / "p.json"), "--scene", "Merge")
    data = ok_data(r)
    assert data["status"] == "pending_fix" and data["message"] == "scene 参数值非法: Merge"
    data = ok_data(fetch(sellbox, gateway, "--out", str(tmp_path / "p.json"), "--wait-timeout", "0s"))
    assert data["message"] == "wait_timeout 参数值非法: 0s"
    assert gateway.tool_calls() == []
