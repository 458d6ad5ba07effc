"""Split of a conversations file into parts, merge of the part message files,
failure summaries, the manifest lock as two runs meet it, and the job-flag
guards of fetch-messages."""

import json
import os
import subprocess
from datetime import datetime, timedelta, timezone

import pytest

from e2e_support import error_with

CHAT = ("workflow", "chat-analysis")
CST = timezone(timedelta(hours=8))


def _payload(result):
    out = json.loads(result.stdout)
    return out.get("data", out)


def _write(path, doc):
    path.parent.mkdir(parents=True, exist_ok=True)
    path.write_text(json.dumps(doc, ensure_ascii=False))
    return path


def _conversations(tmp_path, n, name="conversations_2025-01-01.json"):
    doc = {"meta": {"startDate": "2025-01-01", "endDate": "2025-01-01", "filter_id": "f1"},
           "conversations": [{"conversationId": f"c{i}", "sellerZelId": 100 + i, "selfZelId": 9} for i in range(n)]}
    return _write(tmp_path / name, doc)


def _messages(path, ids, failures=0):
    doc = {"meta": {"startDate": "2025-01-01", "endDate": "2025-01-01", "totalInputConversations": len(ids) + failures},
           "conversations": [{"conversationId": i, "messages": [{"content": "hi"}]} for i in ids]}
    if failures:
        doc["failures"] = [{"conversationId": "x", "errorType": "timeout"} for _ in range(failures)]
    return _write(path, doc)


def _split(sellbox, src, out):
    r = sellbox.run(*CHAT, "split-conversations", "--input-file", str(src), "--output-dir", str(out),
                    "--chunk-size", "20")
    assert r.returncode == 0, r.stdout + r.stderr
    return _payload(r)


def _finish_parts(manifest_path, statuses):
    manifest = json.loads(manifest_path.read_text())
    for entry, status in zip(manifest["parts"], statuses):
        entry["status"] = status
    manifest_path.write_text(json.dumps(manifest))


def test_split_21_conversations_then_merge(sellbox, tmp_path):
    src = _conversations(tmp_path, 21)
    out = tmp_path / "out"
    manifest = _split(sellbox, src, out)

    assert manifest["totalParts"] == 2 and manifest["pendingParts"] == 2
    assert [p["totalConversations"] for p in manifest["parts"]] == [20, 1]
    assert [(p["conversationStartIdx"], p["conversationEndIdx"]) for p in manifest["parts"]] == [(0, 20), (20, 21)]
    manifest_path = out / "conversations_2025-01-01_parts.manifest.json"
    assert manifest["manifest_file"] == str(manifest_path)
    part2 = json.loads((out / "conversations_2025-01-01_part2.json").read_text())
    assert part2["meta"]["scope"] == "2025-01-01_part2"
    assert part2["meta"]["filter_id"] == "f1"
    assert part2["conversations"] == [{"conversationId": "c20", "sellerZelId": "120"}]
    assert manifest["expectedMessageFiles"] == [str(out / "messages_2025-01-01_part1.json"),
                                                str(out / "messages_2025-01-01_part2.json")]

    # Parts still pending: the merge refuses and writes nothing.
    r = sellbox.run(*CHAT, "merge-messages", "--manifest", str(manifest_path), "--output-dir", str(out))
    assert r.returncode == 30
    assert json.loads(r.stdout)["error"]["reason"] == "manifest_not_ready"

    _messages(out / "messages_2025-01-01_part1.json", [f"c{i}" for i in range(19)], failures=1)
    _messages(out / "messages_2025-01-01_part2.json", ["c20"])
    _finish_parts(manifest_path, ["partial_success", "success"])
    r = sellbox.run(*CHAT, "merge-messages", "--manifest", str(manifest_path), "--output-dir", str(out))
    assert r.returncode == 0, r.stdout + r.stderr
    merged = _payload(r)
    assert merged["status"] == "partial_success"
    assert merged["output_file"] == str(out / "messages_f1.json")
    assert merged["totalInputConversations"] == 21
    assert merged["totalConversationsWithMessages"] == 20
    assert merged["totalMessages"] == 20
    assert os.path.exists(merged["compact_file"])
    assert merged["failure_summary_file"] == str(out / "failure_summary_messages_f1.json")
    assert "1/21" in merged["merchantMessage"]
    doc = json.loads((out / "messages_f1.json").read_text())
    assert doc["meta"]["failureRatio"] == 0.0476
    assert len(doc["failures"]) == 1
    # The manifest itself is left as it was.
    assert json.loads(manifest_path.read_text())["parts"][0]["status"] == "partial_success"


def test_merge_where_every_conversation_failed_ends_non_zero_with_the_result(sellbox, tmp_path):
    src = _conversations(tmp_path, 2)
    out = tmp_path / "out"
    _split(sellbox, src, out)
    manifest_path = out / "conversations_2025-01-01_parts.manifest.json"
    _messages(out / "messages_2025-01-01_part1.json", [], failures=2)
    _finish_parts(manifest_path, ["failed"])
    r = sellbox.run(*CHAT, "merge-messages", "--manifest", str(manifest_path), "--output-dir", str(out))
    merged = error_with(r, 1, "command_reported_failure", "collection_failed")["details"]
    assert merged["status"] == "failed"
    assert os.path.exists(merged["output_file"]) and os.path.exists(merged["failure_summary_file"])
    assert "全部失败" in merged["merchantMessage"]


@pytest.mark.parametrize("args,code,reason", [
    (["split-conversations"], 33, "missing_required_parameter"),
    (["split-conversations", "--input-file", "{src}", "--chunk-size", "0"], 30, "invalid_parameter_value"),
    (["merge-messages"], 33, "missing_required_parameter"),
    (["failure-summary"], 33, "missing_required_parameter"),
    (["failure-summary", "--input-file", "{src}"], 30, "invalid_parameter_value"),
])
def test_validation_errors(sellbox, tmp_path, args, code, reason):
    src = _write(tmp_path / "export.json", {"meta": {"startDate": "a", "endDate": "b"}, "conversations": []})
    args = [a.replace("{src}", str(src)) for a in args]
    r = sellbox.run(*CHAT, *args, "--output-dir", str(tmp_path / "out"))
    assert r.returncode == code, r.stdout + r.stderr
    assert json.loads(r.stdout)["error"]["reason"] == reason


@pytest.mark.parametrize("content", [b"\x00" * 4096, b"", b"not json", b"[1, 2]"],
                         ids=["nul_bytes", "empty", "garbage", "a_list"])
@pytest.mark.parametrize("command", ["split-conversations", "failure-summary"])
def test_an_input_file_that_is_no_json_object_is_the_input_at_fault(sellbox, tmp_path, command, content):
    src = tmp_path / "conversations_2025-01-01.json"
    src.write_bytes(content)
    r = sellbox.run(*CHAT, command, "--input-file", str(src), "--output-dir", str(tmp_path / "out"))
    assert r.returncode == 30, r.stdout + r.stderr
    err = json.loads(r.stdout)["error"]
    assert err["reason"] == "invalid_input_file" and str(src) in err["next_action"], err
    assert not (tmp_path / "out").exists() or not any((tmp_path / "out").iterdir())


def test_failure_summary_of_a_conversations_result(sellbox, tmp_path):
    src = _write(tmp_path / "conversations_shop.json", {
        "meta": {"startDate": "2025-01-01", "endDate": "2025-01-02", "totalAccounts": 10},
        "failures": [{"errorType": "auth"}, {"errorType": "auth"}, {"errorType": " "}]})
    r = sellbox.run(*CHAT, "failure-summary", "--input-file", str(src), "--output-dir", str(tmp_path / "out"))
    assert r.returncode == 0, r.stdout + r.stderr
    summary = _payload(r)
    assert summary["summary_file"] == str(tmp_path / "out" / "failure_summary_conversations_shop.json")
    assert summary["total"] == 10 and summary["totalFailures"] == 3 and summary["failureRatio"] == 0.3
    assert summary["merchantMessage"] == (
        "本次账号会话列表采集中有 3/10 个账号失败（30.00%）。当前结果仅包含其余 7 个账号的成功采集数据，"
        "失败项不会自动重试。主要失败类型：auth 2 个、unknown 1 个。")
    assert (tmp_path / "out" / "failure_summary_conversations_shop.md").read_text() == summary["merchantMessage"] + "\n"
    doc = json.loads(open(summary["summary_file"]).read())
    assert doc["errorCounts"] == {"auth": 2, "unknown": 1}


def _lock(path, pid, created_at=None):
    created_at = created_at or datetime.now(CST).isoformat(timespec="seconds")
    path.write_text(json.dumps({"created_at": created_at, "manifest_file": str(path)[:-5], "pid": pid,
                                "schema": "chat_analysis_manifest_lock_v1"}))


def _dead_pid():
    child = subprocess.Popen(["true"])
    child.wait()
    return child.pid


def test_held_manifest_is_refused_as_locked(sellbox, tmp_path):
    src = _conversations(tmp_path, 3)
    out = tmp_path / "out"
    _split(sellbox, src, out)
    manifest_path = out / "conversations_2025-01-01_parts.manifest.json"
    lock = out / "conversations_2025-01-01_parts.manifest.json.lock"
    _lock(lock, os.getpid())  # this test process stands in for a live all-pending run

    for args in (["split-conversations", "--input-file", str(src), "--output-dir", str(out)],
                 ["merge-messages", "--manifest", str(manifest_path), "--output-dir", str(out)]):
        before = manifest_path.read_text()
        r = sellbox.run(*CHAT, *args)
        payload = error_with(r, 30, "manifest_locked", message="manifest is locked by another all-pending run")
        assert payload["details"]["lock_file"] == str(lock)
        assert manifest_path.read_text() == before
        assert lock.exists()

    # A lock whose owner is gone is broken, and the run cleans up after itself.
    _lock(lock, _dead_pid())
    _split(sellbox, src, out)
    assert not lock.exists()
    assert sorted(p.name for p in out.iterdir() if ".lock" in p.name) == []


FETCH_ROWS = [
    (["--job-status", "j.json", "--debug"], 30, "invalid_flag_combination",
     "--job-status cannot be combined with collection flags"),
    (["--background", "--background-worker"], 30, "invalid_flag_combination",
     "--background and --background-worker cannot be combined"),
    (["--background"], 30, "invalid_flag_combination", "--background requires --all-pending"),
    (["--all-pending", "--part", "1", "--input-file", "{src}"], 30, "invalid_flag_combination",
     "--all-pending cannot be combined with --part"),
    (["--all-pending", "--render-compact=false", "--input-file", "{src}"], 30, "invalid_flag_combination",
     "--all-pending requires --render-compact=true"),
    (["--background", "--all-pending", "--input-file", "{src}", "--token", "secret-token"], 30,
     "invalid_flag_combination", "--background cannot be used with explicit --token"),
    (["--all-pending"], 33, "missing_required_parameter",
     "--all-pending requires --input-file or --resume-manifest"),
    (["--all-pending", "--input-file", "{src}", "--resume-manifest", "{src}"], 30, "invalid_flag_combination",
     "--all-pending accepts either --input-file or --resume-manifest, not both"),
    (["--all-pending", "--input-file", "{dir}"], 30, "invalid_parameter_value", "--input-file must be a file: {dir}"),
    (["--all-pending", "--input-file", "{dir}/none.json"], 30, "file_not_found",
     "--input-file is not readable: {dir}/none.json"),
    (["--background-worker", "--job-file", "j.json"], 33, "missing_required_parameter",
     "--background-worker requires --job-file and --job-result-file"),
]


@pytest.mark.parametrize("args,code,reason,message", FETCH_ROWS)
def test_fetch_messages_job_flag_guards(sellbox, tmp_path, args, code, reason, message):
    src = _conversations(tmp_path, 1)
    fill = lambda s: s.replace("{src}", str(src)).replace("{dir}", str(tmp_path))
    r = sellbox.run(*CHAT, "fetch-messages", *[fill(a) for a in args])
    assert r.returncode == code, r.stdout + r.stderr
    err = json.loads(r.stdout)["error"]
    assert err["reason"] == reason
    assert err["message"].endswith(fill(message))
    assert "secret-token" not in r.stdout + r.stderr


def test_job_status_accepts_output_flags(sellbox, tmp_path):
    r = sellbox.run(*CHAT, "fetch-messages", "--job-status", str(tmp_path / "absent.json"), "--format", "json",
                    "--jq", ".")
    out = r.stdout + r.stderr
    assert "cannot be combined" not in out
