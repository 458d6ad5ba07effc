"""`fetch-supplier-metrics` through the binary against the fake gateway,
which lists the supplier-selection tool with the embedded catalog's schema:
explicit stores fetched and published with their receipt, refusals before
any file, two failing stores fetched again alone, a foreign transaction
record refused, a full-report run with named stores advanced by the fetch,
and the group's help listing."""

import json
import pathlib
import shlex
import time

import pytest

from competitor_support import GROUP, seed_tools, serve_answering, data_of
from e2e_support import SLOWDOWN, error_of

SUPPLIER = "data_compass_supplier_selection"
TOOLS = seed_tools(SUPPLIER)
STORES = ["acme", "lumen", "nova"]
PUBLISHED = ["supplier_metrics_fetch_receipt.json", "supplier_selection_results.json"]


def domain_of(call):
    return str((call.get("arguments") or {}).get("domainId", ""))


class Answers:
    """One metrics row for the asked store; stores in `failing` get a
    business failure."""

    def __init__(self):
        self.failing = set()

    def __call__(self, request):
        store = domain_of(request.json())
        if store in self.failing:
            return {"success": False, "errorMsg": f"no data for {store}"}
        return {"success": True, "data": [{"companyName": f"{store} Co.", "domainId": store,
                                           "url": f"https://{store}.en.veltrix.com/",
                                           "uvDetailIndex": [{"ds": "20260101", "tagValue": 2}]}]}


@pytest.fixture
def fake(sellbox, gateway):
    assert len(TOOLS) == 1
    return serve_answering(sellbox, gateway, TOOLS, Answers())


@pytest.fixture
def out(tmp_path):
    d = tmp_path / "out"
    d.mkdir()
    return d


def metrics(sellbox, out, *extra, stores=STORES):
    args = [*GROUP, "fetch-supplier-metrics", "--output-dir", str(out)]
    for s in stores:
        args += ["--store-url", f"https://{s}.en.veltrix.com/"]
    return sellbox.run(*args, *extra, timeout=120 * SLOWDOWN)


def calls_of(gateway):
    return [c for c in gateway.tool_calls() if c.get("name") == SUPPLIER]


def test_explicit_stores_are_fetched_published_and_reused(sellbox, fake, out):
    data = data_of(metrics(sellbox, out))
    assert (data["delivery_status"], data["store_count"], data["omitted_count"]) == ("complete", 3, 0)
    assert data["output_path"] == str(out / "supplier_selection_results.json")
    assert sorted(domain_of(c) for c in calls_of(fake)) == STORES
    assert all(c["arguments"]["statisticsType"] == "30d" for c in calls_of(fake))
    receipt = json.loads((out / "supplier_metrics_fetch_receipt.json").read_text())
    assert [(r["domain_id"], r["status"]) for r in receipt["requests"]] == [(s, "success_with_data") for s in STORES]
    output = json.loads((out / "supplier_selection_results.json").read_text())
    assert (output["source"], output["accepted_count"]) == ("data_compass_supplier_selection", 3)
    assert (out / "mcp-requests" / "supplier-domain-lumen.json").is_file()
    assert oct((out / "supplier_selection_results.json").stat().st_mode & 0o777) == "0o600"

    again = data_of(metrics(sellbox, out))
    assert again["recovered"] is True
    assert len(calls_of(fake)) == 3


def store_args(*stores):
    return [a for s in stores for a in ("--store-url", f"https://{s}.en.veltrix.com/")]


@pytest.mark.parametrize("args,code,reason", [
    (store_args("acme"), 33, "missing_required_parameter"),
    (["--output-dir", "{out}", *store_args("acme"), "--timeout", "15s"], 30, "invalid_parameter_value"),
    (["--output-dir", "{out}", *store_args("a", "b", "c", "d", "e", "f")], 30, "invalid_parameter_value"),
    (["--output-dir", "{out}", *store_args(*STORES), "--own-store-url", "https://lumen.en.veltrix.com/"], 30,
     "invalid_parameter_value"),
], ids=["no-output-dir", "timeout-15s", "six-stores", "own-store-among-them"])
def test_refusals_write_nothing(sellbox, fake, out, args, code, reason):
    r = sellbox.run(*GROUP, "fetch-supplier-metrics", *(a.format(out=out) for a in args), timeout=60 * SLOWDOWN)
    assert r.returncode == code, r.stdout + r.stderr
    assert error_of(r)["reason"] == reason
    assert list(out.iterdir()) == []
    assert calls_of(fake) == []


def test_two_failing_stores_are_fetched_again_alone(sellbox, fake, out):
    fake.answers.failing = {"acme", "nova"}
    # The failing stores go on without metrics, each named with the service's words.
    data = data_of(metrics(sellbox, out))
    assert data["delivery_status"] == "partial", data
    assert [w.split(" ")[3] for w in data["warnings"]] == ["acme.en.veltrix.com", "nova.en.veltrix.com"]
    assert "no data for acme" in data["warnings"][0]
    assert len(calls_of(fake)) == 3  # a refusal is asked once per store
    assert (out / "supplier-domain-lumen.json").is_file()
    output = json.loads((out / "supplier_selection_results.json").read_text())
    assert [j["status"] for j in output["domain_joins"]] == ["failed", "joined", "failed"], output

    fake.answers.failing = set()
    before = len(calls_of(fake))
    assert data_of(metrics(sellbox, out))["delivery_status"] == "complete"
    assert sorted(domain_of(c) for c in calls_of(fake)[before:]) == ["acme", "nova"]
    assert all((out / name).is_file() for name in PUBLISHED)


def test_a_foreign_transaction_record_is_refused(sellbox, fake, out):
    (out / ".competitor-fetch-supplier-metrics.json").write_text(json.dumps(
        {"schema_version": "competitor_fetch_transaction/v1", "name": "supplier-metrics", "output_dir": str(out),
         "binding": {"input_sha256": "0" * 64}, "entries": []}))
    r = metrics(sellbox, out)
    assert r.returncode == 30, r.stdout + r.stderr
    err = error_of(r)
    assert (err["reason"], err["next_action"]) == ("invalid_data", "fetch transaction identity mismatch")
    assert "recover supplier metric fetch" in err["message"]
    assert calls_of(fake) == []
    assert not any((out / name).exists() for name in PUBLISHED)


# Every command the next action of a run `start` makes leads to, besides the
# group's own (infer-parent-category only a category-discovery run of an
# earlier version reaches, by its path).
LISTED = ["collect", "fetch-customer-profiles", "fetch-shop-products", "fetch-supplier-candidates",
          "fetch-supplier-metrics", "finish", "infer-category", "monitor", "render-report",
          "resume", "select-suppliers", "start", "status", "submit-selection"]


def test_the_group_lists_every_command_a_next_action_leads_to(sellbox):
    r = sellbox.run(*GROUP, "--help")
    assert r.returncode == 0, r.stderr
    block = r.stdout.split("Available Commands:", 1)[1].split("\n\n", 1)[0]
    listed = [line.split()[0] for line in block.strip().splitlines()]
    assert listed == LISTED
    found = json.loads(sellbox.run("schema", "--search", "competitor").stdout)["matches"]
    paths = {m["path"] for m in found}
    assert {f"workflow.competitor-analysis.{name}" for name in LISTED if name != "monitor"} <= paths, paths


def test_a_named_store_full_report_goes_on_from_the_metrics(sellbox, fake, tmp_path):
    started = sellbox.run(*GROUP, "start", "--request-text", "对比这两家店", "--output-parent", str(tmp_path / "runs"),
                          "--competitor-url", "https://acme.en.veltrix.com/,https://lumen.en.veltrix.com/",
                          "--output-level", "full_report", "--format", "json")
    step = data_of(started)["next_action"]
    assert step["id"] == "fetch_supplier_metrics"
    r = sellbox.run(*step["command_args"][1:], timeout=120 * SLOWDOWN)
    advanced = data_of(r)
    assert (advanced["completed_action"], advanced["stage"]) == ("fetch-supplier-metrics", "suppliers_ready")
    assert advanced["next_action"]["id"] == "fetch_shop_products"
    run = pathlib.Path(advanced["output_dir"])
    assert advanced["artifacts"]["supplier_selection_results"] == str(run / "supplier_selection_results.json")
    assert sorted(domain_of(c) for c in calls_of(fake) if domain_of(c)) == ["acme", "lumen"]
    rows = json.loads((run / "supplier_metrics_fetch_receipt.json").read_text())["requests"]
    assert [row.get("domain_id", row["role"]) for row in rows][:2] == ["acme", "lumen"]

    # The same command again is answered from the published pair.
    before = len(calls_of(fake))
    again = data_of(sellbox.run(*step["command_args"][1:], timeout=120 * SLOWDOWN))
    assert (again["stage"], again["next_action"]["id"]) == ("suppliers_ready", "fetch_shop_products")
    assert len(calls_of(fake)) == before


def test_answers_it_cannot_read_are_never_taken_for_metrics(sellbox, fake, out):
    # Every store answered with data that is no rows: nothing is published,
    # and the refusal names the shape rather than asking for a rerun.
    fake.reply("POST", "/mcp/proxy", 200, {"success": True, "data": "not json at all"})
    r = metrics(sellbox, out, stores=STORES[:2])
    err = error_of(r)
    assert err["reason"] == "mcp_invalid_response", err
    assert "not json at all" in err["details"]["shape"] and "same answers" in err["next_action"], err
    assert not any((out / name).exists() for name in PUBLISHED)


class Refusing(Answers):
    """Answers as Answers does; stores in `how` are answered by their entry:
    refused, rate limited (429 with the given Retry-After) or unreadable."""

    def __init__(self, how):
        super().__init__()
        self.how = how

    def __call__(self, request):
        store = domain_of(request.json())
        kind = self.how.get(store, "ok")
        if kind == "refused":
            return {"success": True, "data": {"success": False, "errorCode": "DOMAIN_CLOSED",
                                              "errorMsg": f"{store} is closed"}}
        if kind.startswith("limited"):
            return 429, {"message": "slow down"}, {"Retry-After": kind.split(":")[1]}
        if kind == "unreadable":
            return {"success": True, "data": {"success": True, "data": "no rows today"}}
        return super().__call__(request)


def store_calls(gateway, store):
    return [r.at for r in gateway.received("POST", "/mcp/proxy")
            if r.json().get("name") == SUPPLIER and domain_of(r.json()) == store]


@pytest.mark.parametrize("kind", ["refused", "limited:7", "unreadable"])
def test_one_store_without_metrics_is_counted_and_named(sellbox, gateway, out, kind):
    serve_answering(sellbox, gateway, TOOLS, Refusing({"acme": kind}))
    data = data_of(metrics(sellbox, out))
    assert (data["delivery_status"], data["analyzed_count"], data["omitted_count"]) == ("partial", 2, 1), data
    receipt = json.loads((out / "supplier_metrics_fetch_receipt.json").read_text())
    assert (receipt["analyzed_count"], receipt["omitted_count"]) == (2, 1), receipt
    assert [s["domain_id"] for s in receipt["omitted_stores"]] == ["acme"], receipt
    assert receipt["warnings"] == data["warnings"] and "acme" in data["warnings"][0], data
    if kind.startswith("limited"):
        # Asked once: the delay is longer than the run waits; the same step fetches it later.
        assert len(store_calls(gateway, "acme")) == 1
        warning = data["warnings"][0]
        assert "after 7000 ms, run the same step again" in warning, warning
        assert "fetch-supplier-metrics" in warning and "--store-url 'https://acme.en.veltrix.com/'" in warning, warning
        assert receipt["omitted_stores"][0]["retry_after_ms"] == 7000
        gateway.answers.how = {}
        again = data_of(sellbox.run(*shlex.split(receipt["omitted_stores"][0]["retry_command"])[1:],
                                    timeout=120 * SLOWDOWN))
        assert (again["delivery_status"], again["analyzed_count"], again["omitted_count"]) == ("complete", 3, 0)


def test_a_short_delay_is_waited_out_before_the_store_is_asked_again(sellbox, gateway, out):
    serve_answering(sellbox, gateway, TOOLS, Refusing({"acme": "limited:2"}))
    data = data_of(metrics(sellbox, out))
    calls = store_calls(gateway, "acme")
    assert len(calls) == 2 and calls[1] - calls[0] >= 1.9, calls
    assert data["omitted_stores"][0]["retry_after_ms"] == 2000, data


@pytest.mark.parametrize("kind, code, reason", [
    ("refused", 11, "mcp_upstream_rejected"),
    ("limited:7", 11, "mcp_rate_limited"),
    ("unreadable", 12, "mcp_invalid_response"),
])
def test_every_store_refused_ends_with_the_service_s_reason(sellbox, gateway, out, kind, code, reason):
    serve_answering(sellbox, gateway, TOOLS, Refusing({s: kind for s in STORES}))
    r = metrics(sellbox, out)
    assert r.returncode == code, r.stdout + r.stderr
    err = error_of(r)
    assert err["reason"] == reason, err
    assert "CLI 内部错误" not in err["message"] and "request_1:" not in err["next_action"], err
    assert not any((out / name).exists() for name in PUBLISHED)


def test_a_spent_time_budget_is_a_time_out(sellbox, fake, out):
    answers = fake.answers

    def slow(request):
        time.sleep(3)
        return answers(request)

    fake.reply("POST", "/mcp/proxy", 200, slow)
    # 16s leaves the requests one second once the finishing reserve is kept.
    r = metrics(sellbox, out, "--timeout", "16s")
    assert r.returncode == 10, r.stdout + r.stderr
    assert error_of(r)["reason"] == "gateway_timeout", r.stdout
    assert not any((out / name).exists() for name in PUBLISHED), sorted(p.name for p in out.iterdir())
