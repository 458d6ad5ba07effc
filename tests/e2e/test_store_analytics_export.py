"""`workflow local-store-analytics export-query-results` end to end: a
LocalDataBundle v2 built by hand in a temporary workspace is exported as
query-result files bound to it by checksums; refusals write nothing."""

import hashlib
import json

import pytest

from e2e_support import ok_data

EXPORT = ["workflow", "local-store-analytics", "export-query-results"]
HASH = "ab" * 32
PROFILE_MISSING = ["ad_performance", "buyer_distribution", "product_health_layers", "product_performance",
                   "store_period_summary", "traffic_channels", "visitor_detail"]


def sha256(path):
    return hashlib.sha256(path.read_bytes()).hexdigest()


def dataset(ws, ident, rows, row_count):
    rows_path = f"prep/canonical/{ident}.rows.json"
    target = ws / rows_path
    target.parent.mkdir(parents=True, exist_ok=True)
    target.write_text(rows if isinstance(rows, str) else json.dumps(rows, indent=2) + "\n", encoding="utf-8")
    return {
        "id": ident, "view": "local_" + ident, "schemaVersion": "1",
        "importerVersion": "sellbox-local-store-analytics/v1",
        "source": {"type": "sellbox:" + ident, "schema": "local-store-analytics-manifest/v3", "hash": HASH},
        "applyMode": "replace_range", "businessKeys": ["metric_date"], "partitionField": "metric_date",
        "coverage": {"kind": "time_series", "timeGrain": "day", "segments": [{
            "start": "2026-05-01", "endExclusive": "2026-05-03", "complete": True,
            "fetchedAt": "2026-05-03T00:00:00Z", "sourceHash": HASH, "rowCount": row_count}]},
        "columns": [{"name": "metric_date", "type": "text", "description": "统计日期",
                     "semantic": {"aggregation": "dimension", "nullable": False}}],
        "rowsPath": rows_path,
    }


def write_bundle(ws, change=None):
    bundle = {
        "version": 2, "namespace": "veltrix_store", "providerVersion": "test",
        "collection": {"activation": "patch"},
        "datasets": [
            dataset(ws, "account_performance", [{"metric_date": "2026-05-01"}], 1),
            dataset(ws, "store_overview", [{"metric_date": "2026-05-01", "uv": 3}, {"metric_date": "2026-05-02"}], 2),
            dataset(ws, "trade_orders", "null", 0),
        ],
    }
    if change:
        change(bundle)
    (ws / "prep" / "bundle.json").write_text(json.dumps(bundle, ensure_ascii=False, indent=2), encoding="utf-8")


@pytest.fixture
def ws(tmp_path):
    root = tmp_path / "ws"
    root.mkdir()
    write_bundle(root)
    return root


def export(sellbox, ws, *args):
    return sellbox.run(*EXPORT, "--bundle", "prep/bundle.json", "--workspace-root", str(ws), *args)


def test_default_profile_exports_what_the_bundle_has_and_repeats_byte_for_byte(sellbox, ws):
    receipt = ok_data(export(sellbox, ws))
    assert receipt["status"] == "partial"
    assert receipt["schema"] == "analysis-brief-local-query-results/v1"
    assert receipt["exporter"] == "sellbox-local-store-analytics-export-query-results/v1"
    assert receipt["bundle_path"] == "prep/bundle.json"
    assert receipt["output_dir"] == "query_results"
    assert receipt["profile"] == "analysis-brief"
    assert receipt["datasets"] == ["store_overview", "trade_orders"]
    assert receipt["warnings"] == ["export_query_results_dataset_missing:" + d for d in PROFILE_MISSING]
    assert receipt["rows"] == {"store_overview": 2, "trade_orders": 0}
    assert sorted(p.name for p in (ws / "query_results").iterdir()) == ["store_overview.json", "trade_orders.json"]

    for ident in receipt["datasets"]:
        out = ws / receipt["files"][ident]
        assert receipt["files"][ident] == f"query_results/{ident}.json"
        assert receipt["hashes"][ident] == {
            "file_sha256": sha256(out),
            "rows_sha256": sha256(ws / f"prep/canonical/{ident}.rows.json"),
            "source_hash": HASH,
            "bundle_sha256": sha256(ws / "prep/bundle.json"),
        }
        doc = json.loads(out.read_text(encoding="utf-8"))
        assert doc["dataset"] == ident and doc["status"] == "covered" and doc["truncated"] is False
        assert doc["rowCount"] == receipt["rows"][ident] == len(doc["rows"])
        assert doc["evidence"]["producer"] == "sellbox workflow local-store-analytics export-query-results"
        assert doc["evidence"]["rows_path"] == f"prep/canonical/{ident}.rows.json"
        assert doc["columns"][0]["semantic"] == {"aggregation": "dimension", "nullable": False}

    first = {p.name: p.read_bytes() for p in (ws / "query_results").iterdir()}
    assert ok_data(export(sellbox, ws)) == receipt
    assert {p.name: p.read_bytes() for p in (ws / "query_results").iterdir()} == first


def test_named_datasets_from_the_environment_workspace(sellbox, ws):
    r = sellbox.run(*EXPORT, "--bundle", "prep/bundle.json", "--datasets", "trade_orders,store_overview",
                    "--datasets", "trade_orders", "--profile", " analysis-brief ", "--output-dir", "out/q",
                    env={"TARVO_WORKSPACE_ROOT": str(ws)})
    receipt = ok_data(r)
    assert receipt["status"] == "success" and "warnings" not in receipt
    assert receipt["datasets"] == ["store_overview", "trade_orders"]
    assert receipt["profile"] == "analysis-brief"
    assert receipt["files"]["trade_orders"] == "out/q/trade_orders.json"


def _third_mismatch(bundle):
    bundle["datasets"][2]["coverage"]["segments"][0]["rowCount"] = 4


@pytest.mark.parametrize("change,args,subreason", [
    (None, ["--profile", "daily"], "export_query_results_profile_invalid"),
    (None, ["--datasets", "Store_Overview"], "export_query_results_dataset_invalid"),
    (lambda b: b.update(namespace="other"), [], "export_query_results_bundle_namespace_invalid"),
    (lambda b: b.update(version=1), [], "prepare_part_invalid"),
    (_third_mismatch, ["--datasets", "account_performance,store_overview,trade_orders"],
     "export_query_results_row_count_mismatch"),
])
def test_refusals_write_no_query_result(sellbox, ws, change, args, subreason):
    (ws / "query_results").mkdir()
    (ws / "query_results" / "notes.txt").write_text("mine", encoding="utf-8")
    write_bundle(ws, change)
    r = export(sellbox, ws, *args)
    assert r.returncode == 30, r.stdout + r.stderr
    doc = json.loads(r.stdout)
    assert doc["success"] is False
    assert doc["error"]["reason"] == "invalid_parameter_value"
    assert doc["error"].get("subreason") == subreason, doc["error"]
    assert [p.name for p in (ws / "query_results").iterdir()] == ["notes.txt"]


def test_missing_bundle_is_stale(sellbox, ws):
    r = sellbox.run(*EXPORT, "--bundle", "prep/none.json", "--workspace-root", str(ws))
    assert r.returncode == 30, r.stdout + r.stderr
    err = json.loads(r.stdout)["error"]
    assert err.get("subreason") == "prepare_part_stale"
    assert "prepare part bundle \"prep/none.json\" is missing" in err["message"]
    assert not (ws / "query_results").exists()
