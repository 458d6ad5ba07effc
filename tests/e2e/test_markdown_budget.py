"""The Markdown report renderers on input that is small in bytes but asks for
a huge tree (a node per bracket, mark, quote level, line, link or table
cell): refused by name, or rendered, within 256 MB and seconds; an ordinary
report of the same size renders; and out of memory, every command that reads
a report answers with an envelope, never a signal."""

import json
import os
import re
import subprocess
import time

import pytest

import hostile_markdown as hostile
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

# Held by the plain build: a sanitized one's peak is mostly its shadow
# memory, redzones and freed-memory quarantine, not the renderer's.
MEMORY_CAP_KB = 256 * 1024


# Address space a run may take at all: a renderer that regresses fails
# within it rather than taking the machine's memory.
GUARD = [] if SANITIZED else ["prlimit", f"--as={1 << 30}"]


def run_child(sellbox, ws, argv, prefix=GUARD):
    """(exit code, standard output, seconds, peak KiB) of one run; a signal
    is a negative exit code."""
    proc = subprocess.Popen([*prefix, str(sellbox.binary.resolve()), *argv], cwd=ws, env=sellbox.env,
                            stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
    started = time.monotonic()
    out = proc.stdout.read()
    _, status, usage = os.wait4(proc.pid, 0)
    return os.waitstatus_to_exitcode(status), out, time.monotonic() - started, usage.ru_maxrss


def render(sellbox, ws, which, text):
    (ws / "report.md").write_text(text, encoding="utf-8")
    code, out, elapsed, rss = run_child(sellbox, ws, [*RENDERERS[which], "--input", "report.md",
                                                      "--html-output", "report.html"])
    return code, json.loads(out), elapsed, rss


@pytest.mark.parametrize("which", sorted(RENDERERS))
@pytest.mark.parametrize("name", sorted(ADVERSARIAL))
def test_a_tree_over_the_budget_is_refused_by_name_within_bounds(sellbox, tmp_path, which, name):
    text = ADVERSARIAL[name]
    assert len(text.encode()) < 4 << 20  # within the byte bound the input flag declares
    code, doc, elapsed, rss = render(sellbox, tmp_path, which, text)
    assert SANITIZED or rss < MEMORY_CAP_KB, f"peak {rss} KiB"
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
    assert (SANITIZED or rss < MEMORY_CAP_KB) and elapsed < 10 * SLOWDOWN, (rss, elapsed)
    assert (tmp_path / "report.html").stat().st_size > len(PLAIN)


@pytest.mark.parametrize("command", sorted(hostile.COMMANDS))
@pytest.mark.parametrize("fill", hostile.FILLS)
@pytest.mark.parametrize("kind", sorted(hostile.KINDS))
def test_a_hostile_report_at_the_bound_renders_within_256_mb_or_is_refused_by_name(sellbox, tmp_path, command,
                                                                                    fill, kind):
    hostile.write(tmp_path, kind, fill=fill)
    code, out, elapsed, rss = run_child(sellbox, tmp_path, hostile.COMMANDS[command])
    assert SANITIZED or rss < MEMORY_CAP_KB, f"peak {rss} KiB"
    assert elapsed < 10 * SLOWDOWN, f"{elapsed:.1f}s"
    doc = json.loads(out)
    if code == 0:
        assert (tmp_path / "report.html").stat().st_size > 2 << 20
        return
    err = doc["error"]
    if command == "jungle_scout":
        # The export reports each part's failure in its list.
        html = [e for e in err["details"]["errors"] if e.startswith("html: ")]
        assert code == 1 and re.fullmatch(r"html: report markdown has more .* \(line \d+\)", html[0]), err
        return
    assert (code, err["reason"], err["subreason"]) == (30, "input_limit_exceeded", "markdown_budget_exceeded"), err
    assert re.search(r"\(line \d+\)$", err["message"]), err


@pytest.mark.skipif(SANITIZED, reason="the sanitizer's shadow memory alone is over the cap")
# 300 MB of address space, and 120 MB, under which the parsers run out of
# memory themselves on most reports the budget accepts.
@pytest.mark.parametrize("cap", [300_000_000, 120_000_000])
@pytest.mark.parametrize("command", sorted(hostile.COMMANDS))
@pytest.mark.parametrize("fill", hostile.FILLS)
@pytest.mark.parametrize("kind", sorted(hostile.KINDS))
def test_out_of_address_space_a_report_command_answers_with_an_envelope(sellbox, tmp_path, command, fill, kind, cap):
    # Under the cap a run may render or run out of memory, in the program or
    # in a parser it runs; either way it ends with an envelope, not a signal.
    hostile.write(tmp_path, kind, fill=fill)
    code, out, _, _ = run_child(sellbox, tmp_path, hostile.COMMANDS[command], prefix=["prlimit", f"--as={cap}"])
    assert code >= 0, f"killed by signal {-code}"
    doc = json.loads(out)
    if code != 0:
        # jungle-scout export lists each part's failure under command_reported_failure
        assert doc["error"]["reason"] in {"cli_internal_error", "input_limit_exceeded", "command_reported_failure"}, doc
