"""`publishflow publish-from-json` on the fake gateway: one publish call per
item with receipts, reruns that publish nothing twice, an edited item
published again, a gateway without the tool, validate-only and cloud
envelopes."""

import json
import time

import pytest

from e2e_support import ok_data


def item(title, price="12.50"):
    return ('{"basicInfo": {"productTitle": "%s", "images": ["https://cdn/x.jpg"]}, '
            '"trade": {"sku": [{"skuAttributes": [{"n": "c", "v": "red"}], "unitPrice": %s}]}}' % (title, price))


def tool_text(body):
    return {"success": True, "data": {"content": [{"type": "text", "text": json.dumps(body)}]}}


@pytest.fixture
def marketplace(gateway):
    """Answers new_publish_product with a product id per title."""
    ids = {}

    def answer(request):
        material = json.loads(request.json()["arguments"]["material"])
        title = material["basicInfo"]["productTitle"]
        ids.setdefault(title, str(880000 + len(ids)))
        return tool_text({"success": True, "data": {"productId": ids[title], "finalScore": 4}})

    gateway.reply("POST", "/mcp/proxy", 200, answer)
    return gateway


def publish(sellbox, gateway, *args):
    return sellbox.run("--format", "json", "publishflow", "publish-from-json", *args, env=gateway.env())


def published_titles(gateway, since=0):
    calls = gateway.tool_calls()[since:]
    assert all(c["name"] == "new_publish_product" for c in calls)
    return sorted(json.loads(c["arguments"]["material"])["basicInfo"]["productTitle"] for c in calls)


def test_items_are_published_once_with_receipts(sellbox, marketplace, tmp_path):
    product = tmp_path / "product.json"
    product.write_text("[%s, %s, %s]" % (item("A"), item("B"), item("C")), encoding="utf-8")
    data = ok_data(publish(sellbox, marketplace, "--input", str(product)))
    assert (data["status"], data["total"], data["succeeded"], data["failed"]) == ("done", 3, 3, 0)
    assert published_titles(marketplace) == ["A", "B", "C"]
    items = tmp_path / "publish_items"
    for n, entry in enumerate(data["results"], 1):
        assert entry["index"] == n and entry["itemJsonPath"] == str(items / ("item_%03d.json" % n))
        assert entry["publishType"] == "product" and entry["finalScore"] == 4
        receipt = json.loads((items / ("item_%03d.receipt.json" % n)).read_text())
        assert receipt["productId"] == entry["productId"] and len(receipt["fingerprint"]) == 16
    sent = json.loads(marketplace.tool_calls()[0]["arguments"]["material"])
    assert marketplace.tool_calls()[0]["arguments"]["publishType"] == "product"
    assert '"unitPrice":12.50' in (items / "item_001.json").read_text()
    assert sent["fulfillment"] == {} and sent["detail"] == {}

    # The same command again publishes nothing.
    calls = len(marketplace.tool_calls())
    again = ok_data(publish(sellbox, marketplace, "--input", str(product)))
    assert len(marketplace.tool_calls()) == calls
    assert [e["reusedReceipt"] for e in again["results"]] == [True, True, True]
    assert [e["productId"] for e in again["results"]] == [e["productId"] for e in data["results"]]

    # One edited item is published again, and only that one.
    product.write_text("[%s, %s, %s]" % (item("A"), item("B2"), item("C")), encoding="utf-8")
    edited = ok_data(publish(sellbox, marketplace, "--input", str(product)))
    assert published_titles(marketplace, calls) == ["B2"]
    assert "reusedReceipt" not in edited["results"][1] and edited["succeeded"] == 3


def test_an_item_is_known_by_its_value_whatever_was_published_between(sellbox, marketplace, tmp_path):
    """Its price spelled 9, 9.0 and 9e0 in turn, then another document
    published from the same folder, then the first again: one create each,
    and the item file keeps the price as written."""
    first, other = tmp_path / "a.json", tmp_path / "b.json"
    ids = []
    for price in ["9", "9.0", "9e0"]:
        first.write_text(item("Cup 1", price), encoding="utf-8")
        ids.append(ok_data(publish(sellbox, marketplace, "--input", str(first)))["results"][0]["productId"])
        assert '"unitPrice":%s' % price in (tmp_path / "publish_items" / "item_001.json").read_text()
    other.write_text(item("Cup 2", "9"), encoding="utf-8")
    ok_data(publish(sellbox, marketplace, "--input", str(other)))
    again = ok_data(publish(sellbox, marketplace, "--input", str(first)))["results"][0]
    assert published_titles(marketplace) == ["Cup 1", "Cup 2"]
    assert again["reusedReceipt"] is True and again["productId"] == ids[0] and len(set(ids)) == 1
    receipt = json.loads((tmp_path / "publish_items" / "item_001.receipt.json").read_text())
    assert receipt["productId"] == ids[0]


def test_what_killed_item_and_receipt_writes_left_is_removed_by_the_next_run(sellbox, marketplace, tmp_path):
    """Temporaries of an item file, receipt or claim write killed midway, in
    each form the writer names them, go with the next run; a stranger's
    files stay."""
    product = tmp_path / "product.json"
    product.write_text("[%s, %s]" % (item("A"), item("B")), encoding="utf-8")
    items = tmp_path / "publish_items"
    items.mkdir()
    left = ["item_001.receipt.json.tmp-12345678901234567", "item_002.receipt.json.tmp-0123456789abcdef.tmp",
            "item_001.json.0123456789abcdef.tmp", "item_002.publish.claim.fedcba9876543210.tmp"]
    strangers = ["notes.json.tmp-12345678901234567", "item_001.receipt.json.tmp-123456"]
    for name in left + strangers:
        (items / name).write_text("{\"productId\": \"half")
    data = ok_data(publish(sellbox, marketplace, "--input", str(product)))
    assert data["succeeded"] == 2 and published_titles(marketplace) == ["A", "B"]
    assert sorted(p.name for p in items.iterdir()) == sorted(
        strangers + ["item_001.json", "item_002.json", "item_001.receipt.json", "item_002.receipt.json",
                     "receipt_index"])


def test_a_gateway_without_the_tool_fails_every_item_once(sellbox, gateway, tmp_path):
    gateway.reply("POST", "/mcp/proxy", 200, {"success": True, "data": {
        "isError": True, "content": [{"type": "text", "text": "Unknown tool: new_publish_product"}]}})
    product = tmp_path / "product.json"
    product.write_text("[%s, %s]" % (item("A"), item("B")), encoding="utf-8")
    r = publish(sellbox, gateway, "--input", str(product), "--publish_type", "draft")
    # Not one product published: the run fails, never "done" with exit 0.
    assert r.returncode == 11, r.stdout + r.stderr
    err = json.loads(r.stdout)["error"]
    assert (err["reason"], err["subreason"]) == ("mcp_upstream_rejected", "all_publish_items_failed")
    data = err["details"]
    assert (data["status"], data["succeeded"], data["failed"]) == ("failed", 0, 2)
    assert [e["errorCode"] for e in data["results"]] == ["mcp_tool_not_found"] * 2
    assert len(gateway.tool_calls()) == 2  # one attempt each
    assert data["next_step"].startswith("存在发品失败的 item")
    assert not list((tmp_path / "publish_items").glob("*.receipt.json"))


def test_a_rate_limited_publish_is_a_limit_with_its_delay(sellbox, gateway, tmp_path):
    gateway.reply("POST", "/mcp/proxy", 200,
                  lambda request: (429, {"success": False, "errorMsg": "too many requests"}, {"Retry-After": "7"}))
    product = tmp_path / "product.json"
    product.write_text("[%s, %s]" % (item("A"), item("B")), encoding="utf-8")
    r = publish(sellbox, gateway, "--input", str(product))
    doc = json.loads(r.stdout)
    assert doc["success"] is False and r.returncode == 11, r.stdout + r.stderr
    err = doc["error"]
    assert (err["reason"], err["retryable"], err["retry_after_ms"]) == ("mcp_rate_limited", True, 7000), err
    assert "retry the same command" in err["next_action"] and "字段" not in err["next_action"], err
    assert [e["errorCode"] for e in err["details"]["results"]] == ["publish_rate_limited"] * 2
    # Nothing was made and nothing stands: the same command goes again.
    assert not list((tmp_path / "publish_items").glob("*.claim"))
    assert not list((tmp_path / "publish_items").glob("*.receipt.json"))


def test_validate_only_rewrites_the_input_and_publishes_nothing(sellbox, gateway, tmp_path):
    product = tmp_path / "product.json"
    product.write_text(item("A", price='" 9.90 "'), encoding="utf-8")
    r = publish(sellbox, gateway, "--input", str(product), "--validate-only", "--output", str(tmp_path / "env.json"))
    assert r.returncode == 0, r.stdout + r.stderr
    data = json.loads((tmp_path / "env.json").read_text())
    data = data.get("data") or data
    assert data["status"] == "validated" and data["itemCount"] == 1 and data["validatedPath"] == str(product)
    assert "[note] --output " in r.stderr and "AUTO-FIX: item_1: sku[0].unitPrice 字符串转数字" in r.stderr
    doc = json.loads(product.read_text())
    assert isinstance(doc, dict) and doc["trade"]["sku"][0]["unitPrice"] == 9.9 and doc["fulfillment"] == {}
    assert product.read_text().endswith("}\n")
    assert gateway.tool_calls() == []
    assert not (tmp_path / "publish_items").exists()


def test_cloud_published_input_is_refused(sellbox, gateway, tmp_path):
    product = tmp_path / "product.json"
    product.write_text('[{"product": %s, "publish_result": {"success": true, "model": {"productId": "5"}}}]'
                       % item("A"), encoding="utf-8")
    data = ok_data(publish(sellbox, gateway, "--input", str(product)))
    assert data["status"] == "pending_fix" and "直接发品会重复建品" in data["message"]
    assert gateway.tool_calls() == []


def test_a_rerun_after_an_unknown_outcome_does_not_call_it_an_interruption(sellbox, gateway, tmp_path):
    from test_claimed_writes import publish_500
    assert publish_500(None, sellbox, gateway, tmp_path).returncode == 11
    r = sellbox.run("--format", "json", "publishflow", "publish-from-json", "--input", str(tmp_path / "product.json"),
                    env=gateway.env())
    assert r.returncode == 11, r.stdout + r.stderr
    [result] = json.loads(r.stdout)["error"]["details"]["results"]
    assert result["errorCode"] == "publish_outcome_unknown"
    # The last run was answered with an unknown outcome, not cut short.
    assert "结果未知" in result["error"].split(";")[0], result


@pytest.mark.parametrize("content", ["", "{", '[{"basicInfo": '], ids=["empty", "open-brace", "cut-short"])
def test_an_input_that_never_reads_as_json_is_refused_by_name_after_a_short_wait(sellbox, gateway, tmp_path, content):
    source = tmp_path / "product.json"
    source.write_text(content, encoding="utf-8")
    started = time.monotonic()
    r = publish(sellbox, gateway, "--input", str(source))
    error = json.loads(r.stdout)["error"]
    assert r.returncode == 30 and error["reason"] == "invalid_input_file", r.stdout
    assert str(source) in error["message"]
    assert time.monotonic() - started >= 1.9
    assert not [q for q in gateway.requests if q.path.startswith("/mcp/proxy")]
