"""Product optimisation, diagnosis and preparation end to end: the score
detail, the edit context and the task submission answered by the fake
gateway, the state kept under ~/.sellbox/optimize/<productId>."""

import fcntl
import json
import os
import random
import subprocess
import threading
import time

import pytest

from e2e_support import SLOWDOWN, claim_stands, identical_runs_at_once, error_with, ok_data, outcome_named_in_help, program, run_killed_at_seeded_point, CallGate


def tool_reply(payload):
    """A tool result whose text content is `payload` as JSON (or as is)."""
    text = payload if isinstance(payload, str) else json.dumps(payload)
    return {"success": True, "data": {"content": [{"type": "text", "text": text}]}}


def route(gateway, replies):
    """Answers each tool call by its name from `replies`."""
    def answer(request):
        return tool_reply(replies[request.json()["name"]])
    gateway.reply("POST", "/mcp/proxy", 200, answer)


def state_dir(sellbox, product="1601796199222"):
    return sellbox.home / ".sellbox" / "optimize" / product


def run(sellbox, gateway, *args):
    return sellbox.run("--format", "json", "optimizeflow", *args, env=gateway.env(), timeout=60 * SLOWDOWN)


SCORE_DETAIL = {"extend": {
    "extendProblemMap": {"image_num": True, "price": True, "imageText": True},
    "ruleScoreMap": {"image_num": 0.3, "price": "0.2"},
}}


@pytest.mark.parametrize("score, branch", [(4.5, "boost"), (4.49, "repair")])
def test_diagnose_branches_and_stores_the_cycle(sellbox, gateway, score, branch):
    stale = state_dir(sellbox)
    stale.mkdir(parents=True)
    (stale / "submit.json").write_text("{}")
    (stale / ".lock").write_text("")
    route(gateway, {"get_product_score_detail": dict(SCORE_DETAIL, finalScore=score)})
    data = ok_data(run(sellbox, gateway, "diagnose", "--productId", "1601796199222"))
    assert data["branch"] == branch
    calls = gateway.tool_calls()
    assert [(c["name"], c["arguments"]) for c in calls] == [("get_product_score_detail",
                                                              {"productId": 1601796199222})]
    assert sorted(os.listdir(stale)) == [".lock", "candidates.json", "score.json"]
    candidates = json.loads((stale / "candidates.json").read_text())
    assert [c["optimizeCommand"] for c in candidates["candidates"]] == ["optimizeTitleAndAttr", "expandImageNum"]
    assert oct(os.stat(stale / "candidates.json").st_mode & 0o777) == "0o600"
    if branch == "boost":
        assert data["candidates"] is None
        assert "descUpgrade" in data and "/ 5.0" in data["report"]
    else:
        assert data["candidates"] == [
            {"id": 1, "label": "优化标题（标题与属性冲突，含属性优化）", "hasAttr": True},
            {"id": 2, "label": "主图扩图（主图少于4张）", "hasAttr": False}]
        assert "| 价格 | 0.2 | 需后台处理 |" in data["report"]


def test_diagnose_halts_on_a_string_score_and_on_a_held_lock(sellbox, gateway):
    route(gateway, {"get_product_score_detail": {"finalScore": "4.8"}})
    data = ok_data(run(sellbox, gateway, "diagnose", "--productId", "7"))
    assert data["status"] == "pending_fix"
    outcome_named_in_help(sellbox, ["optimizeflow", "diagnose"], "pending_fix")
    assert data["message"] == "质量分返回解析失败: 无法获取 finalScore（质量分），收到: 4.8"
    assert json.loads((state_dir(sellbox, "7") / "score.json").read_text()) == {"finalScore": "4.8"}

    route(gateway, {"get_product_score_detail": dict(SCORE_DETAIL, finalScore=3)})
    lock_path = sellbox.home / ".sellbox" / "optimize" / "1.lock"
    lock_path.parent.mkdir(parents=True, exist_ok=True)
    with open(lock_path, "w") as held:
        fcntl.flock(held, fcntl.LOCK_EX | fcntl.LOCK_NB)
        blocked = ok_data(run(sellbox, gateway, "diagnose", "--productId", "1"))
        other = ok_data(run(sellbox, gateway, "diagnose", "--productId", "2"))
    assert blocked["message"] == "该商品已有 optimizeflow 任务正在执行"
    assert blocked["next_step"] == "请等待该商品正在执行的 optimizeflow 任务结束后再重试 diagnose"
    assert other["branch"] == "repair"
    assert not state_dir(sellbox, "1").exists()


def test_diagnose_call_failure_keeps_the_previous_state(sellbox, gateway):
    old = state_dir(sellbox)
    old.mkdir(parents=True)
    (old / "candidates.json").write_text('{"candidates": []}\n')
    gateway.reply("POST", "/mcp/proxy", 500, {"success": False, "errorMsg": "down"})
    r = run(sellbox, gateway, "diagnose", "--productId", "1601796199222")
    assert r.returncode == 10, r.stdout + r.stderr
    err = json.loads(r.stdout)["error"]
    assert err["reason"] == "optimize_score_query_failed"
    assert (old / "candidates.json").read_text() == '{"candidates": []}\n'


def test_diagnose_score_query_refused_is_the_services_refusal(sellbox, gateway):
    route(gateway, {"get_product_score_detail": {"success": False, "errorMsg": "商品不存在"}})
    r = run(sellbox, gateway, "diagnose", "--productId", "1601796199222")
    assert r.returncode == 11, r.stdout + r.stderr
    err = json.loads(r.stdout)["error"]
    assert (err["reason"], err["retryable"]) == ("mcp_upstream_rejected", False), err
    assert "商品不存在" in err["message"] and "--productId 1601796199222" in err["next_action"], err
    assert not state_dir(sellbox).exists()


def diagnose_first(sellbox, gateway):
    route(gateway, {"get_product_score_detail": dict(SCORE_DETAIL, finalScore=3.2)})
    ok_data(run(sellbox, gateway, "diagnose", "--productId", "1601796199222"))


@pytest.mark.parametrize("args, message", [
    (["--select", "1", "--command", "removeWatermark"], "--select 与 --command 必须且只能提供其一"),
    ([], "--select 与 --command 必须且只能提供其一"),
    (["--select", "3"], "--select 含非法编号 \"3\"（有效范围 1-2）"),
    (["--command", "optimizeSkuValueText"], "--command optimizeSkuValueText 需要 pairs（pid/vid 明细），无法通过命令行提供"),
    (["--command", "optimizeSellingpoint", "--image-index", "1"],
     "--image-index 仅适用于 image 类命令，--command optimizeSellingpoint 不接受"),
])
def test_prepare_halts_before_any_call(sellbox, gateway, args, message):
    diagnose_first(sellbox, gateway)
    before = len(gateway.tool_calls())
    data = ok_data(run(sellbox, gateway, "prepare", "--productId", "1601796199222", *args))
    assert (data["status"], data["message"]) == ("pending_fix", message)
    assert len(gateway.tool_calls()) == before
    outcome_named_in_help(sellbox, ["optimizeflow", "prepare"], "pending_fix")


def test_prepare_without_a_diagnosis_halts(sellbox, gateway):
    data = ok_data(run(sellbox, gateway, "prepare", "--productId", "55", "--select", "all"))
    assert data["message"] == "商品 55 没有诊断候选（状态目录缺少 candidates.json）"
    assert data["next_step"] == "请先执行 sellbox optimizeflow diagnose --productId 55 生成候选清单"


CONTEXT = {"success": True, "data": {"basicInfo": {"categoryId": 100003109, "productTitle": "Cup"}}}


def test_prepare_submits_the_selected_candidates(sellbox, gateway):
    diagnose_first(sellbox, gateway)
    route(gateway, {"product_query_information": CONTEXT,
                    "submit_product_diagnosis_optimize_task": {"success": True, "data": {"requestKey": "RK-9"}}})
    data = ok_data(run(sellbox, gateway, "prepare", "--productId", "1601796199222", "--select", "2,1"))
    assert data["status"] == "submitted"
    assert data["requestKey"] == "RK-9"
    assert data["itemCount"] == 2
    calls = gateway.tool_calls()[1:]
    assert [c["name"] for c in calls] == ["product_query_information", "submit_product_diagnosis_optimize_task"]
    assert calls[0]["arguments"]["componentList"] == ["productTitle", "productSellingPoint", "attr", "images"]
    diagnosis = json.loads(calls[1]["arguments"]["productDiagnosis"])
    assert diagnosis["categoryId"] == 100003109
    assert [(i["itemType"], i["optimizeCommand"]) for i in diagnosis["diagnosisItems"]] == [
        ("image", "expandImageNum"), ("text", "optimizeTitleAndAttr")]
    d = state_dir(sellbox)
    assert json.loads((d / "submit.json").read_text())["requestKey"] == "RK-9"
    items = json.loads((d / "items.json").read_text())
    assert [i["optimizeCommand"] for i in items["items"]] == ["expandImageNum", "optimizeTitleAndAttr"]


def test_failed_submission_leaves_no_task(sellbox, gateway):
    diagnose_first(sellbox, gateway)
    d = state_dir(sellbox)
    (d / "submit.json").write_text('{"requestKey": "old"}')
    route(gateway, {"product_query_information": CONTEXT,
                    "submit_product_diagnosis_optimize_task": {"success": False, "errorMsg": "额度不足",
                                                               "errorCode": "Q1"}})
    # The service turned it down: the refusal, named as the service's.
    data = error_with(run(sellbox, gateway, "prepare", "--productId", "1601796199222", "--select", "all"), 11,
                      "mcp_upstream_rejected")["details"]
    assert data["status"] == "submit_failed"
    assert data["failReason"] == "额度不足 (errorCode=Q1)"
    assert not (d / "submit.json").exists()
    assert (d / "submit-response.json").exists()
    # The refusal made no task: the same prepare at once is sent again, and
    # the service's answer this time is the run's.
    route(gateway, {"product_query_information": CONTEXT,
                    "submit_product_diagnosis_optimize_task": {"success": True, "data": {"requestKey": "RK-2"}}})
    data = ok_data(run(sellbox, gateway, "prepare", "--productId", "1601796199222", "--select", "all"))
    assert (data["status"], data["requestKey"]) == ("submitted", "RK-2"), data
    submits = [c for c in gateway.tool_calls() if c["name"] == "submit_product_diagnosis_optimize_task"]
    assert len(submits) == 2


def test_a_prepare_killed_in_flight_never_submits_again_on_its_own(sellbox, gateway):
    """Seeded SIGKILLs while the task submission is in flight, then a full
    run: a run that finds the claim of a killed one submits nothing and
    names the task that may exist; without a claim a rerun submits anew."""
    diagnose_first(sellbox, gateway)
    submits = []
    gate = CallGate()

    def answer(request):
        call = request.json()
        if call["name"] == "submit_product_diagnosis_optimize_task":
            submits.append(call)
            gate.hold()
            return tool_reply({"success": True, "data": {"requestKey": "RK-%d" % len(submits)}})
        return tool_reply(CONTEXT)

    gateway.reply("POST", "/mcp/proxy", 200, answer)
    argv = [program(sellbox), "--format", "json", "optimizeflow", "prepare", "--productId", "1601796199222",
            "--select", "all"]
    env = dict(sellbox.env, **gateway.env())
    claim = state_dir(sellbox) / "submit.claim"
    rng = random.Random(37108)
    claimed_runs = 0
    for _ in range(6):
        # Each run as if well after the last: no kept answer stands for it.
        (state_dir(sellbox) / "submit.answer.json").unlink(missing_ok=True)
        claimed, before = claim_stands(claim), len(submits)
        run_killed_at_seeded_point(argv, env, sellbox.home, rng, gate, lambda: claim_stands(claim))
        gateway.settle(gate.release)  # a submission written just before the kill is counted here
        claimed_runs += claimed
        assert len(submits) - before <= (0 if claimed else 1), "a task was submitted again on its own"
    (state_dir(sellbox) / "submit.answer.json").unlink(missing_ok=True)
    claimed, before = claim_stands(claim), len(submits)
    gate.opened()
    r = subprocess.run(argv, env=env, capture_output=True, text=True, timeout=60 * SLOWDOWN)
    if claimed:
        assert r.returncode == 11, r.stdout + r.stderr
        err = json.loads(r.stdout)["error"]
        assert err["reason"] == "remote_write_outcome_unknown" and err["details"]["claimPath"] == str(claim)
        assert len(submits) == before
        # The same request's claim in the configuration folder stands beside
        # it: the step names both, and both go before a deliberate new task.
        requests = [c for c in (sellbox.config_dir / "write-claims").glob("*.claim") if claim_stands(c)]
        assert len(requests) == 1 and str(requests[0]) in err["next_action"], (requests, err)
        claim.unlink()  # checked by hand: submit anew, deliberately
        r = subprocess.run(argv, env=env, capture_output=True, text=True, timeout=60 * SLOWDOWN)
        assert r.returncode == 11 and len(submits) == before, r.stdout  # the request's claim still stands
        requests[0].unlink()
        r = subprocess.run(argv, env=env, capture_output=True, text=True, timeout=60 * SLOWDOWN)
    assert ok_data(r)["status"] == "submitted"
    assert len(submits) == before + 1 and not claim.exists()
    assert claimed_runs + claimed > 0, "no kill landed inside a submission"


def test_identical_prepares_at_once_submit_one_task(sellbox, gateway):
    diagnose_first(sellbox, gateway)
    answered = threading.Event()
    submits = []

    def answer(request):
        call = request.json()
        if call["name"] == "submit_product_diagnosis_optimize_task":
            submits.append(call)
            answered.wait(60)
            return tool_reply({"success": True, "data": {"requestKey": "RK-1"}})
        return tool_reply(CONTEXT)

    gateway.reply("POST", "/mcp/proxy", 200, answer)
    argv = [program(sellbox), "--format", "json", "optimizeflow", "prepare", "--productId", "1601796199222",
            "--select", "all"]
    results = identical_runs_at_once(argv, dict(sellbox.env, **gateway.env()), sellbox.home, 8, answered)
    assert len(submits) == 1
    # The write is held until the others end, so they outwait the product's
    # lock and answer that the one run holding it is still sending.
    done = [json.loads(out) for code, out in results if code == 0]
    assert [d["status"] for d in done] == ["submitted"], results
    refused = [json.loads(out)["error"] for code, out in results if code != 0]
    assert {(e["exit_code"], e["reason"]) for e in refused} == {(30, "remote_write_in_progress")}, results
    assert len(refused) == 7 and len({e["details"]["holderPid"] for e in refused}) == 1, results
    assert refused[0]["details"]["holderPid"] > 0
