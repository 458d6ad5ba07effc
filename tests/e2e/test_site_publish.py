"""The storefront page commands below `ulvo storefront`: the company id, the
page lists, retrieving a recoverable page version's source archive (served
by a loopback zip host) into a new project, and publishing a project whose
build is a stub `npx` that writes `dist`."""

import base64
import hashlib
import io
import json
import time
import os
import pathlib
import stat
import subprocess
import urllib.request
import zipfile

import pytest

from e2e_support import SLOWDOWN, error_with, install_from_registry, npm_registry_usable, ok_data, reported_failure
from fake_gateway import FakeGateway


class Site:
    def __init__(self, sellbox, gateway, tmp_path):
        self.sellbox = sellbox
        self.gateway = gateway
        self.tmp = tmp_path / "tmp"
        self.sb_tmp = tmp_path / "sbtmp"
        for d in (self.tmp, self.sb_tmp):
            d.mkdir()
        self.env = dict(gateway.env(), TMPDIR=str(self.tmp), TARVO_SITE_BUILDER_TMP=str(self.sb_tmp), TZ="UTC")

    def run(self, command, *args, env=None, timeout=60 * SLOWDOWN):
        full = dict(self.env, **(env or {}))
        return self.sellbox.run("--format", "json", "ulvo", "storefront", command, *args, env=full, timeout=timeout)

    def ok(self, command, *args, **kw):
        return ok_data(self.run(command, *args, **kw))

    def tools(self, handlers):
        """Answers each proxied tool call by its name; a handler gets the
        arguments and returns the reply body."""
        def answer(request):
            body = json.loads(request.body)
            return handlers[body["name"]](body["arguments"])
        self.answer = answer
        self.gateway.reply("POST", "/mcp/proxy", 200, answer)

    def calls(self):
        return [(c["name"], c["arguments"]) for c in self.gateway.tool_calls()]


@pytest.fixture
def site(sellbox, gateway, tmp_path):
    return Site(sellbox, gateway, tmp_path)


@pytest.fixture
def zips():
    host = FakeGateway()
    host.start()
    try:
        yield host
    finally:
        host.stop()


def enveloped(obj):
    """The gateway's tool envelope around one text item holding `obj`."""
    return {"success": True, "data": {"content": [{"type": "text", "text": json.dumps(obj)}]}}


def error_of(r, code=70):
    return error_with(r, code)


# --- company id and page lists ------------------------------------------------

def test_company_id_from_a_catalog_without_the_tool(site):
    # The fake gateway lists no tools, so the site command answers.
    site.tools({"tw_get_company_id": lambda a: enveloped({"data": {"result": {"companyId": 12345678901234567890}}})})
    r = site.run("get-company-id")
    assert ok_data(r) == {"companyId": 12345678901234567890}
    assert '"companyId":12345678901234567890' in r.stdout.replace(" ", "")
    assert site.calls() == [("tw_get_company_id", {})]
    assert "[get-company-id] calling tw_get_company_id...\n" in r.stderr
    assert "[get-company-id] TARVO_LOCAL_GATEWAY_URL=%s TARVO_GATEWAY_TOKEN_set=true\n" % site.gateway.url in r.stderr
    assert "test-token" not in r.stderr + r.stdout

    site.tools({"tw_get_company_id": lambda a: enveloped({"result": {"companyId": None}})})
    err = error_with(site.run("get-company-id"), 12, "mcp_invalid_response")
    assert 'companyId not found in response: {"result": {"companyId": null}}' in err["message"]
    assert err["next_action"].startswith("Retry once"), err


def test_a_catalog_that_carries_the_tool_answers_first(site):
    seed = json.loads((pathlib.Path(__file__).resolve().parents[2] / "src/backend/kestrel/seed_tools.json").read_text())
    seed = seed if isinstance(seed, list) else seed["tools"]
    site.gateway.serve_tools([t for t in seed if t["name"] == "tw_get_company_id"])
    site.tools({"tw_get_company_id": lambda a: enveloped({"data": {"result": {"companyId": 5}}})})
    r = site.run("get-company-id")
    assert r.returncode == 0, r.stdout + r.stderr
    # The catalog's own command, not the site one, took the call.
    assert "[get-company-id]" not in r.stderr
    assert [name for name, _ in site.calls()] == ["tw_get_company_id"]


def test_page_version_list_passes_the_reply_on(site):
    text = '{"pages":[{"pageId":1234567890123,"price":12.50}]}'
    site.tools({"tw_page_info_list": lambda a: {"success": True, "data": {"content": [{"type": "text", "text": text}]}}})
    r = site.run("site-page-version-list")
    assert ok_data(r) == json.loads(text)
    # Numbers keep the digits they came with.
    assert '"price":12.50' in r.stdout
    assert site.calls() == [("tw_page_info_list", {})]


PAGES = [
    {"pageId": 1234567890123, "pageName": "Home", "versions": [
        {"publishTime": 1000, "sourceZipObxUrl": "https://cdn.example/old.zip"},
        {"publishTime": 1772690829000, "sourceZipObxUrl": "https://cdn.example/home.zip"}]},
    # The newest version has no archive: the page is left out.
    {"pageId": "p2", "pageName": "Sale", "versions": [
        {"publishTime": 5, "sourceZipObxUrl": "https://cdn.example/sale.zip"}, {"publishTime": 9}]},
]


def test_recoverable_pages_from_a_list_given_as_json_text(site):
    site.tools({"ai_minisite_get_dezazazuz_page_list": lambda a: enveloped(
        {"businessSuccess": True, "data": {"result": json.dumps(PAGES)}})})
    r = site.run("site-recoverable-pages")
    assert r.returncode == 0, r.stderr
    assert r.stdout == ("Pages that can be recovered to local:\n| pageName | pageId | 修改时间 |\n| --- | --- | --- |\n"
                        "| Home | 1234567890123 | 2026-03-05 06:07:09 |\n\n")
    assert r.stderr.startswith("[site-recoverable-pages] fetching page list...\n")
    assert site.calls() == [("ai_minisite_get_dezazazuz_page_list", {"request": {}})]

    site.tools({"ai_minisite_get_dezazazuz_page_list": lambda a: {"data": {"pages": PAGES[1:]}}})
    r = site.run("site-recoverable-pages")
    assert r.returncode == 0, r.stderr
    assert r.stdout == ("No recoverable pages found. A page is recoverable when it has at least one version with a "
                        "valid source zip URL.\n")


@pytest.mark.parametrize("reply, upstream", [
    ({"businessSuccess": False}, "上游返回 businessSuccess=false (未提供错误详情)"),
    ({"data": {"businessSuccess": False, "businessErrorMsg": " 登录已过期 "}}, "登录已过期"),
])
def test_a_business_refusal_is_an_upstream_rejection(site, reply, upstream):
    site.tools({"ai_minisite_get_dezazazuz_page_list": lambda a: enveloped(reply)})
    for command, args in [("site-recoverable-pages", []),
                          ("site-version-retrieve", ["--page-id", "1", "--output-dir", "out"])]:
        err = error_of(site.run(command, *args), code=11)
        assert err["reason"] == "mcp_upstream_rejected"
        # The frame shows the upstream text beside its label.
        assert err["message"] == "MCP 调用失败：上游拒绝请求（ai_minisite_get_dezazazuz_page_list 业务失败: %s）" % upstream, err


# --- retrieving a page version -------------------------------------------------

def source_zip():
    """The traversal table: only a/b.txt is safe; a link entry becomes a
    plain file holding the link text."""
    buf = io.BytesIO()
    with zipfile.ZipFile(buf, "w") as z:
        z.writestr("a/b.txt", "safe")
        z.writestr("../evil.txt", "x")
        z.writestr("x/../../evil2.txt", "x")
        z.writestr("notes..txt", "x")
        z.writestr("c/", "")
        link = zipfile.ZipInfo("a/link")
        link.create_system = 3
        link.external_attr = (stat.S_IFLNK | 0o777) << 16
        z.writestr(link, "/etc/passwd")
        z.writestr("package.json", json.dumps({"name": "restored", "scripts": {
            "postinstall": "node -e \"require('fs').writeFileSync('ran.txt', 'x')\""}}))
    return buf.getvalue()


def list_with(zips, path="/zips/home.zip", page_id=1234567890123):
    return {"data": {"pages": [{"pageId": page_id, "pageName": "Home", "versions": [
        {"publishTime": 1772690829000, "sourceZipObxUrl": zips.url + path}]}]}}


def test_retrieve_unpacks_only_safe_entries_and_marks_the_code_remote(site, zips, tmp_path):
    archive = source_zip()
    zips.reply("GET", "/zips/home.zip", 200, archive)
    site.tools({"ai_minisite_get_dezazazuz_page_list": lambda a: enveloped(list_with(zips))})
    out = tmp_path / "ws" / "restored"
    r = site.run("site-version-retrieve", "--page-id", "1234567890123", "--output-dir", str(out))
    data = ok_data(r)
    assert data["ok"] is True and data["pageId"] == "1234567890123" and data["pageName"] == "Home"
    assert data["outputPath"] == str(out) and data["filesExtracted"] == 3
    files = sorted(str(p.relative_to(out)) for p in out.rglob("*") if p.is_file() or p.is_symlink())
    assert files == [".tarvo-site.json", "a/b.txt", "a/link", "package.json"]
    assert not (out / "a" / "link").is_symlink() and (out / "a" / "link").read_text() == "/etc/passwd"
    assert not (tmp_path / "ws" / "evil.txt").exists() and not (tmp_path / "evil2.txt").exists()
    digest = hashlib.sha256(archive).hexdigest()
    manifest = json.loads((out / ".tarvo-site.json").read_text())
    assert manifest["name"] == "Home"
    assert manifest["remoteOrigin"] == {"kind": "page-version", "id": "1234567890123", "sha256": digest}
    assert data["manifest"]["value"]["remoteOrigin"]["sha256"] == digest
    assert data["remoteOrigin"]["sha256"] == digest
    assert "[site-version-retrieve] downloading source zip for page Home (1234567890123)...\n" in r.stderr
    assert "[site-version-retrieve] downloaded %d bytes\n" % len(archive) in r.stderr
    assert "[site-version-retrieve] extracted 3 files to %s\n" % out in r.stderr
    # Restored code is remote code: its install scripts stay off.
    installed = site.ok("site-install", "--cwd", str(out), timeout=300 * SLOWDOWN)
    assert installed["ignoreScripts"] is True
    assert not (out / "ran.txt").exists()


def test_retrieve_retries_with_pauses(site, zips, tmp_path):
    zips.script("GET", "/zips/home.zip", [(500, b"busy"), (FakeGateway.RESET, None), (200, source_zip())])
    site.tools({"ai_minisite_get_dezazazuz_page_list": lambda a: list_with(zips)})
    r = site.run("site-version-retrieve", "--page-id", "1234567890123", "--output-dir", str(tmp_path / "o"))
    assert ok_data(r)["filesExtracted"] == 3
    assert "[site-version-retrieve] retry 1/2...\n" in r.stderr and "[site-version-retrieve] retry 2/2...\n" in r.stderr
    at = [g.at for g in zips.received("GET", "/zips/home.zip")]
    assert len(at) == 3
    assert at[1] - at[0] >= 1.9 and at[2] - at[1] >= 2.9
    assert at[2] - at[0] >= 4.9


def test_retrieve_from_a_host_that_drips_ends_at_the_timeout(site, zips, tmp_path):
    # 1 KB every 50 ms of an announced 10 MB: hours at that pace.
    zips.reply("GET", "/zips/home.zip", FakeGateway.DRIP, (10_000_000, 1024, 0.05))
    site.tools({"ai_minisite_get_dezazazuz_page_list": lambda a: list_with(zips)})
    began = time.monotonic()
    r = site.run("site-version-retrieve", "--page-id", "1234567890123", "--output-dir", str(tmp_path / "o"),
                 "--timeout", "3")
    took = time.monotonic() - began
    err = error_with(r, 13, "transport_error")
    assert "download failed within the time-out of 3s after 1 of 3 attempts: timeout" in err["message"], err
    # At the deadline, not at the hours the drip would take.
    assert 3 <= took < 30 * SLOWDOWN, took
    # The deadline covers every attempt: none is started once it has passed.
    assert len(zips.received("GET", "/zips/home.zip")) == 1


class OversizedHost:
    """Serves an archive larger than any cap as fast as the client reads:
    either announced whole (a 50 GB Content-Length) or in chunks without end,
    counting the requests."""

    def __init__(self, chunked):
        import http.server
        import threading
        host = self
        self.requests = 0
        piece = b"x" * (1 << 20)

        class Handler(http.server.BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.1"

            def log_message(self, *a):
                pass

            def do_GET(self):
                host.requests += 1
                self.send_response(200)
                if chunked:
                    self.send_header("Transfer-Encoding", "chunked")
                else:
                    self.send_header("Content-Length", str(50 << 30))
                self.end_headers()
                frame = b"%x\r\n" % len(piece) + piece + b"\r\n" if chunked else piece
                try:
                    while True:
                        self.wfile.write(frame)
                except OSError:
                    pass
                self.close_connection = True

        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.url = "http://127.0.0.1:%d" % self.server.server_address[1]
        threading.Thread(target=self.server.serve_forever, daemon=True).start()


@pytest.mark.parametrize("chunked", [False, True], ids=["announced", "chunked"])
def test_retrieve_stops_an_oversized_archive_at_its_cap_and_does_not_retry(site, tmp_path, chunked):
    host = OversizedHost(chunked)
    try:
        site.tools({"ai_minisite_get_dezazazuz_page_list": lambda a: list_with(host)})
        argv = [str(site.sellbox.binary), "--format", "json", "ulvo", "storefront", "site-version-retrieve",
                "--page-id", "1234567890123", "--output-dir", str(tmp_path / "o")]
        proc = subprocess.Popen(argv, env=dict(site.env), stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        peak = 0
        began = time.monotonic()
        while proc.poll() is None and time.monotonic() - began < 60 * SLOWDOWN:
            try:
                for line in pathlib.Path(f"/proc/{proc.pid}/status").read_text().splitlines():
                    if line.startswith("VmHWM:"):
                        peak = max(peak, int(line.split()[1]))
            except (FileNotFoundError, ProcessLookupError):
                pass
            time.sleep(0.01)
        if proc.poll() is None:
            proc.kill()
        out, err = proc.communicate()
        r = subprocess.CompletedProcess(argv, proc.returncode, out, err)
        error = error_with(r, 30, "site_archive_too_large")
        assert "the source archive is larger than its cap" in error["message"], error
        assert host.requests == 1, "a size refusal was tried again"
        assert "retry" not in r.stderr
        # The partial archive is gone with the refusal.
        assert list(site.tmp.iterdir()) == []
        if not os.environ.get("SELLBOX_SANITIZED"):
            # An announced length is refused before the body; a body without
            # end goes to a file as it arrives and is never held.
            assert peak < 64 << 10, f"peak {peak} kB"
    finally:
        host.server.shutdown()


def test_retrieve_refusals(site, zips, tmp_path):
    site.tools({"ai_minisite_get_dezazazuz_page_list": lambda a: list_with(zips)})
    zips.reply("GET", "/zips/home.zip", 404, b"no such object")
    gone = tmp_path / "gone"
    err = error_with(site.run("site-version-retrieve", "--page-id", "1234567890123", "--output-dir", str(gone)), 13,
                     "transport_error")
    assert "download failed after 3 retries: HTTP 404: no such object" in err["message"], err
    assert len(zips.received("GET")) == 3
    # Nothing is made before the archive is in hand, so a retry is not refused by leftovers.
    assert not gone.exists()

    before = len(zips.received("GET"))
    taken = tmp_path / "taken"
    taken.mkdir()
    calls = len(site.calls())
    err = error_with(site.run("site-version-retrieve", "--page-id", "1234567890123", "--output-dir", str(taken)), 30,
                     "site_target_exists")
    assert err["message"].endswith("output directory already exists: %s — please specify a new directory that does "
                                   "not yet exist" % taken), err
    # Refused before anything is fetched.
    assert len(zips.received("GET")) == before and len(site.calls()) == calls

    err = error_with(site.run("site-version-retrieve", "--page-id", "123456789012", "--output-dir",
                              str(tmp_path / "n")), 30, "not_found")
    assert err["message"].endswith("page-id 123456789012 not found in recoverable pages.\nAvailable recoverable "
                                   "pages:\n| pageName | pageId | 修改时间 |\n| --- | --- | --- |\n"
                                   "| Home | 1234567890123 | 2026-03-05 06:07:09 |"), err
    assert "site-recoverable-pages" in err["next_action"]
    site.tools({"ai_minisite_get_dezazazuz_page_list": lambda a: {"data": {"pages": []}}})
    err = error_with(site.run("site-version-retrieve", "--page-id", "1", "--output-dir", str(tmp_path / "n")), 30,
                     "not_found")
    assert err["message"].endswith("page-id 1 not found in recoverable pages.\nNo recoverable pages found."), err
    assert not (tmp_path / "n").exists()


# --- publishing ----------------------------------------------------------------

PNG = b"\x89PNG\r\n\x1a\n" + b"\x00" * 24

STUB_NPX = r'''#!/usr/bin/python3
# Stands in for `npx vite build --config ...`: writes what the build would.
import json, os, pathlib, sys, time
plan = json.loads(pathlib.Path(os.environ["STUB_BUILD"]).read_text())
pathlib.Path(os.environ["STUB_ARGS"]).write_text(json.dumps(sys.argv[1:]))
if plan.get("fail"):
    sys.stderr.write(plan["fail"])
    sys.exit(1)
assets = pathlib.Path("dist/assets")
assets.mkdir(parents=True, exist_ok=True)
if plan.get("slow"):
    # As a real build: the page is empty for a while before it is written.
    pathlib.Path("dist/index.html").write_text("")
    time.sleep(plan["slow"])
for name, text in plan["files"].items():
    path = pathlib.Path("dist") / name
    path.write_bytes(bytes.fromhex(text[4:]) if text.startswith("hex:") else text.encode())
'''


class Project:
    """A project whose build is the stub npx, first on PATH."""

    def __init__(self, site, tmp_path):
        self.site = site
        self.dir = tmp_path / "ws" / "shop"
        self.dir.mkdir(parents=True)
        (self.dir / "package.json").write_text(json.dumps({"name": "shop", "scripts": {"build": "vite build"}}))
        # The project's own Vite, as site-install leaves it; the stub npx stands in for running it.
        (self.dir / "node_modules" / "vite").mkdir(parents=True)
        (self.dir / "node_modules" / "vite" / "package.json").write_text('{"name": "vite"}')
        bin_dir = tmp_path / "stubbin"
        bin_dir.mkdir()
        npx = bin_dir / "npx"
        npx.write_text(STUB_NPX)
        npx.chmod(0o755)
        self.plan = tmp_path / "build.json"
        self.args = tmp_path / "npx-args.json"
        self.env = {"PATH": "%s:%s" % (bin_dir, os.environ.get("PATH", "/usr/bin:/bin")),
                    "STUB_BUILD": str(self.plan), "STUB_ARGS": str(self.args)}

    def build_writes(self, files=None, fail=None, slow=0):
        self.plan.write_text(json.dumps({"files": files or {}, "fail": fail, "slow": slow}))

    def publish(self, *args):
        return self.site.run("site-publish", "--cwd", str(self.dir), "--publish-type", "all", *args, env=self.env,
                             timeout=120 * SLOWDOWN)


@pytest.fixture
def project(site, tmp_path):
    return Project(site, tmp_path)


def obx_store(site, cdn, fail_names=(), published=None):
    """Tool handlers: uploads land on the fake CDN, whose address is
    returned; `fail_names` uploads are refused by the gateway."""
    stored = {}

    def upload(args):
        name = args["filename"]
        assert args["bucket_name"] == "tarvo-agent-skill" and args["path_prefix"] == "web-app"
        if name in fail_names:
            return {"success": False, "error": {"message": "quota exceeded for " + name}}
        body = base64.b64decode(args["file_content"], validate=True)
        path = "/cdn/web-app/" + name
        stored[name] = body
        cdn.reply("GET", path, 200, body)
        return enveloped({"url": cdn.url + path})

    def publish(args):
        if published is not None:
            published.append(args)
        return enveloped({"businessSuccess": True, "pageId": 77})

    site.tools({"obx_upload_file": upload, "ai_minisite_dezazazuz_publish_page": publish})
    return stored


def test_publish_uploads_images_rewrites_references_and_publishes_one_page(site, project, zips):
    cdn = zips
    project.build_writes({
        "index.html": '<img src="/assets/logo-a1.png"><script src="./assets/index-x.js"></script>',
        "assets/index-x.js": "const a=\"/assets/logo-a1.png\";const b='logo-a1.png';const c=\"my-logo-a1.png\";",
        "assets/site.css": "body{background:url(../assets/logo-a1.png)}",
        "assets/logo-a1.png": "hex:" + PNG.hex(),
        "assets/notes.txt": "not an image",
    })
    published = []
    stored = obx_store(site, cdn, published=published)
    r = project.publish()
    data = ok_data(r)
    assert data["ok"] is True, data
    assert json.loads(project.args.read_text()) == ["--no-install", "vite", "build", "--config", ".tarvo/vite.compile.config.mjs"]
    logo_url = cdn.url + "/cdn/web-app/logo.png"
    html_url = cdn.url + "/cdn/web-app/site_publish__index.html"
    assert data["htmlObxUrl"] == html_url
    assert data["imagesUploaded"] == 1
    assert data["publishResult"] == {"businessSuccess": True, "pageId": 77}
    assert "error" not in data
    assert [name for name, _ in site.calls()] == ["obx_upload_file", "obx_upload_file",
                                                  "ai_minisite_dezazazuz_publish_page"]
    assert published == [{"request": {"sourceFileObxPath": "", "publishType": "all", "htmlData": html_url}}]
    # The image is on the CDN and gone locally; both reference forms point there.
    assert stored["logo.png"] == PNG
    assert urllib.request.urlopen(logo_url, timeout=10 * SLOWDOWN).read() == PNG
    dist = project.dir / "dist"
    assert not (dist / "assets" / "logo-a1.png").exists()
    script = (dist / "assets" / "index-x.js").read_text()
    assert script == 'const a="%s";const b=\'%s\';const c="my-logo-a1.png";' % (logo_url, logo_url)
    assert (dist / "assets" / "site.css").read_text() == "body{background:url(%s)}" % logo_url
    # The page uploaded is the rewritten one.
    page = stored["site_publish__index.html"].decode()
    assert page == (dist / "index.html").read_text()
    assert page.startswith('<img src="%s">' % logo_url)

    # Onto an existing page: its id goes with the request and names the file.
    project.build_writes({"index.html": "<p>v2</p>"})
    data = ok_data(project.publish("--page-id", "页面 12/3"))
    assert data["ok"] is True and "imagesUploaded" not in data
    assert published[-1]["request"]["pageId"] == "页面 12/3"
    assert data["htmlObxUrl"].endswith("/site_publish____12_3_index.html")


def test_one_failing_image_upload_keeps_every_image(site, project, zips):
    files = {"index.html": '<img src="/assets/img05-h.png">'}
    for i in range(12):
        files["assets/img%02d-h.png" % i] = "hex:" + PNG.hex()
    project.build_writes(files)
    obx_store(site, zips, fail_names={"img05.png"})
    data = reported_failure(project.publish())
    assert data["ok"] is False
    assert data["error"].startswith("image upload failed: upload images: ")
    lines = data["error"][len("image upload failed: upload images: "):].split("; ")
    assert lines == sorted(lines)
    assert any(l.startswith("assets/img05-h.png: upload image: ") and "quota exceeded" in l for l in lines), lines
    assert all(l.startswith("assets/img") and ": upload image: " in l for l in lines), lines
    assert sorted(p.name for p in (project.dir / "dist" / "assets").iterdir()) == [
        "img%02d-h.png" % i for i in range(12)]
    assert (project.dir / "dist" / "index.html").read_text() == files["index.html"]
    assert "ai_minisite_dezazazuz_publish_page" not in [name for name, _ in site.calls()]


def test_a_publish_answered_500_is_not_sent_again(site, project, zips):
    """A 5xx may mean the page version was made: the publish is sent once,
    its outcome reported unknown, and the rerun sends nothing."""
    project.build_writes({"index.html": "<p>one</p>"})
    published = []
    obx_store(site, zips, published=published)
    site.gateway.script("POST", "/mcp/proxy", [(200, site.answer), (500, {"success": False, "errorMsg": "boom"}),
                                               (200, site.answer)])
    claim = project.dir / ".site-publish-new.claim"
    # The claimed writes' one answer for an unknown outcome, in the run that
    # met it and in its rerun.
    for run in range(2):
        r = project.publish()
        assert r.returncode == 11, r.stdout + r.stderr
        err = json.loads(r.stdout)["error"]
        assert (err["reason"], err["subreason"]) == ("remote_write_outcome_unknown", "site_publish_outcome_unknown")
        assert err["details"]["claimPath"] == str(claim) and claim.exists()
        assert [name for name, _ in site.calls()] == ["obx_upload_file", "ai_minisite_dezazazuz_publish_page"]
    assert published == [] and len(site.calls()) == 2


PAGE = {"index.html": '<p>one</p><img src="./assets/logo-a1.png">', "assets/logo-a1.png": "hex:" + PNG.hex()}
RERUNS = {
    "the same page": (PAGE, ()),
    "the page edited since": (dict(PAGE, **{"index.html": '<p>two</p><img src="./assets/logo-a1.png">'}), ()),
    "an image changed since": (dict(PAGE, **{"assets/logo-a1.png": "hex:" + PNG.hex() + "00"}), ()),
    "another publish type": (PAGE, ("--publish-type", "desktop")),
}


@pytest.mark.parametrize("rerun", sorted(RERUNS))
def test_a_rerun_after_a_lost_publish_says_whether_it_is_that_write(site, project, zips, rerun):
    """The same page, its images uploaded first, rerun gives the lost
    answer's own step; the page or an image edited since, or another publish
    type onto the page, is another write through the page's claim: refused as
    one, naming the outstanding publish. No rerun sends anything."""
    project.build_writes(PAGE)
    obx_store(site, zips)
    site.gateway.script("POST", "/mcp/proxy", [(200, site.answer), (200, site.answer),
                                               (500, {"success": False, "errorMsg": "boom"})])
    lost = project.publish()
    assert lost.returncode == 11, lost.stdout + lost.stderr
    first = json.loads(lost.stdout)["error"]
    calls = [name for name, _ in site.calls()]
    assert calls == ["obx_upload_file", "obx_upload_file", "ai_minisite_dezazazuz_publish_page"]
    files, args = RERUNS[rerun]
    project.build_writes(files)
    r = project.publish(*args)
    assert r.returncode == 11, r.stdout + r.stderr
    err = json.loads(r.stdout)["error"]
    assert (err["reason"], err["subreason"]) == (first["reason"], first["subreason"])
    if rerun != "the same page":
        outstanding = err["details"]["digest"]
        assert err["details"]["differentWrite"] is True
        assert err["details"]["requestDigest"] != outstanding
        assert "this very write" not in err["next_action"], err
        assert "different write" in err["next_action"], err
        assert outstanding[:12] in err["next_action"], err
    else:
        assert "differentWrite" not in err["details"]
        assert err["next_action"] == first["next_action"], (err, first)
    assert [name for name, _ in site.calls()] == calls


@pytest.mark.parametrize("answer, words", [
    ({"businessSuccess": False, "errorMsg": "page quota exceeded", "businessErrorMsg": "page quota exceeded"},
     "page quota exceeded"),
    ({"success": False, "errorMsg": "页面数量超限"}, "页面数量超限"),
    ({"businessSuccess": False, "errorMsg": "page limit reached"}, "page limit reached"),
])
def test_a_publish_the_service_refused_is_a_failure_and_kept_nowhere(site, project, zips, answer, words):
    project.build_writes({"index.html": "<p>one</p>"})
    obx_store(site, zips)
    upload = site.answer

    def refuse(request):
        body = json.loads(request.body)
        if body["name"] == "ai_minisite_dezazazuz_publish_page":
            return enveloped(answer)
        return upload(request)
    site.gateway.reply("POST", "/mcp/proxy", 200, refuse)
    err = error_with(project.publish(), 11, reason="mcp_upstream_rejected")
    assert words in json.dumps(err, ensure_ascii=False), err
    assert "未提供错误详情" not in err["message"], err
    # Neither the page's answer record nor its claim stays behind.
    assert sorted(p.name for p in project.dir.glob(".site-publish-*")) == []


def test_concurrent_publishes_of_one_page_each_read_a_finished_build(site, project, zips):
    page = "<p>" + "the whole page " * 50 + "</p>"
    project.build_writes({"index.html": page}, slow=0.3)
    published = []
    stored = obx_store(site, zips, published=published)
    uploads = []
    upload = site.answer

    def recording(request):
        body = json.loads(request.body)
        if body["name"] == "obx_upload_file":
            uploads.append(base64.b64decode(body["arguments"]["file_content"]).decode())
        return upload(request)
    site.gateway.reply("POST", "/mcp/proxy", 200, recording)
    argv = [str(site.sellbox.binary), "--format", "json", "ulvo", "storefront", "site-publish", "--cwd",
            str(project.dir), "--publish-type", "all", "--page-id", "home"]
    env = dict(site.env, **project.env)
    procs = [subprocess.Popen(argv, env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
             for _ in range(6)]
    outcomes = [(p.wait(timeout=120 * SLOWDOWN), p.stdout.read()) for p in procs]
    for code, out in outcomes:
        # Never another run's build in progress: no empty page, no fault.
        assert code != 70 and "is empty" not in out, out
        assert code in (0, 30), out
    assert uploads and all(u == page for u in uploads), uploads
    # Identical runs make one write: the runs that waited on the claim answer
    # with the publish the first one made.
    assert len(published) == 1, published
    assert sum(1 for code, _ in outcomes if code == 0) >= 1
    assert not (project.dir / ".tarvo" / "build.lock").exists()


def test_a_token_on_the_cut_of_a_quoted_reply_is_never_shown_in_part(site, project):
    project.build_writes({"index.html": "<p>page</p>"})
    token = "Kp2Xw9Lm4Qz7Rt1Vb8Nc3Hd6J"
    # The reply is quoted cut to 500 characters: the token is put on every
    # offset around that cut.
    offsets = range(500 - len(token) - 10, 502)

    def run(at):
        reply = "x" * at + " Bearer " + token + " tail"
        site.tools({"obx_upload_file": lambda args, reply=reply: reply.encode()})
        return reported_failure(project.publish())

    for at in offsets:
        data = run(at)
        assert data["error"].startswith("OBX upload failed: no URL in OBX response: "), data
        shown = json.dumps(data)
        for n in range(4, len(token) + 1):
            assert token[:n] not in shown, (at, n, data["error"][-60:])


def test_a_failing_build_is_reported_in_the_result(site, project):
    project.build_writes(fail="E" * 1500 + "F" * 500)
    r = project.publish()
    # A publish whose result says ok false fails in the envelope and the exit too.
    data = reported_failure(r)
    assert data["ok"] is False
    assert data["error"] == "build failed: " + "E" * 500 + "…"
    assert json.loads(r.stdout)["error"]["next_action"].startswith("Fix what the build says"), r.stdout
    assert site.calls() == []


def many_entries(count):
    buf = io.BytesIO()
    with zipfile.ZipFile(buf, "w") as z:
        for i in range(count):
            z.writestr("f%d.txt" % i, "")
    return buf.getvalue()


def declared_too_large():
    """A small archive whose entries declare more than the bound of 256 MiB."""
    buf = io.BytesIO()
    with zipfile.ZipFile(buf, "w", zipfile.ZIP_DEFLATED) as z:
        for i in range(3):
            with z.open("big%d.bin" % i, "w", force_zip64=True) as f:
                for _ in range(100):
                    f.write(b"\0" * (1 << 20))
    return buf.getvalue()


@pytest.mark.parametrize("archive, words", [
    (lambda: many_entries(5001), "source zip has 5001 entries, more than the 5000 allowed"),
    (declared_too_large, "source zip declares more than 268435456 bytes of files"),
], ids=["5001-entries", "declared-bytes"])
def test_an_archive_over_its_bounds_is_refused_from_its_directory(site, zips, tmp_path, archive, words):
    zips.reply("GET", "/zips/home.zip", 200, archive())
    site.tools({"ai_minisite_get_dezazazuz_page_list": lambda a: list_with(zips)})
    out = tmp_path / "big"
    err = error_with(site.run("site-version-retrieve", "--page-id", "1234567890123", "--output-dir", str(out)), 30,
                     "site_archive_too_large")
    assert words in err["message"], err
    # Refused before anything is unpacked: no output directory is made.
    assert not out.exists()


def test_an_archive_of_5000_entries_is_unpacked(site, zips, tmp_path):
    zips.reply("GET", "/zips/home.zip", 200, many_entries(5000))
    site.tools({"ai_minisite_get_dezazazuz_page_list": lambda a: list_with(zips)})
    out = tmp_path / "big"
    assert ok_data(site.run("site-version-retrieve", "--page-id", "1234567890123", "--output-dir",
                            str(out)))["filesExtracted"] == 5000


def test_the_built_in_template_built_with_real_vite_publishes_as_one_page(site, zips, tmp_path):
    if not npm_registry_usable():
        pytest.skip("the npm registry does not answer from this machine (or npm is missing)")
    project = tmp_path / "ws" / "real"
    site.ok("site-create", "--target", str(project))
    (project / "src" / "assets").mkdir()
    (project / "src" / "assets" / "logo.png").write_bytes(PNG)
    main = project / "src" / "main.tsx"
    main.write_text("import logo from './assets/logo.png';\n" + main.read_text() +
                    "\ndocument.title = logo;\n")
    installed = install_from_registry(site, project, timeout=900 * SLOWDOWN)
    assert installed["code"] == "INSTALL_OK", installed
    stored = obx_store(site, zips)
    data = ok_data(site.run("site-publish", "--cwd", str(project), "--publish-type", "desktop", timeout=600 * SLOWDOWN))
    assert data["ok"] is True, data
    assert data["imagesUploaded"] == 1
    assert sorted(stored) == ["logo.png", "site_publish__index.html"]
    assert stored["logo.png"] == PNG
    dist = project / "dist"
    assert sorted(str(p.relative_to(dist)) for p in dist.rglob("*.html")) == ["index.html"]
    assert not any(p.suffix == ".png" for p in dist.rglob("*"))
    page = stored["site_publish__index.html"].decode()
    assert zips.url + "/cdn/web-app/logo.png" in page
    assert "assets/logo-" not in page
    assert urllib.request.urlopen(zips.url + "/cdn/web-app/logo.png", timeout=10).read() == PNG


# How the service answers a page tool, and the exit and reason the command
# then ends with: the service's class, never the program's own 70.
PAGE_TOOL_FAILURES = [
    ("refused", {"success": True, "data": {"isError": True, "content": [{"type": "text", "text": "store closed"}]}},
     11, "mcp_upstream_rejected"),
    ("gateway failed", {"success": False, "errorMsg": "upstream exploded"}, 12, "gateway_error"),
]


@pytest.mark.parametrize("command, tool", [("get-company-id", "tw_get_company_id"),
                                           ("site-page-version-list", "tw_page_info_list")])
@pytest.mark.parametrize("reply, code, reason", [c[1:] for c in PAGE_TOOL_FAILURES],
                         ids=[c[0] for c in PAGE_TOOL_FAILURES])
def test_page_tool_failures_keep_the_service_class(site, command, tool, reply, code, reason):
    site.tools({tool: lambda a: reply})
    error_with(site.run(command), code, reason)
    assert [name for name, _ in site.calls()] == [tool]
