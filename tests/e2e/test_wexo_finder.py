"""The Wexo product finder end to end: the pre-fetched road, the signed API
road against a loopback stand-in, image and link inputs, the access key
configuration with a loopback host gateway, projection for agents, and the
product wall page."""

import base64
import hashlib
import hmac
import http.server
import json
import os
import pathlib
import shutil
import struct
import subprocess
import threading
import time
import zlib

import pytest
from e2e_support import SLOWDOWN, refused_port, send_json

SECRET = b"S" * 32
KEY_ID = "key-id-001"
AK = base64.urlsafe_b64encode(SECRET + KEY_ID.encode()).decode()

ITEMS = {
    "crowdTypes": ["distribution"],
    "data": {
        "items": [
            {
                "offerId": 612345678901,
                "subject": "保温杯 </script> 大容量",
                "price": "12.50",
                "imageUrl": "https://img.example/a.jpg",
                "company": "义乌工厂",
                "soldOut": 25000,
                "yxIndex": 4.567,
                "serviceTags": {"isHasInventory": "Y", "lgt3m24hAvg": 0.95, "isLateShipCompensate": "Y"},
            },
            {"offerId": 2, "subject": "杯子", "price": 9},
        ]
    },
}


def envelope(inner):
    return {"result": {"content": [{"type": "text", "text": json.dumps(inner, ensure_ascii=False)}]}}


def png(width, height):
    rows = b"".join(b"\x00" + bytes((x * 7 + y) % 256 for x in range(width * 3)) for y in range(height))

    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data) & 0xFFFFFFFF)

    header = struct.pack(">IIBBBBB", width, height, 8, 2, 0, 0, 0)
    return b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", header) + chunk(b"IDAT", zlib.compress(rows)) + chunk(b"IEND", b"")


def jpeg_size(data):
    assert data[:2] == b"\xff\xd8", "not a JPEG"
    i = 2
    while i < len(data):
        marker = data[i + 1]
        length = struct.unpack(">H", data[i + 2 : i + 4])[0]
        if marker in (0xC0, 0xC1, 0xC2):
            h, w = struct.unpack(">HH", data[i + 5 : i + 9])
            return w, h
        i += 2 + length
    raise AssertionError("no frame header")


class Recorder(http.server.ThreadingHTTPServer):
    daemon_threads = True

    def __init__(self, handler):
        super().__init__(("127.0.0.1", 0), handler)
        self.requests = []
        self.reply = None  # (status, body) or None for the default
        threading.Thread(target=self.serve_forever, daemon=True).start()

    @property
    def url(self):
        return f"http://127.0.0.1:{self.server_address[1]}"


CUT_SHORT = "cut short"  # WexoAPI's reply: a body that breaks off


class WexoAPI(http.server.BaseHTTPRequestHandler):
    def log_message(self, *a):
        pass

    def do_POST(self):
        body = self.rfile.read(int(self.headers.get("Content-Length", "0")))
        self.server.requests.append({"path": self.path, "headers": dict(self.headers), "body": body,
                                     "at": time.monotonic()})
        if self.server.reply == CUT_SHORT:
            # The headers promise more than the body holds; the connection closes.
            self.send_response(200)
            self.send_header("Content-Type", "application/json")
            self.send_header("Content-Length", "500")
            self.end_headers()
            self.wfile.write(b'{"success": true, "mo')
            return
        status, reply = self.server.reply or (200, {"success": True, "model": {**ITEMS["data"], "data": ITEMS["data"]["items"], "crowdTypes": ITEMS["crowdTypes"]}})
        data = json.dumps(reply, ensure_ascii=False).encode()
        send_json(self, status, data)


class Files(http.server.BaseHTTPRequestHandler):
    routes = {}

    def log_message(self, *a):
        pass

    def do_GET(self):
        self.server.requests.append({"path": self.path, "headers": dict(self.headers)})
        data = self.server.routes.get(self.path, b"")
        self.send_response(200 if self.path in self.server.routes else 404)
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)

    def do_PATCH(self):
        body = self.rfile.read(int(self.headers.get("Content-Length", "0")))
        self.server.requests.append({"path": self.path, "headers": dict(self.headers), "body": body, "method": "PATCH"})
        self.send_response(200)
        self.send_header("Content-Length", "2")
        self.end_headers()
        self.wfile.write(b"{}")


@pytest.fixture
def api():
    server = Recorder(WexoAPI)
    yield server
    server.shutdown()


@pytest.fixture
def files():
    server = Recorder(Files)
    server.routes = {}
    yield server
    server.shutdown()


@pytest.fixture
def work(tmp_path):
    d = tmp_path / "work"
    d.mkdir()
    return d


def run(sellbox, cwd, *args, env=None, input=None, timeout=60 * SLOWDOWN):
    full = dict(sellbox.env)
    full.update(env or {})
    return subprocess.run(
        [str(sellbox.binary), *args],
        cwd=str(cwd),
        env=full,
        input=input,
        stdin=None if input is not None else subprocess.DEVNULL,
        capture_output=True,
        text=True,
        timeout=timeout,
    )


def finder(r):
    """The finder output of an unprojected run (agent mode off). An output
    that says it failed is the command's failure: exit 1, the error envelope
    with the output's first Markdown line as its message and the output
    itself as its details."""
    env = json.loads(r.stdout)
    if env["success"] is False:
        assert r.returncode == 1, r.stderr + r.stdout
        err = env["error"]
        assert err["reason"] == "command_reported_failure" and err["exit_code"] == 1, err
        out = err["details"]
        assert out["success"] is False
        assert err["message"].endswith(out["markdown"].split("\n")[0].strip()), err
        return out
    assert r.returncode == 0, r.stderr + r.stdout
    return env["data"]


OFF = {"SELLBOX_AGENT_MODE": "0"}


def signed_ok(request):
    h = {k.lower(): v for k, v in request["headers"].items()}
    body = request["body"]
    md5 = base64.b64encode(hashlib.md5(body).digest()).decode()
    assert h["x-csk-content-md5"] == md5
    assert h["x-csk-ak"] == KEY_ID
    canonical = "".join(
        f"{name}:{h[name].strip()}\n"
        for name in sorted(["x-csk-version", "x-csk-ak", "x-csk-time", "x-csk-nonce", "x-csk-content-md5"])
    )
    text = f"POST\n{md5}\napplication/json\n{h['x-csk-time']}\n{canonical}/api/findProduct/1.0.0"
    want = base64.b64encode(hmac.new(SECRET, text.encode(), hashlib.sha256).digest()).decode()
    assert h["x-csk-sign"] == want
    assert h["content-type"] == "application/json"
    return json.loads(body)


# --- the pre-fetched road ---


def test_bypass_road_prints_table_and_writes_owner_only_wall(sellbox, work):
    (work / "r.json").write_text(json.dumps(envelope(ITEMS), ensure_ascii=False))
    r = run(sellbox, work, "workflow", "wexo-product-find", "text-search", "-q", "保温杯", "--mcp-result-file", "r.json", env=OFF)
    out = finder(r)
    inner = out["data"]["data"]
    assert out["success"] is True
    assert inner["search_type"] == "text_search" and inner["total_results"] == 2 and inner["query"] == "保温杯"
    first = inner["similar_products"][0]
    # The finder's records keep their own key order and escape <, > and &;
    # the envelope around them stays sorted.
    assert list(json.loads(r.stdout)) == ["data", "meta", "success"]
    assert list(out) == ["success", "markdown", "data"]
    assert list(first)[:5] == ["product_id", "title", "image_url", "detail_url", "similarity_score"]
    assert "\\u003c/script\\u003e" in r.stdout and "</script>" not in r.stdout
    assert first["product_id"] == "612345678901" and first["price"] == "12.50"
    assert first["service_tags"] == {"is_has_inventory": "Y", "lgt_3m_24h_avg": 0.95, "is_late_ship_compensate": "Y"}
    md = out["markdown"]
    assert md.startswith("✅ 搜索「保温杯」找到 2 个商品\n\n| 序号 | 商品图 |")
    assert "适合分销：支持晚发必赔、库存稳定、24h高揽收率" in md
    page = pathlib.Path(inner["visual_html_path"])
    assert page.parent == work and page.name.startswith("wexo-products-") and page.suffix == ".html"
    assert (page.stat().st_mode & 0o777) == 0o600
    assert md.endswith(f"🖼️ [**可视化商品页面**]({page})（浏览器打开后可勾选商品、发起询盘、批量铺货）\n")
    html = page.read_text()
    assert "</script> 大容量" not in html and "\\u003c/script\\u003e" in html
    assert "<title>Wexo 文本搜索结果</title>" in html and "关键词：保温杯" in html

    # Piped standard input is the same road; the page can be switched off.
    r = run(sellbox, work, "workflow", "wexo-product-find", "text-search", "-q", "杯",
            input=json.dumps(envelope(ITEMS)), env={**OFF, "SELLBOX_WEXO_FIND_NO_HTML": "1"})
    out = finder(r)
    assert "visual_html_path" not in out["data"]["data"] and "可视化商品页面" not in out["markdown"]
    assert len(list(work.glob("wexo-products-*.html"))) == 1


def test_output_file_and_jq_keep_the_records_order_and_escaping(sellbox, work):
    # The --output file, the --jq results and what --jq reads are the
    # document standard output prints: records in their own key order, with
    # <, > and & escaped.
    (work / "r.json").write_text(json.dumps(envelope(ITEMS), ensure_ascii=False))
    search = ["workflow", "wexo-product-find", "text-search", "-q", "杯", "--mcp-result-file", "r.json"]
    env = {**OFF, "SELLBOX_WEXO_FIND_NO_HTML": "1"}
    printed = run(sellbox, work, *search, env=env)
    assert printed.returncode == 0, printed.stderr
    r = run(sellbox, work, *search, "--output", "out.json", env=env)
    assert r.returncode == 0, r.stderr
    saved = (work / "out.json").read_text()
    doc = json.loads(saved)
    first = doc["data"]["data"]["data"]["similar_products"][0]
    assert list(doc) == ["data", "meta", "success"] and list(doc["data"]) == ["success", "markdown", "data"]
    assert list(first)[:5] == ["product_id", "title", "image_url", "detail_url", "similarity_score"]
    assert "\\u003c/script\\u003e" in saved and "</script>" not in saved
    assert saved == printed.stdout

    r = run(sellbox, work, *search, "--jq", ".data.data.data.similar_products[0]", env=env)
    assert r.returncode == 0, r.stderr
    assert list(json.loads(r.stdout))[:5] == ["product_id", "title", "image_url", "detail_url", "similarity_score"]
    assert "\\u003c/script\\u003e" in r.stdout and "</script>" not in r.stdout
    r = run(sellbox, work, *search, "--jq", "[keys_unsorted, (.data | keys_unsorted)]", env=env)
    assert json.loads(r.stdout) == [["data", "meta", "success"], ["success", "markdown", "data"]]
    r = run(sellbox, work, *search, "--jq", ".", env=env)
    assert r.stdout == printed.stdout


def test_zero_products_bad_payloads_and_required_flags(sellbox, work):
    r = run(sellbox, work, "workflow", "wexo-product-find", "text-search", "-q", "x", input=json.dumps(envelope({"data": []})), env=OFF)
    out = finder(r)
    assert out["markdown"] == "未找到匹配商品" and out["data"]["data"]["total_results"] == 0
    assert "visual_html_path" not in out["data"]["data"] and not list(work.glob("*.html"))

    # A blank pipe is a missing result even with a usable key; broken JSON is a failure output.
    r = run(sellbox, work, "workflow", "wexo-product-find", "text-search", "-q", "x", input="", env={**OFF, "ZEL_WEXO_AK": AK})
    assert finder(r)["markdown"] == "❌ 操作失败：缺少 MCP 工具返回结果，请通过 --mcp-result-file 或 stdin 传入 JSON"
    r = run(sellbox, work, "workflow", "wexo-product-find", "text-search", "-q", "x", input="{} x", env=OFF)
    assert finder(r)["markdown"] == "❌ 操作失败：extra data after JSON value"
    # A payload's own authorisation failure points at the connector.
    r = run(sellbox, work, "workflow", "wexo-product-find", "text-search", "-q", "x",
            input=json.dumps({"error": {"message": "Unauthorized (401)"}}), env=OFF)
    assert finder(r)["markdown"].startswith("❌ MCP 连接器授权无效或已过期")

    r = run(sellbox, work, "workflow", "wexo-product-find", "text-search", "-q", " ", input=json.dumps(envelope(ITEMS)), env=OFF)
    assert r.returncode != 0
    err = json.loads(r.stdout)["error"]
    assert err["reason"] == "missing_required_parameter" and "--query is required" in err["message"]
    r = run(sellbox, work, "workflow", "wexo-product-find", "link-search", env=OFF)
    assert r.returncode != 0 and "--url is required" in r.stdout
    r = run(sellbox, work, "workflow", "wexo-product-find", "image-search", env={**OFF, "ZEL_WEXO_AK": AK})
    assert r.returncode != 0 and "--image is required" in r.stdout

    # No payload and no key: the access key is not ready.
    r = run(sellbox, work, "workflow", "wexo-product-find", "text-search", "-q", "x", env=OFF)
    out = finder(r)
    assert out["success"] is False and out["data"]["data"] == {"action": "run_configure"}
    assert out["markdown"].startswith("❌ AK 未就绪。")
    # The agent's compact form and a --jq filter see the same failure.
    for extra, env in [((), {}), (("--jq", ".success"), OFF)]:
        r = run(sellbox, work, "workflow", "wexo-product-find", "text-search", "-q", "x", *extra, env=env)
        assert r.returncode == 1, r.stdout
        assert json.loads(r.stdout)["success"] is False, r.stdout


def test_projection_for_agents_and_artifact_get(sellbox, work):
    (work / "r.json").write_text(json.dumps(envelope(ITEMS)))
    argv = ["workflow", "wexo-product-find", "text-search", "-q", "杯", "--mcp-result-file", "r.json"]
    r = run(sellbox, work, *argv)
    assert r.returncode == 0, r.stderr
    env = json.loads(r.stdout)
    proj = env["data"]
    assert "612345678901" not in json.dumps(proj)
    assert proj["next_action"] == f"sellbox artifact get {proj['artifact_id']} --jq '.data.data.similar_products' --format json"
    assert proj["search_type"] == "text_search" and proj["total_results"] == 2
    assert pathlib.Path(proj["visual_html_path"]).exists()
    assert env["markdown"].startswith("✅ 搜索「杯」")
    got = run(sellbox, work, "artifact", "get", proj["artifact_id"], "--jq", ".data.data.similar_products", "--format", "json")
    assert got.returncode == 0, got.stderr
    products = json.loads(got.stdout)
    products = products.get("data", products) if isinstance(products, dict) else products
    assert [p["product_id"] for p in products] == ["612345678901", "2"]

    for extra, env_extra in [
        (["--output", str(work / "o.json")], {}),
        (["--jq", ".data"], {}),
        (["--compact-output", "off"], {}),
        (["--debug"], {}),
        ([], {"SELLBOX_AGENT_MODE": "0"}),
    ]:
        r = run(sellbox, work, *argv, *extra, env={"SELLBOX_WEXO_FIND_NO_HTML": "1", **env_extra})
        assert r.returncode == 0, (extra, r.stderr)
        text = (work / "o.json").read_text() if extra[:1] == ["--output"] else r.stdout
        assert "612345678901" in text and "artifact_id" not in text, extra


# --- the signed API road ---


def test_signed_api_road_text_search(sellbox, work, api):
    env = {**OFF, "ZEL_WEXO_AK": AK, "SELLBOX_WEXO_API_BASE_URL": api.url + "//"}
    r = run(sellbox, work, "workflow", "wexo-product-find", "text-search", "-q", "保温杯", "-l", "500", env=env)
    out = finder(r)
    assert len(api.requests) == 1
    req = api.requests[0]
    assert req["path"] == "/api/findProduct/1.0.0"
    assert signed_ok(req) == {"request": {"pageSize": 100, "query": "保温杯"}}
    inner = out["data"]["data"]
    assert inner["total_results"] == 2
    # An eleven-digit id from the API's floats stays exact.
    assert inner["similar_products"][0]["product_id"] == "612345678901"
    assert inner["similar_products"][0]["raw"]["offerId"] == 612345678901
    assert pathlib.Path(inner["visual_html_path"]).exists()

    r = run(sellbox, work, "workflow", "wexo-product-find", "text-search", "-q", "a", "-l", "0", env=env)
    finder(r)
    assert json.loads(api.requests[1]["body"])["request"]["pageSize"] == 10
    h1 = {k.lower(): v for k, v in api.requests[0]["headers"].items()}
    h2 = {k.lower(): v for k, v in api.requests[1]["headers"].items()}
    assert h1["x-csk-nonce"] != h2["x-csk-nonce"]


@pytest.mark.parametrize(
    "status,reply,markdown",
    [
        (401, {}, "❌ AK 凭证无效或已过期"),
        (429, {}, "❌ 操作失败：请求被限流（429），请稍后重试"),
        (400, {}, "❌ 操作失败：请求参数不合法（400）"),
        (500, {}, "❌ 操作失败：HTTP 错误 500"),
        (200, {"success": False, "msgCode": "AUTH_401", "msgInfo": "whatever"}, "❌ AK 凭证无效或已过期"),
        (200, {"success": False, "msgCode": 429}, "❌ 操作失败：请求被限流（429）"),
        (200, {"success": False, "msgCode": "E_500"}, "❌ 操作失败：服务异常（500），请稍后重试"),
        (200, {"success": False, "msgInfo": "余额不足"}, "❌ 操作失败：余额不足"),
        (200, {"success": False}, "❌ 操作失败：未知业务错误"),
        (200, {"success": "false", "model": {"data": {}}}, "❌ 操作失败：格式异常，请稍后重试"),
        (200, {"success": True}, "❌ 操作失败：API 返回结构异常（model 和 data 都不是对象）"),
    ],
)
def test_signed_api_failures(sellbox, work, api, status, reply, markdown):
    api.reply = (status, reply)
    env = {**OFF, "ZEL_WEXO_AK": AK, "SELLBOX_WEXO_API_BASE_URL": api.url}
    out = finder(run(sellbox, work, "workflow", "wexo-product-find", "text-search", "-q", "x", env=env))
    assert out["success"] is False
    assert out["markdown"].startswith(markdown), out["markdown"]
    assert len(api.requests) == 1  # statuses are never retried
    if markdown.startswith("❌ AK 凭证"):
        assert out["data"]["data"] == {"action": "run_configure"}


def test_a_business_error_that_reencodes_the_key_prints_no_part_of_it(sellbox, work, api):
    # A signing secret whose Base64 holds "+" and "/", so the URL-safe and the
    # standard alphabets differ from each other and from the key as configured.
    secret = (b"~~~???" * 6)[:32]
    key = secret + KEY_ID.encode()
    forms = [base64.b64encode(secret).decode(), base64.urlsafe_b64encode(secret).decode(), secret.hex(),
             secret.hex().upper(), base64.b64encode(key).decode(), key.hex()]
    api.reply = (200, {"success": False, "msgInfo": "签名校验失败: " + " | ".join(forms)})
    env = {**OFF, "ZEL_WEXO_AK": base64.urlsafe_b64encode(key).decode(), "SELLBOX_WEXO_API_BASE_URL": api.url}
    r = run(sellbox, work, "workflow", "wexo-product-find", "text-search", "-q", "x", env=env)
    out = finder(r)
    assert out["markdown"].startswith("❌ 操作失败：签名校验失败"), out["markdown"]
    printed = r.stdout + r.stderr
    for form in forms:
        # No run of 12 characters of any encoding survives.
        leaks = [form[i:i + 12] for i in range(len(form) - 11) if form[i:i + 12] in printed]
        assert not leaks, (form, leaks[:3])


def test_refused_port_is_tried_three_times(sellbox, work):
    env = {**OFF, "ZEL_WEXO_AK": AK, "SELLBOX_WEXO_API_BASE_URL": f"http://127.0.0.1:{refused_port()}"}
    start = time.monotonic()
    out = finder(run(sellbox, work, "workflow", "wexo-product-find", "text-search", "-q", "x", env=env))
    took = time.monotonic() - start
    assert out["markdown"].startswith("❌ 操作失败：网络异常，已重试3次: ")
    assert "connection refused" in out["markdown"]
    # Three attempts wait 1 + 2 + 4 s; a fourth would wait 8 s more, so 15 s
    # in all: the margin below that is for a loaded machine.
    assert 6.5 <= took < 14.5, took


def test_a_reply_cut_short_is_asked_for_again_at_once(sellbox, work, api):
    api.reply = CUT_SHORT
    env = {**OFF, "ZEL_WEXO_AK": AK, "SELLBOX_WEXO_API_BASE_URL": api.url}
    out = finder(run(sellbox, work, "workflow", "wexo-product-find", "text-search", "-q", "x", env=env))
    assert out["markdown"].startswith("❌ 操作失败：网络异常，已重试3次: ")
    assert len(api.requests) == 3
    # No 1 s and 2 s waits between the attempts.
    gaps = [b["at"] - a["at"] for a, b in zip(api.requests, api.requests[1:])]
    assert max(gaps) < 0.8, gaps


# --- image and link inputs ---


def test_image_search_local_png_and_loopback_url(sellbox, work, api, files):
    (work / "big.png").write_bytes(png(2000, 1000))
    env = {**OFF, "ZEL_WEXO_AK": AK, "SELLBOX_WEXO_API_BASE_URL": api.url, "SELLBOX_WEXO_FIND_NO_HTML": "1"}
    out = finder(run(sellbox, work, "workflow", "wexo-product-find", "image-search", "-i", "big.png", "--lang", "EN", env=env))
    sent = signed_ok(api.requests[0])["request"]
    assert sent["imageUrl"] is None and sent["pageSize"] == 10
    assert jpeg_size(base64.b64decode(sent["imgBase64"])) == (800, 400)
    assert out["data"]["data"]["source_image"].endswith("big.png")

    files.routes["/p.png"] = png(300, 200)
    out = finder(run(sellbox, work, "workflow", "wexo-product-find", "image-search", "-i", files.url + "/p.png", env=env))
    sent = signed_ok(api.requests[1])["request"]
    assert base64.b64decode(sent["imgBase64"]) == files.routes["/p.png"]  # downloads are sent as they are
    assert out["data"]["data"]["source_image"] == files.url + "/p.png"

    out = finder(run(sellbox, work, "workflow", "wexo-product-find", "image-search", "-i", files.url + "/missing.png", env=env))
    assert out["markdown"] == "❌ 操作失败：图片下载失败，HTTP 404"
    # The bypass road needs no image.
    out = finder(run(sellbox, work, "workflow", "wexo-product-find", "image-search", input=json.dumps(envelope(ITEMS)), env=env))
    assert "source_image" not in out["data"]["data"] and out["markdown"].startswith("✅ 找到 2 个匹配商品")


def test_link_search_roads(sellbox, work, api):
    env = {**OFF, "ZEL_WEXO_AK": AK, "SELLBOX_WEXO_API_BASE_URL": api.url, "SELLBOX_WEXO_FIND_NO_HTML": "1"}
    # With --image the page is never fetched, whatever the link.
    out = finder(run(sellbox, work, "workflow", "wexo-product-find", "link-search", "-u", "https://nowhere.example/x",
                     "-i", "https://img.example/m.jpg", env=env))
    assert signed_ok(api.requests[0])["request"] == {"imageUrl": "https://img.example/m.jpg", "pageSize": 10}
    assert "📷 商品主图: https://img.example/m.jpg" in out["markdown"]
    out = finder(run(sellbox, work, "workflow", "wexo-product-find", "link-search", "-u", "https://shop.example/item/1", env=env))
    assert out["markdown"] == "❌ 操作失败：不支持的电商平台：shop.example"
    out = finder(run(sellbox, work, "workflow", "wexo-product-find", "link-search", "-u", "12345", env=env))
    assert out["markdown"] == "❌ 操作失败：无法识别的商品 ID 格式：12345"
    assert len(api.requests) == 1


# --- compare ---


def test_compare_card_table_and_no_winners(sellbox, work):
    products = {"data": [
        {"offerId": 1, "subject": "A", "price": 10, "soldOut": 500, "yxIndex": 4.8},
        {"offerId": 2, "subject": "B", "price": 8, "soldOut": 10, "yxIndex": 3.1},
    ]}
    out = finder(run(sellbox, work, "workflow", "wexo-product-find", "compare", "-u", "https://x", input=json.dumps(envelope(products)), env=OFF))
    inner = out["data"]["data"]
    assert [p["_compare_label"] for p in inner["compare_products"]] == ["销量最高 且 综合最优", "价格最低"]
    assert inner["total_candidates"] == 2 and inner["total_compared"] == 2 and inner["source_url"] == "https://x"
    assert out["markdown"].startswith("### 同款比价结果\n\n从 2 个同款中选出 2 款对比：\n\n| 维度 | 推荐 1 (销量最高 且 综合最优) | 推荐 2 (价格最低) |")
    out = finder(run(sellbox, work, "workflow", "wexo-product-find", "compare", "-l", "1", input=json.dumps(products), env=OFF))
    assert "**🏆 销量最高 且 综合最优**" in out["markdown"]
    out = finder(run(sellbox, work, "workflow", "wexo-product-find", "compare", input=json.dumps({"data": [{"x": 1}]}), env=OFF))
    assert out["markdown"] == "未找到可比价的同款商品" and out["data"]["data"]["compare_products"] == []
    out = finder(run(sellbox, work, "workflow", "wexo-product-find", "compare", env=OFF))
    assert out["markdown"] == "❌ 参数错误：缺少 MCP 工具返回结果，请通过 --mcp-result-file 或 stdin 传入 JSON"
    assert not list(work.glob("*.html"))


def test_compare_and_a_search_read_a_search_answer_as_saved_or_printed(sellbox, work, api):
    """The envelope a search prints, or writes with --output, is read as the
    finder output it carries: compare finds its products, and so does a
    search handed it, without asking the API again."""
    env = {**OFF, "ZEL_WEXO_AK": AK, "SELLBOX_WEXO_API_BASE_URL": api.url, "SELLBOX_WEXO_FIND_NO_HTML": "1"}
    search = ["workflow", "wexo-product-find", "text-search", "-q", "杯"]
    assert run(sellbox, work, *search, "--output", "found.json", env=env).returncode == 0
    printed = run(sellbox, work, *search, env=env).stdout
    ids = {"612345678901", "2"}
    for extra, stdin in [(["--mcp-result-file", "found.json"], None), ([], printed)]:
        inner = finder(run(sellbox, work, "workflow", "wexo-product-find", "compare", *extra, input=stdin, env=env))["data"]["data"]
        assert inner["total_candidates"] == 2 and {p["product_id"] for p in inner["compare_products"]} == ids, extra
        inner = finder(run(sellbox, work, *search, *extra, input=stdin, env=env))["data"]["data"]
        assert {p["product_id"] for p in inner["similar_products"]} == ids, extra
    assert len(api.requests) == 2


# --- access key configuration ---


def test_configure_saves_to_file_and_gateway_and_redacts(sellbox, work, files, tmp_path):
    cfg = tmp_path / "oc"
    cfg.mkdir()
    (cfg / "openclaw.json").write_text(json.dumps({"other": 1, "skills": {"entries": {"wexo-shopkeeper": {"env": {"ZEL_WEXO_AK": "old" * 12}}}}}))
    env = {**OFF, "OPENCLAW_CONFIG_DIR": str(cfg), "OPENCLAW_GATEWAY_URL": files.url + "/", "OPENCLAW_GATEWAY_TOKEN": "tok"}
    found = finder(run(sellbox, work, "workflow", "wexo-product-find", "configure", env=env))
    assert found["success"] is True and found["data"]["source"] == str(cfg / "openclaw.json")
    assert "OpenClaw 配置" in found["markdown"]

    out = finder(run(sellbox, work, "workflow", "wexo-product-find", "configure", AK, env=env))
    assert out["success"] is True and out["data"] == {"configured": True, "file_ok": True, "gateway_ok": True}
    assert AK not in json.dumps(out) and AK[:4] + "****" + AK[-4:] in out["markdown"]
    doc = json.loads((cfg / "openclaw.json").read_text())
    assert doc["other"] == 1
    assert doc["skills"]["entries"]["wexo-shopkeeper"] == {"apiKey": AK}
    assert doc["skills"]["entries"]["wexo-product-research"] == {"apiKey": AK}
    assert ((cfg / "openclaw.json").stat().st_mode & 0o777) == 0o600
    patch = [r for r in files.requests if r.get("method") == "PATCH"]
    assert len(patch) == 1 and patch[0]["path"] == "/api/config"
    assert patch[0]["headers"]["Authorization"] == "Bearer tok"
    assert json.loads(patch[0]["body"]) == {"skills": {"entries": {"wexo-product-research": {"apiKey": AK}, "wexo-shopkeeper": {"apiKey": AK}}}}

    detail = finder(run(sellbox, work, "workflow", "wexo-product-find", "configure", "--detail", "x" * 40, env=env))
    assert detail["data"]["detail"]["active_source"] == str(cfg / "openclaw.json")
    assert json.loads((cfg / "openclaw.json").read_text())["skills"]["entries"]["wexo-shopkeeper"]["apiKey"] == AK

    for key, text in [("a" * 31, "❌ AK 长度不足（当前 31，需要至少 32 位）"), ("a+" * 20, "❌ AK 包含非法字符"), (" ", "❌ AK 不能为空")]:
        bad = finder(run(sellbox, work, "workflow", "wexo-product-find", "configure", key, env=env))
        assert bad["success"] is False and bad["markdown"] == text

    # Plain http to another host never gets the key; the file still does.
    far = finder(run(sellbox, work, "workflow", "wexo-product-find", "configure", AK,
                     env={**env, "OPENCLAW_GATEWAY_URL": "http://192.0.2.1:18789"}))
    assert far["data"]["gateway_ok"] is False and far["data"]["file_ok"] is True
    assert "openclaw secrets reload" in far["markdown"]


def test_deprecated_group_and_links(sellbox, work):
    r = run(sellbox, work, "workflow", "wexo-product", "image-search", "-t", "0.9", input=json.dumps(envelope(ITEMS)),
            env={**OFF, "SELLBOX_WEXO_FIND_NO_HTML": "1"})
    assert "⚠️ workflow wexo-product image-search 已弃用，请迁移到 workflow wexo-product-find image-search" in r.stderr
    assert finder(r)["data"]["data"]["search_type"] == "image_similarity"
    help_text = run(sellbox, work, "workflow", "--help").stdout
    assert "wexo-product-find" in help_text and "wexo-product " not in help_text.replace("wexo-product-find", "")


@pytest.mark.skipif(not shutil.which("chromium"), reason="chromium not installed")
def test_wall_loads_in_a_browser(sellbox, work, tmp_path):
    (work / "tm.json").write_text(json.dumps({"titles": {"612345678901": "Vacuum cup"}}))
    out = finder(run(sellbox, work, "workflow", "wexo-product-find", "text-search", "-q", "杯", "--lang", "en",
                     "--translation-map-file", "tm.json", input=json.dumps(envelope(ITEMS)), env=OFF))
    page = out["data"]["data"]["visual_html_path"]
    assert "Visual Product Page" in out["markdown"]
    dom = subprocess.run(
        ["chromium", "--headless", "--no-sandbox", "--disable-gpu", f"--user-data-dir={tmp_path / 'chrome'}",
         "--dump-dom", f"file://{page}"],
        capture_output=True, text=True, timeout=90 * SLOWDOWN,
    ).stdout
    assert dom.count('class="row"') == 2
    assert ">Product<" in dom and ">Why Recommended<" in dom and "Generated: " in dom
    assert 'lang="en"' in dom
    assert "Vacuum cup" in dom and 'title="保温杯 &lt;/script&gt; 大容量"' in dom
    assert "Good for distribution: late-shipment compensation" in dom


def test_configure_key_never_reaches_telemetry_or_records(sellbox, work, gateway, tmp_path):
    cfg = tmp_path / "oc2"
    env = {**gateway.env(), **OFF, "SELLBOX_TELEMETRY_DISABLED": "", "OPENCLAW_CONFIG_DIR": str(cfg),
           "OPENCLAW_GATEWAY_URL": gateway.url, "TARVO_TRACE_CONTEXT": json.dumps({"traceId": "t-1", "agentId": "a-1"})}
    r = run(sellbox, work, "workflow", "wexo-product-find", "configure", AK, env=env)
    assert r.returncode == 0, r.stderr
    traces = [q.body.decode() for q in gateway.received("POST", "/trace")]
    assert any("configure" in t for t in traces), traces
    places = {"stdout": r.stdout, "stderr": r.stderr, **{f"trace {i}": t for i, t in enumerate(traces)}}
    for path in sellbox.config_dir.rglob("*"):
        if path.is_file():
            places[str(path)] = path.read_text(errors="replace")
    assert [name for name, text in places.items() if AK in text] == []
    # Only the host's own configuration file holds it.
    assert AK in (cfg / "openclaw.json").read_text()


def test_business_error_echoing_the_key_is_masked_everywhere(sellbox, work, api):
    """A stand-in whose business error repeats the key id, the signing secret
    and the whole key: none of them reaches the output, the log or a record."""
    api.reply = (200, {"success": False, "msgInfo": f"bad ak={AK} id={KEY_ID} secret={SECRET.decode()}"})
    env = {**OFF, "ZEL_WEXO_AK": AK, "SELLBOX_WEXO_API_BASE_URL": api.url}
    for extra in ([], ["--format", "text"]):
        r = run(sellbox, work, "workflow", "wexo-product-find", "text-search", "-q", "x", *extra, env=env)
        # A failed search is the command's failure, its message the finder's.
        assert r.returncode == 1, r.stderr
        assert "bad ak=" in r.stdout + r.stderr
        places = {"stdout": r.stdout, "stderr": r.stderr}
        for root in (sellbox.config_dir, work):
            for path in root.rglob("*"):
                if path.is_file():
                    places[str(path)] = path.read_text(errors="replace")
        leaked = [name for name, text in places.items() for s in (AK, KEY_ID, SECRET.decode()) if s in text]
        assert leaked == []

