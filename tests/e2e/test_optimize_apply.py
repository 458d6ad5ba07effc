"""Product optimisation from diagnosis to edit draft end to end: diagnose,
prepare --select and apply against the fake gateway, with the poll state
in ~/.sellbox/tasks and the product's state in ~/.sellbox/optimize."""

import hashlib
import json
import os
import signal
import subprocess
import time

import pytest

import collections
import random

from e2e_support import SLOWDOWN, CallGate, error_with, ok_data, program, run_killed_in_call, wait_for

PRODUCT = "1601796199222"

# Candidates: 1 the title with its attributes, 2 the selling points.
SCORE = {"finalScore": 3.2, "extend": {"extendProblemMap": {"imageText": True,
                                                             "selling_point_attribute_conflict": True}}}
CONTEXT = {"success": True, "data": {
    "basicInfo": {"categoryId": 100003109, "productTitle": "Old title",
                  "attr": [{"attrNameId": 123, "attrName": "Color", "attrValue": "red"}]},
    "trade": {"sku": [{"skuId": 501, "skuAttributes": [{"attrNameId": 10, "attrValueId": 20, "attrName": "Colour",
                                                       "attrValue": "Blue"}]}]},
    "detail": {"productSellingPoint": "old points"}}}
RESULT = {
    "basicInfo": {"productTitle": "New title", "attr": [
        {"attrNameId": 123, "attrValue": "green"},
        {"attrNameId": -1, "attrName": "Material", "attrValue": "steel"},
        {"attrNameId": -1, "attrName": "Finish", "attrValue": "matte"}]},
    "trade": {"sku": [{"pid": 10, "vid": 20, "attrValue": "Navy"}]},
    "detail": {"productSellingPoint": "new points"},
}
DRAFT_TOOLS = ["product_edit_draft_basic_info", "product_edit_draft_trade", "product_edit_draft_detail"]


def tool_reply(payload):
    text = payload if isinstance(payload, str) else json.dumps(payload, ensure_ascii=False)
    return {"success": True, "data": {"content": [{"type": "text", "text": text}]}}


def done(result=RESULT):
    return {"success": True, "data": {"status": 1, "result": result}}


class Tools:
    """Answers tool calls by name: a value, or a list answered in turn (its
    last entry repeating)."""

    def __init__(self, gateway, **replies):
        self.replies = {"get_product_score_detail": SCORE, "product_query_information": CONTEXT,
                        "submit_product_diagnosis_optimize_task": {"success": True, "data": {"requestKey": "RK-1"}},
                        **{t: {"success": True} for t in DRAFT_TOOLS}}
        self.replies.update(replies)
        self.gateway = gateway
        self.delays = {}
        self.gates = {}
        gateway.reply("POST", "/mcp/proxy", 200, self.answer)

    def set(self, **replies):
        self.replies.update(replies)

    def answer(self, request):
        time.sleep(self.delays.get(request.json()["name"], 0))
        if request.json()["name"] in self.gates:
            self.gates[request.json()["name"]].hold()
        reply = self.replies[request.json()["name"]]
        if isinstance(reply, list):
            reply = reply.pop(0) if len(reply) > 1 else reply[0]
        return tool_reply(reply)

    def names(self):
        return [c["name"] for c in self.gateway.tool_calls()]


def state_dir(sellbox):
    return sellbox.home / ".sellbox" / "optimize" / PRODUCT


def run(sellbox, gateway, *args, timeout=60 * SLOWDOWN):
    return sellbox.run("--format", "json", "optimizeflow", *args, env=gateway.env(), timeout=timeout)


def prepared(sellbox, gateway, select="1"):
    """A submitted task for the chosen candidates; the calls so far."""
    ok_data(run(sellbox, gateway, "diagnose", "--productId", PRODUCT))
    data = ok_data(run(sellbox, gateway, "prepare", "--productId", PRODUCT, "--select", select))
    assert data["requestKey"] == "RK-1", data
    return len(gateway.tool_calls())


def test_every_field_written_is_reported_even_when_not_selected(sellbox, gateway):
    # Only the selling points are selected; the result also changes the title
    # and the attributes, which are written as well and must be told.
    Tools(gateway, query_product_diagnosis_optimize_result=done())
    prepared(sellbox, gateway, "2")
    data = ok_data(run(sellbox, gateway, "apply", "--productId", PRODUCT))
    assert data["status"] == "applied", data
    sent = {c["name"]: c["arguments"] for c in gateway.tool_calls()}
    assert sent["product_edit_draft_basic_info"]["productTitle"] == "New title"
    outcomes = data["itemOutcomes"]
    assert [(o.get("selected", True), o["status"], o["changedFields"]) for o in outcomes] == [
        (True, "applied", ["detail.productSellingPoint"]),
        (False, "applied", ["basicInfo.productTitle"]),
        (False, "applied", ["basicInfo.attr"]),
        (False, "applied", ["trade.sku"])]
    assert outcomes[2]["changes"] == 3
    unselected = [w for w in data["warnings"] if "不在所选优化项内" in w]
    assert [w.split(" ")[0] for w in unselected] == ["basicInfo.productTitle", "basicInfo.attr", "trade.sku"]
    assert "未选定字段 basicInfo.productTitle" in data["preview"]
    assert "sellbox ulvo product submit-draft" in data["next_action"]
    assert "edit-workflow.md" not in data["next_action"]


def test_the_road_writes_the_drafts_and_replays_only_the_failed_group(sellbox, gateway):
    tools = Tools(gateway, query_product_diagnosis_optimize_result=done(),
                  product_edit_draft_trade=[{"success": False, "errorMsg": "SKU 已下架"}, {"success": True}])
    before = prepared(sellbox, gateway, "1")
    started = time.monotonic()
    first = ok_data(run(sellbox, gateway, "apply", "--productId", PRODUCT))
    assert time.monotonic() - started < 10  # finished at the first poll: the 20 s interval never slept
    calls = gateway.tool_calls()[before:]
    assert [c["name"] for c in calls] == ["query_product_diagnosis_optimize_result"] + DRAFT_TOOLS
    assert calls[0]["arguments"] == {"productId": int(PRODUCT), "requestKey": "RK-1"}
    assert calls[1]["arguments"]["productTitle"] == "New title"
    assert calls[2]["arguments"]["sku"][0]["skuId"] == 501
    assert calls[3]["arguments"]["productSellingPoint"] == "new points"

    assert first["status"] == "partial", first
    assert first["applied"] == ["basicInfo", "detail"]
    assert first["failed"] == [{"group": "trade", "failReason": "SKU 已下架"}]
    # The refused trade write leaves its field unchanged, in the outcomes and
    # in the table shown to the seller.
    assert [(o["changedFields"], o["status"]) for o in first["itemOutcomes"]] == [
        (["basicInfo.productTitle", "basicInfo.attr"], "applied"), (["trade.sku"], "failed"),
        (["detail.productSellingPoint"], "applied")]
    sku_row = [line for line in first["preview"].splitlines() if "trade.sku" in line and "×" not in line]
    assert sku_row and all("写入失败" in line and "已改动" not in line for line in sku_row), first["preview"]
    # Nor is the refused field said to be in the draft by the warnings.
    sku_warnings = [w for w in first["warnings"] if w.startswith("trade.sku ")]
    assert sku_warnings and all("未写入草稿" in w and "编入草稿" not in w for w in sku_warnings), first["warnings"]
    d = state_dir(sellbox)
    record = json.loads((d / "apply-result.json").read_text())
    assert {g: r["status"] for g, r in record["groups"].items()} == {
        "basicInfo": "applied", "trade": "failed", "detail": "applied"}
    assert json.loads((d / "result.json").read_text()) == RESULT
    batches = [b for b in os.listdir(sellbox.home / ".sellbox" / "tasks") if b.endswith(".json")]
    assert batches == ["optimize-%s-%s.json" % (PRODUCT, hashlib.sha256(b"RK-1").hexdigest()[:8])]

    second = ok_data(run(sellbox, gateway, "apply", "--productId", PRODUCT))
    assert tools.names()[len(calls) + before:] == ["product_edit_draft_trade"]
    assert second["status"] == "applied"
    assert second["applied"] == ["trade", "basicInfo", "detail"]
    assert [o["status"] for o in second["itemOutcomes"]] == ["applied"] * 3

    count = len(gateway.tool_calls())
    third = ok_data(run(sellbox, gateway, "apply", "--productId", PRODUCT))
    assert len(gateway.tool_calls()) == count  # nothing is sent twice
    assert third["status"] == "applied" and "editResponses" not in third


@pytest.mark.parametrize("damage", [b"", b"{\"groups\": {", b"null", b"\x00" * 64])
def test_a_damaged_apply_record_stops_the_run_naming_the_file(sellbox, gateway, damage):
    tools = Tools(gateway, query_product_diagnosis_optimize_result=done())
    before = prepared(sellbox, gateway, "1")
    ok_data(run(sellbox, gateway, "apply", "--productId", PRODUCT))
    record = state_dir(sellbox) / "apply-result.json"
    record.write_bytes(damage)
    sent = len(tools.names())
    r = run(sellbox, gateway, "apply", "--productId", PRODUCT)
    assert r.returncode == 30, r.stdout + r.stderr
    err = json.loads(r.stdout)["error"]
    assert err["reason"] == "optimize_state_damaged" and str(record) in err["next_action"], err
    assert len(tools.names()) == sent and record.read_bytes() == damage  # nothing sent, nothing reset
    assert before < sent


def test_attribute_limit_drops_the_trailing_additions_once(sellbox, gateway):
    Tools(gateway, query_product_diagnosis_optimize_result=done(),
          product_edit_draft_basic_info=[{"success": False, "errorMsg": "自定义属性数量超过上限"}, {"success": True}])
    before = prepared(sellbox, gateway, "all")
    data = ok_data(run(sellbox, gateway, "apply", "--productId", PRODUCT))
    calls = [c for c in gateway.tool_calls()[before:] if c["name"] == "product_edit_draft_basic_info"]
    assert len(calls) == 2
    assert [a["operationType"] for a in calls[0]["arguments"]["attr"]] == ["EDIT", "ADD", "ADD"]
    assert [a["operationType"] for a in calls[1]["arguments"]["attr"]] == ["EDIT"]
    assert data["status"] == "applied"
    assert data["warnings"] == ["basicInfo 属性数量超限，已从尾部删除 2 条 operationType=ADD 属性后重试（EDIT 条目与其他字段未触碰）",
                                # No SKU candidate was selected, yet the SKU edit is written.
                                "trade.sku 不在所选优化项内，但 AI 结果含其改动（1 处），已一并编入草稿写入；须向用户说明该字段的改动"]
    stored = json.loads((state_dir(sellbox) / "edit-basicInfo.json").read_text())
    assert [a["operationType"] for a in stored["attr"]] == ["EDIT"]


def test_interrupted_wait_reports_timeout_and_the_next_run_resumes(sellbox, gateway):
    tools = Tools(gateway, query_product_diagnosis_optimize_result={"success": True, "data": {"status": 0}})
    before = prepared(sellbox, gateway)
    proc = subprocess.Popen([str(sellbox.binary), "--format", "json", "optimizeflow", "apply", "--productId", PRODUCT],
                            env=dict(sellbox.env, **gateway.env()), stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                            text=True)
    wait_for(lambda: len(gateway.tool_calls()) > before, timeout=20 * SLOWDOWN)
    time.sleep(0.3 * SLOWDOWN)
    proc.send_signal(signal.SIGINT)
    out, err = proc.communicate(timeout=10 * SLOWDOWN)
    assert proc.returncode == 0, out + err
    doc = json.loads(out)
    assert doc["status"] == "timeout" and doc["failReason"] is None, doc
    assert doc["next_action"].startswith("轮询被中断")
    tasks = sellbox.home / ".sellbox" / "tasks"
    batch_files = [f for f in os.listdir(tasks) if f.endswith(".json")]
    assert len(batch_files) == 1
    assert json.loads((tasks / batch_files[0]).read_text())["items"][0]["status"] == "pending"

    tools.set(query_product_diagnosis_optimize_result=done({"detail": {"productSellingPoint": "new points"}}))
    data = ok_data(run(sellbox, gateway, "apply", "--productId", PRODUCT))
    assert data["status"] == "applied" and data["applied"] == ["detail"]
    assert [f for f in os.listdir(tasks) if f.endswith(".json")] == batch_files
    assert json.loads((tasks / batch_files[0]).read_text())["items"][0]["status"] == "success"


def test_wait_timeout_and_task_failure_stop_before_compiling(sellbox, gateway):
    tools = Tools(gateway, query_product_diagnosis_optimize_result={"success": True, "data": {"status": 0}})
    prepared(sellbox, gateway)
    data = ok_data(sellbox.run("--format", "json", "--poll-interval", "1s", "--wait-timeout", "2s", "optimizeflow",
                               "apply", "--productId", PRODUCT, env=gateway.env(), timeout=30 * SLOWDOWN))
    assert data["status"] == "timeout"
    assert data["failReason"].startswith("poll timeout after 2s; batch_id=optimize-%s-" % PRODUCT)
    assert "requestKey RK-1" in data["next_action"]

    tools.set(query_product_diagnosis_optimize_result={"success": True, "data": {"status": -1, "failReason": "图片审核未通过"}})
    # The task failed: nothing was applied, and the command says so.
    err = error_with(run(sellbox, gateway, "apply", "--productId", PRODUCT), 1, "command_reported_failure",
                     "apply_failed", message="图片审核未通过")
    data = err["details"]
    assert (data["status"], data["failReason"]) == ("failed", "图片审核未通过")
    assert data["pollResponse"]["data"]["status"] == -1
    assert not (state_dir(sellbox) / "result.json").exists()
    assert not any(f.startswith("edit-") for f in os.listdir(state_dir(sellbox)))
    # A failed task is over: the rerun reads its recorded end and asks nothing.
    count = len(gateway.tool_calls())
    again = error_with(run(sellbox, gateway, "apply", "--productId", PRODUCT), 1, "command_reported_failure",
                       "apply_failed", message="图片审核未通过")
    assert len(gateway.tool_calls()) == count, tools.names()[count:]
    assert again["details"]["status"] == "failed"


def test_result_file_skips_polling(sellbox, gateway, tmp_path):
    Tools(gateway)
    before = prepared(sellbox, gateway)
    result = tmp_path / "result.json"
    result.write_text(json.dumps({"basicInfo": {"productTitle": "From file"}}))
    data = ok_data(run(sellbox, gateway, "apply", "--productId", PRODUCT, "--result-file", str(result)))
    calls = gateway.tool_calls()[before:]
    assert [c["name"] for c in calls] == ["product_edit_draft_basic_info"]
    assert calls[0]["arguments"]["productTitle"] == "From file"
    assert data["status"] == "applied"


def test_the_result_file_schema_prints_is_one_apply_writes_back(sellbox, gateway, tmp_path):
    # An agent with only the schema: its example, saved as the file, is
    # compiled and written back, and it passes the schema it is printed with.
    Tools(gateway)
    before = prepared(sellbox, gateway, "1,2")
    described = json.loads(sellbox.run("schema", "optimizeflow", "apply", "--jq", '.input_files["result-file"]').stdout)
    example = described["schema"]["example"]
    groups = described["schema"]["properties"]["data"]["properties"]["result"]["properties"]
    assert set(example["data"]["result"]) <= set(groups)
    result = tmp_path / "result.json"
    result.write_text(json.dumps(example))
    data = ok_data(run(sellbox, gateway, "apply", "--productId", PRODUCT, "--result-file", str(result)))
    assert data["status"] == "applied", data
    calls = gateway.tool_calls()[before:]
    assert [c["name"] for c in calls] == ["product_edit_draft_basic_info", "product_edit_draft_detail"], calls
    assert calls[0]["arguments"]["productTitle"] == example["data"]["result"]["basicInfo"]["productTitle"]
    assert calls[1]["arguments"]["productSellingPoint"] == example["data"]["result"]["detail"]["productSellingPoint"]


def test_apply_halts_without_a_task(sellbox, gateway):
    Tools(gateway)
    data = ok_data(run(sellbox, gateway, "apply", "--productId", "77"))
    assert data["status"] == "pending_fix"
    assert data["message"] == "缺少 requestKey（状态目录无 submit.json）"
    data = ok_data(run(sellbox, gateway, "apply", "--productId", "0077"))
    assert data["message"] == 'productId 必须是正整数（Long），收到: "0077"'
    assert gateway.tool_calls() == []


def test_apply_with_the_gateway_gone_ends_with_its_error_not_a_timeout(sellbox, gateway):
    Tools(gateway)
    prepared(sellbox, gateway)
    down = dict(gateway.env(), TARVO_LOCAL_GATEWAY_URL="http://127.0.0.1:1")
    # The default wait is ten minutes: a run that ends within the bound never waited it out.
    r = sellbox.run("--format", "json", "optimizeflow", "apply", "--productId", PRODUCT, env=down, timeout=120 * SLOWDOWN)
    assert r.returncode == 13, r.stdout + r.stderr
    doc = json.loads(r.stdout)
    assert doc["success"] is False and doc["error"]["reason"] == "transport_error", doc


@pytest.mark.parametrize("sub, mutating, idempotent, constraints", [
    ("diagnose", False, True, []),
    ("prepare", True, False, [{"kind": "one_of", "params": ["select", "command"], "description":
                               "Provide exactly one entry: --select (diagnosed candidates) or --command (static "
                               "construction)."}]),
    ("apply", True, False, []),
])
def test_commands_carry_their_contracts_and_need_a_product(sellbox, sub, mutating, idempotent, constraints):
    schema = json.loads(sellbox.run("schema", "optimizeflow", sub, "--format", "json").stdout)
    assert (schema["mutating"], schema["idempotent"], schema["constraints"]) == (mutating, idempotent, constraints)
    r = sellbox.run("--format", "json", "optimizeflow", sub)
    assert r.returncode == 33, r.stdout + r.stderr
    assert json.loads(r.stdout)["error"]["reason"] == "missing_required_parameter"


def test_the_group_alone_prints_its_help(sellbox):
    r = sellbox.run("optimizeflow")
    assert r.returncode == 0, r.stderr
    assert "diagnose" in r.stdout and "prepare" in r.stdout and "apply" in r.stdout


def test_killed_applies_write_each_draft_group_at_most_once(sellbox, gateway):
    """Seeded SIGKILLs while the draft groups are written, then a full run:
    no group (with its attribute additions) reaches the fake twice, and the
    final run names each group whose write it cannot know."""
    tools = Tools(gateway, query_product_diagnosis_optimize_result=done())
    before = prepared(sellbox, gateway, "all")
    gate = CallGate()
    tools.gates = {t: gate for t in DRAFT_TOOLS}
    argv = [program(sellbox), "--format", "json", "optimizeflow", "apply", "--productId", PRODUCT]
    env = dict(sellbox.env, **gateway.env())
    rng = random.Random(37104)
    kills = 0
    for _ in range(6):
        # Killed inside the run's first, second or third draft write, held
        # by the fake; the writes before it are answered.
        gate.passes = rng.randrange(len(DRAFT_TOOLS))
        kills += run_killed_in_call(argv, env, sellbox.home, gate)
    assert kills > 0
    gate.opened()

    def final_run():
        r = subprocess.run(argv, env=env, cwd=str(sellbox.home), capture_output=True, text=True, timeout=60 * SLOWDOWN)
        doc = json.loads(r.stdout)
        if r.returncode == 0:
            return {}
        assert r.returncode == 11, r.stdout + r.stderr
        assert doc["error"]["reason"] == "remote_write_outcome_unknown"
        return {u["group"]: u for u in doc["error"]["details"]["outcomeUnknown"]}

    def sent():
        return collections.Counter(n for n in tools.names()[before:] if n in DRAFT_TOOLS)

    unknown = final_run()
    assert all(n <= 1 for n in sent().values()), sent()
    record = json.loads((state_dir(sellbox) / "apply-result.json").read_text())["groups"]
    for group, tool in zip(["basicInfo", "trade", "detail"], DRAFT_TOOLS):
        claim = state_dir(sellbox) / ("apply-%s.claim" % group)
        if group in unknown:
            assert claim.exists(), group
        else:
            assert record[group]["status"] == "applied" and sent()[tool] == 1 and not claim.exists(), group

    # After checking the draft, removing a group's claims (its folder's and
    # the request's in the store, where that stands) sends it once more.
    for group, entry in unknown.items():
        assert entry["claimPath"] == str(state_dir(sellbox) / ("apply-%s.claim" % group)), entry
        for path in (entry["claimPath"], entry.get("requestClaimPath")):
            if path:
                os.unlink(path)
    assert final_run() == {}
    assert all(n <= 2 for n in sent().values()) and sum(sent().values()) <= 3 + len(unknown)


POLL_LIMITS = {
    "429 with Retry-After": lambda request: (429, {"message": "slow down"}, {"Retry-After": "2"}),
    "in the answer": lambda request: tool_reply({"success": False, "errorMsg": "rate limit", "retryAfterMs": 2000}),
}


@pytest.mark.parametrize("limit", list(POLL_LIMITS))
def test_polls_wait_the_delay_a_rate_limit_asks_for(sellbox, gateway, limit):
    tools = Tools(gateway, query_product_diagnosis_optimize_result={"success": True, "data": {"status": 0}})
    prepared(sellbox, gateway)
    gateway.reply("POST", "/mcp/proxy", 200, lambda request: POLL_LIMITS[limit](request)
                  if request.json()["name"] == "query_product_diagnosis_optimize_result" else tools.answer(request))
    data = ok_data(sellbox.run("--format", "json", "--poll-interval", "1s", "--wait-timeout", "5s", "optimizeflow",
                               "apply", "--productId", PRODUCT, env=gateway.env(), timeout=30 * SLOWDOWN))
    assert (data["status"], data["rateLimited"], data["retry_after_ms"]) == ("timeout", True, 2000), data
    polls = [r.at for r in gateway.received("POST", "/mcp/proxy")
             if r.json()["name"] == "query_product_diagnosis_optimize_result"]
    assert len(polls) >= 2, polls
    # Never sooner than the service asked, though the interval is 1 s.
    assert all(b - a >= 1.9 for a, b in zip(polls, polls[1:])), polls


POLL_REFUSALS = {
    "relayed inside data": lambda request: {"success": True, "data": {"success": False, "errorCode": "NOT_FOUND",
                                                                      "errorMsg": "product not found"}},
    "in the text answer": lambda request: tool_reply({"success": False, "errorMsg": "product not found"}),
    "a look-alike of a limit": lambda request: tool_reply({"success": False, "errorCode": "TITLE_FORBIDDEN_WORD",
                                                           "errorMsg": "product not found: 限流阀"}),
}


@pytest.mark.parametrize("refusal", list(POLL_REFUSALS))
def test_a_poll_the_service_refuses_ends_at_once_with_its_words(sellbox, gateway, refusal):
    tools = Tools(gateway)
    prepared(sellbox, gateway)
    gateway.reply("POST", "/mcp/proxy", 200, lambda request: POLL_REFUSALS[refusal](request)
                  if request.json()["name"] == "query_product_diagnosis_optimize_result" else tools.answer(request))
    r = sellbox.run("--format", "json", "--poll-interval", "1s", "--wait-timeout", "20s", "optimizeflow", "apply",
                    "--productId", PRODUCT, env=gateway.env(), timeout=30 * SLOWDOWN)
    assert r.returncode == 11, (r.returncode, r.stdout)
    err = json.loads(r.stdout)["error"]
    assert "product not found" in err["message"] and err["retryable"] is False, err
    assert err.get("subreason") != "optimize_poll_status_missing", err
    assert "optimizeflow apply --productId %s" % PRODUCT in err["next_action"], err
    polls = [q for q in gateway.received("POST", "/mcp/proxy")
             if q.json()["name"] == "query_product_diagnosis_optimize_result"]
    assert len(polls) == 1, polls


def tree(path):
    """Every file under path with its bytes, to tell that nothing changed."""
    if not path.exists():
        return {}
    return {str(p.relative_to(path)): p.read_bytes() for p in sorted(path.rglob("*")) if p.is_file()}


@pytest.mark.parametrize("source", ["poll", "stored", "result-file"])
def test_a_dry_run_shows_every_field_it_would_write_and_writes_nothing(sellbox, gateway, tmp_path, source):
    # Only the selling points are selected: the title, attributes and SKU the
    # result also changes are shown as unselected writes, and no draft tool,
    # state file or task batch is touched.
    Tools(gateway, query_product_diagnosis_optimize_result=done())
    before = prepared(sellbox, gateway, "2")
    args = ["apply", "--productId", PRODUCT, "--dry-run"]
    if source == "stored":
        (state_dir(sellbox) / "result.json").write_text(json.dumps(RESULT))
    if source == "result-file":
        result = tmp_path / "result.json"
        result.write_text(json.dumps(done()))
        args += ["--result-file", str(result)]
    home = sellbox.home / ".sellbox"
    files = tree(home)
    data = ok_data(run(sellbox, gateway, *args))
    assert data["status"] == "dry_run" and data["dryRun"] is True, data
    assert tree(home) == files
    polls = ["query_product_diagnosis_optimize_result"] if source == "poll" else []
    assert [c["name"] for c in gateway.tool_calls()[before:]] == polls
    assert [(o.get("selected", True), o["changedFields"]) for o in data["itemOutcomes"]] == [
        (True, ["detail.productSellingPoint"]), (False, ["basicInfo.productTitle"]),
        (False, ["basicInfo.attr"]), (False, ["trade.sku"])]
    params = {g["group"]: g for g in data["editParams"]}
    assert [g["tool"] for g in data["editParams"]] == DRAFT_TOOLS
    assert params["basicInfo"]["params"]["productTitle"] == "New title"
    assert params["detail"]["params"]["productSellingPoint"] == "new points"
    assert not any(g["alreadyApplied"] for g in data["editParams"])
    assert [w.split(" ")[0] for w in data["warnings"] if "不在所选优化项内" in w] == [
        "basicInfo.productTitle", "basicInfo.attr", "trade.sku"]
    assert "--dry-run" not in data["next_action"] and "optimizeflow apply --productId" in data["next_action"]

    # The preview's look matches what the real run then writes.
    written = ok_data(run(sellbox, gateway, *[a for a in args if a != "--dry-run"]))
    assert written["status"] == "applied"
    assert [o["changedFields"] for o in written["itemOutcomes"]] == [o["changedFields"] for o in data["itemOutcomes"]]


def test_a_dry_run_of_an_unfinished_task_asks_once_and_keeps_no_state(sellbox, gateway):
    Tools(gateway, query_product_diagnosis_optimize_result={"success": True, "data": {"status": 0}})
    before = prepared(sellbox, gateway, "1")
    files = tree(sellbox.home / ".sellbox")
    started = time.monotonic()
    data = ok_data(run(sellbox, gateway, "apply", "--productId", PRODUCT, "--dry-run"))
    assert time.monotonic() - started < 10 * SLOWDOWN
    assert data["status"] == "running" and data["taskStatus"] == "0", data
    assert len(gateway.tool_calls()) == before + 1
    assert tree(sellbox.home / ".sellbox") == files


def test_the_preview_names_an_item_reason_once(sellbox, gateway):
    # The selling-point item's reason is already in its label.
    Tools(gateway, query_product_diagnosis_optimize_result=done())
    prepared(sellbox, gateway, "2")
    data = ok_data(run(sellbox, gateway, "apply", "--productId", PRODUCT, "--dry-run"))
    row = next(line for line in data["preview"].splitlines() if "卖点与属性冲突" in line)
    assert row.count("卖点与属性冲突") == 1, row


def test_poll_answers_without_a_status_end_the_wait_as_an_invalid_answer(sellbox, gateway):
    Tools(gateway, query_product_diagnosis_optimize_result={"success": True, "data": {"progress": 1}})
    prepared(sellbox, gateway)
    r = sellbox.run("--format", "json", "--poll-interval", "1s", "--wait-timeout", "20s", "optimizeflow", "apply",
                    "--productId", PRODUCT, env=gateway.env(), timeout=30 * SLOWDOWN)
    assert r.returncode == 12, (r.returncode, r.stdout)
    err = json.loads(r.stdout)["error"]
    assert (err["reason"], err["subreason"]) == ("mcp_invalid_response", "optimize_poll_status_missing"), err
    assert err["details"]["requestKey"], err
    polls = [q for q in gateway.received("POST", "/mcp/proxy")
             if q.json()["name"] == "query_product_diagnosis_optimize_result"]
    assert len(polls) == 3, polls


@pytest.mark.parametrize("spoil", ["file", "dangling link", "read-only"])
def test_a_configuration_folder_that_cannot_hold_claims_is_a_local_fault(sellbox, gateway, spoil):
    Tools(gateway, query_product_diagnosis_optimize_result=done())
    before = prepared(sellbox, gateway, "2")
    config = sellbox.config_dir
    if spoil == "read-only":
        if os.geteuid() == 0:
            pytest.skip("root writes into a read-only folder")
        for claim in (config / "write-claims").glob("*"):
            claim.unlink()
        (config / "write-claims").chmod(0o500)
    else:
        import shutil
        shutil.rmtree(config)
        if spoil == "file":
            config.write_text("x")
        else:
            config.symlink_to(config.parent / "nowhere")
    try:
        r = run(sellbox, gateway, "apply", "--productId", PRODUCT)
    finally:
        if spoil == "read-only":
            (config / "write-claims").chmod(0o700)
    err = error_with(r, 30, reason="remote_write_claim_unavailable")
    assert str(config) in err["message"] + err["next_action"], err
    # Only the poll was sent, no draft write.
    assert [c["name"] for c in gateway.tool_calls()[before:]] == ["query_product_diagnosis_optimize_result"]
