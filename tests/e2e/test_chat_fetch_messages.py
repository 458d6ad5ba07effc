"""fetch-messages end to end against the loopback fake gateway: an
all-pending run through split, parts and merge, a background job polled until
it completes, the status of a job whose worker died, and a run that gets
fewer worker threads than it asked for."""

import json
import os
import pathlib
import resource
import shutil
import subprocess
import time

import pytest

from e2e_support import SLOWDOWN, error_with, poll_until_settled, wait_for

ROOT = pathlib.Path(__file__).resolve().parents[2]
SEED = json.loads((ROOT / "src" / "backend" / "kestrel" / "seed_tools.json").read_text())["tools"]
# The seed's own schema of the message tool: selfZelId is typed as an
# integer there while the fetch sends it as text.
MSG_TOOLS = [t for t in SEED if t["name"] == "query_conversation_msg_timeRange"]
FETCH = ("workflow", "chat-analysis", "fetch-messages")


@pytest.fixture
def gw(gateway):
    gateway.serve_tools(MSG_TOOLS)

    def messages(request):
        args = request.json()["arguments"]
        return {"success": True, "data": {"messages": [
            {"senderZelId": 900, "timestamp": args["startTime"], "content": "hi " + args["conversationId"]}]}}

    gateway.reply("POST", "/mcp/proxy", 200, messages)
    return gateway


def conversations(tmp_path, n):
    day = time.strftime("%Y-%m-%d", time.gmtime(time.time() + 8 * 3600 - 86400))  # yesterday in CST
    convs = [{"conversationId": f"c{i}", "sellerZelId": 500, "contactZelId": "900", "contactName": f"Buyer {i}"}
             for i in range(n)]
    path = tmp_path / "conversations_team.json"
    path.write_text(json.dumps({"meta": {"startDate": day, "endDate": day, "scope": "team"},
                                "conversations": convs}))
    return path


def payload(result):
    assert result.returncode == 0, result.stdout + result.stderr
    return json.loads(result.stdout)


def test_all_pending_runs_every_part_and_merges(sellbox, gw, tmp_path):
    source = conversations(tmp_path, 5)
    out = tmp_path / "out"
    p = payload(sellbox.run(*FETCH, "--input-file", str(source), "--output-dir", str(out), "--chunk-size", "2",
                            "--all-pending", env=gw.env()))
    assert p["status"] == "completed" and p["analysis_ready"] is True and p["all_pending"] is True
    assert p["manifest_status"]["totalParts"] == 3 and p["manifest_status"]["pendingParts"] == 0
    merged = json.loads(pathlib.Path(p["output_file"]).read_text())
    assert sorted(c["conversationId"] for c in merged["conversations"]) == [f"c{i}" for i in range(5)]
    assert pathlib.Path(p["compact_file"]).exists()
    calls = [r.json()["arguments"] for r in gw.received("POST", "/mcp/proxy")]
    assert len(calls) == 15  # three slices for each conversation
    assert {c["selfZelId"] for c in calls} == {"500"}
    assert not list(out.glob("*.lock"))


def test_every_conversation_failing_ends_non_zero_with_the_result(sellbox, gw, tmp_path):
    gw.reply("POST", "/mcp/proxy", 200, {"success": False, "errorCode": "E500", "errorMsg": "backend down"})
    r = sellbox.run(*FETCH, "--input-file", str(conversations(tmp_path, 2)), "--output-dir", str(tmp_path / "out"),
                    "--all-pending", env=gw.env())
    p = error_with(r, 1, "command_reported_failure", "collection_failed")["details"]
    assert p["status"] == "failed"
    assert p["error_reason"] == "collection_failed"
    assert p["analysis_ready"] is False


def test_background_job_is_polled_to_completion(sellbox, gw, tmp_path):
    worker = tmp_path / "sellbox-worker"
    shutil.copy2(sellbox.binary, worker)  # another file: the explicit worker command line
    env = {**gw.env(), "SELLBOX_BIN": str(worker)}
    started = payload(sellbox.run(*FETCH, "--input-file", str(conversations(tmp_path, 3)), "--output-dir",
                                  str(tmp_path / "out"), "--chunk-size", "2", "--all-pending", "--background",
                                  env=env))
    assert started["status"] == "started" and started["background"] is True
    job = json.loads(pathlib.Path(started["job_file"]).read_text())
    assert job["pid"] > 0 and job["command"] == str(worker)
    assert "--background-worker" in job["args"]
    assert started["poll_invocation"]["command"] == str(worker)

    status = poll_until_settled(sellbox, started, env)
    assert status["status"] == "completed", status
    assert status["analysis_ready"] is True
    assert pathlib.Path(status["output_file"]).exists()
    # The worker writes its result, which the poll reports, before it marks
    # the job file: the mark may come a moment after the poll said so.
    job_file = pathlib.Path(started["job_file"])
    wait_for(lambda: json.loads(job_file.read_text())["status"] != "running", timeout=10 * SLOWDOWN)
    final = json.loads(job_file.read_text())
    assert final["status"] == "completed" and final["exit_code"] == 0
    log = pathlib.Path(started["log_file"]).read_text().splitlines()
    assert [json.loads(line)["phase"] for line in log[:2]] == ["selected", "finished"]


def test_dead_worker_with_old_heartbeat_reads_stale(sellbox, tmp_path):
    manifest = tmp_path / "conversations_team_parts.manifest.json"
    manifest.write_text(json.dumps({"parts": [{"part": 1, "status": "pending"}]}))
    pid = os.fork()
    if pid == 0:
        os._exit(0)
    os.waitpid(pid, 0)  # a pid that no longer runs
    beat = time.strftime("%Y-%m-%dT%H:%M:%S+08:00", time.gmtime(time.time() + 8 * 3600 - 301))
    job = tmp_path / "job.json"
    job.write_text(json.dumps({"schema": "chat_analysis_job_v1", "status": "running", "heartbeat_at": beat,
                               "pid": pid, "manifest_file": str(manifest), "job_file": str(job),
                               "result_file": str(tmp_path / "job.result.json")}))
    p = payload(sellbox.run(*FETCH, "--job-status", str(job)))
    assert p["status"] == "stale"
    assert p["error_reason"] == "worker_heartbeat_timeout"
    assert p["next_command_args"][-4:] == ["--max-run-seconds", "90", "--format", "json"]
    assert p["next_command_args"][4:6] == ["--resume-manifest", str(manifest)]


def test_resume_reports_then_runs_one_part(sellbox, gw, tmp_path):
    out = tmp_path / "out"
    split = payload(sellbox.run("workflow", "chat-analysis", "split-conversations", "--input-file",
                                str(conversations(tmp_path, 3)), "--output-dir", str(out), "--chunk-size", "2"))
    manifest = split.get("manifest_file") or str(next(out.glob("*manifest*.json")))
    report = payload(sellbox.run(*FETCH, "--resume-manifest", manifest, env=gw.env()))
    assert report["status"] == "resume_ready" and report["next_part"] == 1
    assert not gw.received("POST", "/mcp/proxy")

    one = payload(sellbox.run(*FETCH, "--resume-manifest", manifest, "--part", "1", env=gw.env()))
    assert one["part"] == 1 and one["part_status"] == "success"
    assert one["manifest_status"]["pendingParts"] == 1
    again = sellbox.run(*FETCH, "--resume-manifest", manifest, "--part", "1", env=gw.env())
    assert again.returncode == 30
    assert json.loads(again.stdout)["error"]["reason"] == "part_not_pending"


def cramped_threads():
    # Thread stacks of 64 MiB exhaust 512 MiB of address space after a few
    # workers, and leave the heap room to spare; one heap arena keeps malloc
    # from reserving more address space per thread.
    resource.setrlimit(resource.RLIMIT_STACK, (64 << 20, 64 << 20))
    resource.setrlimit(resource.RLIMIT_AS, (512 << 20, 512 << 20))


# An address-space limit leaves a sanitized build no room for its shadow memory.
@pytest.mark.skipif(bool(os.environ.get("SELLBOX_SANITIZED")), reason="needs an unsanitized build")
def test_workers_that_cannot_start_leave_the_run_to_those_that_did(sellbox, gw, tmp_path):
    argv = [str(sellbox.binary), *FETCH, "--input-file", str(conversations(tmp_path, 64)), "--output-dir",
            str(tmp_path / "out"), "--chunk-size", "64", "--max-parallel", "64"]
    r = subprocess.run(argv, env={**sellbox.env, **gw.env(), "MALLOC_ARENA_MAX": "1"}, capture_output=True,
                       text=True, timeout=60 * SLOWDOWN, preexec_fn=cramped_threads)
    p = payload(r)
    assert (p["status"], p["totalInputConversations"], p["totalConversationsWithMessages"]) == ("success", 64, 64)
