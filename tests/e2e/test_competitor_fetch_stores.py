"""`fetch-shop-products` and `fetch-customer-profiles` through the binary
against the fake gateway, which lists both tools with the embedded catalog's
schemas: a fetch in which nothing answered fails and publishes nothing, a
store that failed is fetched again alone, and the customer profiles of two
stores are asked in dimension order and reused by a rerun."""

import json
import pathlib
import time

import pytest

from competitor_support import GROUP, seed_tools, serve_answering, data_of
from e2e_support import SLOWDOWN, error_of

SHOP, PROFILE = "data_compass_shop_product", "data_compass_shop_customer_profile"
TOOLS = seed_tools(SHOP, PROFILE)
DIMENSIONS = ["country", "byr_identity", "source", "shop_keyword"]
PROFILE_ROWS = {
    "country": {"country": "US", "visitorRate": 0.5},
    "byr_identity": {"byrIdentity": "wholesale", "visitorRate": 0.4},
    "source": {"source": "search", "visitorRate": 0.3},
    "shop_keyword": {"query": "lamp", "pv": 5},
}
PUBLISHED = {"shop_product_requests.json", "buyer_behavior_summary.json", "shop_product_fetch_receipt.json"}


def arguments_of(call):
    args = call.get("arguments") or {}
    return args.get("shopProductQueryParam", args)


def store_of(call):
    args = arguments_of(call)
    return str(args.get("domain", args.get("domainId", "")))


class Answers:
    """Answers tool calls by store; stores in `failing` ("*": all) get a
    business failure."""

    def __init__(self):
        self.failing = set()

    def __call__(self, request):
        call = request.json()
        store = store_of(call)
        if "*" in self.failing or store in self.failing:
            return {"success": False, "errorMsg": f"no data for {store}"}
        if call["name"] == SHOP:
            return {"success": True, "data": {"recordCount": 1, "domainId": store,
                                              "data": [{"id": f"p-{store}", "prodName": "Lamp", "crtOrd": 3}]}}
        dimension = arguments_of(call)["dimensionType"]
        return {"success": True, "data": [{dimension: [PROFILE_ROWS[dimension]]}]}


@pytest.fixture
def fake(sellbox, gateway):
    assert {t["name"] for t in TOOLS} == {SHOP, PROFILE}
    return serve_answering(sellbox, gateway, TOOLS, Answers())


@pytest.fixture
def workdir(tmp_path):
    out = tmp_path / "out"
    out.mkdir()
    suppliers = tmp_path / "suppliers.json"
    suppliers.write_text(json.dumps({"suppliers": [{"url": "s123.en.veltrix.com"},
                                                   {"url": "https://s456.en.veltrix.com/"}]}))
    return out, suppliers


def shop_products(sellbox, out, suppliers, *extra):
    return sellbox.run(*GROUP, "fetch-shop-products", "--supplier-input", str(suppliers), "--stat-date",
                       "2026-02-03", "--output-dir", str(out), *extra, timeout=120 * SLOWDOWN)


def customer_profiles(sellbox, out, suppliers, *extra):
    return sellbox.run(*GROUP, "fetch-customer-profiles", "--supplier-input", str(suppliers), "--output-dir",
                       str(out), *extra, timeout=120 * SLOWDOWN)


def calls_of(gateway, name):
    return [c for c in gateway.tool_calls() if c.get("name") == name]


def test_shop_products_all_failing_then_one_store_refetched(sellbox, fake, workdir):
    out, suppliers = workdir
    fake.answers.failing = {"*"}
    r = shop_products(sellbox, out, suppliers)
    # The service's refusal under its own reason and words; each request's
    # error is in the details, the next action is a step to take.
    assert r.returncode == 12, r.stdout + r.stderr
    err = error_of(r)
    assert err["reason"] == "gateway_error" and "no data for" in err["message"], err
    assert err["next_action"].startswith("Every shop_product request failed; "), err
    assert [f["request"] for f in err["details"]["failures"]] == ["request_1", "request_2"]
    assert len(calls_of(fake, SHOP)) == 2  # a refusal is asked once per store
    assert list(out.iterdir()) == []

    fake.answers.failing = {"s123"}
    partial = data_of(shop_products(sellbox, out, suppliers))
    assert partial["delivery_status"] == "partial"
    assert partial["status_counts"] == {"success_with_data": 1, "success_empty": 0, "partial": 0, "failed": 1}
    assert PUBLISHED <= {p.name for p in out.iterdir()}
    assert not (out / "shop-product-s123-ranked20.json").exists()

    fake.answers.failing = set()
    before = len(calls_of(fake, SHOP))
    healed = data_of(shop_products(sellbox, out, suppliers))
    assert healed["delivery_status"] == "complete"
    rerun = calls_of(fake, SHOP)[before:]
    assert [store_of(c) for c in rerun] == ["s123"]
    receipt = json.loads((out / "shop_product_fetch_receipt.json").read_text())
    assert [r["Attempts"] for r in receipt["results"]] == [1, 0]

    again = data_of(shop_products(sellbox, out, suppliers))
    assert again["recovered"] is True
    assert len(calls_of(fake, SHOP)) == before + 1


def test_customer_profiles_in_dimension_order_and_reused(sellbox, fake, workdir):
    out, suppliers = workdir
    data = data_of(customer_profiles(sellbox, out, suppliers))
    assert (data["delivery_status"], data["store_count"], data["request_count"]) == ("complete", 2, 8)
    assert data["customer_profile_status_path"] == str(out / "customer_profile_requests.json")
    calls = calls_of(fake, PROFILE)
    assert len(calls) == 8
    asked = {(store_of(c), arguments_of(c)["dimensionType"]) for c in calls}
    assert asked == {(s, d) for s in ("s123", "s456") for d in DIMENSIONS}
    status = json.loads((out / "customer_profile_requests.json").read_text())
    assert [(row["domain_id"], row["dimension"]) for row in status["requests"]] == [
        (s, d) for s in ("s123", "s456") for d in DIMENSIONS]
    assert (out / "mcp-requests" / "customer-profile-s123-byr-identity.json").is_file()
    assert (out / "customer-profile-s456-shop-keyword.json").is_file()

    again = data_of(customer_profiles(sellbox, out, suppliers))
    assert again["recovered"] is True
    assert len(calls_of(fake, PROFILE)) == 8


def test_customer_profiles_all_failing(sellbox, fake, workdir):
    out, suppliers = workdir
    fake.answers.failing = {"*"}
    r = customer_profiles(sellbox, out, suppliers)
    assert r.returncode == 12, r.stdout + r.stderr
    err = error_of(r)
    assert err["reason"] == "gateway_error" and "no data for" in err["message"], err
    assert err["next_action"].startswith("Every customer profile request failed; "), err
    assert [f["request"] for f in err["details"]["failures"]] == [f"request_{n}" for n in range(1, 9)]
    assert len(calls_of(fake, PROFILE)) == 8  # a refusal is asked once per request
    assert list(out.iterdir()) == []


@pytest.mark.parametrize("fetch, tool, calls, status", [
    (shop_products, SHOP, 2, "shop_product_requests.json"),
    (customer_profiles, PROFILE, 8, "customer_profile_requests.json"),
])
def test_a_new_output_dir_is_made_before_the_first_call_and_a_blocked_one_refused(
        sellbox, fake, workdir, fetch, tool, calls, status):
    _, suppliers = workdir
    fresh = suppliers.parent / "not" / "yet" / "there"
    data = data_of(fetch(sellbox, fresh, suppliers))
    assert data["delivery_status"] == "complete"
    assert len(calls_of(fake, tool)) == calls
    assert (fresh / status).is_file() and (fresh / "mcp-requests").is_dir()
    assert data_of(fetch(sellbox, fresh, suppliers))["recovered"] is True
    assert len(calls_of(fake, tool)) == calls

    # A file where the request directory goes: refused before any call.
    blocked = suppliers.parent / "blocked"
    blocked.mkdir()
    (blocked / "mcp-requests").write_text("not a directory")
    r = fetch(sellbox, blocked, suppliers)
    assert r.returncode == 30, r.stdout + r.stderr
    assert error_of(r)["reason"] == "path_invalid"
    assert len(calls_of(fake, tool)) == calls


@pytest.mark.parametrize("args, flag", [
    (["fetch-customer-profiles", "--supplier-input"], "--supplier-input"),
    (["fetch-shop-products", "--stat-date", "2026-02-03", "--supplier-input"], "--supplier-input"),
    (["fetch-supplier-metrics", "--selected-input"], "--selected-input"),
])
def test_a_selection_that_is_not_there_is_refused_by_name(sellbox, fake, workdir, args, flag):
    out, suppliers = workdir
    missing = suppliers.parent / "nowhere.json"
    r = sellbox.run(*GROUP, *args, str(missing), "--output-dir", str(out), timeout=120 * SLOWDOWN)
    assert r.returncode == 30, r.stdout + r.stderr
    err = error_of(r)
    assert err["reason"] == "missing_required_file", err
    assert str(missing) in err["message"] and flag in err["next_action"], err
    assert list(out.iterdir()) == [] and fake.tool_calls() == []
    declared = json.loads(sellbox.run("schema", *GROUP, args[0], "--jq", ".exit_codes").stdout)
    assert (30, "missing_required_file") in {(e["code"], e["reason"]) for e in declared}


@pytest.mark.parametrize("fetch, name, answer, shape", [
    (customer_profiles, "fetch-customer-profiles", {"success": True, "data": {"country": []}},
     "data is an object where a list is expected"),
    (shop_products, "fetch-shop-products", {"success": True, "data": {"data": {"id": "p-1"}}},
     "data.data is not a list"),
])
def test_answers_of_the_wrong_shape_are_the_services_fault(sellbox, fake, workdir, fetch, name, answer, shape):
    out, suppliers = workdir
    fake.reply("POST", "/mcp/proxy", 200, answer)
    r = fetch(sellbox, out, suppliers)
    assert r.returncode == 12, r.stdout + r.stderr
    err = error_of(r)
    assert err["reason"] == "mcp_invalid_response", err
    assert shape in err["details"]["shape"] and shape in err["next_action"], err
    # One step, not each request's parser text; those stand in details.
    assert "request_1" not in err["next_action"] and len(err["details"]["failures"]) > 1, err
    assert list(out.iterdir()) == []
    declared = json.loads(sellbox.run("schema", *GROUP, name, "--jq", ".exit_codes").stdout)
    codes = {(e["code"], e["reason"]) for e in declared}
    # A fetch nothing answered ends by its failures' own reasons, never as
    # a failed collection.
    assert (12, "mcp_invalid_response") in codes and (70, "collection_failed") not in codes, codes


@pytest.mark.parametrize("fetch, name", [(shop_products, "fetch-shop-products"),
                                         (customer_profiles, "fetch-customer-profiles")])
def test_a_spent_time_budget_is_a_declared_time_out(sellbox, fake, workdir, fetch, name):
    out, suppliers = workdir
    answers = fake.answers

    def slow(request):
        time.sleep(3)
        return answers(request)

    fake.reply("POST", "/mcp/proxy", 200, slow)
    # 16s leaves the requests one second once the finishing reserve is kept.
    r = fetch(sellbox, out, suppliers, "--timeout", "16s")
    assert r.returncode == 10, r.stdout + r.stderr
    err = error_of(r)
    assert err["reason"] == "gateway_timeout", err
    assert list(out.iterdir()) == []
    declared = json.loads(sellbox.run("schema", *GROUP, name, "--jq", ".exit_codes").stdout)
    assert (10, "gateway_timeout") in {(e["code"], e["reason"]) for e in declared}, declared
