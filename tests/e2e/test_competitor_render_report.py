"""`workflow competitor-analysis render-report`: one authored Markdown file
into one HTML file, refused before anything is written when the paths or
the input are wrong."""

import json
import subprocess
from e2e_support import SLOWDOWN

REPORT = ("# 韦特力灯具店铺分析\n\n## 执行摘要\n\n本店铺主营 LED 灯具，近三十天询盘稳定。\n\n"
          "- [店铺首页](https://shopa.en.veltrix.com/)\n")


def render(sellbox, cwd, *args):
    return subprocess.run([str(sellbox.binary.resolve()), "workflow", "competitor-analysis", "render-report", *args],
                          cwd=cwd, env=sellbox.env, capture_output=True, text=True, timeout=60 * SLOWDOWN)


def error_of(r):
    return json.loads(r.stdout)["error"]


def test_render_report_writes_the_page(sellbox, tmp_path):
    (tmp_path / "report.md").write_text(REPORT)
    r = render(sellbox, tmp_path, "--input", "report.md", "--html-output", "out/report.html", "--title", "店铺分析")
    assert r.returncode == 0, r.stdout + r.stderr
    data = json.loads(r.stdout)
    assert data["ok"] is True and data["html_path"].endswith("out/report.html")
    assert set(data["link_check"]) >= {"anchors", "bare_urls", "nested_anchors", "empty_href", "pre_write_anchors"}
    assert "<title>店铺分析</title>" in (tmp_path / "out" / "report.html").read_text()


def test_render_report_refusals_leave_the_input_alone(sellbox, tmp_path):
    (tmp_path / "report.md").write_text(REPORT)
    (tmp_path / "empty.md").write_text("")
    (tmp_path / "dir.html").mkdir()
    (sellbox.home / "report.md").write_text(REPORT)
    cases = [
        (["--input", "empty.md", "--html-output", "x.html"], "report markdown input is empty"),
        (["--input", "missing.md", "--html-output", "x.html"], "report markdown input does not exist"),
        (["--input", "report.md", "--html-output", "report.md"], None),
        (["--input", "~/report.md", "--html-output", str(sellbox.home / "report.md")], None),
        (["--input", "report.md", "--html-output", "dir.html"], None),
        (["--input", "report.md", "--html-output", "x.html", "--timeout", "0s"], "--timeout must be greater than zero"),
        # A refused path names the flag it came from.
        (["--input", "../outside.md", "--html-output", "x.html"], None),
    ]
    for args, message in cases:
        r = render(sellbox, tmp_path, *args)
        assert r.returncode != 0, (args, r.stdout)
        if message:
            assert error_of(r)["message"].endswith(message), (args, r.stdout)
    r = render(sellbox, tmp_path, "--input", "../outside.md", "--html-output", "x.html")
    assert "--input" in error_of(r)["message"] and "--file" not in error_of(r)["message"], r.stdout
    assert (tmp_path / "report.md").read_text() == REPORT
    assert (sellbox.home / "report.md").read_text() == REPORT
    assert not (tmp_path / "x.html").exists() and (tmp_path / "dir.html").is_dir()


def test_render_report_out_of_its_timeout_says_give_it_longer(sellbox, tmp_path):
    (tmp_path / "report.md").write_text(REPORT)
    r = render(sellbox, tmp_path, "--input", "report.md", "--html-output", "x.html", "--timeout", "1ns")
    assert r.returncode == 10, r.stdout + r.stderr
    err = error_of(r)
    assert (err["reason"], err["subreason"], err["retryable"]) == ("timeout", "render_timeout", True), err
    assert err["message"].endswith("report rendering timed out") and "--timeout" in err["next_action"], err
    assert not (tmp_path / "x.html").exists()
