"""Both business-data roads end to end through the built binary, with the
local data host played by local_data_host.py over sqlite3: every host call
is the program's printed `next` action, run unchanged.

- Focused road: start-query, the coverage check, prepare against the store
  analytics fake, import, compile-query, the query, and collect-query over
  three pages (100 rows, then 1,000-row pages by LIMIT 1001 OFFSET k) into
  the brief; a page passed twice is refused.
- Report road: plan-report, the coverage check, prepare-report fetching
  through a fake gateway that never sees an advertising list call, import
  behind its serial barrier, compile-report, the query and format-brief.
- Every focused profile compiles and runs on a small imported fixture.
- Hostile filter values reach SQLite as values: the rows that hold them are
  found and the database is unchanged."""

import datetime
import json
import pathlib
import subprocess

import pytest

from e2e_support import SLOWDOWN, error_with, ok_data
from local_data_host import LocalDataHost
from fake_gateway import domain_tool

GROUP = ["workflow", "business-data"]
NAMESPACE = "veltrix_store_business_v3"
QUERY_DIR = ".sellbox_tmp/business-data/query"
ARTIFACTS = ".sellbox_tmp/business-data/query/artifacts"

PROFILES = [
    "store_overview", "store_monthly_export", "store_traffic_comparison", "morning_brief", "store_period_summary",
    "product_performance", "product_health", "traffic_channels", "buyer_distribution", "traffic_flow",
    "traffic_flow_profile", "traffic_to_products", "visitor_detail", "trade_orders", "trade_order_items",
    "account_performance", "communication_summary", "service_diagnostics",
]


# --- running the program -----------------------------------------------------

@pytest.fixture
def host(ws):
    return LocalDataHost(ws)


def bd(sellbox, ws, command, *args, env=None):
    full = dict(sellbox.env, **(env or {}))
    argv = [str(pathlib.Path(sellbox.binary).resolve()), *GROUP, command, "--workspace-root", str(ws), *args]
    return subprocess.run(argv, env=full, cwd=str(ws), capture_output=True, text=True, timeout=180 * SLOWDOWN)


def error_of(r, subreason):
    return error_with(r, subreason=subreason)


def read_json(path):
    return json.loads(pathlib.Path(path).read_text(encoding="utf-8"))


def days(start, end_exclusive):
    d, end = datetime.date.fromisoformat(start), datetime.date.fromisoformat(end_exclusive)
    while d < end:
        yield str(d)
        d += datetime.timedelta(days=1)


# --- a fixture bundle over the program's own catalog ------------------------

FIXTURE_START, FIXTURE_END = "2026-05-20", "2026-06-10"
CURRENT = ("2026-06-01", "2026-06-08")
COMPARISON = ("2026-05-25", "2026-06-01")
DAY_COLUMNS = {"metric_date", "snapshot_date", "created_date", "modified_date", "period_start", "observed_start"}
END_COLUMNS = {"period_end_exclusive", "observed_end_exclusive"}


CATALOG_JQ = ("[.data.datasets[] | {id, view, schema_version, apply_mode, business_keys, partition_field,"
              " columns: [.columns[] | {name, type}]}]")


def catalog(sellbox):
    """The catalog's datasets with what a bundle entry needs (the whole
    catalog is too large to print inline: filtered whole, not as its receipt)."""
    r = sellbox.run(*GROUP, "catalog", "--compact-output", "off", "--jq", CATALOG_JQ)
    assert r.returncode == 0, r.stdout + r.stderr
    return json.loads(r.stdout)


def fixture_row(columns, n, date, end=None):
    row = {}
    for c in columns:
        name, kind = c["name"], c["type"]
        if name in DAY_COLUMNS:
            row[name] = date
        elif name in END_COLUMNS:
            row[name] = end or str(datetime.date.fromisoformat(date) + datetime.timedelta(days=1))
        elif name == "record_type":
            row[name] = "fact"
        elif kind == "integer":
            row[name] = n + 1
        elif kind == "real":
            row[name] = n + 0.5
        elif kind == "json":
            row[name] = {"n": n}
        else:
            row[name] = f"{name}-{n}"
    return row


def write_fixture_bundle(ws, datasets, rows_of=None):
    """A version-2 bundle of one row per day per dataset (plus exact-period
    rows for the windows used), covering FIXTURE_START to FIXTURE_END."""
    out = ws / "fixture"
    (out / "canonical").mkdir(parents=True, exist_ok=True)
    entries = []
    for d in datasets:
        cols = d["columns"]
        rows = [fixture_row(cols, n, date) for n, date in enumerate(days(FIXTURE_START, FIXTURE_END))]
        for n, (start, end) in enumerate((CURRENT, COMPARISON)):
            exact = fixture_row(cols, 100 + n, start, end)
            rows.append(exact)
            if "record_type" in exact:
                rows.append(dict(fixture_row(cols, 200 + n, start, end), record_type="coverage"))
        if rows_of:
            rows = rows_of(d["id"], rows)
        rows_path = f"fixture/canonical/{d['id']}.rows.json"
        (ws / rows_path).write_text(json.dumps(rows), encoding="utf-8")
        entries.append({
            "id": d["id"], "view": d["view"], "schemaVersion": d["schema_version"], "importerVersion": "test",
            "source": {"type": "fixture"}, "applyMode": d["apply_mode"], "businessKeys": d["business_keys"],
            "partitionField": d.get("partition_field") or "",
            "coverage": {"kind": "records", "timeGrain": "records", "segments": [
                {"start": FIXTURE_START, "endExclusive": FIXTURE_END, "complete": True,
                 "fetchedAt": "2026-06-30T00:00:00Z", "sourceHash": "0" * 64, "rowCount": len(rows)}]},
            "columns": cols, "rowsPath": rows_path})
    bundle = {"version": 2, "namespace": NAMESPACE, "providerVersion": "test", "collection": {},
              "datasets": entries}
    (out / "bundle.json").write_text(json.dumps(bundle), encoding="utf-8")
    return "fixture/bundle.json"


def start_query(sellbox, ws, profile, out_dir, *flags):
    return ok_data(bd(sellbox, ws, "start-query", "--profile", profile, "--output-dir", out_dir, *flags))


def compile_query(sellbox, ws, started, query_path=None):
    return ok_data(bd(sellbox, ws, "compile-query", "--query", query_path or started["query_path"],
                      "--plan", started["plan_path"], "--coverage-request", started["coverage_request_path"]))


def window_flags(profile):
    if profile == "morning_brief":
        return ["--as-of", "2026-06-09"]
    flags = ["--start", CURRENT[0], "--end-exclusive", CURRENT[1], "--as-of", "2026-06-20"]
    if profile == "store_traffic_comparison":
        flags += ["--comparison-start", COMPARISON[0], "--comparison-end-exclusive", COMPARISON[1]]
    return flags


# --- focused road ------------------------------------------------------------

def test_focused_road_collects_every_page_into_the_brief(sellbox, ws, host, store_fake):
    env = store_fake.env()
    started = start_query(sellbox, ws, "visitor_detail", QUERY_DIR, "--start", "2026-06-01",
                          "--end-exclusive", "2026-06-02", "--as-of", "2026-06-10",
                          "--question", "看一下 6 月 1 日的访客明细")
    assert started["next"] == {"kind": "builtin_tool", "name": "local_data_check_coverage",
                               "arguments": {"request_path": started["coverage_request_path"]}}
    coverage = host.call(started["next"])
    assert coverage["ready"] is False and coverage["datasets"][0]["missing"], coverage

    prepared = ok_data(bd(sellbox, ws, "prepare", "--plan", started["plan_path"],
                          "--coverage-result", started["coverage_result_path"], env=env))
    assert prepared["status"] == "ready", prepared
    assert prepared["next"]["name"] == "local_data_import" and prepared["next"]["serial_barrier"] is True
    imported = host.call(prepared["next"])
    assert imported["imported"]["visitor_detail"] == store_fake.visitors
    assert host.call(started["next"])["ready"] is True

    # More of the day's visitors than one page holds, already in the host's store.
    host.insert("visitor_detail", [{"visitor_id": f"W{n:05d}", "metric_date": "2026-06-01", "visit_pv": n % 9}
                                   for n in range(1225)])
    total = store_fake.visitors + 1225

    compiled = compile_query(sellbox, ws, started)
    first = compiled["next"]
    assert first["arguments"]["max_rows"] == 100 and "LIMIT" not in first["arguments"]["sql"]

    def collect(page_path):
        return bd(sellbox, ws, "collect-query", "--query", started["query_path"], "--query-result", page_path,
                  "--plan", started["plan_path"], "--coverage-request", started["coverage_request_path"])

    state_path = ws / ARTIFACTS / "query-collection.json"
    action, offsets = first, []
    for n in range(1, 6):
        page_path = f"pages/page-{n}.json"
        page = host.call(action, save_as=page_path)
        result = ok_data(collect(page_path))
        offsets.append(result["received_rows"])
        if result["status"] != "in_progress":
            break
        action = result["next"]
        assert set(action["arguments"]) == {"request_path", "sql", "question", "max_rows", "mode"}
        assert action["arguments"]["max_rows"] == 1000
        assert action["arguments"]["sql"].endswith(f"\nLIMIT 1001 OFFSET {result['received_rows']}")
        if n == 2:
            # The same page once more is refused and leaves the state as it was.
            before = state_path.read_bytes()
            error_of(collect(page_path), "query_collection_duplicate_page")
            assert state_path.read_bytes() == before
    else:
        pytest.fail(f"collection did not finish: {offsets}")
    assert offsets == [100, 1100, total], offsets
    assert page["truncated"] is False

    brief = result["brief"]
    assert (result["status"], result["page_count"], brief["row_count"]) == ("ready", 3, total)
    assert len(brief["evidence_ids"]) == 3 and len(set(brief["evidence_ids"])) == 3
    assert brief["evidence_id"].startswith("collection:")
    assert brief["markdown"].strip()
    detail = read_json(brief["tier2_paths"]["query_detail"])
    got = detail["result"]["rows"]
    assert len(got) == total
    # Offsets continued exactly after the rows already collected: no row twice.
    assert len({(r["visitor_id"], r["metric_date"]) for r in got}) == total
    assert pathlib.Path(brief["tier2_paths"]["query_evidence"]).is_file()


# --- report road -------------------------------------------------------------

STORE_TOOLS = [domain_tool("member", "list"), domain_tool("ads", "list"),
               domain_tool("trade", "list_trade_list_mcp"),
               domain_tool("qk", "query_recent_conversation")] + [domain_tool("advisor", name) for name in (
                   "data_compass_shop_summary", "data_compass_shop_channel", "data_compass_shop_region",
                   "data_compass_account_summary", "data_compass_shop_product", "data_compass_visitor_detail")]


def _args(call):
    args = call.get("arguments") or {}
    return args["request"] if isinstance(args.get("request"), dict) else args


def _is_ads(call):
    # The member list and the advertising list share the tool name.
    return call["name"] == "list" and "entityType" in _args(call)


class ReportStore:
    """Answers the store tools of the fetch-all collection by name."""

    def __call__(self, request):
        call = request.json()
        name, args = call["name"], _args(call)
        if name == "list" and not _is_ads(call):
            return {"success": True, "data": [
                {"self": True, "admin": True, "zelId": 1234567, "loginId": "shop-login", "shopName": "Shop A"}]}
        if name == "data_compass_shop_summary":
            return {"success": True, "data": {"statDate": args.get("startDate"), "uvCnt": 120, "pvCnt": 300,
                                              "fbCnt": 4, "impsCnt": 900}}
        if name == "list_trade_list_mcp":
            return {"success": True, "data": {"totalCount": 1, "tradeList": [
                {"id": 7, "createDate": "2026-06-05 10:00:00", "status": {"status": "undeliver"}}]}}
        if name == "query_recent_conversation":
            return {"success": True, "data": {"list": [{"unreadCount": 2}], "total": 1}}
        return {"success": True, "data": {}}


def test_report_road_fetches_without_advertising_and_formats_the_brief(sellbox, ws, host, gateway):
    gateway.serve_tools(STORE_TOOLS)
    gateway.reply("POST", "/mcp/proxy", 200, ReportStore())
    env = gateway.env()

    planned = ok_data(bd(sellbox, ws, "plan-report", "--as-of", "2026-06-10", "--days", "7"))
    assert planned["next"]["name"] == "local_data_check_coverage"
    assert host.call(planned["next"])["ready"] is False

    prepared = ok_data(bd(sellbox, ws, "prepare-report", "--plan", planned["plan_path"],
                          "--coverage-result", planned["coverage_result_path"], env=env))
    assert prepared["status"] == "partial", prepared
    assert prepared["rows"] > 0 and prepared["missing_datasets"] == sorted(prepared["missing_datasets"])
    # The store answers no accounts, channels or order items: those tables
    # prove no coverage, so they stay missing rather than import as covered.
    assert {"account_performance", "traffic_channels", "trade_order_items"} <= set(prepared["missing_datasets"])
    action = prepared["next"]
    assert (action["kind"], action["name"], action["serial_barrier"]) == ("builtin_tool", "local_data_import", True)
    sent = [r.json() for r in gateway.received("POST", "/mcp/proxy")]
    assert sent, "prepare-report fetched nothing"
    assert not [c for c in sent if _is_ads(c)], [c for c in sent if c["name"] == "list"]

    # The import is a barrier: nothing else runs until it is done.
    imported = host.call(action)
    assert imported["imported"], imported
    coverage = host.call(planned["next"])
    ready = sorted(d["dataset"] for d in coverage["datasets"] if d["ready"])
    assert ready and not set(ready) & set(prepared["missing_datasets"]), (ready, prepared["missing_datasets"])

    compiled = ok_data(bd(sellbox, ws, "compile-report", "--plan", planned["plan_path"],
                          "--coverage-request", planned["coverage_request_path"],
                          "--coverage-result", planned["coverage_result_path"]))
    query = compiled["next"]
    assert query["name"] == "local_data_query" and query["arguments"]["max_rows"] == 128
    result = host.call(query, save_as="report/result.json")
    assert result["columns"] == ["section", "period_label", "record_type", "payload_json"]
    assert len(result["evidence"]["snapshotIds"]) == len(ready)

    brief = ok_data(bd(sellbox, ws, "format-brief", "--query-result", "report/result.json",
                       "--plan", planned["plan_path"]))
    assert brief["status"] == "ready", brief
    assert (brief["evidence_id"], brief["result_hash"]) == (result["evidence"]["id"],
                                                            result["evidence"]["resultHash"])
    assert brief["markdown"].strip()
    # What stayed unavailable, and the advertising that is never fetched, are disclosed.
    for dataset in prepared["missing_datasets"]:
        assert [t for t in brief["limitations"] if dataset in t and "不可用" in t], (dataset, brief["limitations"])
    assert [t for t in brief["limitations"] if "广告" in t], brief["limitations"]
    for path in brief["tier2_paths"].values():
        assert pathlib.Path(path).is_file(), path


# --- every profile on the fixture ----------------------------------------------

LATEST_ONLY = {"account_performance": "metric_date", "communication_summary": "snapshot_date"}
LAST_DAY = "2026-06-07"


def test_every_focused_profile_compiles_and_runs_on_the_fixture(sellbox, ws, host):
    host.call({"kind": "builtin_tool", "name": "local_data_import",
               "arguments": {"bundle_path": write_fixture_bundle(ws, catalog(sellbox))}})
    for profile in PROFILES:
        started = start_query(sellbox, ws, profile, f"q/{profile}", *window_flags(profile))
        compiled = compile_query(sellbox, ws, started)
        result = host.call(compiled["next"])  # a statement the host cannot run raises here
        assert result["rowCount"] > 0, (profile, compiled["next"]["arguments"]["sql"])
        assert result["columns"][0] == "period_label", (profile, result["columns"])
        labels = {row["period_label"] for row in result["rows"]}
        want = {"current", "comparison"} if profile == "store_traffic_comparison" else {"current"}
        assert labels == want, (profile, labels)
        assert len(result["evidence"]["snapshotIds"]) == len(set(result["evidence"]["snapshotIds"])) >= 1
        if profile in LATEST_ONLY:
            # Only the latest day inside the window, although every day has data.
            assert {row[LATEST_ONLY[profile]] for row in result["rows"]} == {LAST_DAY}, (profile, result["rows"])


# --- hostile filter values -----------------------------------------------------

HOSTILE = [
    "it's",
    "x'); DROP VIEW local_traffic_channels; --",
    "'; DELETE FROM t_traffic_channels; SELECT '",
    "a -- comment",
    "/* open comment",
    "''",
]


def test_hostile_filter_values_stay_values(sellbox, ws, host):
    datasets = [d for d in catalog(sellbox) if d["id"] == "traffic_channels"]

    def with_hostile(_, rows):
        # One day's rows carry the hostile channel types; the others stay plain.
        for row, value in zip(rows, HOSTILE):
            row["metric_date"] = CURRENT[0]
            row["channel_type"] = value
        return rows

    host.import_bundle(write_fixture_bundle(ws, datasets, with_hostile))
    started = start_query(sellbox, ws, "traffic_channels", QUERY_DIR, *window_flags("traffic_channels"))
    request = read_json(ws / started["query_path"])
    request["filters"] = {"channel_types": HOSTILE}
    (ws / "hostile-query.json").write_text(json.dumps(request, ensure_ascii=False), encoding="utf-8")
    compiled = compile_query(sellbox, ws, started, "hostile-query.json")

    before = host.dump()
    result = host.call(compiled["next"])
    assert host.dump() == before
    assert sorted(r["channel_type"] for r in result["rows"]) == sorted(HOSTILE)


class RefusingSummary(ReportStore):
    """The store above whose shop summary the service refuses."""

    def __init__(self, form):
        self.form = form
        self.summaries = 0

    def __call__(self, request):
        if request.json()["name"] == "data_compass_shop_summary":
            self.summaries += 1
            return REFUSALS[self.form]
        return super().__call__(request)


REFUSALS = {
    "tool-result": {"success": True, "data": {"success": False, "errorMsg": "额度不足"}},
    "gateway-envelope": {"success": False, "errorMsg": "额度不足"},
    "tool-text": {"success": True, "data": {"content": [{"type": "text", "text": json.dumps(
        {"success": False, "errorMsg": "额度不足"}, ensure_ascii=False)}]}},
    "isError": {"success": True, "data": {"isError": True, "content": [{"type": "text", "text": "额度不足"}]}},
    "businessSuccess": {"success": True, "data": {"success": "0", "businessSuccess": False, "errorMsg": "额度不足"}},
    "success-0": {"success": True, "data": {"success": "0", "errorMsg": "额度不足"}},
}


@pytest.mark.parametrize("form", sorted(REFUSALS))
def test_prepare_report_over_a_refused_source_reports_the_refusal(sellbox, ws, host, gateway, form):
    gateway.serve_tools(STORE_TOOLS)
    store = RefusingSummary(form)
    gateway.reply("POST", "/mcp/proxy", 200, store)
    planned = ok_data(bd(sellbox, ws, "plan-report", "--as-of", "2026-06-10", "--days", "7"))
    host.call(planned["next"])
    prepared = ok_data(bd(sellbox, ws, "prepare-report", "--plan", planned["plan_path"],
                          "--coverage-result", planned["coverage_result_path"], env=gateway.env()))
    # The other sources still made rows: a partial answer naming the refused
    # one with the service's words, never a local fault.
    assert prepared["status"] == "partial" and "store_overview" in prepared["missing_datasets"], prepared
    [summary] = [e for e in prepared["source_errors"] if e.startswith("advisor")]
    assert "额度不足" in summary, prepared["source_errors"]
    assert store.summaries >= 1
