"""prepare-suppliers and summarize-shop-product through the binary: flag
checks, the duplicate store and its next action, a count mismatch that puts
no file in place, and reruns that write the same bytes."""

import json

import pytest

GROUP = ("workflow", "competitor-analysis")

SUPPLIERS = {"items": [
    {"companyName": "A", "url": "https://a.en.veltrix.com/", "mainProducts": "lamp"},
    {"name": "B", "store_url": "b.en.veltrix.com"},
    {"name": "A mobile", "minisiteUrl": "https://a.m.en.veltrix.com/x"},
    {"name": "C", "url": "c.en.veltrix.com"},
    {"name": "D", "url": "d.en.veltrix.com"},
]}


def run(sellbox, cwd, *args):
    return sellbox.run(*GROUP, *args, "--format", "json", cwd=cwd)


def data_of(r):
    payload = json.loads(r.stdout)
    assert payload.pop("success") is True
    payload.pop("meta")
    return payload


def error_of(r):
    return json.loads(r.stdout)["error"]


@pytest.fixture
def here(tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    return tmp_path


@pytest.mark.parametrize("args, code, reason, message", [
    (["--input", "a.json", "--selected-input", "s.json"], 30, "invalid_parameter_value",
     "use either --input or the pair --selected-input/--domain-response-dir"),
    ([], 30, "invalid_parameter_value", "use either --input or the pair --selected-input/--domain-response-dir"),
    (["--selected-input", "s.json", "--expected-count", "2", "--output", "o.json"], 33, "missing_required_parameter",
     "--selected-input and --domain-response-dir must be provided together"),
    (["--input", "a.json", "--expected-count", "0", "--output", "o.json"], 33, "missing_required_parameter",
     "--expected-count and --output are required"),
    (["--input", "a.json", "--expected-count", "2"], 33, "missing_required_parameter",
     "--expected-count and --output are required"),
    (["--selected-input", "s.json", "--domain-response-dir", "nodir", "--expected-count", "2", "--output", "o.json"],
     30, "invalid_parameter_value", "--domain-response-dir must be an existing directory"),
])
def test_prepare_suppliers_flag_checks(sellbox, here, args, code, reason, message):
    (here / "s.json").write_text('{"suppliers": []}')
    r = run(sellbox, here, "prepare-suppliers", *args)
    assert r.returncode == code, r.stdout + r.stderr
    err = error_of(r)
    assert err["reason"] == reason
    assert err["message"].endswith(message)
    assert not (here / "o.json").exists()


def test_prepare_suppliers_accepts_distinct_stores_and_reruns_identically(sellbox, here):
    (here / "in.json").write_text(json.dumps(SUPPLIERS))
    r = run(sellbox, here, "prepare-suppliers", "--input", "in.json", "--expected-count", "4", "--output",
            "out/prepared.json", "--source", " ")
    assert r.returncode == 0, r.stdout + r.stderr
    data = data_of(r)
    path = str(here / "out" / "prepared.json")
    assert data == {
        "ok": True, "output_path": path, "expected_count": 4, "accepted_count": 4, "rejected_count": 1,
        "domain_joins": None,
        "next_action": f"运行 collect 时将 --supplier-search-json 设为返回的绝对 output_path \"{path}\"；不要改成相对路径。"}
    written = (here / "out" / "prepared.json").read_bytes()
    prepared = json.loads(written)
    assert prepared["source"] == "unknown"
    assert [s["domain"] for s in prepared["suppliers"]] == [
        "a.en.veltrix.com", "b.en.veltrix.com", "c.en.veltrix.com", "d.en.veltrix.com"]
    assert prepared["rejected"] == [{"row": 3, "reason": "duplicate_domain"}]
    assert (here / "out" / "prepared.json").stat().st_mode & 0o777 == 0o600

    again = run(sellbox, here, "prepare-suppliers", "--input", "in.json", "--expected-count", "4", "--output",
                "out/prepared.json")
    assert again.returncode == 0
    assert (here / "out" / "prepared.json").read_bytes() == written

    # A count mismatch leaves the earlier prepared file as it was.
    short = run(sellbox, here, "prepare-suppliers", "--input", "in.json", "--expected-count", "3", "--output",
                "out/prepared.json")
    assert short.returncode == 30, short.stdout
    err = error_of(short)
    assert err["reason"] == "scope_mismatch"
    assert err["message"].endswith("supplier count mismatch: expected=3 accepted=4")
    assert (here / "out" / "prepared.json").read_bytes() == written

    fresh = run(sellbox, here, "prepare-suppliers", "--input", "in.json", "--expected-count", "3", "--output",
                "other.json")
    assert fresh.returncode == 30
    assert not (here / "other.json").exists()

    too_many = run(sellbox, here, "prepare-suppliers", "--input", "in.json", "--expected-count", "6", "--output",
                   "other.json")
    assert too_many.returncode == 30
    assert error_of(too_many)["reason"] == "invalid_data"


def test_prepare_suppliers_joins_domain_responses(sellbox, here):
    (here / "sel.json").write_text(json.dumps({"suppliers": [{"source": "explicit_url",
                                                              "store_url": "https://a.en.veltrix.com/"}]}))
    (here / "resp").mkdir()
    (here / "resp" / "supplier-domain-a.json").write_text(json.dumps(
        {"data": [{"companyName": "Acme", "domainId": "a", "mainProducts": "lamp",
                   "url": "https://a.en.veltrix.com/", "uvDetailIndex": [{"ds": "20260101", "tagValue": 1}]}]}))
    r = run(sellbox, here, "prepare-suppliers", "--selected-input", "sel.json", "--domain-response-dir", "resp",
            "--expected-count", "1", "--output", "p.json")
    assert r.returncode == 0, r.stdout + r.stderr
    joins = data_of(r)["domain_joins"]
    assert [j["status"] for j in joins] == ["joined"]
    assert json.loads((here / "p.json").read_text())["domain_joins"][0]["domain"] == "a.en.veltrix.com"


def _manifest(here, requests, root="requests"):
    (here / "shop_product_requests.json").write_text(json.dumps(
        {"schema_version": "shop_product_evidence/v1", root: requests}))


def test_summarize_shop_product(sellbox, here):
    r = run(sellbox, here, "summarize-shop-product", "--input", "shop_product_requests.json")
    assert r.returncode == 33
    assert error_of(r)["message"].endswith("--input and --output are required")

    for root, requests in (("items", []), ("requests", [{"role": "competitor", "domain": "a.en.veltrix.com",
                                                         "status": "not_called"}])):
        _manifest(here, requests, root)
        bad = run(sellbox, here, "summarize-shop-product", "--input", "shop_product_requests.json", "--output",
                  "s.json")
        assert bad.returncode == 30, bad.stdout
        assert error_of(bad)["reason"] == "invalid_data"
        assert not (here / "s.json").exists()

    (here / "b.json").write_text(json.dumps({"success": True, "data": {"recordCount": 1, "data": [
        {"id": 5, "crtOrd": 2, "prodName": "Lamp", "price": "$2"}]}}))
    _manifest(here, [
        {"role": "competitor", "domain": "b.en.veltrix.com", "status": "success_with_data", "raw_files": ["b.json"]},
        {"role": "competitor", "domain": "d.en.veltrix.com", "status": "success_with_data"},
    ])
    ok = run(sellbox, here, "summarize-shop-product", "--input", "shop_product_requests.json", "--output",
             "s.json")
    assert ok.returncode == 0, ok.stdout + ok.stderr
    data = data_of(ok)
    assert data["output_path"] == str(here / "s.json")
    assert data["store_count"] == 2
    assert "ranked_sample_raw_files_missing:d.en.veltrix.com" in data["warnings"]
    assert json.loads((here / "s.json").read_text())["warnings"] == data["warnings"]
    first = (here / "s.json").read_bytes()
    assert json.loads(first)["schema_version"] == "buyer_behavior_summary/v3"
    again = run(sellbox, here, "summarize-shop-product", "--input", "shop_product_requests.json", "--output",
                "s.json")
    assert again.returncode == 0
    assert (here / "s.json").read_bytes() == first
