"""`publishflow material-collect`: the front end's halts, the work-directory
and CDN checks, the pruning of refused picture links, the archive uploaded
through the gateway (read back with zipfile) with the analysis submission,
and the url-publish and patch modes."""

import base64
import io
import json
import os
import random
import subprocess
import threading
import time
import zipfile

import pytest

from cdn_host import CDNHost
from e2e_support import SLOWDOWN, CallGate, claim_stands, error_with, ok_data, program, run_killed_at_seeded_point

OBX_URL = "https://obx.example/product-publish/material_upload.zip"


def tool_reply(body):
    """The gateway's answer of a tool call: `body` as text content."""
    return {"success": True, "data": {"content": [{"type": "text", "text": json.dumps(body)}]}}


def answer_per_tool(gateway, answers):
    gateway.reply("POST", "/mcp/proxy", 200, lambda request: answers[request.json()["name"]])


def calls_to(gateway, tool):
    return [c for c in gateway.tool_calls() if c["name"] == tool]


def uploaded_archive(gateway):
    """The archive of the last upload call: its arguments and its entries."""
    args = calls_to(gateway, "obx_upload_file")[-1]["arguments"]
    archive = zipfile.ZipFile(io.BytesIO(base64.b64decode(args["file_content"])))
    return args, archive


def collect(sellbox, gateway, work, *args):
    return sellbox.run("--format", "json", "publishflow", "material-collect", "--work_dir", str(work), *args,
                       env=gateway.env())


@pytest.fixture
def cdn():
    host = CDNHost({"/gone1.jpg": 404, "/gone2.jpg": 404, "/busy.jpg": 503})
    try:
        yield host
    finally:
        host.stop()


def write_result(work, images, plan="standard", **extra):
    result = work / "result"
    result.mkdir(parents=True, exist_ok=True)
    (result / "extracted_texts.json").write_text(json.dumps([{"filename": "a.docx", "content": "pump"}]))
    (result / "image_list.json").write_text(json.dumps(images))
    if plan is not None:
        (result / "decoration_plan.json").write_text(json.dumps({"decorationPlan": plan}))
    for name, value in extra.items():
        (result / (name + ".json")).write_text(json.dumps(value))
    return result


@pytest.mark.parametrize("argv, message", [
    (["--batch", "--mode", "patch", "--template"], "批量模式只支持 analysis 模式"),
    (["--mode", "patch", "--submit", "--template"], "--submit 不支持 patch 模式"),
])
def test_front_end_and_seeding_halts_write_nothing(sellbox, gateway, tmp_path, argv, message):
    work = tmp_path / "w"
    work.mkdir()
    data = ok_data(collect(sellbox, gateway, work, *argv))
    assert data["status"] == "pending_fix" and data["message"] == message, data
    assert list(work.iterdir()) == [] and gateway.tool_calls() == []


@pytest.mark.parametrize("argv, message", [
    (["--mode", "Analysis"], '--mode must be one of analysis|patch|url-publish (got "Analysis")'),
    (["--decoration-plan", "Premium"], '--decoration-plan must be one of premium|standard|none|minimal (got "Premium")'),
])
def test_a_value_outside_the_choices_is_refused_before_anything_is_written(sellbox, gateway, tmp_path, argv,
                                                                          message):
    work = tmp_path / "w"
    work.mkdir()
    err = error_with(collect(sellbox, gateway, work, *argv), 30, "invalid_parameter_value")
    assert err["message"].endswith(message), err
    assert list(work.iterdir()) == [] and gateway.tool_calls() == []


@pytest.mark.parametrize("given", [[], ["--work_dir", "  "]])
def test_a_left_out_work_dir_is_a_missing_flag(sellbox, gateway, given):
    r = sellbox.run("--format", "json", "publishflow", "material-collect", *given, env=gateway.env())
    err = error_with(r, 33, "missing_required_parameter")
    assert err["message"].endswith("--work_dir is required")


@pytest.mark.parametrize("setup, message, named", [
    (lambda w: None, "素材提取产物 result/ 目录尚未生成: {w}", "material-extract --work_dir"),
    (lambda w: write_result(w, [], plan=None), "素材提取产物缺失: decoration_plan.json (work_dir {w})",
     '{"decorationPlan":"premium|standard|none|minimal"}, 由 material-collect --decoration-plan'),
])
def test_result_files_no_step_is_writing_are_named_input_errors(sellbox, gateway, tmp_path, setup, message, named):
    # No running step will make them: not a halt to retry, but the file, its
    # form and what writes it.
    work = tmp_path / "w"
    work.mkdir()
    setup(work)
    err = error_with(collect(sellbox, gateway, work), 30, "invalid_parameter_value", "input_file_unreadable")
    assert err["message"].endswith(message.format(w=work)), err
    assert named in err["next_action"] and "2.1" not in err["next_action"], err
    assert "retry_after_ms" not in err and gateway.tool_calls() == []


@pytest.mark.parametrize("setup, message, missing", [
    (lambda w: write_result(w, ["HTTPS://cdn/a.jpg", "https://cdn/b.jpg"]), "CDN 上传尚未完成: image_list.json",
     ["image_list.json"]),
    (lambda w: write_result(w, [], pdf_pages_local=["pdf_pages/p1.jpg"]), "CDN 上传尚未完成: pdf_pages.json (缺失)",
     ["pdf_pages.json (缺失)"]),
])
def test_work_dir_checks_halt_pending(sellbox, gateway, tmp_path, setup, message, missing):
    work = tmp_path / "w"
    work.mkdir()
    setup(work)
    data = ok_data(collect(sellbox, gateway, work))
    assert data["status"] == "pending_dependency" and data["retry_after_ms"] == 2000
    assert data["message"] == message.format(w=work)
    assert data["missing"] == missing and data["workDir"] == str(work)
    assert gateway.tool_calls() == []


def test_image_list_that_is_no_list_of_texts_halts_in_the_pruning(sellbox, gateway, tmp_path):
    work = tmp_path / "w"
    write_result(work, {"image_list": ["https://cdn/a.jpg"]})
    data = ok_data(collect(sellbox, gateway, work))
    assert data["status"] == "pending_fix"
    assert data["message"] == "image_list.json 不是合法的 JSON 字符串数组"


def test_one_refused_link_of_four_is_pruned_and_the_rest_uploaded(sellbox, gateway, cdn, tmp_path):
    answer_per_tool(gateway, {"obx_upload_file": tool_reply({"success": True, "data": {"url": OBX_URL}})})
    work = tmp_path / "w"
    links = [cdn.url(p) for p in ("/a.jpg", "/gone1.jpg", "/busy.jpg", "/b.jpg")]
    result = write_result(work, links)
    r = collect(sellbox, gateway, work)
    data = ok_data(r)
    assert data == {"obxUrl": OBX_URL, "workDir": str(work)}
    kept = [links[0], links[2], links[3]]
    assert (result / "image_list.json").read_text() == json.dumps(kept, indent=2) + "\n"
    assert oct(os.stat(result / "image_list.json").st_mode & 0o777) == "0o644"
    assert "WARN: image_list.json 删除 1 条不可达 CDN 链接 (保留 3 条): %s\n" % links[1] in r.stderr
    assert "WARN: image_list.json 中 1 条 URL 探测异常(网络/5xx),按可达处理: %s (HTTP 503)\n" % links[2] in r.stderr
    args, archive = uploaded_archive(gateway)
    assert json.loads(archive.read("image_list.json")) == kept
    assert args["filename"] == "material_upload.zip" and args["bucket_name"] == "tarvo-agent-skill"
    assert args["path_prefix"] == "product-publish" and args["is_base64"] is True
    assert args["content_type"] == "application/zip"
    assert calls_to(gateway, "analyze_merge_optimize_material") == []


def test_two_refused_links_of_four_halt_and_keep_the_file(sellbox, gateway, cdn, tmp_path):
    work = tmp_path / "w"
    links = [cdn.url(p) for p in ("/a.jpg", "/gone1.jpg", "/gone2.jpg", "/b.jpg")]
    result = write_result(work, links)
    before = (result / "image_list.json").read_bytes()
    data = ok_data(collect(sellbox, gateway, work))
    assert data["status"] == "pending_dependency"
    assert data["message"] == "image_list.json 中 2/4 的 CDN 图片尚不可访问 (示例: %s, %s)" % (links[1], links[2])
    assert data["missing"] == [links[1], links[2]]
    assert (result / "image_list.json").read_bytes() == before
    assert gateway.tool_calls() == []


def test_submit_uploads_the_archive_and_returns_the_task_key(sellbox, gateway, cdn, tmp_path):
    answer_per_tool(gateway, {
        "obx_upload_file": tool_reply({"url": OBX_URL}),
        "analyze_merge_optimize_material": tool_reply({"success": True, "data": {"unique_key": " K-42 "}}),
    })
    work = tmp_path / "w"
    result = write_result(work, [cdn.url("/a.jpg")], plan=None, pdf_pages_local=["pdf_pages/p1.jpg"],
                          pdf_pages=[cdn.url("/p1.jpg")])
    (result / "notes.txt").write_text("not packed")
    (work / "template" / "result").mkdir(parents=True)
    (work / "template" / "result" / "extracted_texts.json").write_text(
        json.dumps([{"filename": "t.docx", "content": "T"}]))
    (work / "template" / "result" / "image_list.json").write_text(json.dumps(["https://cdn/t1.jpg", "t2.jpg"]))
    query = tmp_path / "q.txt"
    query.write_bytes("\ufeff\n  change the colour to red \n\n".encode())
    data = ok_data(collect(sellbox, gateway, work, "--submit", "--template", "--decoration-plan", " premium ",
                           "--user-query", "ignored", "--user-query-file", str(query)))
    assert data == {"obxUrl": OBX_URL, "workDir": str(work), "uniqueRequestId": "K-42"}
    assert json.loads((result / "user_query.json").read_text()) == {"user_query": "change the colour to red"}
    _, archive = uploaded_archive(gateway)
    assert archive.namelist() == ["extracted_texts.json", "image_list.json", "decoration_plan.json",
                                  "pdf_pages.json", "user_query.json", "template.json"]
    assert archive.read("template.json") == (result / "template.json").read_bytes()
    assert json.loads(archive.read("template.json")) == [{"image_list": ["https://cdn/t1.jpg"], "text": "T"}]
    assert all(i.compress_type == zipfile.ZIP_DEFLATED for i in archive.infolist())
    assert json.loads(archive.read("decoration_plan.json")) == {"decorationPlan": "premium"}
    [submit] = calls_to(gateway, "analyze_merge_optimize_material")
    assert submit["arguments"] == {"obxUrl": OBX_URL, "extInfo": '{"decorationPlan":"premium"}'}


def test_a_route_collected_again_at_once_submits_its_new_package(sellbox, gateway, cdn, tmp_path):
    """An upload service that answers one URL per file name: a route whose
    material changed, collected again within moments, is a new package and
    a new task; the same package collected again is answered by its task."""
    submitted, refuse = [], []

    def answer(request):
        call = request.json()
        if call["name"] == "obx_upload_file":
            return tool_reply({"url": OBX_URL})
        submitted.append(call["arguments"])
        if refuse:
            return tool_reply({"success": False, "errorMsg": "quota"})
        return tool_reply({"success": True, "data": {"unique_key": "K-%d" % len(submitted)}})

    gateway.reply("POST", "/mcp/proxy", 200, answer)
    work = tmp_path / "w"
    result = write_result(work, [cdn.url("/a.jpg")])
    argv = ("--submit", "--decoration-plan", "standard")
    assert ok_data(collect(sellbox, gateway, work, *argv))["uniqueRequestId"] == "K-1"
    # The upload answers the same URL, so the next submission is the same
    # request: started within the clock tick of the first answer it would be
    # taken for a run launched with it, and answered by that answer.
    time.sleep(0.05)
    (result / "extracted_texts.json").write_text(json.dumps([{"filename": "a.docx", "content": "pump, blue"}]))
    assert ok_data(collect(sellbox, gateway, work, *argv))["uniqueRequestId"] == "K-2"
    assert ok_data(collect(sellbox, gateway, work, *argv))["uniqueRequestId"] == "K-2"
    assert len(submitted) == 2
    # A refusal made no task: the same package at once is submitted again.
    (result / "extracted_texts.json").write_text(json.dumps([{"filename": "a.docx", "content": "pump, red"}]))
    refuse.append(True)
    assert collect(sellbox, gateway, work, *argv).returncode != 0
    refuse.clear()
    assert ok_data(collect(sellbox, gateway, work, *argv))["uniqueRequestId"] == "K-4"


def test_a_submit_killed_in_flight_is_never_sent_again_on_its_own(sellbox, gateway, cdn, tmp_path):
    """Seeded SIGKILLs of `--submit` runs against a fake that counts the
    submissions: after a run killed while its submission was in flight, the
    next run submits nothing and names the claim; removing the claim is the
    way to submit again."""
    submits = []
    lock = threading.Lock()
    gate = CallGate()

    def answer(request):
        name = request.json()["name"]
        if name == "obx_upload_file":
            return tool_reply({"url": OBX_URL})
        with lock:
            submits.append(time.monotonic())
        gate.hold()
        return tool_reply({"success": True, "data": {"unique_key": "K-%d" % len(submits)}})

    gateway.reply("POST", "/mcp/proxy", 200, answer)
    work = tmp_path / "w"
    write_result(work, [cdn.url("/a.jpg")])
    argv = [program(sellbox), "--format", "json", "publishflow", "material-collect", "--work_dir", str(work),
            "--submit"]
    env = dict(sellbox.env, **gateway.env())
    claim = work / ".material-submit.claim"
    claims = sellbox.config_dir / "write-claims"

    def request_claim():
        """The submission's claim named by its request: the one that decides."""
        found = sorted(claims.glob("*.claim"))
        return found[0] if found else claims / "none.claim"

    rng = random.Random(9603)

    def full_run():
        return subprocess.run(argv, env=env, cwd=tmp_path, capture_output=True, text=True, timeout=60 * SLOWDOWN)

    blocked = 0
    for _ in range(8):
        # Each run as if well after the last: no kept answer stands for it.
        claim.with_name(claim.name + ".answer.json").unlink(missing_ok=True)
        before, claimed = len(submits), claim_stands(request_claim())
        run_killed_at_seeded_point(argv, env, tmp_path, rng, gate, lambda: claim_stands(request_claim()))
        gateway.settle(gate.release)  # a submission written just before the kill is counted here
        after = len(submits)
        assert after - before <= (0 if claimed else 1), "a submission was sent again on its own"
        if claim_stands(request_claim()) and rng.random() < 0.5:
            blocked += 1
            r = full_run()
            assert len(submits) == after
            assert r.returncode == 11, r.stdout + r.stderr
            err = json.loads(r.stdout)["error"]
            assert err["reason"] == "remote_write_outcome_unknown"
            named = request_claim()
            assert err["details"]["claimPath"] == str(named) and str(named) in err["next_action"], err
            named.unlink()  # checked by hand: submit again (the folder's claim then goes by itself)
    assert blocked > 0
    gate.opened()
    request_claim().unlink(missing_ok=True)
    claim.unlink(missing_ok=True)
    claim.with_name(claim.name + ".answer.json").unlink(missing_ok=True)
    before = len(submits)
    data = ok_data(full_run())
    assert len(submits) == before + 1 and data["uniqueRequestId"] == "K-%d" % len(submits) and not claim.exists()
    assert not request_claim().exists()


@pytest.mark.parametrize("answers, code, reason, hint", [
    # The gateway does not know the tool: a reason of its own, which the
    # registry does not hold, so the envelope shows the category's.
    ({"obx_upload_file": {"success": False, "errorMsg": "Unknown tool: obx_upload_file"}},
     10, "mcp_unclassified_error", "OBX 上传工具 (obx_upload_file) 未在网关注册"),
    # Refused in the tool's answer: the service's refusal, as the catalog
    # command reads it.
    ({"obx_upload_file": tool_reply({"success": False, "error": {"code": "QUOTA"}})},
     11, "mcp_upstream_rejected", "OBX 拒绝了本次素材包上传"),
])
def test_upload_and_submission_failures_are_errors(sellbox, gateway, cdn, tmp_path, answers, code, reason, hint):
    answer_per_tool(gateway, answers)
    work = tmp_path / "w"
    write_result(work, [cdn.url("/a.jpg")])
    r = collect(sellbox, gateway, work, "--submit")
    assert r.returncode == code, r.stdout + r.stderr
    err = json.loads(r.stdout)["error"]
    assert err["reason"] == reason and err["next_action"].startswith(hint), err


def test_url_publish_checks_entries_and_packs_only_its_files(sellbox, gateway, tmp_path):
    answer_per_tool(gateway, {"obx_upload_file": tool_reply({"url": OBX_URL})})
    work = tmp_path / "w"
    result = work / "result"
    result.mkdir(parents=True)
    entries = [{"url": "https://shop/p/1", "user_query": "red"}, {"url": "ftp://shop/p/2"}, {}]
    (result / "url_publish.json").write_text(json.dumps(entries))
    data = ok_data(collect(sellbox, gateway, work, "--mode", "url_publish", "--decoration-plan", "none"))
    assert data["message"] == "url_publish.json 中以下条目缺少合法 url 字段: #2, #3"
    assert data["details"] == ["#2", "#3"]

    (result / "url_publish.json").write_text(json.dumps(entries[:1]))
    (result / "template.json").write_text("[]\n")
    data = ok_data(collect(sellbox, gateway, work, "--mode", "url-publish", "--user-query", "make it red"))
    assert data == {"obxUrl": OBX_URL, "workDir": str(work)}
    assert (result / "user_query.json").exists()
    _, archive = uploaded_archive(gateway)
    assert archive.namelist() == ["url_publish.json", "decoration_plan.json", "template.json"]


def test_patch_directory_must_hold_exactly_one_patch(sellbox, gateway, tmp_path):
    work = tmp_path / "w"
    work.mkdir()
    (work / "MERGE_PATCH.json").write_text("{}")
    data = ok_data(collect(sellbox, gateway, work, "--mode", "patch"))
    assert data["status"] == "pending_dependency" and data["missing"] == ["*merge_patch*.json"]

    (work / "b_merge_patch.json").write_text("{}")
    (work / "a_merge_patch_v2.json").write_text("{}")
    data = ok_data(collect(sellbox, gateway, work, "--mode", "patch"))
    assert data["message"] == "work_dir 下存在多个 merge_patch 文件: a_merge_patch_v2.json, b_merge_patch.json"
    assert data["details"] == ["a_merge_patch_v2.json", "b_merge_patch.json"]
    assert gateway.tool_calls() == []


PATCH = {"schema_version": "v2",
         "merge_patches": [{"patch_1": {"operations": [{"action": "set", "path": "subject", "value": "Red pump"}]}}]}


def test_patch_is_packed_under_its_fixed_name_and_consumed_by_the_upload(sellbox, gateway, tmp_path):
    work = tmp_path / "w"
    work.mkdir()
    (work / "infer_category_result.json").write_text(json.dumps([{"subject": "Pump"}]))
    patch = work / "edit_merge_patch.json"
    patch.write_text(json.dumps(PATCH))

    gateway.reply("POST", "/mcp/proxy", 200, {"success": False, "errorMsg": "bucket full"})
    r = collect(sellbox, gateway, work, "--mode", "patch")
    assert r.returncode == 10 and json.loads(r.stdout)["error"]["reason"] == "obx_upload_failed", r.stdout
    assert patch.exists()  # kept for a retry

    answer_per_tool(gateway, {"obx_upload_file": tool_reply({"url": OBX_URL})})
    data = ok_data(collect(sellbox, gateway, work, "--mode", "patch"))
    assert data == {"obxUrl": OBX_URL, "workDir": str(work)}
    args, archive = uploaded_archive(gateway)
    assert args["filename"] == "merge_patch.zip"
    assert archive.namelist() == ["merge_patch/merge_patch.json"]
    assert json.loads(archive.read("merge_patch/merge_patch.json")) == PATCH
    assert not patch.exists()
    assert calls_to(gateway, "analyze_merge_optimize_material") == []


def test_a_work_dir_written_from_its_schema_example_is_uploaded(sellbox, gateway, tmp_path):
    node = ok_data(sellbox.run("schema", "publishflow.material-collect", "--detail", "full"))
    described = node["input_files"]["work_dir"]
    assert described["format"] == "directory"
    layout = described["schema"]["example"]
    assert set(described["schema"]["required"]) <= set(layout)
    work = tmp_path / "w"
    for name, content in layout.items():
        (work / name).parent.mkdir(parents=True, exist_ok=True)
        (work / name).write_text(json.dumps(content), encoding="utf-8")
    query = tmp_path / "q.txt"
    query.write_text(node["input_files"]["user-query-file"]["example"], encoding="utf-8")
    answer_per_tool(gateway, {"obx_upload_file": tool_reply({"url": OBX_URL})})
    data = ok_data(collect(sellbox, gateway, work, "--user-query-file", str(query)))
    assert data == {"obxUrl": OBX_URL, "workDir": str(work)}, data
    _, archive = uploaded_archive(gateway)
    assert archive.namelist() == [n.split("/", 1)[1] for n in described["schema"]["required"]] + ["user_query.json"]
    assert json.loads(archive.read("user_query.json")) == {
        "user_query": node["input_files"]["user-query-file"]["example"].strip()}


def test_another_plan_met_by_a_lost_submission_s_claim_is_told_it_is_a_different_write(sellbox, gateway, cdn,
                                                                                      tmp_path):
    submitted = []

    def answer(request):
        call = request.json()
        if call["name"] == "obx_upload_file":
            return 200, tool_reply({"url": OBX_URL})
        submitted.append(call["arguments"])
        return 500, {"success": False, "errorMsg": "upstream exploded"}

    gateway.reply("POST", "/mcp/proxy", 200, answer)
    work = tmp_path / "w"
    write_result(work, [cdn.url("/a.jpg")])
    first = collect(sellbox, gateway, work, "--submit", "--decoration-plan", "standard")
    assert first.returncode == 11, first.stdout + first.stderr
    claim = json.loads(first.stdout)["error"]["details"]["claimPath"]
    # The same submission again is the very write whose outcome is unknown.
    same = json.loads(collect(sellbox, gateway, work, "--submit", "--decoration-plan", "standard").stdout)["error"]
    assert not same["details"].get("differentWrite") and "this very write" in same["next_action"], same
    # Another plan through the same work directory is another write, held back by the outstanding one.
    r = collect(sellbox, gateway, work, "--submit", "--decoration-plan", "premium")
    assert r.returncode == 11, r.stdout + r.stderr
    err = json.loads(r.stdout)["error"]
    assert err["details"]["differentWrite"] is True and err["details"]["claimPath"] == claim, err
    assert "different write" in err["next_action"] and "this very write" not in err["next_action"], err
    assert claim in err["next_action"], err
    assert len(submitted) == 1
