"""`select-suppliers` through the binary: a store-list run driven on the fake
gateway to its candidate summary freezes its selection with the exact command
line the run hands out, and the run moves on; outside a run it is a plain
selector."""

import json

from test_competitor_fetch_suppliers import (  # noqa: F401  (rankings is a fixture)
    GROUP, SUPPLIER_TOOL, candidate_run, data_of, error_of, fetch, ranking, rankings)

SELECT = (*GROUP, "select-suppliers")


def test_a_run_freezes_its_selection_and_moves_on(sellbox, rankings, ws):
    run, fetched = candidate_run(sellbox, rankings, ws)
    action = fetched["next_action"]
    args = action["command_args"][1:]  # after the program's name
    assert (action["id"], args[:3]) == ("select_suppliers", [*GROUP, "select-suppliers"]), action
    before = json.loads((run / "workflow_state.json").read_text())

    # A count other than the plan's is refused before any file.
    flags = args[3:]
    wrong = list(flags)
    wrong[wrong.index("--count") + 1] = "9"
    err = error_of(sellbox.run(*SELECT, *wrong))
    assert err["reason"] == "invalid_parameter_value", err
    assert not (run / "selected_supplier_candidates.json").exists()

    data = data_of(sellbox.run(*args))
    assert data["completed_action"] == "select-suppliers", data
    selection = json.loads((run / "selected_supplier_candidates.json").read_text())
    assert selection["schema_version"] == "selected_supplier_candidates/v1"
    assert [s["domain"] for s in selection["suppliers"]][:1] == ["acme.en.veltrix.com"], selection
    receipt = json.loads((run / "supplier_selection_receipt.json").read_text())
    assert (receipt["run_id"], receipt["producer_stage"]) == (before["run_id"], "ranking")
    after = json.loads((run / "workflow_state.json").read_text())
    assert after["stage"] != before["stage"], after
    assert data["next_action"]["id"] != "select_suppliers", data


def test_outside_a_run_it_is_a_plain_selector(sellbox, rankings, ws):
    out = ws / "out"
    out.mkdir()
    rankings.serve_tools([SUPPLIER_TOOL])
    for metric in ("rec_ord_amt", "prepay_ord_cnt", "ab_cnt", "uv_detail"):
        rankings.replies[metric] = ranking("acme", "brightco", "lumen")
    data_of(fetch(sellbox, out))
    target = ws / "picked" / "selected_supplier_candidates.json"
    target.parent.mkdir()
    data = data_of(sellbox.run(*SELECT, "--input", str(out / "supplier_candidate_summary.json"),
                               "--output", str(target), "--count", "2"))
    assert data["selected_domains"] == ["acme.en.veltrix.com", "brightco.en.veltrix.com"], data
    assert (data["receipt_path"], data["output_path"]) == ("", str(target))
    assert not (target.parent / "supplier_selection_receipt.json").exists()
    err = error_of(sellbox.run(*SELECT, "--input", str(out / "supplier_candidate_summary.json"),
                               "--output", str(target), "--count", "0"))
    assert (err["reason"], err["exit_code"]) == ("invalid_data", 30), err
    # Left out, --count is the default its schema gives.
    target.unlink()
    data = data_of(sellbox.run(*SELECT, "--input", str(out / "supplier_candidate_summary.json"),
                               "--output", str(target)))
    assert data["selected_count"] == 3, data
    flag = next(p for p in data_of(sellbox.run("schema", "workflow.competitor-analysis.select-suppliers",
                                               "--detail", "full"))["params"] if p["name"] == "count")
    assert not flag.get("required") and str(flag.get("default")) == "3", flag


def test_a_missing_input_or_term_is_refused_by_name(sellbox, ws):
    err = error_of(sellbox.run(*SELECT, "--input", str(ws / "nope.json"), "--output", str(ws / "o.json")))
    assert (err["reason"], err["exit_code"]) == ("missing_required_file", 30), err
    assert str(ws / "nope.json") in err["message"]
    err = error_of(sellbox.run(*GROUP, "infer-parent-category", "--run-dir", str(ws)))
    assert (err["reason"], err["exit_code"]) == ("missing_required_parameter", 33), err
    assert "--parent-category" in err["message"]
