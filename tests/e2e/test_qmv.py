"""The isolated toolkit `ulvo-qmv` against the fake gateway serving the
reviewed tool listing: the session trace binds the account, only the
toolkit's own service is admitted, the reviewed contracts decide what needs
confirmation, and a session that cannot be resolved stops before any call."""

import json
import pathlib

import pytest

from e2e_support import error_of

E2E = pathlib.Path(__file__).parent
SEED = json.loads((E2E.parents[1] / "src" / "mcpadapter" / "qmv" / "seed_tools.json").read_text())["tools"]
ULVO_TOOLS = json.loads((E2E / "fixtures" / "gateway_tools_small.json").read_text())["tools"]

TRACE = json.dumps({"traceId": "t-1", "connectId": " veltrix : 12345 "})
READ = ("ulvo-qmv", "product", "list-products-by-name", "--product-name", "abc")


def listing(tools):
    return {"success": True, "data": {"tools": tools, "total": len(tools)}}


def qmv_tool(name, **meta):
    base = next(t for t in SEED if t["name"] == "qmv_query_product_by_id")
    return dict(base, name=name, _meta=dict(base["_meta"], **meta))


def env_of(gateway, trace=TRACE):
    env = gateway.env()
    if trace is not None:
        env["TARVO_TRACE_CONTEXT"] = trace
    return env


@pytest.fixture
def qmv(gateway):
    gateway.reply("GET", "/mcp/proxy/tools", 200, listing(SEED))
    return gateway


def test_read_tool_runs_under_the_frozen_name_with_the_session_trace(sellbox, qmv):
    result = sellbox.run(*READ, env=env_of(qmv))
    assert result.returncode == 0, result.stdout + result.stderr
    assert json.loads(result.stdout)["success"] is True
    [call] = qmv.tool_calls()
    assert call["name"] == "qmv_list_products_by_name"
    assert call["arguments"]["productName"] == "abc"
    assert call["trace"]["connectId"] == " veltrix : 12345 "


@pytest.mark.parametrize("trace, extra, exit_code, reason, listed", [
    (None, (), 51, "qmv_catalog_unavailable", False),
    ("   ", (), 51, "qmv_catalog_unavailable", False),
    ('{"traceId":"t-1"}', (), 51, "qmv_catalog_unavailable", False),
    ('{"connectId":"veltrix"}', (), 51, "account_profile_unavailable", False),
    ('{"connectId":"veltrix:1:2"}', (), 51, "account_profile_unavailable", False),
    ("{not json", (), 51, "account_profile_unavailable", False),
    (TRACE, ("--backend", "remote-registry"), 30, "invalid_parameter_value", False),
], ids=["no trace", "blank trace", "no connect id", "connect id without account", "second colon",
        "malformed trace", "remote registry"])
def test_unresolved_session_stops_before_any_call(sellbox, qmv, trace, extra, exit_code, reason, listed):
    result = sellbox.run(*READ, *extra, env=env_of(qmv, trace))
    assert result.returncode == exit_code, result.stdout + result.stderr
    assert error_of(result)["reason"] == reason
    assert bool(qmv.received("GET", "/mcp/proxy/tools")) == listed
    assert qmv.tool_calls() == []


def test_only_the_toolkit_service_is_admitted_and_the_default_tree_ignores_the_trace(sellbox, gateway):
    tools = SEED + ULVO_TOOLS + [
        qmv_tool("qmv_foreign_service", toolkit_service="another-agent"),
        qmv_tool("qmv_retired_tool", deprecated=True),
    ]
    gateway.reply("GET", "/mcp/proxy/tools", 200, listing(tools))
    result = sellbox.run("ulvo-qmv", "product", "--format", "json", env=env_of(gateway))
    assert result.returncode == 0, result.stdout + result.stderr
    names = {c["name"] for c in json.loads(result.stdout)["children"]}
    assert "list-products-by-name" in names and len(names) == len(SEED)
    assert not {"foreign-service", "retired-tool"} & names

    # The default profile neither reads nor needs the session trace.
    plain = sellbox.run("ulvo", "qk", "--format", "json", env=env_of(gateway, "{not json"))
    assert plain.returncode == 0, plain.stdout + plain.stderr


def test_reviewed_contracts_decide_what_needs_confirmation(sellbox, gateway):
    # An unreviewed tool of the toolkit is treated as changing data.
    gateway.reply("GET", "/mcp/proxy/tools", 200, listing(SEED + [qmv_tool("qmv_unreviewed_tool")]))
    env = env_of(gateway)
    for command in (("product-delete-draft",), ("unreviewed-tool",)):
        refused = sellbox.run("ulvo-qmv", "product", *command, "--product-id", "1", env=env)
        assert refused.returncode == 30, refused.stdout + refused.stderr
        assert error_of(refused)["reason"] == "confirmation_required"
    assert gateway.tool_calls() == []

    confirmed = sellbox.run("ulvo-qmv", "product", "product-delete-draft", "--product-id", "1", "--yes", env=env)
    assert confirmed.returncode == 0, confirmed.stdout + confirmed.stderr
    assert [c["name"] for c in gateway.tool_calls()] == ["qmv_product_delete_draft"]


def test_live_listing_without_the_toolkit_has_no_fallback(sellbox, gateway):
    gateway.reply("GET", "/mcp/proxy/tools", 200, listing(ULVO_TOOLS))
    result = sellbox.run(*READ, env=env_of(gateway))
    assert result.returncode == 51, result.stdout + result.stderr
    assert error_of(result)["reason"] == "qmv_catalog_unavailable"
    assert gateway.tool_calls() == []


# The isolated publishing flow under ulvo-qmv.

FLOW = ("ulvo-qmv", "publishflow")


def flow_gateway(gateway, answers, tools=SEED):
    """Lists `tools` and answers each tool call by its name from `answers`
    (a value, or a function of the call); other tools answer with no data."""
    def answer(request):
        call = request.json()
        got = answers.get(call["name"])
        data = got(call) if callable(got) else got
        return {"success": True, "data": data}

    gateway.reply("GET", "/mcp/proxy/tools", 200, listing(tools))
    gateway.reply("POST", "/mcp/proxy", 200, answer)
    return gateway


def data_of(result):
    """The command's data: agent mode prints its fields at the top of the envelope."""
    body = json.loads(result.stdout)
    assert body["success"] is True, result.stdout
    return {k: v for k, v in body.items() if k not in ("success", "meta")}


def test_incomplete_catalog_leaves_only_a_failing_stub(sellbox, gateway):
    tools = [t for t in SEED if t["name"] != "qmv_predict_category"]
    gateway.reply("GET", "/mcp/proxy/tools", 200, listing(tools))
    for args in (("check-category", "--work_dir", "w"), ("fetch-material-result", "--taskId", "1"), ("--help",)):
        result = sellbox.run(*FLOW, *args, env=env_of(gateway))
        assert result.returncode == 51, result.stdout + result.stderr
        error = error_of(result)
        assert error["reason"] == "qmv_tool_not_allowed"
        assert error["subreason"] == "static_publishflow_catalog_incomplete"
    assert gateway.tool_calls() == []


def test_publish_needs_confirmation_before_its_input_is_read(sellbox, gateway, tmp_path):
    flow_gateway(gateway, {})
    result = sellbox.run(*FLOW, "publish-from-json", "--input", str(tmp_path / "missing.json"), env=env_of(gateway))
    assert result.returncode == 30, result.stdout + result.stderr
    error = error_of(result)
    assert error["reason"] == "confirmation_required"
    assert error["message"].endswith("publish-from-json requires explicit confirmation")
    assert gateway.tool_calls() == []


@pytest.mark.parametrize("args, message", [
    (("--batch", "--taskId", "7"), "--taskId is not valid in this mode"),
    (("--taskId", "7", "--out", "p.json", "--batch-size", "50"), "--batch-size is not valid in this mode"),
    (("--taskId", "0", "--out", "p.json"), "--taskId must be a positive int64"),
    (("--taskId", "7", "--out", "p.json", "--scene", "Merge"), "scene must be initial or merge"),
], ids=["single flag in batch mode", "batch flag without batch", "task id zero", "scene case"])
def test_fetch_refuses_bad_flags_before_any_call(sellbox, gateway, args, message):
    flow_gateway(gateway, {})
    result = sellbox.run(*FLOW, "fetch-material-result", *args, env=env_of(gateway))
    assert result.returncode == 30, result.stdout + result.stderr
    assert error_of(result)["message"].endswith(message)
    assert gateway.tool_calls() == []


@pytest.mark.parametrize("scene, retry", [("initial", 20000), ("merge", 10000)])
def test_pending_task_suggests_a_retry_and_writes_nothing(sellbox, gateway, tmp_path, scene, retry):
    flow_gateway(gateway, {"qmv_query_material_analysis_result": ""})
    out = tmp_path / "p.json"
    result = sellbox.run(*FLOW, "fetch-material-result", "--taskId", "7", "--out", str(out), "--scene", scene,
                         env=env_of(gateway))
    assert result.returncode == 0, result.stdout + result.stderr
    data = data_of(result)
    assert data == {"status": "pending_dependency", "ready": False, "taskId": 7, "retry_after_ms": retry}
    assert not out.exists()
    [call] = gateway.tool_calls()
    assert call["name"] == "qmv_query_material_analysis_result"
    assert call["arguments"] == {"taskId": 7}


def test_finished_task_saves_the_product_json(sellbox, gateway, tmp_path):
    items = [{"title": "a"}, {"title": "b"}, {"title": "c"}]
    flow_gateway(gateway, {"qmv_query_material_analysis_result": json.dumps(items)})
    out = tmp_path / "route" / "product.json"
    result = sellbox.run(*FLOW, "fetch-material-result", "--taskId", "7", "--out", str(out), env=env_of(gateway))
    assert result.returncode == 0, result.stdout + result.stderr
    data = data_of(result)
    assert data["status"] == "done" and data["itemCount"] == 3
    assert json.loads(out.read_text()) == items


def test_category_check_and_template_lookup(sellbox, gateway, tmp_path):
    product = {"productId": 42, "categoryId": 100, "title": "Shoe", "subject": "Shoe"}
    flow_gateway(gateway, {
        "qmv_query_product_by_id": {"isOwner": True, "productQueryResult": product},
        "qmv_predict_category": {"data": {"cateId": 100, "catePath": "Shoes"}},
    })
    env = env_of(gateway)
    saved = sellbox.run(*FLOW, "query-template-info-by-id", "--productId", "42", "--work_dir", str(tmp_path), env=env)
    assert saved.returncode == 0, saved.stdout + saved.stderr
    template = json.loads((tmp_path / "template" / "ref_42.json").read_text())
    assert template["productId"] == 42
    checked = sellbox.run(*FLOW, "check-category", "--work_dir", str(tmp_path), "--text", "running shoe", env=env)
    assert checked.returncode == 0, checked.stdout + checked.stderr
    data = data_of(checked)
    assert (data["predictedCateId"], data["templateCategoryId"], data["conflict"]) == ("100", "100", False)
    calls = gateway.tool_calls()
    assert [c["name"] for c in calls] == ["qmv_query_product_by_id", "qmv_predict_category"]
    assert calls[1]["arguments"] == {"textInfo": ["running shoe"], "imageInfo": []}


def split_work_dir(tmp_path, routes):
    work = tmp_path / "work"
    work.mkdir()
    (work / "split_manifest.json").write_text(json.dumps({"products": [{"dir": str(work / r)} for r in routes]}))
    (tmp_path / "tasks.json").write_text(json.dumps({r: n + 1 for n, r in enumerate(routes)}))
    return work


def test_first_batch_fetch_needs_the_task_map_and_leaves_no_claim(sellbox, gateway, tmp_path):
    flow_gateway(gateway, {})
    work = split_work_dir(tmp_path, ["r1", "r2"])
    result = sellbox.run(*FLOW, "fetch-material-result", "--batch", "--work_dir", str(work), env=env_of(gateway))
    assert result.returncode == 30, result.stdout + result.stderr
    error = error_of(result)
    assert error["message"].endswith("--task-map must use @path on the first batch fetch")
    assert error["subreason"] == "missing_batch_task_map"
    assert not list((work / ".sellbox" / "ulvo-qmv").glob("*"))
    assert gateway.tool_calls() == []


def test_batch_fetch_asks_again_only_for_unfinished_routes(sellbox, gateway, tmp_path):
    finished = {1: [{"title": "one"}], 3: {"title": "three"}}
    flow_gateway(gateway, {"qmv_query_material_analysis_result":
                           lambda call: json.dumps(finished.get(call["arguments"]["taskId"], ""))})
    work = split_work_dir(tmp_path, ["r1", "r2", "r3"])
    env = env_of(gateway)
    first = sellbox.run(*FLOW, "fetch-material-result", "--batch", "--work_dir", str(work),
                        "--task-map", "@" + str(tmp_path / "tasks.json"), env=env)
    assert first.returncode == 0, first.stdout + first.stderr
    summary = data_of(first)
    assert (summary["stage"], summary["ready"], summary["counts"]) == ("fetch", False, {"done": 2, "pending": 1})
    assert json.loads((work / "r1" / "product.json").read_text()) == [{"title": "one"}]
    assert not (work / "r2" / "product.json").exists()
    assert len(gateway.tool_calls()) == 3

    finished[2] = {"title": "two"}
    again = sellbox.run(*FLOW, "fetch-material-result", "--batch", "--work_dir", str(work), env=env)
    assert again.returncode == 0, again.stdout + again.stderr
    assert data_of(again)["ready"] is True
    assert [c["arguments"] for c in gateway.tool_calls()[3:]] == [{"taskId": 2}]
    state = json.loads((work / ".sellbox" / "ulvo-qmv" / "pipeline_state.json").read_text())
    assert {r: e["status"] for r, e in state["routes"].items()} == {"r1": "done", "r2": "done", "r3": "done"}

    # Everything done: no call and no checkpoint; --force asks every selected route again.
    state_file = work / ".sellbox" / "ulvo-qmv" / "pipeline_state.json"
    before = state_file.read_bytes()
    idle = sellbox.run(*FLOW, "fetch-material-result", "--batch", "--work_dir", str(work), env=env)
    assert idle.returncode == 0, idle.stdout + idle.stderr
    assert data_of(idle)["ready"] is True and len(gateway.tool_calls()) == 4
    assert state_file.read_bytes() == before
    forced = sellbox.run(*FLOW, "fetch-material-result", "--batch", "--work_dir", str(work), "--force", env=env)
    assert forced.returncode == 0, forced.stdout + forced.stderr
    assert sorted(c["arguments"]["taskId"] for c in gateway.tool_calls()[4:]) == [1, 2, 3]
    assert not list(state_file.parent.glob("*.claim"))
