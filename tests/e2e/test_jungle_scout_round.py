"""`sellbox workflow jungle-scout` end to end: one research round in a
temporary directory against the Jungle Scout fake, from ensure-dirs to a
passing validate-report with its workbook and HTML page; the fetch's retry,
partial and failed verdicts and its date range in the business zone; the
conversion's zero-row and stale tables; the exports' failure paths; the
report findings; and the width of the fetch against slow tools."""

import datetime
import json
import time
import zipfile
import zoneinfo

import pytest

from e2e_support import ok_data, program, reported_failure, run_in, error_with as error_of
from jungle_scout_fake import ASINS, HISTORICAL, KEYWORDS, PRODUCTS, SOV, JungleScoutFake

GROUP = ["workflow", "jungle-scout"]


@pytest.fixture
def fake():
    server = JungleScoutFake().start()
    try:
        yield server
    finally:
        server.stop()


def js(sellbox, fake, ws, *args, env=None):
    return run_in(sellbox, fake, ws, [program(sellbox), *GROUP, *args], extra_env=env)


def questions(n):
    dims = ["pain points analysis", "Market-Size demand", "brand share", "seasonality"]
    return [{"question_id": f"Q{i + 1}", "question_text": f"What about {dims[i]}?", "target_dimension": dims[i]}
            for i in range(n)]


def answers():
    return [
        {"question_id": "Q1", "answer_text": "a", "data_points": None, "confidence_level": "high",
         "analysis_reasoning": "r", "conclusion": "c",
         "recommended_asins": [{"asin": ASINS[0], "reason": "top seller"}, {"asin": f" {ASINS[1]} ", "reason": ""}]},
        {"question_id": "Q2", "answer_text": "b", "data_points": [1], "confidence_level": "medium",
         "analysis_reasoning": "r", "conclusion": "c",
         "recommended_asins": [{"asin": ASINS[1], "reason": "growing"}]},
    ]


def product_rows(n):
    rows = ["| 缩略图 | ASIN | 产品名 | 链接 |", "|---|---|---|---|"]
    for asin in ASINS[:n]:
        rows.append(f"| ![img](https://images.example.com/{asin}.jpg) | {asin} | Portable blender "
                    f"| [Amazon](https://www.amazon.com/dp/{asin}) |")
    return "\n".join(rows)


def report(product_count=4):
    sub = "\n\n".join(f"### 3.{n} Dimension {n}\n\nExecutive summary indicator deep-dive detail {n}." for n in range(1, 9))
    filler = "本轮深度选品分析覆盖市场规模、竞争格局与供应链。" * 60
    return f"""# Portable blender deep-dive

## 1. Executive summary

Executive summary of the indicator deep-dive. {filler}

## 2. Indicators

Indicator framework and risk assessment.

## 3. Analysis

{sub}

### Analysis Summary

| 维度 | 结论 |
|---|---|
| demand | strong |

## 4. Product search

{product_rows(product_count)}

## 5. Decision

| 维度 | Pick 1 | Pick 2 | Pick 3 |
|---|---|---|---|
| Confidence | high | medium | low |

## 6. Conclusions

Conclusions and risk assessment for b2b sourcing.

## 7. Suppliers

### Direction 1 Premium blender

B2B supply directions.
"""


def test_full_round(sellbox, fake, ws):
    base = ws / "round-1"
    data, reports = base / "data", base / "reports"
    dirs = ok_data(js(sellbox, fake, ws, "ensure-dirs", "--base-dir", "round-1"))
    assert dirs["dirs"] == {"data": str(data), "reports": str(reports), "charts": str(base / "charts")}

    fetched = ok_data(js(sellbox, fake, ws, "fetch-data", "--keyword", "portable blender", "--asin", ASINS[0],
                         "--marketplace", "", "--output-dir", "round-1/data"))
    assert fetched["status"] == "success" and "errors" not in fetched
    assert set(fetched["results"]) == {"keywords", "historical", "products", "sov", "asin_keywords", "asin_sales"}
    assert fetched["results"]["products"] == {"status": "ok", "records": 5, "file": "raw_products.json",
                                              "path": str(data / "raw_products.json")}
    assert {args["marketplace"] for _, args in fake.calls} == {"us"}
    raw = (data / "raw_products.json").read_bytes()
    assert raw.startswith(b'{\n  "data": [\n    {\n      "attributes": {\n        "approximate_30_day_revenue": null,')
    assert b"Home \\u0026 Kitchen" in raw and not raw.endswith(b"\n")
    # The nested result text is stored as it came.
    assert "result" in json.loads((data / "raw_sov.json").read_text())

    conv = ok_data(js(sellbox, fake, ws, "convert-data", "--data-dir", "round-1/data", "--keyword", "portable blender",
                      "--asin", ASINS[0]))
    assert conv["status"] == "success" and conv["converted_files"] == 6
    competitors = (data / "competitors.csv").read_text()
    assert competitors.splitlines()[0] == ("asin,title,brand,price,sales_cnt_30d,revenue_30d,reviews,rating,lqs,"
                                           "seller_type,weight,dimensions,category,imageUrl,prodUrl")
    assert competitors.splitlines()[1].startswith(
        f"{ASINS[0]},Portable blender 0,Amazon,29.99,900,,1500,4.5,7,FBA,1.2 pounds,9 x 3 x 3 inches,Home & Kitchen,")
    assert competitors.splitlines()[1].endswith(f",https://www.amazon.com/dp/{ASINS[0]}")
    assert (data / "market_concentration.csv").read_text().count("\n") == 3
    assert (data / "asin_sales.csv").read_text().splitlines()[1] == f"{ASINS[0]},2026-01-01,30,29.99"

    ind = ok_data(js(sellbox, fake, ws, "analyze-indicators", "--input-dir", "round-1/data"))
    i = ind["indicators"]
    assert (i["main_kw"], i["search_volume"], i["category"]) == ("portable blender", 52000, "Home & Kitchen")
    assert i["monopoly"]["classification"] == "Fragmented market" and i["seasonality"]["classification"] == "Non-seasonal"
    assert i["ppc_bid"] == {"min": 0.95, "max": 1.35} and i["conversion_rate"] == 10
    assert ind["derivations"]["main_kw"] == "Highest search volume (52000) in keywords_market.csv"
    assert json.loads((data / "indicator_framework.json").read_text()) == i

    qfile = ws / "sellbox-json-q.json"  # a disposable parameter file
    qfile.write_text(json.dumps(questions(2)))
    err = error_of(js(sellbox, fake, ws, "save-subquestions", "--base-dir", "round-1", "--json-file", qfile.name),
                   30, "invalid_parameter_value")
    assert err["message"].endswith("expected 8 questions, got 2")
    saved = ok_data(js(sellbox, fake, ws, "save-subquestions", "--base-dir", "round-1", "--json-file", qfile.name,
                       "--expected-count", "2"))
    assert saved["questions"] == 2 and not qfile.exists()
    doc = json.loads((reports / "subquestions.json").read_text())
    assert (doc["user_query"], doc["question_type"], doc["language"]) == ("unknown", "product_validation", "en")
    assert doc["questions"][0]["expected_answer_format"] == "text"

    assert ok_data(js(sellbox, fake, ws, "detect-language", "--text", "portable 搅拌机"))["language"] == "zh"

    ctx = ok_data(js(sellbox, fake, ws, "extract-data", "--base-dir", "round-1"))
    assert ctx["question_count"] == 2
    assert list(ctx["contexts"][0]["data"]) == ["competitors"]
    assert ctx["contexts"][0]["data"]["competitors"]["price_stats"] == {"mean": 31.99, "min": 29.99, "max": 33.99}
    assert sorted(ctx["contexts"][1]["data"]) == ["keyword_trends", "keywords_market"]

    ok_data(js(sellbox, fake, ws, "save-subquestion-answers", "--base-dir", "round-1", "--json",
               json.dumps({"answers": answers()}), "--expected-count", "2"))
    ranked = ok_data(js(sellbox, fake, ws, "rank-recommendations", "--base-dir", "round-1"))
    assert [(r["asin"], r["dimension_count"]) for r in ranked["recommendations"]] == [(ASINS[1], 2), (ASINS[0], 1)]
    assert ranked["recommendations"][0]["recommendation_reason"] == "growing"

    (reports / "_tier2_products.json").write_text(json.dumps([{"asin": ASINS[2], "title": "Filtered"}]))
    (data / "tier3_search.json").write_text(json.dumps({"data": [{"id": f"us/{a}", "attributes": {"title": a}}
                                                                 for a in (ASINS[1], ASINS[3])]}))
    merged = ok_data(js(sellbox, fake, ws, "merge-tiers", "--base-dir", "round-1"))
    assert (merged["tier1_count"], merged["tier2_count"], merged["tier3_count"]) == (2, 1, 1)
    assert merged["tier3_files"] == ["tier3_search.json"]

    rec = ok_data(js(sellbox, fake, ws, "export-recommendations", "--base-dir", "round-1", "--file",
                     "round-1/reports/_merged_products.json"))
    assert rec["rows"] == 4 and rec["file"] == str(reports / "final_recommendations.csv")
    supply = [{"direction": "Premium Blender", "products": [{"title": "Blender", "supplier_name": "Acme",
                                                             "price": "$0.52 - $1.20", "moq": 500}]}]
    sup = ok_data(js(sellbox, fake, ws, "export-supply", "--base-dir", "round-1", "--json", json.dumps(supply)))
    assert (reports / "veltrix_supply.csv").read_text().splitlines()[1] == "Blender,Acme,0.52,1.20,500,,,Premium Blender"
    assert sup["rows"] == 1

    (ws / "report.md").write_bytes(report().encode("utf-16"))
    saved = ok_data(js(sellbox, fake, ws, "save-report", "--base-dir", "round-1", "--file", "report.md"))
    assert (reports / "final_report.md").read_text(encoding="utf-8") == report()
    assert saved["bytes"] == len(report().encode())

    (data / "xlsx_raw_data.json").write_text(json.dumps({
        "indicator_framework": [{"name": "avg_price", "value": 31.99, "note": "from competitors"}],
        "csv_paths": {"recommendations": "round-1/reports/final_recommendations.csv",
                      "supply": "reports/veltrix_supply.csv"}}))
    out = ok_data(js(sellbox, fake, ws, "export-all", "--base-dir", "round-1", "--input", "reports/final_report.md"))
    assert out == {"status": "success", "xlsx": str(reports / "final_report.xlsx"),
                   "html": str(reports / "final_report.html")}, out
    with zipfile.ZipFile(reports / "final_report.xlsx") as book:
        workbook = book.read("xl/workbook.xml").decode()
        assert all(f'name="{name}"' in workbook for name in ("指标框架", "产品推荐", "B2B供应"))
        assert "Premium Blender" not in workbook and "Acme" in book.read("xl/sharedStrings.xml").decode()
    assert "<html" in (reports / "final_report.html").read_text(encoding="utf-8").lower()

    valid = ok_data(js(sellbox, fake, ws, "validate-report", "round-1/reports/final_report.md"))
    assert valid == {"valid": True, "report_path": str(reports / "final_report.md"), "checks_passed": 9,
                     "companion_files": {"html": True, "xlsx": True}}


def test_fetch_needs_keyword_before_any_catalog_load(sellbox, fake, ws):
    error_of(js(sellbox, fake, ws, "fetch-data"), 33, "missing_required_parameter")
    assert fake.requests == []


def test_fetch_retries_once_and_reports_partial_and_failed(sellbox, fake, ws):
    # Each attempt meets the transport's own retry, so a gateway timeout is
    # answered twice per attempt: two timeouts are one failed attempt.
    fake.fail(KEYWORDS, "transient", "transient")
    fake.fail(HISTORICAL, "transient", "transient", "transient", "transient")
    fake.fail(PRODUCTS, "final")
    got = ok_data(js(sellbox, fake, ws, "fetch-data", "--keyword", "blender", "--output-dir", "raw"))
    assert got["status"] == "partial_success"
    assert {k: v["status"] for k, v in got["results"].items()} == {
        "keywords": "ok", "historical": "error", "products": "error", "sov": "ok"}
    assert len(fake.calls_of(KEYWORDS)) == 3 and len(fake.calls_of(HISTORICAL)) == 4
    assert len(fake.calls_of(PRODUCTS)) == 1  # not transient: no second attempt
    assert sorted(line.split(":")[0] for line in got["errors"]) == ["historical", "products"]
    assert not (ws / "raw" / "raw_products.json").exists()
    raw = (ws / "raw" / "raw_keywords.json").read_bytes()
    assert raw == json.dumps(json.loads(raw), indent=2, sort_keys=True, ensure_ascii=False).encode()

    # A refusal that says "retryable": true is tried once more, as a time-out is.
    fake.calls.clear()
    fake.fail(PRODUCTS, "retryable")
    got = ok_data(js(sellbox, fake, ws, "fetch-data", "--keyword", "blender", "--output-dir", "raw"))
    assert got["results"]["products"]["status"] == "ok"
    assert len(fake.calls_of(PRODUCTS)) == 2

    for tool in (KEYWORDS, HISTORICAL, PRODUCTS, SOV):
        fake.fail(tool, "final")
    failed = error_of(js(sellbox, fake, ws, "fetch-data", "--keyword", "blender", "--output-dir", "raw"), 1,
                      "command_reported_failure", "fetch_data_failed")["details"]
    assert failed["status"] == "failed" and len(failed["errors"]) == 4


def test_fetch_date_range_is_in_the_business_zone(sellbox, fake, ws):
    ok_data(js(sellbox, fake, ws, "fetch-data", "--keyword", "blender", "--output-dir", "raw",
               env={"TZ": "America/Los_Angeles"}))
    (args,) = fake.calls_of(HISTORICAL)
    today = datetime.datetime.now(zoneinfo.ZoneInfo("Asia/Shanghai")).date()
    assert args["end_date"] == today.isoformat()
    assert args["start_date"][:4] == str(today.year - 1) and args["start_date"][4:] in (
        today.isoformat()[4:], "-03-01")


def test_convert_zero_rows_stale_tables_and_foreign_directories(sellbox, fake, ws):
    data = ws / "data"
    data.mkdir()
    (data / "raw_keywords.json").write_text(json.dumps({"success": True, "data": {"keywords": []}}))
    (data / "keywords_market.csv").write_text("stale\n")
    (data / "raw_products.json").write_text('{"products": [{"id": "us/B0ABCDEFGH", "price": NaN}]}')
    (data / "competitors.csv").write_text("stale\n")
    (data / "asin_sales.csv").write_text("kept: its raw file is not here\n")
    got = ok_data(js(sellbox, fake, ws, "convert-data", "--data-dir", "data"))
    assert got["status"] == "partial_success" and got["converted_files"] == 0
    assert got["results"]["raw_keywords.json"]["error"].startswith("raw file parsed successfully but converted to 0 rows")
    assert "NaN or Infinity" in got["results"]["raw_products.json"]["error"]
    assert not (data / "keywords_market.csv").exists() and not (data / "competitors.csv").exists()
    assert (data / "asin_sales.csv").exists()

    other = ws / "elsewhere"
    other.mkdir()
    (other / "competitors.csv").write_text("someone else's table\n")
    empty = ok_data(js(sellbox, fake, ws, "convert-data", "--data-dir", "elsewhere"))
    assert (empty["status"], empty["converted_files"], empty["results"]) == ("success", 0, {})
    assert (other / "competitors.csv").exists()


def test_export_all_failures(sellbox, fake, ws):
    error_of(js(sellbox, fake, ws, "export-all", "--input", "r.md"), 33, "missing_required_parameter")
    base = ws / "round-1"
    (base / "reports").mkdir(parents=True)
    (base / "reports" / "final_report.md").write_text(report())
    partial = ok_data(js(sellbox, fake, ws, "export-all", "--base-dir", "round-1", "--input", "reports/final_report.md"))
    assert partial["status"] == "partial" and partial["xlsx"] is None and partial["html"]
    assert partial["errors"] == [f"xlsx: raw data not found: {base / 'data' / 'xlsx_raw_data.json'}"]
    # Nothing exported at all: the status "error" is the command's failure.
    bad = reported_failure(js(sellbox, fake, ws, "export-all", "--base-dir", "round-1", "--input",
                              "reports/final_report.md", "--skill", "nope"))
    assert bad["status"] == "error"
    assert bad["errors"][1].startswith("html: unknown skill: nope (valid: hp, ma, bo, dd, pwexo)")
    r = js(sellbox, fake, ws, "export-all", "--base-dir", "round-1", "--input", "reports/final_report.md", "--skill",
           "nope", "--jq", ".success")
    assert r.returncode == 1 and json.loads(r.stdout)["success"] is False, r.stdout + r.stderr


def test_export_xlsx_with_a_missing_csv(sellbox, fake, ws):
    (ws / "report_data.json").write_text(json.dumps({
        "indicator_framework": [{"name": "avg_price", "value": 12.5}],
        "csv_paths": {"recommendations": "missing.csv"}}))
    r = js(sellbox, fake, ws, "export-xlsx", "report_data.json", "--output", "out.xlsx")
    receipt = ok_data(r)
    missing = "missing.csv"  # resolved against the report's own directory, "."
    assert receipt == {"ok": True, "path": str(ws / "out.xlsx"), "rows_total": 1, "sheets": 1,
                       "warnings": [f"csv not found: {missing}"]}
    assert f"warning: CSV file not found {missing}, skipping" in r.stderr
    assert zipfile.ZipFile(ws / "out.xlsx").read("[Content_Types].xml")


@pytest.mark.parametrize("content, args, env, code, reason", [
    ('{"indicator_framework": [{"name": "n"}]}', ["--output", "x.xlsx"], {"SELLBOX_INJECT_FAULT": "export_fail"},
     30, "no_data"),
    ('{"indicator_framework": [{"name": "n"}]}', [], None, 33, "missing_required_parameter"),
    ("[1]", ["--output", "x.xlsx"], None, 30, "invalid_json_structure"),
    ("null", ["--output", "x.xlsx"], None, 30, "no_data"),
])
def test_export_xlsx_refusals(sellbox, fake, ws, content, args, env, code, reason):
    (ws / "report_data.json").write_text(content)
    error_of(js(sellbox, fake, ws, "export-xlsx", "report_data.json", *args, env=env), code, reason)
    assert not (ws / "x.xlsx").exists()


def test_validate_report_findings(sellbox, fake, ws):
    (ws / "short.md").write_text(report(product_count=3))
    err = error_of(js(sellbox, fake, ws, "validate-report", "short.md"), 30, "report_validation_failed")
    codes = [m["code"] for m in err["details"]["missing"]]
    assert codes == ["MISSING_HTML", "MISSING_XLSX", "PRODUCT_ROWS_INSUFFICIENT"], err
    assert err["details"]["categories"] == ["MISSING_HTML", "MISSING_XLSX", "STRUCTURE"]
    assert err["details"]["missing"][2]["message"].startswith("Section 4 产品表格仅 3 行数据行")
    (ws / "full.md").write_text(report().replace("\n", "\r"))
    assert ok_data(js(sellbox, fake, ws, "validate-report", "full.md", "--content-only")) == {
        "valid": True, "report_path": str(ws / "full.md"), "checks_passed": 7}


def test_fetch_runs_the_six_calls_at_once(sellbox, fake, ws):
    fake.delay = 0.3
    started = time.monotonic()
    got = ok_data(js(sellbox, fake, ws, "fetch-data", "--keyword", "blender", "--asin", ASINS[0], "--output-dir", "raw"))
    wall = time.monotonic() - started
    window = fake.last_answer - fake.first_arrival
    print(f"\nfetch-data, six tools at 300 ms: tool window {window * 1000:.0f} ms, process wall {wall * 1000:.0f} ms")
    assert got["status"] == "success" and fake.peak == 6
    assert window < 0.3 * 1.5
