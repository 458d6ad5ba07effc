"""A write the service accepted is said to be made whatever fails after it:
its run's answer that cannot be written (`-o /dev/full`) ends 30
remote_write_unrecorded with the answer on standard output, and a claim
store that cannot be written as the answer comes leaves the claim marked
made, so the same write from a copy is told it was made. Nothing is sent
twice on any road."""

import json

import pytest

from e2e_support import error_with as refused, past_the_answers_tick
from test_chat_reception import cli, online, snapshot  # noqa: F401  (fixtures)
from test_claimed_writes import CountingMarketplace, launches, product_item  # noqa: F401
from test_local_write_faults import CASES, answering, calls, confined, named, publish  # noqa: F401
from test_logistics_workflow import assistant  # noqa: F401
from test_material_collect import cdn  # noqa: F401
from test_site_publish import Project, obx_store, project, site, zips  # noqa: F401

UNRECORDED = "remote_write_unrecorded"


@pytest.fixture
def full_output(sellbox, tmp_path):
    """While the returned flag file exists, every run of the binary is given
    `-o /dev/full` after its own arguments (whichever helper builds them)."""
    flag = tmp_path / "full-output"
    wrapper = tmp_path / "full-output-sellbox"
    wrapper.write_text('#!/bin/sh\n[ -f "%s" ] && exec "%s" "$@" -o /dev/full\nexec "%s" "$@"\n'
                       % (flag, sellbox.binary, sellbox.binary))
    wrapper.chmod(0o755)
    sellbox.binary = wrapper
    return flag


def catalog_write(request, sellbox, gateway, tmp_path):
    from test_gateway_calls import listing
    from test_write_claim_request import SEND
    gateway.reply("GET", "/mcp/proxy/tools", 200, listing())
    gateway.reply("POST", "/mcp/proxy", 200, {"success": True, "data": {"messageId": "m-42"}})
    return None, lambda: sellbox.run(*SEND, "--format", "json", env=gateway.env()), named("send_msg")


def spec_step(road):
    def case(request, sellbox, gateway, tmp_path):
        from test_batch_write_claims import LOST, PATH, TOOLS, write_spec
        from test_gateway_calls import listing
        gateway.reply("GET", "/mcp/proxy/tools", 200, listing(TOOLS))
        gateway.reply("POST", "/mcp/proxy", 200, {"success": True, "data": {"noteId": "n-7"}})
        spec = write_spec(tmp_path / "spec", ("w", PATH, LOST))
        return None, lambda: sellbox.run(*road, "--file", str(spec), "--allow-mutating", "--yes", "--format", "json",
                                         env=gateway.env()), named("update_order_note")
    return case


ROADS = {**CASES, "catalog write": catalog_write, "batch call": spec_step(["batch", "call"]),
         "workflow run": spec_step(["workflow", "run"])}


@pytest.mark.parametrize("road", sorted(ROADS))
def test_an_answer_that_cannot_be_written_after_a_made_write_says_it_was_made(request, sellbox, gateway, tmp_path,
                                                                            full_output, road):
    _, run, is_write = ROADS[road](request, sellbox, gateway, tmp_path)
    full_output.write_text("")
    first = run()
    full_output.unlink()
    err = refused(first, 30, UNRECORDED)  # the envelope is on standard output
    assert "was made" in err["message"] and "/dev/full" in err["message"], err
    assert err["details"]["answer"] not in (None, {}, ""), err
    assert err["next_action"].startswith("Do not send it again: the write was made"), err
    sent = [json.dumps(c, sort_keys=True) for c in calls(gateway, is_write)]
    assert sent and len(sent) == len(set(sent)), road
    # The rerun sends nothing: its own record, or the claim marked made, says
    # the write was made; never an unknown outcome.
    past_the_answers_tick()
    again = run()
    if again.returncode != 0:
        refused(again, 30, UNRECORDED)
    assert len(calls(gateway, is_write)) == len(sent), (road, again.stdout)


# Each road whose write leaves a claim in the store, and the same write run
# from a copy: another project, another --state-dir, another HOME.

def publish_copy(request, sellbox, gateway, tmp_path):
    copy = tmp_path / "copy"
    copy.mkdir()
    (copy / "product.json").write_text(product_item("A"), encoding="utf-8")
    return lambda: publish(sellbox, gateway, copy / "product.json")


def logistics_copy(request, sellbox, gateway, tmp_path):
    state = tmp_path / "other-state"
    state.mkdir()
    return lambda: sellbox.run("workflow", "logistics", "start", "ship", "boxes", "--state-dir", str(state),
                               "--format", "json", env=gateway.env())


def prepare_copy(request, sellbox, gateway, tmp_path):
    from test_optimize_apply import PRODUCT, run
    home = tmp_path / "other-home"
    home.mkdir()

    def again():
        sellbox.env["HOME"] = str(home)
        assert run(sellbox, gateway, "diagnose", "--productId", PRODUCT).returncode == 0
        return run(sellbox, gateway, "prepare", "--productId", PRODUCT, "--select", "1")
    return again


def site_copy(request, sellbox, gateway, tmp_path):
    (tmp_path / "copy").mkdir()
    copy = Project(request.getfixturevalue("site"), tmp_path / "copy")
    copy.build_writes({"index.html": "<p>one</p>"})
    return copy.publish


COPIES = {
    "publish-from-json, claim store": publish_copy,
    "logistics start, state folder": logistics_copy,
    "optimizeflow prepare, state folder": prepare_copy,
    "site-publish, project folder": site_copy,
}


@pytest.mark.parametrize("road", sorted(COPIES))
def test_a_claim_store_unwritable_as_the_answer_comes_leaves_the_write_said_made(request, confined, sellbox, gateway,
                                                                               tmp_path, road):
    _, run, is_write = CASES[road](request, sellbox, gateway, tmp_path)
    again = COPIES[road](request, sellbox, gateway, tmp_path)
    store = sellbox.config_dir / "write-claims"
    store.mkdir(parents=True, exist_ok=True)
    before = gateway._replies[("POST", "/mcp/proxy")][1]

    def answer_after_locking_the_store(req):
        store.chmod(0o500)
        return before(req) if callable(before) else before

    restore = answering(gateway, is_write, answer_after_locking_the_store)
    try:
        first = run()
    finally:
        store.chmod(0o700)
        restore()
    assert first.returncode == 0, first.stdout + first.stderr
    # The claim that could not go is named, and said to stand for a made write.
    [claim] = [p for p in store.iterdir() if p.suffix == ".claim"]
    assert str(claim) in first.stdout + first.stderr and "was made" in first.stdout + first.stderr, first.stderr
    rerun = refused(again(), 30, UNRECORDED)
    assert "unknown" not in rerun["message"] and str(claim) in json.dumps(rerun["details"]), rerun
    assert len(calls(gateway, is_write)) == 1, road


@pytest.mark.parametrize("road", [["batch", "call"], ["workflow", "run"]], ids=" ".join)
def test_a_spec_over_the_parameter_bound_is_refused_before_anything_is_sent(sellbox, gateway, tmp_path, road):
    from test_batch_write_claims import PATH, TOOLS
    from test_gateway_calls import listing
    gateway.reply("GET", "/mcp/proxy/tools", 200, listing(TOOLS))
    gateway.reply("POST", "/mcp/proxy", 200, {"success": True, "data": {}})
    spec = tmp_path / "spec.json"
    note = "x" * (10 * 1024 * 1024)  # the step alone is over what @file, @- and --json-file take
    spec.write_text(json.dumps({"steps": [{"name": "w", "path": PATH, "params": {"orderId": 42, "note": note}}]}))
    r = sellbox.run(*road, "--file", str(spec), "--allow-mutating", "--yes", "--format", "json", env=gateway.env())
    err = refused(r, 30, "invalid_parameter_value")
    assert str(10 * 1024 * 1024) in err["message"] or "10 MiB" in err["message"] or "10.0 MiB" in err["message"], err
    assert gateway.tool_calls() == []
