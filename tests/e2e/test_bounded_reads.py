"""Files read inside command bodies and engines, whether named by a flag or
found inside an input (a list file, a work directory's manifest or batch
state): a named pipe nobody writes to, an endless device, a 3 GB sparse file
and a directory are each refused at once with a named reason (exit 30),
without waiting and without filling memory. Damaged local state that holds a
budget or a write record is refused with its path, never reset."""

import json
import os
import signal
import subprocess
import sys
import time

import pytest

from e2e_support import SLOWDOWN

GATEWAY = {"TARVO_GATEWAY_TOKEN": "test-token", "TARVO_LOCAL_GATEWAY_URL": "http://127.0.0.1:1"}
MAX_RSS_KIB = 64 * 1024
HUGE = 3 << 30


def hostile(ws, kind, name="in.json"):
    """Plants one hostile kind at ws/name (or names a device) and returns the
    path to pass."""
    path = ws / name
    if kind == "fifo":
        os.mkfifo(path)
    elif kind == "huge":
        with open(path, "wb") as f:
            f.write(b"[")
            f.truncate(HUGE)
    elif kind == "directory":
        path.mkdir()
    elif kind == "dev_zero":
        return "/dev/zero"
    elif kind == "long_name":
        return str(ws / ("n" * 300))
    return str(path)


# Forks and runs the command from a small interpreter, then writes the
# command's own peak RSS: a child forked straight from the test process would
# count the test process's memory too.
MEASURE = """
import os, sys
pid = os.fork()
if pid == 0:
    os.execv(sys.argv[2], sys.argv[2:])
_, status, usage = os.wait4(pid, 0)
with open(sys.argv[1], "w") as f:
    f.write(str(usage.ru_maxrss))
sys.exit(os.waitstatus_to_exitcode(status))
"""


def run_measured(sellbox, ws, argv):
    """Runs the command and returns (result, seconds, peak RSS in KiB),
    killed after a generous bound."""
    rss_path = ws.parent / "rss.txt"
    start = time.monotonic()
    proc = subprocess.Popen([sys.executable, "-c", MEASURE, str(rss_path), str(sellbox.binary), *argv, "--format",
                             "json"], cwd=ws, env={**sellbox.env, **GATEWAY}, stdin=subprocess.DEVNULL,
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, start_new_session=True)
    try:
        out, err = proc.communicate(timeout=10 * SLOWDOWN)
    except subprocess.TimeoutExpired:
        os.killpg(proc.pid, signal.SIGKILL)
        proc.communicate()
        pytest.fail(f"{argv} still running after {10 * SLOWDOWN}s")
    elapsed = time.monotonic() - start
    return subprocess.CompletedProcess(argv, proc.returncode, out, err), elapsed, int(rss_path.read_text())


def assert_refused(r, elapsed, rss, path):
    assert r.returncode == 30, r.stdout + r.stderr
    err = json.loads(r.stdout)["error"]
    assert err["reason"] == "invalid_parameter_value", err
    # A command may word the refusal itself; the reader's subreason is kept where it does not.
    assert err.get("subreason") in (None, "input_file_unreadable", "input_file_too_large"), err
    # Named in the message, or (the renderers' kept "does not exist" wording) in the hint.
    assert path in err["message"] + err.get("next_action", ""), err
    assert err["message"].count(f"read {path}") <= 1, err  # the reader's path is not said twice
    assert elapsed < SLOWDOWN, f"refused after {elapsed:.2f}s"
    if not os.environ.get("SELLBOX_SANITIZED"):  # the sanitizer's shadow memory is no reading's
        assert rss < MAX_RSS_KIB, f"peak RSS {rss} KiB"


# (id, arguments; {f} is the hostile path, {ws} the working directory)
FLAG_READS = [
    ("optimize_result_file", ["optimizeflow", "apply", "--productId", "1601796199222", "--result-file", "{f}"]),
    ("export_template_excel", ["publishflow", "export-template-excel", "--category", "c", "--in", "{f}",
                               "--out-dir", "{ws}/out"]),
    ("material_collect_query", ["publishflow", "material-collect", "--work_dir", "{ws}/wd", "--user-query-file",
                                "{f}"]),
    ("parse_completed_excel", ["publishflow", "parse-completed-excel", "--in", "{ws}/x.xlsx", "--base", "{f}"]),
    ("render_completeness_excel", ["publishflow", "render-completeness-excel", "--product", "{f}",
                                   "--missing-fields", "subject", "--out", "{ws}/o.xlsx"]),
    ("recovery_finalize", ["recovery", "finalize", "--event-id", "e1", "--outcome", "recovered",
                           "--execution-file", "{f}"]),
    ("chat_failure_summary", ["workflow", "chat-analysis", "failure-summary", "--input-file", "{f}",
                              "--output-dir", "{ws}/data"]),
    ("chat_split_conversations", ["workflow", "chat-analysis", "split-conversations", "--input-file", "{f}",
                                  "--output-dir", "{ws}/data"]),
    ("chat_fetch_messages", ["workflow", "chat-analysis", "fetch-messages", "--input-file", "{f}",
                             "--output-dir", "{ws}/data"]),
    ("chat_render_compact", ["workflow", "chat-analysis", "render-compact", "--input-file", "{f}"]),
    ("reception_save", ["workflow", "chat-analysis", "reception-strategy", "save", "--content-file", "{f}",
                        "--scene-type", "AUTO_RECEPTION", "--dry-run"]),
    ("reception_save_file", ["workflow", "chat-analysis", "reception-strategy", "save", "--file", "{f}",
                             "--scene-type", "AUTO_RECEPTION", "--dry-run"]),
    ("competitor_render_report", ["workflow", "competitor-analysis", "render-report", "--input", "{f}",
                                  "--html-output", "{ws}/r.html"]),
    ("workflow_render_report", ["workflow", "render-report", "--input", "{f}", "--html-output", "{ws}/r.html",
                                "--skill", "hp"]),
]


@pytest.mark.parametrize("kind", ["fifo", "dev_zero", "huge", "directory", "long_name"])
@pytest.mark.parametrize("road, args", FLAG_READS, ids=[r[0] for r in FLAG_READS])
def test_a_named_input_is_refused_before_it_is_read(sellbox, tmp_path, road, args, kind):
    ws = tmp_path / "ws"
    (ws / "wd").mkdir(parents=True)
    name = "in.md" if "render_report" in road else "in.json"
    path = hostile(ws, kind, name)
    shown = path if kind in ("dev_zero", "long_name") else name
    argv = [a.replace("{f}", shown).replace("{ws}", str(ws)) for a in args]
    r, elapsed, rss = run_measured(sellbox, ws, argv)
    assert_refused(r, elapsed, rss, shown)
    assert not (ws / "r.html").exists() and not (ws / "o.xlsx").exists()


def test_a_report_just_over_the_text_bound_is_refused_unparsed(sellbox, tmp_path):
    # Not sparse: real Markdown the parser would take gigabytes to hold.
    ws = tmp_path / "ws"
    ws.mkdir()
    row = b"| x | y |\n" * 100_000
    with open(ws / "r.md", "wb") as f:
        f.write(b"# Report\n\n| a | b |\n|---|---|\n")
        for _ in range((64 << 20) // len(row) + 1):
            f.write(row)
    for argv in (["workflow", "competitor-analysis", "render-report", "--input", "r.md", "--html-output", "r.html"],
                 ["workflow", "render-report", "--input", "r.md", "--html-output", "r.html", "--skill", "hp"]):
        r, elapsed, rss = run_measured(sellbox, ws, argv)
        assert_refused(r, elapsed, rss, "r.md")
        assert json.loads(r.stdout)["error"]["subreason"] == "input_file_too_large"
    assert not (ws / "r.html").exists()


# Files the publish pipeline finds inside its work directory or a list file.
BATCH_FILES = {"split_manifest": "wd/split_manifest.json", "batch_state": "wd/publishflow_batch_state.json",
               "dirs_list": "dirs.json"}


@pytest.mark.parametrize("kind", ["fifo", "dev_zero", "huge", "directory"])
@pytest.mark.parametrize("road", list(BATCH_FILES))
def test_a_file_found_inside_an_input_is_refused_before_it_is_read(sellbox, tmp_path, road, kind):
    ws = tmp_path / "ws"
    wd = ws / "wd"
    (wd / "p1").mkdir(parents=True)
    args = ["publishflow", "fetch-material-result", "--batch", "--work_dir", str(wd)]
    if road != "split_manifest":
        (wd / "split_manifest.json").write_text(json.dumps({"products": [{"dir": "p1"}]}))
    if road == "dirs_list":
        args += ["--dirs", "@dirs.json"]
    target = ws / BATCH_FILES[road]
    if kind == "dev_zero":
        os.symlink("/dev/zero", target)  # found by name inside the work directory
    else:
        hostile(target.parent, kind, target.name)
    r, elapsed, rss = run_measured(sellbox, ws, args)
    assert_refused(r, elapsed, rss, target.name)


# A store root or inspected path the system cannot use is the caller's input
# at fault: refused with the path, not reported as an internal failure.
PATH_ROOTS = [
    ("store_status", ["workflow", "chat-analysis", "status", "--analysis-request-id", "r1", "--store-root", "{f}"]),
    ("store_stats", ["workflow", "chat-analysis", "read-acquisition-stats", "--analysis-request-id", "r1",
                     "--store-root", "{f}"]),
    ("store_retry", ["workflow", "chat-analysis", "retry", "--analysis-request-id", "r1", "--store-root", "{f}"]),
    ("file_inspect", ["file", "inspect", "--path", "{f}"]),
]


@pytest.mark.parametrize("kind", ["file", "fifo", "long_name"])
@pytest.mark.parametrize("road, args", PATH_ROOTS, ids=[r[0] for r in PATH_ROOTS])
def test_an_unusable_root_path_is_refused_as_input(sellbox, tmp_path, road, args, kind):
    ws = tmp_path / "ws"
    ws.mkdir()
    if kind == "file":
        if road == "file_inspect":
            pytest.skip("a regular file is what file inspect reads")
        (ws / "root").write_text("x")
        shown = "root"
    elif kind == "fifo":
        os.mkfifo(ws / "root")
        shown = "root"
    else:
        shown = "n" * 300
    argv = [a.replace("{f}", shown) for a in args]
    r, elapsed, rss = run_measured(sellbox, ws, argv)
    assert r.returncode == 30, r.stdout + r.stderr
    err = json.loads(r.stdout)["error"]
    assert err["reason"] == "invalid_parameter_value" and shown in err["message"], err
    assert elapsed < SLOWDOWN
