"""Every command that reads a file or works in a directory named by a flag,
given what no such flag should hold: a named pipe nobody writes to, an
endless device, a directory where a file belongs (or a file where a
directory belongs), a name longer than the file system allows, and a missing
file. Each is refused at once with a named reason and exit 30, and nothing is
written."""

import json
import os
import subprocess
import time

import pytest

from e2e_support import SLOWDOWN

GATEWAY_TOKEN = {"TARVO_GATEWAY_TOKEN": "test-token", "TARVO_LOCAL_GATEWAY_URL": "http://127.0.0.1:1"}
LONG = "a" * 300 + ".json"

# (id, arguments; {f} is the hostile path, {ws} the working directory)
FILE_ROADS = [
    ("docs_inspect", ["docs", "inspect", "--file", "{f}"]),
    ("docs_read", ["docs", "read", "--file", "{f}"]),
    ("docs_chunk", ["docs", "chunk", "--file", "{f}"]),
    ("docs_digest", ["docs", "digest", "--file", "{f}"]),
    ("docs_validate", ["docs", "validate", "--file", "{f}"]),
    ("js_detect_language", ["workflow", "jungle-scout", "detect-language", "--file", "{f}"]),
    ("js_export_recommendations", ["workflow", "jungle-scout", "export-recommendations", "--base-dir", "{ws}/r",
                                   "--file", "{f}"]),
    ("js_export_supply", ["workflow", "jungle-scout", "export-supply", "--base-dir", "{ws}/r", "--json-file", "{f}"]),
    ("rfq_search_json", ["workflow", "rfq", "search", "--json-file", "{f}", "--run-root", "{ws}/out"]),
    ("rfq_search_spec", ["workflow", "rfq", "search", "--spec-file", "{f}", "--run-root", "{ws}/out"]),
    ("rfq_detail", ["workflow", "rfq", "detail", "--json-file", "{f}", "--run-root", "{ws}/out", "--yes"]),
    ("rfq_quote_detail", ["workflow", "rfq", "quote-detail", "--json-file", "{f}", "--run-root", "{ws}/out",
                          "--yes"]),
    ("publish_from_json", ["publishflow", "publish-from-json", "--input", "{f}"]),
    ("render_product_excel", ["publishflow", "render-product-excel", "--in", "{f}"]),
    ("parse_product_excel", ["publishflow", "parse-product-excel", "--in", "{f}"]),
    ("hot_product_finalize", ["workflow", "hot-product", "finalize", "--plan", "{f}", "--delivery-dir", "{ws}"]),
    ("hot_product_verify", ["workflow", "hot-product", "verify", "--plan", "{f}", "--delivery-dir", "{ws}"]),
    ("market_score", ["workflow", "market", "score", "--buyer-profile", "{f}"]),
    ("monitor_run", ["workflow", "competitor-analysis", "monitor", "run", "--config", "{f}"]),
    ("monitor_refresh", ["workflow", "competitor-analysis", "monitor", "refresh-runtime", "--config", "{f}"]),
    ("desktop_query", ["desktop", "query", "--input", "{f}"]),
    ("chat_run", ["workflow", "chat-analysis", "run", "--request-file", "{f}"]),
    ("validate_patch", ["workflow", "product-publish", "validate-patch", "--base", "{f}", "--patch", "{f}"]),
    ("brief_format", ["workflow", "analysis-brief", "format-brief", "--input", "{f}"]),
    ("brief_followup", ["workflow", "analysis-brief", "format-followup", "--type", "trade", "--input", "{f}"]),
    ("brief_context", ["workflow", "analysis-brief", "prepare-context", "--input", "{f}"]),
    ("market_export_xlsx", ["workflow", "market", "export-xlsx", "{f}", "--output", "{ws}/out.xlsx"]),
]

# A missing input of these is waited for a short while inside the run (a
# file an earlier step wrote may show late) before it is refused.
LATE_WHEN_MISSING = {"publish_from_json"}

# Refusals worded by the command itself: (reason, end of the message).
OWN_REFUSALS = {
    **{("chat_run", kind): ("invalid_parameter_value", "request file must contain 1..1048576 bytes of UTF-8 JSON")
       for kind in ("fifo", "dev_zero")},
}

DIR_ROADS = [
    ("hot_product_finalize", ["workflow", "hot-product", "finalize", "--plan", "p.json", "--delivery-dir", "{f}"]),
    ("js_ensure_dirs", ["workflow", "jungle-scout", "ensure-dirs", "--base-dir", "{f}"]),
    ("js_merge_tiers", ["workflow", "jungle-scout", "merge-tiers", "--base-dir", "{f}"]),
    ("js_analyze_indicators", ["workflow", "jungle-scout", "analyze-indicators", "--input-dir", "{f}",
                              "--keyword", "k"]),
    ("rfq_quote_history", ["workflow", "rfq", "quote-history", "--output-dir", "{f}"]),
    ("material_extract", ["publishflow", "material-extract", "--work_dir", "{f}"]),
]


def hostile(ws, kind):
    """The path of one hostile kind, made inside the working directory."""
    if kind == "fifo":
        os.mkfifo(ws / "pipe.json")
        return "pipe.json"
    if kind == "dev_zero":
        return "/dev/zero"
    if kind == "directory":
        (ws / "dir.json").mkdir()
        return "dir.json"
    if kind == "file":
        (ws / "plain.txt").write_text("x")
        return "plain.txt"
    if kind == "long_name":
        return LONG
    return "absent.json"


def tree(ws):
    return sorted(p.relative_to(ws).as_posix() for p in ws.rglob("*"))


def run_refused(sellbox, ws, args, kind):
    path = hostile(ws, kind)
    argv = [a.replace("{f}", path).replace("{ws}", str(ws)) for a in args]
    before = tree(ws)
    start = time.monotonic()
    r = subprocess.run([str(sellbox.binary), *argv, "--format", "json"], cwd=ws, env={**sellbox.env, **GATEWAY_TOKEN},
                       stdin=subprocess.DEVNULL, capture_output=True, text=True, timeout=10 * SLOWDOWN)
    elapsed = time.monotonic() - start
    assert tree(ws) == before, "the refused command wrote into the working directory"
    assert not (sellbox.config_dir / "recovery").exists()
    return r, elapsed, path


@pytest.mark.parametrize("kind", ["fifo", "dev_zero", "directory", "long_name", "missing"])
@pytest.mark.parametrize("road, args", FILE_ROADS, ids=[r[0] for r in FILE_ROADS])
def test_a_file_flag_refuses_what_is_no_readable_file(sellbox, tmp_path, road, args, kind):
    ws = tmp_path / "ws"
    ws.mkdir()
    r, elapsed, path = run_refused(sellbox, ws, args, kind)
    doc = json.loads(r.stdout)
    assert r.returncode == 30, r.stdout + r.stderr
    err = doc["error"]
    assert err["reason"] in ("invalid_parameter_value", "missing_required_file", "invalid_data"), err
    own = OWN_REFUSALS.get((road, kind))
    if own:
        # The command's own wording of the refusal, which does not repeat the path.
        assert (err["reason"], err["message"].endswith(own[1])) == (own[0], True), err
    else:
        # The refusal names what was refused, as given or resolved.
        assert (LONG[:40] if kind == "long_name" else path) in err["message"], err
    late = kind == "missing" and road in LATE_WHEN_MISSING
    assert elapsed < (4 if late else 1) * SLOWDOWN, f"refused after {elapsed:.2f}s"


@pytest.mark.parametrize("kind", ["file", "fifo", "dev_zero", "long_name"])
@pytest.mark.parametrize("road, args", DIR_ROADS, ids=[r[0] for r in DIR_ROADS])
def test_a_directory_flag_refuses_what_is_no_directory(sellbox, tmp_path, road, args, kind):
    ws = tmp_path / "ws"
    ws.mkdir()
    r, elapsed, path = run_refused(sellbox, ws, args, kind)
    assert r.returncode == 30, r.stdout + r.stderr
    err = json.loads(r.stdout)["error"]
    assert (err["reason"], err.get("subreason")) == ("invalid_parameter_value", "input_directory_unusable"), err
    assert (LONG[:40] if kind == "long_name" else path) in err["message"], err
    assert elapsed < SLOWDOWN, f"refused after {elapsed:.2f}s"


@pytest.mark.parametrize("kind", ["fifo", "dev_zero", "directory"])
def test_a_wexo_result_file_is_refused_by_its_flag(sellbox, tmp_path, kind):
    # A result file that is no regular file is the caller's mistake, named with
    # its flag at once instead of the command waiting on the pipe or device.
    ws = tmp_path / "ws"
    ws.mkdir()
    r, elapsed, path = run_refused(sellbox, ws, ["workflow", "wexo-product-find", "compare", "--mcp-result-file",
                                                 "{f}"], kind)
    assert r.returncode == 30, r.stdout + r.stderr
    err = json.loads(r.stdout)["error"]
    assert (err["reason"], err["subreason"]) == ("invalid_parameter_value", "input_file_unreadable"), err
    assert "--mcp-result-file" in err["message"] and "not a regular file" in err["message"], err
    assert elapsed < SLOWDOWN


def test_a_patch_nested_beyond_reason_is_a_named_refusal(sellbox, tmp_path):
    ws = tmp_path / "ws"
    ws.mkdir()
    (ws / "base.json").write_text('[{"a": 1}]')
    (ws / "patch.json").write_text("[" * 100_000 + "]" * 100_000)
    r = subprocess.run([str(sellbox.binary), "workflow", "product-publish", "validate-patch", "--base", "base.json",
                        "--patch", "patch.json", "--format", "json"], cwd=ws, env=sellbox.env, capture_output=True,
                       text=True, timeout=10 * SLOWDOWN)
    assert r.returncode == 30, r.stdout + r.stderr
    err = json.loads(r.stdout)["error"]
    assert (err["reason"], err["subreason"]) == ("invalid_parameter_value", "json_too_deep"), err


def test_a_pipe_among_the_material_files_is_refused_not_waited_on(sellbox, tmp_path):
    # A path named inside an input (a file found in --work_dir) is read the same way.
    work = tmp_path / "wd"
    work.mkdir()
    os.mkfifo(work / "photo.jpg")
    start = time.monotonic()
    r = subprocess.run([str(sellbox.binary), "publishflow", "material-extract", "--work_dir", str(work), "--format",
                        "json"], cwd=tmp_path, env=sellbox.env, capture_output=True, text=True, timeout=10 * SLOWDOWN)
    assert time.monotonic() - start < SLOWDOWN
    assert r.returncode == 30, r.stdout + r.stderr
    err = json.loads(r.stdout)["error"]
    assert err["subreason"] == "input_file_unreadable" and "photo.jpg" in err["message"], err
