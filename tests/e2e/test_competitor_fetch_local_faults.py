"""The four competitor fetches through the binary against the fake gateway,
with something put in the way of what they write while the calls are out
(a plain file where their `mcp-requests` folder goes, a folder where their
receipt goes): a local fault, the caller's to mend, so each ends 30 naming
the path and publishes nothing."""

import json

import pytest

from competitor_support import GROUP, seed_tools, serve_answering
from e2e_support import SLOWDOWN, error_of

SHOP, PROFILE, SUPPLIER = ("data_compass_shop_product", "data_compass_shop_customer_profile",
                           "data_compass_supplier_selection")


def answer(call):
    """A well-formed answer of each tool for the store or ranking asked."""
    args = call.get("arguments") or {}
    if call["name"] == SHOP:
        store = str(args.get("shopProductQueryParam", args).get("domain", ""))
        return {"success": True, "data": {"recordCount": 1, "domainId": store,
                                          "data": [{"id": f"p-{store}", "prodName": "Lamp", "crtOrd": 3}]}}
    if call["name"] == PROFILE:
        dimension = args.get("shopProductQueryParam", args)["dimensionType"]
        return {"success": True, "data": [{dimension: [{"country": "US", "visitorRate": 0.5}]}]}
    if "orderBy" in args:
        return {"success": True, "data": {"suppliers": [
            {"companyName": "Acme Co.", "url": "https://acme.en.veltrix.com/", "mainProducts": "LED strip"}]}}
    store = str(args.get("domainId", ""))
    return {"success": True, "data": [{"companyName": f"{store} Co.", "domainId": store,
                                       "url": f"https://{store}.en.veltrix.com/",
                                       "uvDetailIndex": [{"ds": "20260101", "tagValue": 2}]}]}


def suppliers_file(root):
    path = root / "suppliers.json"
    path.write_text(json.dumps({"suppliers": [{"url": "s123.en.veltrix.com"},
                                              {"url": "https://s456.en.veltrix.com/"}]}))
    return path


# name: (its tools, its words besides --output-dir, the receipt it publishes)
FETCHES = {
    "fetch-shop-products": ([SHOP], lambda root: ["--supplier-input", str(suppliers_file(root)),
                                                  "--stat-date", "2026-02-03"], "shop_product_fetch_receipt.json"),
    "fetch-customer-profiles": ([PROFILE], lambda root: ["--supplier-input", str(suppliers_file(root))],
                                "customer_profile_fetch_receipt.json"),
    "fetch-supplier-candidates": ([SUPPLIER], lambda root: ["--cate-id", "127726"],
                                  "supplier_candidate_fetch_receipt.json"),
    "fetch-supplier-metrics": ([SUPPLIER], lambda root: ["--store-url", "https://acme.en.veltrix.com/",
                                                         "--store-url", "https://lumen.en.veltrix.com/"],
                               "supplier_metrics_fetch_receipt.json"),
}


def a_file_where_the_request_folder_goes(out, receipt):
    path = out / "mcp-requests"
    path.write_text("not a folder")
    return path


def a_folder_where_the_receipt_goes(out, receipt):
    path = out / receipt
    path.mkdir()
    (path / "kept").write_text("")
    return path


FAULTS = [a_file_where_the_request_folder_goes, a_folder_where_the_receipt_goes]


@pytest.mark.parametrize("fault", FAULTS, ids=[f.__name__ for f in FAULTS])
@pytest.mark.parametrize("name", sorted(FETCHES))
def test_a_local_fault_met_while_the_calls_are_out_ends_30_naming_it(sellbox, gateway, tmp_path, name, fault):
    tools, words, receipt = FETCHES[name]
    out = tmp_path / "out"
    out.mkdir()
    blocker = []

    def answering(request):
        # It lands while the calls are out: the answers came, what the fetch
        # keeps of them cannot be written.
        if not blocker:
            blocker.append(fault(out, receipt))
        return answer(request.json())

    serve_answering(sellbox, gateway, seed_tools(*tools), answering)
    r = sellbox.run(*GROUP, name, "--output-dir", str(out), *words(tmp_path), timeout=120 * SLOWDOWN)
    assert r.returncode == 30, r.stdout + r.stderr
    err = error_of(r)
    assert err["reason"] == "write_output_failed", err
    assert str(blocker[0]) in json.dumps(err, ensure_ascii=False), err
    # Each fetch publishes its artifacts with their receipt, all or none.
    assert not [p for p in out.glob("*receipt*") if p.is_file()], sorted(p.name for p in out.iterdir())
