"""`sellbox collect` against the loopback fake gateway: a paginated tool is paged
to its end into an artifact, and each limit stops the collection with its own
reason, a resume checkpoint and (under --require-complete) a failing exit."""

import json

import pytest

from fake_gateway import order_tool

BIG = 9007199254740993  # 2**53 + 1: distinct ids above it must not collapse
PATH = "ulvo.trade.list-orders"

TOOLS = [
    order_tool("list_orders", {"pageNo": {"type": "integer"}, "status": {"type": "string"}}),
    order_tool("create_order", {"status": {"type": "string"}}),
]
PAGES = 3  # pages of two orders each; hasMore is true before the last


def order_page(request):
    page = request.json()["arguments"].get("pageNo", 0)
    items = [{"orderId": BIG + (page - 1) * 2 + i} for i in range(2)] if 1 <= page <= PAGES else []
    return {"success": True, "data": {"list": items, "hasMore": page < PAGES}}


@pytest.fixture
def gw(gateway):
    gateway.serve_tools(TOOLS)
    gateway.reply("POST", "/mcp/proxy", 200, order_page)
    return gateway


def pages_sent(gateway):
    return [r.json()["arguments"].get("pageNo") for r in gateway.received("POST", "/mcp/proxy")]


def stored(sellbox, artifact_id):
    (path,) = sellbox.config_dir.glob(f"artifacts/*/{artifact_id}.json")
    return json.loads(path.read_text())


def test_pages_to_the_end_into_an_artifact(sellbox, gw):
    r = sellbox.run("collect", PATH, "--params", '{"status":"paid"}', "--dedupe-by", "orderId", env=gw.env())
    assert r.returncode == 0, r.stdout + r.stderr
    receipt = json.loads(r.stdout)
    assert receipt["success"] is True
    assert (receipt["count"], receipt["pages"], receipt["fields"]) == (6, 3, ["orderId"])
    assert receipt["source_complete"] is True and receipt["task_complete"] is True
    assert receipt["stop_reason"] == "source_exhausted" and "resume" not in receipt
    assert receipt["materialization_reason"] == "collect_policy"
    assert receipt["artifact_id"] in receipt["next_action"]
    assert [r.json() for r in gw.received("POST", "/mcp/proxy")] == [
        {"name": "list_orders", "arguments": {"pageNo": n, "status": "paid"}} for n in (1, 2, 3)]

    result = stored(sellbox, receipt["artifact_id"])
    assert [item["orderId"] for item in result["items"]] == [BIG + i for i in range(6)]
    assert (result["pages_fetched"], result["items_seen"], result["unique_items"]) == (3, 6, 6)
    assert result["command"] == "sellbox ulvo trade list-orders" and len(result["pages"]) == 3


# (flags, stop reason, pages sent, unique items, resume params, lossless)
LIMITS = [
    (["--max-pages", "2"], "max_pages_reached", [1, 2], 4, {"pageNo": 3}, None),
    (["--max-items", "3"], "max_items_reached", [1, 2], 3, {"pageNo": 2}, False),
    (["--target-items", "3"], "target_reached", [1, 2], 3, {"pageNo": 2}, False),
]


@pytest.mark.parametrize("flags, reason, sent, count, params, lossless", LIMITS,
                         ids=["max-pages", "max-items", "target-items"])
def test_limits_stop_with_a_resume_checkpoint(sellbox, gw, flags, reason, sent, count, params, lossless):
    r = sellbox.run("collect", PATH, *flags, env=gw.env())
    assert r.returncode == 0, r.stdout + r.stderr
    receipt = json.loads(r.stdout)
    assert receipt["stop_reason"] == reason and receipt["count"] == count
    assert receipt["source_complete"] is False
    assert receipt["task_complete"] is (reason == "target_reached")
    assert pages_sent(gw) == sent
    resume = receipt["resume"]
    assert resume["params"] == params and resume["page_path"] == "pageNo"
    assert resume.get("lossless") is lossless


def test_require_complete_fails_but_keeps_the_partial_result(sellbox, gw):
    r = sellbox.run("collect", PATH, "--max-pages", "1", "--require-complete", env=gw.env())
    assert r.returncode != 0
    error = json.loads(r.stdout)["error"]
    assert error["reason"] == "pagination_incomplete" and error["subreason"] == "max_pages_reached"
    assert "collection is incomplete: max_pages_reached" in error["message"]
    (path,) = [p for p in sellbox.config_dir.glob("artifacts/*/*.json") if not p.name.endswith(".meta.json")]
    assert path.stem in error["next_action"]
    assert json.loads(path.read_text())["resume"]["params"] == {"pageNo": 2}

    done = sellbox.run("collect", PATH, "--require-complete", env=gw.env())
    assert done.returncode == 0, done.stdout + done.stderr
    assert json.loads(done.stdout)["count"] == 6


def test_incomplete_output_file_survives_the_error(sellbox, gw, tmp_path):
    out = tmp_path / "partial.json"
    r = sellbox.run("collect", PATH, "--max-pages", "1", "--require-complete", "-o", str(out), env=gw.env())
    assert r.returncode != 0
    assert json.loads(r.stdout)["error"]["reason"] == "pagination_incomplete"
    written = json.loads(out.read_text())
    assert written["success"] is True and written["data"]["stop_reason"] == "max_pages_reached"
    assert [item["orderId"] for item in written["data"]["items"]] == [BIG, BIG + 1]


@pytest.mark.parametrize("args, reason", [
    (["ulvo.trade.create-order"], "invalid_parameter_value"),
    ([PATH, "--target-items", "5", "--max-items", "4"], "invalid_parameter_value"),
    ([PATH, "--params", "[1]"], None),
], ids=["mutating", "target-over-max", "params-not-object"])
def test_refusals_send_nothing(sellbox, gw, args, reason):
    r = sellbox.run("collect", *args, env=gw.env())
    assert r.returncode != 0
    if reason:
        assert json.loads(r.stdout)["error"]["reason"] == reason
    assert gw.received("POST", "/mcp/proxy") == []


@pytest.mark.parametrize("data", ["该账号无权访问会员列表", {"errorMsg": "该账号无权访问会员列表", "hasMore": False}],
                         ids=["text", "message"])
def test_a_page_without_items_shows_what_it_said(sellbox, gateway, data):
    gateway.serve_tools(TOOLS)
    gateway.reply("POST", "/mcp/proxy", 200, {"success": True, "data": data})
    r = sellbox.run("collect", PATH, env=gateway.env())
    receipt = json.loads(r.stdout)
    assert receipt["status"] == "items_shape_unrecognized", r.stdout + r.stderr
    assert receipt["page_message"] == "该账号无权访问会员列表"
