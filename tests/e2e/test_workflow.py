"""`sellbox workflow`: the group's help, `workflow run` stopping at the first
failed step against the loopback fake gateway, and `workflow render-report`
turning a Markdown report into HTML after its own path checks."""

import json
import os
import subprocess

import pytest

from test_batch_call import CREATE, LIST, TOOLS, answer
from e2e_support import SLOWDOWN

REPORT = ("# 我的报告\n\n## 执行摘要\n\n热销榜与 Top 5 深度分析，买家画像，竞争格局，风险评估，供应商推荐。\n\n"
          "- [https://m.veltrix.com/product-detail/1.html](https://m.veltrix.com/product-detail/1.html)\n\n"
          "| 商品 | 价格 |\n| --- | --- |\n| 灯 | 9.9 |\n\n" + "字" * 1500)


@pytest.fixture
def gw(gateway):
    gateway.serve_tools(TOOLS)
    gateway.reply("POST", "/mcp/proxy", 200, answer)
    return gateway


def spec_file(tmp_path, steps):
    path = tmp_path / "workflow.json"
    path.write_text(json.dumps({"steps": steps}))
    return str(path)


def artifacts(sellbox):
    return [p for p in sellbox.config_dir.glob("artifacts/*/*.json") if not p.name.endswith(".meta.json")]


def test_group_help_lists_the_built_children(sellbox):
    r = sellbox.run("workflow")
    assert r.returncode == 0, r.stderr
    assert "Run a lightweight multi-step workflow" in r.stdout
    listed = r.stdout.split("Available Commands:")[1].split("Flags:")[0]
    names = [line.split()[0] for line in listed.strip().splitlines()]
    assert names == sorted(names) and {"run", "render-report"} <= set(names)


def test_run_stops_at_the_first_failed_step(sellbox, gw, tmp_path):
    spec = spec_file(tmp_path, [
        {"name": "first", "path": LIST, "params": {"status": "paid"}},
        {"name": "", "path": " ulvo.trade.nope "},
        {"name": "never", "path": LIST},
    ])
    r = sellbox.run("workflow", "run", "--file", spec, env=gw.env())
    assert r.returncode == 0, r.stdout + r.stderr
    receipt = json.loads(r.stdout)
    assert receipt["materialization_reason"] == "workflow_policy"
    assert receipt["summary"] == {"total": 3, "succeeded": 1, "failed": 1}
    assert receipt["failed"] == [{"name": "ulvo.trade.nope", "path": "ulvo.trade.nope",
                                  "reason": 'command path " ulvo.trade.nope " not found'}]
    assert receipt["artifact_id"] in receipt["next_action"] and "workflow outputs" in receipt["next_action"]
    (path,) = sellbox.config_dir.glob(f"artifacts/*/{receipt['artifact_id']}.json")
    results = json.loads(path.read_text())["results"]
    assert [(s["name"], s["path"], s["success"]) for s in results] == [
        ("first", LIST, True), ("ulvo.trade.nope", "ulvo.trade.nope", False)]
    assert results[0]["output"]["data"]["arguments"] == {"status": "paid"}
    assert gw.tool_calls() == [{"name": "list_orders", "arguments": {"status": "paid"}}]


def test_mutating_step_stops_the_run_unless_allowed_and_confirmed(sellbox, gw, tmp_path):
    spec = spec_file(tmp_path, [{"name": "read", "path": LIST}, {"name": "write", "path": CREATE,
                                                                 "params": {"status": "new"}}])
    r = sellbox.run("workflow", "run", "--file", spec, env=gw.env())
    assert r.returncode == 0, r.stdout + r.stderr
    assert json.loads(r.stdout)["failed"] == [
        {"name": "write", "path": CREATE, "reason": "mutating command is not allowed in workflow"}]

    r = sellbox.run("workflow", "run", "--file", spec, "--allow-mutating", env=gw.env())
    assert r.returncode == 30
    assert json.loads(r.stdout)["error"]["reason"] == "confirmation_required"
    assert len(gw.tool_calls()) == 1  # only the read of the first run

    r = sellbox.run("workflow", "run", "--file", spec, "--allow-mutating", "--yes", env=gw.env())
    assert r.returncode == 0, r.stdout + r.stderr
    receipt = json.loads(r.stdout)
    assert receipt["summary"] == {"total": 2, "succeeded": 2, "failed": 0} and receipt["failed"] is None
    assert gw.tool_calls()[-1] == {"name": "create_order", "arguments": {"status": "new"}}


def test_output_file_holds_results_and_no_artifact_is_made(sellbox, gw, tmp_path):
    out = tmp_path / "out.json"
    r = sellbox.run("workflow", "run", "--file", spec_file(tmp_path, [{"path": LIST}]), "-o", str(out), env=gw.env())
    assert r.returncode == 0, r.stdout + r.stderr
    data = json.loads(out.read_text())["data"]
    assert data["summary"] == {"total": 1, "succeeded": 1, "failed": 0}
    assert len(data["results"]) == 1 and "failed" not in data
    assert artifacts(sellbox) == []


@pytest.mark.parametrize("content, code, message", [
    (None, 33, "workflow spec is required"),
    ('{"steps": []}', 30, "workflow spec must contain at least one step"),
], ids=["no-file", "no-steps"])
def test_spec_problems(sellbox, gw, tmp_path, content, code, message):
    args = []
    if content is not None:
        (tmp_path / "w.json").write_text(content)
        args = ["--file", str(tmp_path / "w.json")]
    r = sellbox.run("workflow", "run", *args, env=gw.env())
    assert r.returncode == code
    assert message in json.loads(r.stdout)["error"]["message"]


def test_unwritable_artifact_store_fails_the_run(sellbox, gw, tmp_path):
    (tmp_path / "blocker").write_text("x")
    env = dict(gw.env(), SELLBOX_ARTIFACT_DIR=str(tmp_path / "blocker" / "artifacts"))
    r = sellbox.run("workflow", "run", "--file", spec_file(tmp_path, [{"path": LIST}]), env=env)
    # The folder's fault, named, not the program's.
    assert r.returncode == 30 and "blocker" in r.stdout, r.stdout + r.stderr


def render(sellbox, cwd, *args):
    return subprocess.run([str(sellbox.binary.resolve()), "workflow", "render-report", *args], cwd=cwd, env=sellbox.env,
                          capture_output=True, text=True, timeout=30 * SLOWDOWN)


def test_render_report_writes_the_page(sellbox, tmp_path):
    (tmp_path / "report.md").write_text(REPORT)
    r = render(sellbox, tmp_path, "--skill", "hp", "--input", "report.md", "--html-output", "out/report.html")
    assert r.returncode == 0, r.stdout + r.stderr
    data = json.loads(r.stdout)
    assert data["ok"] is True and data["html_path"] == str(tmp_path / "out" / "report.html")
    assert data["link_check"]["anchors"] >= 1 and "template" not in data
    assert "<title>我的报告</title>" in (tmp_path / "out" / "report.html").read_text()


@pytest.mark.parametrize("output", ["./report.md", "ABS", "link.md"], ids=["dot-slash", "absolute", "hard-link"])
def test_render_report_refuses_to_overwrite_its_input(sellbox, tmp_path, output):
    (tmp_path / "report.md").write_text(REPORT)
    os.link(tmp_path / "report.md", tmp_path / "link.md")
    output = str(tmp_path / "report.md") if output == "ABS" else output
    r = render(sellbox, tmp_path, "--skill", "hp", "--input", "report.md", "--html-output", output)
    assert r.returncode == 30
    assert json.loads(r.stdout)["error"]["reason"] == "output_would_overwrite_input"
    assert (tmp_path / "report.md").read_text() == REPORT


@pytest.mark.parametrize("args, message", [
    ([], "--input is required"),
    (["--input", "report.md", "--html-output", "r.html"], "--skill is required"),
    (["--input", "empty.md", "--html-output", "r.html", "--skill", "hp"], "report markdown input is empty"),
    (["--input", "nowhere.md", "--html-output", "r.html", "--skill", "hp"], "report markdown input does not exist"),
    # A refused path names the flag it came from.
    (["--input", "../outside.md", "--html-output", "r.html", "--skill", "hp"],
     '--input "../outside.md" resolves outside the current working directory'),
], ids=["nothing", "no-skill", "empty", "missing", "outside"])
def test_render_report_flag_checks(sellbox, tmp_path, args, message):
    (tmp_path / "report.md").write_text(REPORT)
    (tmp_path / "empty.md").write_text("")
    r = render(sellbox, tmp_path, *args)
    assert r.returncode in (30, 33)
    assert message in json.loads(r.stdout)["error"]["message"]
    assert not (tmp_path / "r.html").exists()


@pytest.mark.parametrize("text, flags, told, not_told", [
    # Missing sections: the flag waives them, and is offered.
    ("字" * 1500, [], ["pass --allow-missing-sections"], ["1500 characters"]),
    # Short with the flag given: it waived the sections; nothing waives the length, and the flag is not offered again.
    ("字" * 100, ["--allow-missing-sections"], ["at least 1500 characters", "waives missing sections only"],
     ["pass --allow-missing-sections"]),
    # Short and missing sections: the flag is offered for the sections, the length named as never waived.
    ("字" * 100, [], ["pass --allow-missing-sections", "either way lengthen the report to at least 1500"], []),
], ids=["sections", "short-with-flag", "short-and-sections"])
def test_render_report_hint_names_what_waives_the_gate(sellbox, tmp_path, text, flags, told, not_told):
    (tmp_path / "r.md").write_text("# 报告\n\n" + text)
    r = render(sellbox, tmp_path, "--skill", "hp", *flags, "--input", "r.md", "--html-output", "r.html")
    assert r.returncode == 30
    error = json.loads(r.stdout)["error"]
    hint = error.get("hint", error.get("next_action"))
    assert all(t in hint for t in told) and not any(t in hint for t in not_told), hint
    assert not (tmp_path / "r.html").exists()


def test_render_report_hint_of_an_unknown_skill_names_the_skills(sellbox, tmp_path):
    (tmp_path / "r.md").write_text(REPORT)
    r = render(sellbox, tmp_path, "--skill", "nope", "--allow-missing-sections", "--input", "r.md",
               "--html-output", "r.html")
    error = json.loads(r.stdout)["error"]
    hint = error.get("hint", error.get("next_action"))
    assert "--skill hp, ma, bo, dd or pwexo" in hint and "allow-missing-sections" not in hint, hint


@pytest.mark.parametrize("skill, template", [("nope", None), ("bo", "amazon")])
def test_render_failure_is_also_reported_on_stderr(sellbox, tmp_path, skill, template):
    (tmp_path / "short.md").write_text("# 太短\n")
    r = render(sellbox, tmp_path, "--skill", skill, "--input", "short.md", "--html-output", "r.html")
    assert r.returncode == 30
    assert json.loads(r.stdout)["error"]["reason"] == "render_failed"
    failure, _ = json.JSONDecoder().raw_decode(r.stderr)
    assert failure["ok"] is False and failure["error_type"] == "report_markdown_invalid"
    assert failure["input"] == str(tmp_path / "short.md") and failure["message"]
    assert failure.get("template") == template
    assert not (tmp_path / "r.html").exists()
