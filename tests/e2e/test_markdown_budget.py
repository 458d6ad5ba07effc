"""The Markdown report renderers on input that is small in bytes but asks for
a huge tree (a node per bracket, mark, quote level or table cell): refused
by name, or rendered, within 256 MB and seconds; an ordinary report of the
same size renders."""

import json
import os
import subprocess
import time

import pytest

from e2e_support import SANITIZED, SLOWDOWN

RENDERERS = {
    "competitor": ["workflow", "competitor-analysis", "render-report"],
    "workflow": ["workflow", "render-report", "--skill", "dd", "--allow-missing-sections"],
}

ROW = "|" + "|".join("x" for _ in range(2000)) + "|\n"
ADVERSARIAL = {
    "brackets": "# T\n\n" + "[" * 4_000_000,
    "wide_table": "# T\n\n" + ROW + ROW.replace("x", "-") + ROW * (3_100_000 // len(ROW)),
    "long_table": "# T\n\n| a | b | c | d |\n|---|---|---|---|\n" + "| a | b | c | d |\n" * 200_000,
    "emphasis": "# T\n\n" + "*a" * 1_900_000,
    "quotes": "# T\n\n" + ">" * 4_000_000,
    "nested_lists": "# T\n\n" + "".join("  " * i + "- x\n" for i in range(2000)),
}
PLAIN = "# 报告\n\n## 执行摘要\n\n" + ("本店铺主营 LED 灯具，近三十天询盘稳定。" * 4 + "\n\n") * 15_000

# A sanitized build starts with about half a gigabyte of shadow memory.
MEMORY_CAP_KB = (256 + (1024 if SANITIZED else 0)) * 1024


def render(sellbox, ws, which, text):
    (ws / "report.md").write_text(text, encoding="utf-8")
    proc = subprocess.Popen([str(sellbox.binary.resolve()), *RENDERERS[which], "--input", "report.md",
                             "--html-output", "report.html"], cwd=ws, env=sellbox.env,
                            stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
    started = time.monotonic()
    out = proc.stdout.read()
    _, status, usage = os.wait4(proc.pid, 0)
    proc.returncode = os.waitstatus_to_exitcode(status)
    return proc.returncode, json.loads(out), time.monotonic() - started, usage.ru_maxrss


@pytest.mark.parametrize("which", sorted(RENDERERS))
@pytest.mark.parametrize("name", sorted(ADVERSARIAL))
def test_a_tree_over_the_budget_is_refused_by_name_within_bounds(sellbox, tmp_path, which, name):
    text = ADVERSARIAL[name]
    assert len(text.encode()) < 4 << 20  # within the byte bound the input flag declares
    code, doc, elapsed, rss = render(sellbox, tmp_path, which, text)
    assert rss < MEMORY_CAP_KB, f"peak {rss} KiB"
    assert elapsed < 5 * SLOWDOWN, f"{elapsed:.1f}s"
    if code == 0:
        # Rendered plainly is the other answer the budget allows.
        return
    err = doc["error"]
    assert (code, err["reason"], err["subreason"]) == (30, "input_limit_exceeded", "markdown_budget_exceeded"), err
    assert not (tmp_path / "report.html").exists()


@pytest.mark.parametrize("which", sorted(RENDERERS))
def test_a_long_ordinary_report_renders_within_bounds(sellbox, tmp_path, which):
    code, doc, elapsed, rss = render(sellbox, tmp_path, which, PLAIN)
    assert code == 0, doc
    assert rss < MEMORY_CAP_KB and elapsed < 10 * SLOWDOWN, (rss, elapsed)
    assert (tmp_path / "report.html").stat().st_size > len(PLAIN)
