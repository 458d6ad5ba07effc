"""workflow hot-product: export-xlsx over the workbook writer, and finalize /
verify of delivery directories built on disk (nothing remote is called)."""

import json
import random
import subprocess
import xml.etree.ElementTree as ET
import zipfile

import pytest

from e2e_support import SLOWDOWN, data_of, error_with, lifted_data, reported_failure, run_killed_when

FULL = {"SELLBOX_AGENT_MODE": "off"}  # the whole envelope, not the agent projection
NS = {"m": "http://schemas.openxmlformats.org/spreadsheetml/2006/main"}


def hot(sellbox, cwd, *args, env=None):
    return subprocess.run([str(sellbox.binary.resolve()), "workflow", "hot-product", *args], cwd=cwd,
                          env={**sellbox.env, **FULL, **(env or {})}, capture_output=True, text=True, timeout=30 * SLOWDOWN)


def error_of(result, code=30):
    return error_with(result, code)


def write_json(path, value):
    path.parent.mkdir(parents=True, exist_ok=True)
    path.write_text(json.dumps(value, ensure_ascii=False), encoding="utf-8")
    return path


def sheet_rows(book, index):
    strings = [si.find("m:t", NS).text or "" for si in ET.fromstring(book.read("xl/sharedStrings.xml"))]
    rows = []
    for row in ET.fromstring(book.read(f"xl/worksheets/sheet{index}.xml")).iter(f"{{{NS['m']}}}row"):
        cells = []
        for c in row.findall("m:c", NS):
            v = c.find("m:v", NS).text
            cells.append(strings[int(v)] if c.get("t") == "s" else float(v))
        rows.append(cells)
    return rows


# --- export-xlsx ---

def test_fault_hook_fails_before_anything_is_read(sellbox, tmp_path):
    r = hot(sellbox, tmp_path, "export-xlsx", "missing.json", env={"SELLBOX_INJECT_FAULT": "export_fail"})
    err = error_of(r)
    assert err["reason"] == "no_data" and "fault injection" in err["message"]
    for value in ("EXPORT_FAIL", " export_fail"):
        r = hot(sellbox, tmp_path, "export-xlsx", "missing.json", env={"SELLBOX_INJECT_FAULT": value})
        assert error_of(r)["subreason"] == "input_file_unreadable"


def test_amazon_export_prunes_to_three_columns_and_numbers_rows(sellbox, tmp_path):
    report = write_json(tmp_path / "report.json", {
        "platform": "amazon",
        "hot_products": [{"title": "Lamp", "sales_30d": 120}, "not an object", {"title": "Fan", "sales_30d": "1500000"}],
        "suppliers": [{"name": "S", "price": 12.5, "gmv": 1500000}],
    })
    r = hot(sellbox, tmp_path, "export-xlsx", str(report), "--output", "book.xlsx")
    assert data_of(r) == {"ok": True, "path": str(tmp_path / "book.xlsx"), "rows_total": 3, "sheets": 2}
    with zipfile.ZipFile(tmp_path / "book.xlsx") as book:
        names = [s.get("name") for s in ET.fromstring(book.read("xl/workbook.xml")).iter(f"{{{NS['m']}}}sheet")]
        assert names == ["热品排行", "供应商"]
        assert sheet_rows(book, 1) == [["#", "商品名", "月销量"], [1.0, "Lamp", 120.0], [3.0, "Fan", 1500000.0]]
        assert sheet_rows(book, 2) == [["#", "供应商名", "价格(USD)"], [1.0, "S", 12.5]]


def test_export_refusals(sellbox, tmp_path):
    empty = write_json(tmp_path / "empty.json", {"hot_products": [], "suppliers": "none"})
    err = error_of(hot(sellbox, tmp_path, "export-xlsx", str(empty), "--output", "e.xlsx"))
    assert err["reason"] == "no_data"
    assert err["message"].endswith(f"no exportable data for hot-product export: {empty}")
    assert not (tmp_path / "e.xlsx").exists()
    array = tmp_path / "array.json"
    array.write_text("[1]")
    assert error_of(hot(sellbox, tmp_path, "export-xlsx", str(array), "--output", "a.xlsx"))["reason"] == \
        "invalid_json_structure"
    assert error_of(hot(sellbox, tmp_path, "export-xlsx", str(empty)), 33)["reason"] == "missing_required_parameter"


# Every export-xlsx answers as every command does: the receipt in the
# envelope, in the --format asked for (checked, trimmed, any case), and never
# in the workbook the --output names.
EXPORTS = [
    ("hot-product", "export-xlsx", {"hot_products": [{"name": "Lamp", "price": 9.5}]}, 1),
    ("market", "export-xlsx", {"top_products": [{"name": "Lamp", "price": 9.5}]}, 1),
    ("market", "export-xlsx-blue-ocean", {"listing_strategy": [{"direction": "d"}]}, 4),
    ("jungle-scout", "export-xlsx", {"analysis_summary": [{"dimension": "d", "finding": "f"}]}, 1),
    ("xlsx", "generate", {"sheets": [{"name": "S", "headers": ["a"], "rows": [["x"]]}]}, 1),
]


@pytest.mark.parametrize("group, command, report, sheets", EXPORTS)
def test_every_export_answers_in_the_envelope_in_the_format_asked(sellbox, tmp_path, group, command, report, sheets):
    path = write_json(tmp_path / "report.json", report)
    book = tmp_path / "book.xlsx"

    def export(*args, env=None):
        return subprocess.run([str(sellbox.binary.resolve()), "workflow", group, command, str(path), "--output",
                               str(book), *args], cwd=tmp_path, env={**sellbox.env, **FULL, **(env or {})},
                              capture_output=True, text=True, timeout=30 * SLOWDOWN)

    receipt = {"ok": True, "path": str(book), "rows_total": 1, "sheets": sheets}
    for args in ([], ["--format", "json"], ["-f", " JSON "], ["--format", "RAW"]):
        assert data_of(export(*args)) == receipt, args
        assert zipfile.is_zipfile(book)
    assert lifted_data(export(env={"SELLBOX_AGENT_MODE": "on"})) == receipt
    table = export("--format", "table")
    assert table.returncode == 0 and "rows_total" in table.stdout and "success" in table.stdout, table.stdout
    markdown = export("--format", " Markdown")
    assert markdown.returncode == 0 and "| ok | path | rows_total | sheets |" in markdown.stdout, markdown.stdout
    assert zipfile.is_zipfile(book)

    book.write_bytes(b"old workbook")
    for bad in ("bogus", "text/plain"):
        r = export("--format", bad)
        assert r.returncode == 30, r.stdout + r.stderr
        assert "--format must be one of json|table|raw|markdown" in r.stdout + r.stderr
    assert book.read_bytes() == b"old workbook"
    assert "Output format: json/table/raw/markdown" in export("--help").stdout


# --- finalize / verify ---

def plan_of(**extra):
    plan = {"schema_version": "hot-product-plan/v1", "selected_skill": "agent:veltrix-hot-product-insight",
            "category": "台灯", "time_window_requested": "30d", "requested_platforms": ["amazon"]}
    plan.update(extra)
    return plan


def delivery(tmp_path, plan, files=("reports/report.html",)):
    d = tmp_path / "delivery"
    for f in files:
        (d / f).parent.mkdir(parents=True, exist_ok=True)
        (d / f).write_text("content", encoding="utf-8")
    write_json(d / "data" / "hot_product_plan.json", plan)
    return d


def finalize(sellbox, tmp_path, d, *args):
    return hot(sellbox, tmp_path, "finalize", "--delivery-dir", str(d), *args)


def verify(sellbox, tmp_path, d, *args):
    return hot(sellbox, tmp_path, "verify", "--delivery-dir", str(d), *args)


def test_completed_delivery_finalizes_and_verifies(sellbox, tmp_path):
    d = delivery(tmp_path, plan_of(platform_runs=[
        {"platform": "亚马逊", "status": "success", "product_count": 12, "html_path": "reports/report.html"}]))
    data = data_of(finalize(sellbox, tmp_path, d))
    assert data["ok"] is True and data["status"] == "completed"
    assert data["summary_path"] == str(d / "reports" / "report.html")
    assert data["manifest_path"] == str(d / "manifest.json")
    manifest = json.loads((d / "manifest.json").read_text())
    assert manifest["schema_version"] == "skill-delivery-manifest/v1"
    assert list(manifest)[:3] == ["schema_version", "status", "subagent_id"]
    assert manifest["coverage"] == {"status": "complete", "sources": [
        {"name": "platform:amazon", "status": "complete", "records": 12, "missing": ""}]}
    answer = (d / "direct_answer.md").read_text()
    assert answer.startswith("已完成台灯热销品洞察。\n\n交付物：\n- 报告：file://")
    checked = data_of(verify(sellbox, tmp_path, d))
    assert checked["ok"] is True and checked["completed_count"] == 1 and checked["coverage_sources"] == 1

    # An edited manifest no longer verifies.
    manifest["platform_runs"][0]["status"] = "COMPLETED"
    (d / "manifest.json").write_text(json.dumps(manifest))
    err = error_of(verify(sellbox, tmp_path, d))
    assert err["reason"] == "hot_product_delivery_invalid"
    assert err["message"].endswith("hot-product delivery verification failed")
    assert 'platform amazon has non-terminal status \\"COMPLETED\\"' in json.dumps(err, ensure_ascii=False)


@pytest.mark.parametrize("run,issue_or_missing", [
    ({"platform": "amazon", "status": "completed", "product_count": 1}, "missing report summary artifact (.html or .md)"),
    ({"platform": "amazon", "status": "completed", "source_kind": "web_search", "product_count": 1,
      "html_path": "reports/report.html"}, "web_search is public search evidence, not native sales-rank data"),
    ({"platform": "amazon", "status": "completed", "time_window_requested": "24h", "product_count": 1,
      "html_path": "reports/report.html"}, "requested 24h/real-time window is not supported by available evidence"),
])
def test_partial_deliveries(sellbox, tmp_path, run, issue_or_missing):
    d = delivery(tmp_path, plan_of(platform_runs=[run]))
    data = data_of(finalize(sellbox, tmp_path, d))
    assert data["status"] == "partial"
    manifest = json.loads((d / "manifest.json").read_text())
    assert issue_or_missing in data["issues"] or issue_or_missing == manifest["platform_runs"][0]["coverage_missing"]
    assert manifest["coverage"]["status"] == "partial"


def test_partial_delivery_counts_its_runs_and_says_what_next(sellbox, tmp_path):
    d = delivery(tmp_path, plan_of(requested_platforms=["amazon", "tiktok"], platform_runs=[
        {"platform": "amazon", "status": "completed", "product_count": 3, "html_path": "reports/report.html"},
        {"platform": "tiktok", "status": "failed"}]))
    data = data_of(finalize(sellbox, tmp_path, d))
    assert data["status"] == "partial"
    assert data["platform_counts"] == {"total": 2, "completed": 1, "partial": 0, "failed": 1}
    assert "tiktok" in data["next_action"] and "finalize" in data["next_action"], data


@pytest.mark.parametrize("runs, failed", [
    ([{"platform": "amazon", "status": "failed"}], 1),
    ([{"platform": "amazon", "status": "error"}, {"platform": "tiktok", "status": "failed"}], 2),
])
def test_a_delivery_whose_every_run_failed_is_a_failure(sellbox, tmp_path, runs, failed):
    d = delivery(tmp_path, plan_of(requested_platforms=[r["platform"] for r in runs], platform_runs=runs), files=())
    r = finalize(sellbox, tmp_path, d)
    told = error_with(r, 1)
    assert told["reason"] == "command_reported_failure" and told["subreason"] == "delivery_failed", told
    assert f"{failed} of {failed} platform runs failed" in told["message"], told
    assert "run them again" in told["next_action"], told
    assert told["details"]["status"] == "failed"
    assert told["details"]["platform_counts"]["failed"] == failed
    # The files record the failure all the same.
    assert json.loads((d / "manifest.json").read_text())["status"] == "failed"
    assert (d / "direct_answer.md").exists()


def test_blocked_delivery_is_exempt(sellbox, tmp_path):
    d = delivery(tmp_path, plan_of(blocked_reason="店铺未登录", platform_runs=[]), files=())
    data = data_of(finalize(sellbox, tmp_path, d))
    assert data["status"] == "blocked" and data["ok"] is True
    assert data["warnings"][0].startswith("blocked/failed terminal without user artifacts")
    assert (d / "direct_answer.md").read_text() == \
        "本次台灯热销品洞察被阻断，未形成完整数据采集结果。\n\n如需继续补齐未覆盖平台，可以让我继续补充缺口。\n"
    assert data_of(verify(sellbox, tmp_path, d))["status"] == "blocked"


def test_requested_platform_missing(sellbox, tmp_path):
    d = delivery(tmp_path, plan_of(requested_platforms=["amazon", "tiktok"], platform_runs=[
        {"platform": "amazon", "status": "completed", "product_count": 1, "html_path": "reports/report.html"}]))
    # A finalize that reports ok false is a failure in the envelope and the exit, too.
    r = finalize(sellbox, tmp_path, d)
    data = reported_failure(r)
    assert data["ok"] is False and data["status"] == "partial"
    assert "requested platform missing from manifest.platform_runs: tiktok" in data["issues"]
    # The envelope says why, not only that it failed.
    told = error_with(r, 1)
    assert "delivery partial: requested platform missing" in told["message"], told
    if data["next_action"]:
        assert told["next_action"] == data["next_action"]
    assert "coverage.sources missing platform:tiktok" in data["issues"]
    assert error_of(verify(sellbox, tmp_path, d))["reason"] == "hot_product_delivery_invalid"


def test_claiming_summary_body_is_replaced(sellbox, tmp_path):
    d = delivery(tmp_path, plan_of(platform_runs=[
        {"platform": "amazon", "status": "partial", "product_count": 1, "html_path": "reports/report.html"}]),
        files=("reports/report.html", "body.md"))
    (d / "body.md").write_text("- 已完成全部平台采集\n", encoding="utf-8")
    data = data_of(finalize(sellbox, tmp_path, d, "--summary-body", "body.md"))
    assert any("using safe fallback direct answer" in w for w in data["warnings"])
    answer = (d / "direct_answer.md").read_text()
    assert "已完成全部" not in answer and answer.startswith("已生成台灯热销品洞察的部分结果")


def test_outputs_must_stay_inside_the_delivery(sellbox, tmp_path):
    d = delivery(tmp_path, plan_of(platform_runs=[{"platform": "amazon", "status": "completed"}]))
    (tmp_path / "elsewhere").mkdir()
    (d / "link").symlink_to(tmp_path / "elsewhere")
    for flag, value in (("--manifest-output", "../m.json"), ("--direct-answer-output", "link/a.md")):
        err = error_of(finalize(sellbox, tmp_path, d, flag, value))
        assert err["reason"] == "path_invalid", value
    assert not (tmp_path / "m.json").exists() and not (tmp_path / "elsewhere" / "a.md").exists()
    assert not (d / "manifest.json").exists()

    write_json(d / "data" / "hot_product_plan.json", plan_of(schema_version="hot-product-plan/v2"))
    err = error_of(finalize(sellbox, tmp_path, d))
    assert err["reason"] == "invalid_data" and err["message"].endswith("unsupported hot-product plan schema")
    err = error_of(finalize(sellbox, tmp_path, d, "--plan", "nowhere.json"))
    assert (err["reason"], err["subreason"]) == ("invalid_parameter_value", "input_file_unreadable")
    assert error_of(finalize(sellbox, tmp_path, d, "--plan", " "), code=33)["reason"] == "missing_required_parameter"


def test_finalize_after_killed_runs_leaves_no_temporaries(sellbox, tmp_path):
    # What finalize runs killed inside their writes leave, then seeded random
    # kills of further runs: the next whole run removes every temporary of
    # its outputs and writes them whole.
    rng = random.Random(96)
    d = delivery(tmp_path, plan_of(platform_runs=[
        {"platform": "亚马逊", "status": "success", "product_count": 12, "html_path": "reports/report.html"}]))
    (d / "direct_answer.md.0123456789abcdef.tmp").write_text("已完成", encoding="utf-8")
    (d / "manifest.json.fedcba9876543210.tmp").write_text('{"schema', encoding="utf-8")
    argv = [str(sellbox.binary.resolve()), "workflow", "hot-product", "finalize", "--delivery-dir", str(d)]

    def appears(pattern):
        before = set(d.glob(pattern))
        return lambda: any(p not in before for p in d.glob(pattern))

    # Killed at a point the run is seen to reach: at its start, once a new
    # temporary file of the answer or the manifest appears, or once either
    # stands in place.
    for _ in range(5):
        point = rng.choice([lambda: True, appears("direct_answer.md.*.tmp"), appears("manifest.json.*.tmp"),
                            (d / "direct_answer.md").exists, (d / "manifest.json").exists])
        run_killed_when(argv, {**sellbox.env, **FULL}, tmp_path, point)
    data = data_of(finalize(sellbox, tmp_path, d))
    assert data["ok"] is True and data["status"] == "completed"
    assert (d / "direct_answer.md").read_text().startswith("已完成台灯热销品洞察。")
    assert json.loads((d / "manifest.json").read_text())["status"] == "completed"
    assert sorted(p.name for p in d.iterdir() if p.name.endswith(".tmp")) == []


@pytest.mark.parametrize("claim", ["absolute", "file-url", "link"])
def test_a_plan_claiming_files_outside_its_folder_is_not_completed(sellbox, tmp_path, claim):
    """A report path outside the delivery folder, named outright or reached
    through a link inside it, is neither listed nor linked."""
    outside = tmp_path / "secret.txt"
    outside.write_text("not part of the delivery")
    d = delivery(tmp_path, plan_of(), files=())
    if claim == "link":
        (d / "reports").mkdir(parents=True)
        (d / "reports" / "link.html").symlink_to(outside)
        html = "reports/link.html"
    else:
        html = str(outside) if claim == "absolute" else "file://" + str(outside)
    write_json(d / "data" / "hot_product_plan.json", plan_of(platform_runs=[
        {"platform": "amazon", "status": "success", "product_count": 3, "html_path": html}]))
    data = reported_failure(finalize(sellbox, tmp_path, d))
    assert data["ok"] is False and data["status"] != "completed"
    assert any("outside the delivery directory" in i for i in data["issues"]), data["issues"]
    manifest = json.loads((d / "manifest.json").read_text())
    assert all(str(outside) not in a["path"] and "link.html" not in a["path"] for a in manifest["artifacts"])
    assert manifest["summary_path"] == ""
    answer = (d / "direct_answer.md").read_text()
    assert str(outside) not in answer and "link.html" not in answer
    assert outside.read_text() == "not part of the delivery"
    # verify judges a manifest written by hand the same way.
    manifest["artifacts"].append({"path": str(outside), "type": "report", "visibility": "user", "summary": "x"})
    write_json(d / "manifest.json", manifest)
    err = error_of(verify(sellbox, tmp_path, d))
    assert err["reason"] == "hot_product_delivery_invalid"
    assert "artifact path lies outside the delivery directory: " + str(outside) in err["hint"]
