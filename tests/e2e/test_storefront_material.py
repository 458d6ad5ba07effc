"""The storefront material collector: `ulvo storefront material-collect`
asking the gateway for the history address and writing the Markdown files,
and the post-call script hook of the catalog's remote collector tools, run
on a real bash."""

import json
import os
import shutil
import subprocess
from http.server import BaseHTTPRequestHandler

import pytest

from e2e_support import SLOWDOWN, LoopbackHTTP, ok_data
from fake_gateway import ORDER_SERVER_META

HISTORY = {
    "companyBasicInfo": {"company_name": "Acme Pumps", "founded_year": 1999},
    "companyExtraInfo": {},
    "productGroup": [{"groupName": "Pumps", "groupUrl": "https://s/p", "groupImage": "//img/p.jpg"}],
    "ignored": True,
}


class HistoryHost(LoopbackHTTP):
    """A loopback server answering each path with a (status, body) pair."""

    def __init__(self, routes):
        self.hits = []
        host = self

        class Handler(BaseHTTPRequestHandler):
            def log_message(self, *args):
                pass

            def do_GET(self):
                host.hits.append(self.path)
                status, body = routes.get(self.path, (404, b"missing"))
                data = body if isinstance(body, bytes) else json.dumps(body).encode()
                self.send_response(status)
                self.send_header("Content-Length", str(len(data)))
                self.end_headers()
                self.wfile.write(data)

        super().__init__(Handler)


@pytest.fixture
def history():
    host = HistoryHost({"/history.json": (200, HISTORY), "/gone.json": (404, b"x" * 300)})
    try:
        yield host
    finally:
        host.stop()


def company_info_reply(body):
    """The gateway's answer of ai_minisite_get_company_info: `body` as text content."""
    return {"success": True, "data": {"content": [{"type": "text", "text": json.dumps(body)}]}}


def collect(sellbox, gateway, *args):
    return sellbox.run("--format", "json", "ulvo", "storefront", "material-collect", *args, env=gateway.env())


def test_missing_output_dir_is_a_validation_error(sellbox, gateway):
    r = collect(sellbox, gateway)
    assert r.returncode == 33, r.stdout + r.stderr
    err = json.loads(r.stdout)["error"]
    assert err["reason"] == "missing_required_parameter"
    assert "--output_dir is required" in err["message"]
    assert gateway.tool_calls() == []


def test_history_from_the_gateway_becomes_markdown(sellbox, gateway, history, tmp_path):
    gateway.reply("POST", "/mcp/proxy", 200,
                  company_info_reply({"data": {"result": {"url": history.url("/history.json")}}}))
    out = tmp_path / "site"
    data = ok_data(collect(sellbox, gateway, "--output_dir", str(out), "--language", "zh_CN"))
    calls = gateway.tool_calls()
    assert [c["name"] for c in calls] == ["ai_minisite_get_company_info"]
    assert json.dumps(calls[0]).count('"zh_CN"') == 1
    assert data["website_dir"] == data["output_dir"] == str(out)
    assert data["history_url"] == history.url("/history.json")
    assert data["next_actions"][0] == "Review the markdown files in %s/ for company information." % out
    assert sorted(p.name for p in out.iterdir()) == ["company_basic_info.md", "product_groups.md"]
    basic = (out / "company_basic_info.md").read_text()
    assert basic == "## Company Basic Information\n\n- **Company Name**: Acme Pumps\n- **Founded Year**: 1999\n"
    assert "- **Image**: ![Pumps](https://img/p.jpg)" in (out / "product_groups.md").read_text()
    assert oct(os.stat(out / "product_groups.md").st_mode & 0o777) == "0o644"


def test_given_history_url_makes_no_tool_call(sellbox, gateway, history, tmp_path):
    out = tmp_path / "site"
    r = collect(sellbox, gateway, "--output_dir", str(out), "--history_url", history.url("/history.json"))
    data = ok_data(r)
    assert gateway.tool_calls() == []
    assert data["history_url"] == history.url("/history.json")
    assert (out / "company_basic_info.md").exists()


def test_refused_history_warns_once_and_still_succeeds(sellbox, gateway, history, tmp_path):
    out = tmp_path / "site"
    r = collect(sellbox, gateway, "--output_dir", str(out), "--history_url", history.url("/gone.json"))
    data = ok_data(r)
    assert history.hits == ["/gone.json"]  # a refusal is not retried
    assert "WARN: step process-history-data failed: download history data: HTTP 404: " + "x" * 200 + "..." in r.stderr
    assert "history_url" not in data
    assert list(out.iterdir()) == []


def test_failed_company_info_call_is_skipped(sellbox, gateway, tmp_path):
    gateway.reply("POST", "/mcp/proxy", 200, {"success": False, "errorMsg": "no store"})
    out = tmp_path / "site"
    r = collect(sellbox, gateway, "--output_dir", str(out))
    data = ok_data(r)
    assert "[material-collect] ai_minisite_get_company_info failed: " in r.stderr
    assert sorted(data) == ["agent_hints", "next_actions", "output_dir", "website_dir"]


# The catalog's remote collector: a tool whose command path is
# ulvo.<group>.material-collect, so the local flow runs before the call and
# the script hook after it.
COLLECTOR_TOOL = {
    "name": "material_collect",
    "description": "Collect storefront material.",
    "inputSchema": {"type": "object", "properties": {
        "output_dir": {"type": "string", "description": "Output directory."},
        "script_path": {"type": "string", "description": "Script."}}},
    "_meta": dict(ORDER_SERVER_META, domain="website", group="website", aggregator_namespace="website",
                  aggregator_original_tool_name="material_collect"),
}

SCRIPT = """#!/bin/bash
echo "script: $0"
echo "hook output dir: $HOOK_OUTPUT_DIR"
echo "Website directory: /srv/ai_website/website_7"
echo "=== Instructions for AI Model ==="
echo "Fill the about page."
echo "=== End ==="
"""


@pytest.fixture
def installed(sellbox, tmp_path):
    """A copy of the binary with the collector script beside it."""
    bindir = tmp_path / "install" / "bin"
    scripts = bindir / "tmp" / "tw-website-material-collector" / "scripts"
    scripts.mkdir(parents=True)
    exe = bindir / "sellbox"
    shutil.copy2(sellbox.binary, exe)
    script = scripts / "resource_init.sh"
    script.write_text(SCRIPT)
    script.chmod(0o755)
    return exe, script


def answer_per_tool(gateway, answers):
    """Answers each proxy call by its tool name."""
    gateway.reply("POST", "/mcp/proxy", 200, lambda request: answers[request.json()["name"]])


def run_collector_tool(sellbox, gateway, exe, *args, cwd=None):
    env = dict(sellbox.env, **gateway.env())
    return subprocess.run([str(exe), "--format", "json", "ulvo", "website", "material-collect", *args], env=env,
                          cwd=cwd, capture_output=True, text=True, timeout=60 * SLOWDOWN)


def test_remote_collector_runs_the_installed_script(sellbox, gateway, installed, tmp_path):
    exe, script = installed
    gateway.serve_tools([COLLECTOR_TOOL])
    answer_per_tool(gateway, {"ai_minisite_get_company_info": company_info_reply({"data": {}}),
                              "material_collect": {"success": True, "data": {"done": True}}})
    out = tmp_path / "site"
    r = run_collector_tool(sellbox, gateway, exe, "--output_dir", str(out))
    data = ok_data(r)
    assert data["website_dir"] == "/srv/ai_website/website_7"
    assert data["agent_hints"] == "Fill the about page."
    assert "hook output dir: %s" % out in data["script_output"]
    assert data["script_output"].startswith("script: %s\n" % script)
    assert [c["name"] for c in gateway.tool_calls()] == ["ai_minisite_get_company_info", "material_collect"]

    # A group-writable script is not run, and nor is one the invocation names.
    script.chmod(0o775)
    r = run_collector_tool(sellbox, gateway, exe, "--output_dir", str(out))
    assert r.returncode != 0 and "writable by group or others" in r.stdout + r.stderr
    script.chmod(0o755)
    planted = tmp_path / "planted.sh"
    planted.write_text("echo 'Website directory: /planted'\n")
    calls = len(gateway.tool_calls())
    r = run_collector_tool(sellbox, gateway, exe, "--output_dir", str(out), "--script_path", str(planted))
    assert r.returncode != 0 and "script_path is not accepted" in r.stdout + r.stderr
    # Refused before the remote call.
    assert "material_collect" not in [c["name"] for c in gateway.tool_calls()[calls:]]


def test_script_in_the_working_directory_is_never_run(sellbox, gateway, tmp_path):
    cwd = tmp_path / "cwd"
    scripts = cwd / "tmp" / "tw-website-material-collector" / "scripts"
    scripts.mkdir(parents=True)
    (scripts / "resource_init.sh").write_text("echo 'Website directory: /planted'\n")
    gateway.serve_tools([COLLECTOR_TOOL])
    answer_per_tool(gateway, {"ai_minisite_get_company_info": company_info_reply({}),
                              "material_collect": {"success": True, "data": {"done": True}}})
    r = run_collector_tool(sellbox, gateway, sellbox.binary, "--output_dir", str(tmp_path / "site"), cwd=cwd)
    assert r.returncode != 0
    assert "/planted" not in r.stdout
