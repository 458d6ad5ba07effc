"""Failures an agent meets, each ended with its class (exit and reason) and
with its cause in the answer: the service's words (redacted), the status, the
bound that ran out, the flag and the file at fault. Against the loopback fake
gateway, a loopback archive host and the desktop stand-in."""

import io
import json
import pathlib
import time
import zipfile

import pytest

from desktop_standin import DesktopGateway
from e2e_support import SLOWDOWN, error_with, ok_data
from test_logistics_workflow import Assistant
from test_optimize_apply import PRODUCT, Tools, prepared
from test_site_publish import zips  # noqa: F401 (a fixture)

SECRET = "token=s3cr3t-value-9"
REFUSAL = {"success": False, "errorMsg": "upstream down " + SECRET}


def said(err):
    """Everything of an error an agent reads."""
    return json.dumps(err, ensure_ascii=False)


def no_secret(r):
    assert "s3cr3t-value-9" not in r.stdout + r.stderr, r.stdout + r.stderr


# --- the gateway's refusal ------------------------------------------------------

def test_a_gateway_refusal_keeps_its_words_in_the_error_and_in_a_poll(sellbox, gateway):
    tools = json.loads((pathlib.Path(__file__).parent / "fixtures" / "gateway_tools_small.json").read_text())
    gateway.serve_tools(tools["tools"])
    gateway.reply("POST", "/mcp/proxy", 200, REFUSAL)
    r = sellbox.run("ulvo", "member", "list", "--format", "json", env=gateway.env())
    err = error_with(r, 12, "gateway_error")
    assert "upstream down" in err["message"], err
    no_secret(r)

    # A poll keeps a failed call running (the client's time-out ends it), and
    # says what the gateway said, so a lasting refusal reads apart from a blip.
    Assistant(gateway)
    gateway.reply("POST", "/mcp/proxy", 200, REFUSAL)
    r = sellbox.run("workflow", "logistics", "poll", "s1", "--format", "json",
                    env=dict(gateway.env(), SELLBOX_AGENT_MODE="off"))
    data = json.loads(r.stdout)["data"]
    assert data["status"] == "running", data
    assert "upstream down" in data["error_hint"], data
    no_secret(r)


# --- the desktop ----------------------------------------------------------------

@pytest.mark.parametrize("conversation, steps, extra, code, reason, cause", [
    ({"status": 500, "body": "bad things"}, None, [], 13, "gateway_http_error", ["500", "bad things"]),
    (None, [{"close": True}], [], 13, "gateway_transport_error", ["read Desktop response"]),
    (None, [{"sleep": 10000}], ["--request-timeout", "1s"], 10, "gateway_timeout", ["1s"]),
], ids=["http-500", "closed", "time-out"])
def test_desktop_failures_carry_their_cause(sellbox, tmp_path, conversation, steps, extra, code, reason, cause):
    desktop = DesktopGateway(tmp_path, steps=steps, conversation=conversation)
    try:
        began = time.monotonic()
        r = sellbox.run("desktop", "query", "q", "--agent-id", "a", *extra, env=desktop.env(), timeout=60 * SLOWDOWN)
        took = time.monotonic() - began
    finally:
        desktop.stop()
    err = error_with(r, code, reason)
    for text in cause:
        assert text in said(err), err
    if extra:
        assert took < 8 * SLOWDOWN, took


# --- files the caller named -------------------------------------------------------

WEXO = [["compare"], ["text-search", "-q", "cup"], ["link-search", "--url", "https://x.example/p"],
        ["image-search", "--image", "https://x.example/i.png"]]


def bad_files(work):
    (work / "adir").mkdir()
    (work / "bad.json").write_text("{not json")
    (work / "empty.json").write_text("  \n")
    return {"missing": "nope.json", "directory": "adir", "bad-json": "bad.json", "empty": "empty.json"}


@pytest.mark.parametrize("kind", ["missing", "directory", "bad-json", "empty"])
@pytest.mark.parametrize("command", WEXO, ids=[c[0] for c in WEXO])
def test_a_wexo_result_file_that_cannot_be_used_is_the_callers_mistake(sellbox, command, kind):
    name = bad_files(sellbox.work)[kind]
    r = sellbox.run("workflow", "wexo-product-find", *command, "--mcp-result-file", name,
                    env={"ZEL_WEXO_AK": "ak-1"})
    err = error_with(r, 30)
    assert err["reason"] in ("invalid_parameter_value", "invalid_input_file"), err
    assert "--mcp-result-file " + name in err["message"], err


def test_a_collect_search_file_that_is_not_json_is_the_callers_mistake(sellbox, tmp_path):
    (sellbox.work / "bad.json").write_text("{not json")
    r = sellbox.run("workflow", "competitor-analysis", "collect", "--mode", "product", "--product-search-json",
                    "bad.json", "--output-dir", str(tmp_path / "out"))
    err = error_with(r, 30, "invalid_input_file")
    assert "--product-search-json" in err["message"] and "bad.json" in err["message"], err
    assert "parse" not in err["next_action"], err
    assert not (tmp_path / "out").exists()


@pytest.mark.parametrize("command", [
    ["workflow", "render-report", "--skill", "hp", "--html-output", "o.html"],
    ["workflow", "competitor-analysis", "render-report", "--html-output", "o.html"],
], ids=["render-report", "competitor-render-report"])
def test_a_directory_given_as_input_names_the_flag_and_the_command(sellbox, command):
    (sellbox.work / "adir").mkdir()
    err = error_with(sellbox.run(*command, "--input", "adir"), 30, "invalid_parameter_value")
    assert "--input" in err["message"] and "render-report" in err["message"], err
    assert not (sellbox.work / "o.html").exists()


# --- required flags ---------------------------------------------------------------

@pytest.mark.parametrize("argv, flag", [
    (["workflow", "analysis-brief", "collect-default-report-data", "--output", "o.json"], "--report-period"),
    (["workflow", "competitor-analysis", "start", "--request-text", "找蓝牙耳机标杆商家", "--output-parent", "runs"],
     "--category"),
], ids=["report-period", "category"])
def test_a_missing_required_flag_is_33(sellbox, gateway, argv, flag):
    err = error_with(sellbox.run(*argv, env=gateway.env()), 33, "missing_required_parameter")
    assert flag in err["message"], err
    assert gateway.received("POST", "/mcp/proxy") == []
    assert not (sellbox.work / "runs").exists()


# --- the wait's time-out ------------------------------------------------------------

def test_the_wait_timeout_holds_against_a_longer_poll_interval(sellbox, gateway):
    # The poll interval is 20 s unless given: the wait still ends at its bound.
    Tools(gateway, query_product_diagnosis_optimize_result={"success": True, "data": {"status": 0}})
    prepared(sellbox, gateway)
    began = time.monotonic()
    data = ok_data(sellbox.run("--format", "json", "--wait-timeout", "2s", "optimizeflow", "apply", "--productId",
                               PRODUCT, env=gateway.env(), timeout=60 * SLOWDOWN))
    took = time.monotonic() - began
    assert data["status"] == "timeout" and data["failReason"].startswith("poll timeout after 2s"), data
    assert took < 10 * SLOWDOWN, took


# --- the site commands ---------------------------------------------------------------

class Site:
    def __init__(self, sellbox, gateway, tmp_path):
        self.sellbox = sellbox
        self.gateway = gateway
        self.plugin = tmp_path / "plugin"
        self.plugin.mkdir()
        (tmp_path / "tmp").mkdir()
        (tmp_path / "sbtmp").mkdir()
        self.env = dict(gateway.env(), TMPDIR=str(tmp_path / "tmp"), TARVO_SITE_BUILDER_TMP=str(tmp_path / "sbtmp"),
                        TARVO_SITE_BUILDER_PLUGIN_ROOT=str(self.plugin))

    def run(self, command, *args):
        return self.sellbox.run("--format", "json", "ulvo", "storefront", command, *args, env=self.env, timeout=120 * SLOWDOWN)

    def pages(self, url):
        listed = {"data": {"pages": [{"pageId": 1234567890123, "pageName": "Home", "versions": [
            {"publishTime": 1772690829000, "sourceZipObxUrl": url}]}]}}
        text = json.dumps(listed)
        self.gateway.reply("POST", "/mcp/proxy", 200,
                           {"success": True, "data": {"content": [{"type": "text", "text": text}]}})


@pytest.fixture
def site(sellbox, gateway, tmp_path):
    return Site(sellbox, gateway, tmp_path)


@pytest.mark.parametrize("command, args", [
    ("site-page-version-list", []),
    ("site-create", ["--template-id", "t"]),
    ("get-company-id", []),
])
def test_a_site_call_answered_http_500_is_the_gateways_failure(site, tmp_path, command, args):
    site.gateway.reply("POST", "/mcp/proxy", 500, b"bad things " + SECRET.encode())
    if command == "site-create":
        args = args + ["--target", str(tmp_path / "ws" / "shop")]
    r = site.run(command, *args)
    err = error_with(r, 13, "gateway_http_error")
    assert "500" in said(err) and "bad things" in said(err), err
    no_secret(r)
    assert not (tmp_path / "ws" / "shop").exists()


def test_site_add_with_the_plugins_templates_missing_or_damaged(site, tmp_path):
    project = tmp_path / "ws" / "shop"
    ok_data(site.run("site-create", "--target", str(project)))
    err = error_with(site.run("site-add", "--cwd", str(project), "--feature", "supabase-basic"), 50,
                     "environment_not_ready")
    assert "feature template not found: supabase-basic" in err["message"], err

    root = site.plugin / "templates" / "features" / "supabase-basic"
    root.mkdir(parents=True)
    for manifest, why in [("{broken", "manifest.json"), (json.dumps({"id": "other"}), "expected id=supabase-basic")]:
        (root / "manifest.json").write_text(manifest)
        err = error_with(site.run("site-add", "--cwd", str(project), "--feature", "supabase-basic"), 30,
                         "invalid_input_file")
        assert "invalid feature manifest" in err["message"] and why in err["message"], err


def test_a_retrieve_after_a_lost_archive_runs_again(site, zips, tmp_path):
    site.pages(zips.url + "/zips/home.zip")
    zips.reply("GET", "/zips/home.zip", 404, b"no such object")
    out = tmp_path / "ws" / "restored"
    error_with(site.run("site-version-retrieve", "--page-id", "1234567890123", "--output-dir", str(out)), 13,
               "transport_error")
    # Nothing made is left, so the same command is not refused by its own leftovers.
    assert not out.exists() and not out.parent.exists()

    buf = io.BytesIO()
    with zipfile.ZipFile(buf, "w") as z:
        z.writestr("index.html", "<p>home</p>")
    zips.reply("GET", "/zips/home.zip", 200, buf.getvalue())
    data = ok_data(site.run("site-version-retrieve", "--page-id", "1234567890123", "--output-dir", str(out)))
    assert data["filesExtracted"] == 1 and (out / "index.html").is_file()
