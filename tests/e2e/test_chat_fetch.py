"""`sellbox workflow chat-analysis fetch-conversations` against the loopback
fake gateway, which answers the messenger tool by name: the conversation file
and its compact rendering, no remote call on a rerun over a closed window, one
failing account of two, input errors that stop before any call, and a run that
gets fewer worker threads than it asked for."""

import datetime
import json
import os
import resource
import shutil
import subprocess

import pytest
from e2e_support import SLOWDOWN, error_with

CST = datetime.timezone(datetime.timedelta(hours=8))

META = {
    "toolkit": "veltrix", "toolkit_service": "ulvo-im-server", "domain": "qk", "domainDescription": "QK",
    "group": "im", "groupDescription": "IM", "aggregator_namespace": "communication",
    "aggregator_server": "ulvo-im-server", "aggregator_server_mcp_type": "streamable_http",
    "aggregator_server_name": "ulvo-im-server", "aggregator_server_timeout_ms": 30000,
    "aggregator_server_type": "remote",
    "aggregator_server_url": "https://mcp.veltrix.ulvo.com/servers/ulvo-im-server/mcp",
}

# Typed as the embedded seed types it: selfZelId is an integer there, while the
# fetch sends the account ID as text.
RECENT = {
    "name": "query_recent_conversation", "description": "recent conversations",
    "inputSchema": {"type": "object", "properties": {
        "limitTimeStamp": {"type": "integer"}, "count": {"type": "integer"},
        "selfZelId": {"type": "integer"}, "domain": {"type": "string", "enum": ["ulvo", "tarvo"]}},
        "required": ["limitTimeStamp"]},
    "_meta": dict(META, aggregator_original_tool_name="query_recent_conversation"),
}
PATH = ["workflow", "chat-analysis", "fetch-conversations"]


def day(offset):
    return (datetime.datetime.now(CST) + datetime.timedelta(days=offset)).date()


def ms(d, hour):
    return int(datetime.datetime(d.year, d.month, d.day, hour, tzinfo=CST).timestamp() * 1000)


def answer(request):
    call = request.json()
    assert call["name"] == "query_recent_conversation"
    args = call["arguments"]
    account = str(args.get("request", args)["selfZelId"])
    if account == "2002":
        return {"success": False, "errorMsg": "permission denied: not your company"}
    items = [
        {"conversationId": f"{account}-a", "contactName": "Ann", "contactZelId": 9001,
         "latestMessageTimestamp": ms(day(-1), 10), "unreadCount": "2"},
        {"conversationId": f"{account}-b", "contactName": "Bob", "contactZelId": 9002,
         "latestMessageTimestamp": ms(day(-2), 10)},
    ]
    return {"success": True, "data": {"conversations": items, "hasMore": False}}


@pytest.fixture
def gw(gateway):
    gateway.serve_tools([RECENT])
    gateway.reply("POST", "/mcp/proxy", 200, answer)
    return gateway


def run(sellbox, gw, tmp_path, *args):
    dates = ["--start-date", str(day(-3)), "--end-date", str(day(-1))]
    return sellbox.run(*PATH, *args, *dates, "--output-dir", str(tmp_path / "data"), env=gw.env())


def test_one_account_writes_file_and_compact_and_reruns_without_calls(sellbox, gw, tmp_path):
    r = run(sellbox, gw, tmp_path, "--account-ids", "1001")
    assert r.returncode == 0, r.stdout + r.stderr
    data = json.loads(r.stdout)
    out = tmp_path / "data" / "conversations_self.json"
    assert (data["status"], data["error_reason"]) == ("success", None)
    assert data["output_file"] == str(out)
    assert data["compact_file"] == str(tmp_path / "data" / "conversations_self.compact.md")
    assert (tmp_path / "data" / "conversations_self.compact.md").read_text().strip()
    assert (data["totalAccounts"], data["totalConversations"], data["failureRatio"]) == (1, 2, 0)

    doc = json.loads(out.read_text())
    assert doc["meta"]["scope"] == "self" and doc["meta"]["accounts"] == ["1001"]
    assert [c["conversationId"] for c in doc["conversations"]] == ["1001-a", "1001-b"]
    first = doc["conversations"][0]
    assert (first["sellerZelId"], first["contactZelId"], first["unreadMessageCount"], first["hasUnread"]) == \
        ("1001", "9001", 2, True)
    assert "failures" not in doc
    sent = gw.tool_calls()
    assert len(sent) == 1
    assert str(sent[0]["arguments"]["selfZelId"]) == "1001"
    assert (tmp_path / "data" / ".temp_convs" / "account_1001.json").exists()

    # The window lies wholly in the past: the checkpoint answers the rerun.
    again = run(sellbox, gw, tmp_path, "--account-ids", "1001")
    assert again.returncode == 0, again.stdout + again.stderr
    assert json.loads(again.stdout)["totalConversations"] == 2
    assert len(gw.tool_calls()) == 1


@pytest.mark.parametrize("torn", [b"", b'{"conversations": [', b"\0" * 4096], ids=["empty", "cut", "zeros"])
def test_a_torn_checkpoint_costs_a_refetch_and_the_same_output(sellbox, gw, tmp_path, torn):
    # The checkpoint is not flushed: after a crash it may hold anything a
    # torn write leaves. The rerun must fetch again and write the same bytes.
    r = run(sellbox, gw, tmp_path, "--account-ids", "1001")
    assert r.returncode == 0, r.stdout + r.stderr
    data = tmp_path / "data"
    first = {name: (data / name).read_bytes() for name in ("conversations_self.json", "conversations_self.compact.md")}
    (data / ".temp_convs" / "account_1001.json").write_bytes(torn)
    again = run(sellbox, gw, tmp_path, "--account-ids", "1001")
    assert again.returncode == 0, again.stdout + again.stderr
    assert len(gw.tool_calls()) == 2
    assert {name: (data / name).read_bytes() for name in first} == first
    assert json.loads((data / ".temp_convs" / "account_1001.json").read_text())["meta"]["checkpointVersion"]


@pytest.mark.skipif(shutil.which("strace") is None, reason="needs strace to count the flushes")
@pytest.mark.skipif(bool(os.environ.get("SELLBOX_SANITIZED")), reason="the leak checker does not run under a tracer")
def test_flushes_only_the_results_and_their_directory_once(sellbox, gw, tmp_path):
    # A first run fills the catalog cache, which is flushed as it should be.
    assert run(sellbox, gw, tmp_path, "--account-ids", "1001").returncode == 0
    shutil.rmtree(tmp_path / "data")
    trace = tmp_path / "trace"
    dates = ["--start-date", str(day(-3)), "--end-date", str(day(-1))]
    r = subprocess.run(["strace", "-f", "-qq", "-e", "trace=fsync,fdatasync", "-o", str(trace), str(sellbox.binary),
                        *PATH, "--account-ids", "1001", *dates, "--output-dir", str(tmp_path / "data")],
                       env=dict(sellbox.env, **gw.env()), capture_output=True, text=True, timeout=60 * SLOWDOWN)
    assert r.returncode == 0, r.stdout + r.stderr
    flushes = [line for line in trace.read_text().splitlines() if "sync(" in line]
    # The output file, then one flush of the directory it and the compact file were renamed into: the
    # compact file is rendered from the output file again at will, so its own bytes are not flushed.
    assert len(flushes) == 2, flushes


def test_seed_catalog_takes_the_account_id_as_sent(sellbox, gateway, tmp_path):
    # An empty listing leaves the embedded seed, whose selfZelId is an integer.
    gateway.serve_tools([])
    gateway.reply("POST", "/mcp/proxy", 200, answer)
    r = run(sellbox, gateway, tmp_path, "--account-ids", "1001")
    assert r.returncode == 0, r.stdout + r.stderr
    assert json.loads(r.stdout)["status"] == "success"
    (sent,) = gateway.tool_calls()
    assert sent["arguments"]["request"]["selfZelId"] == "1001"


def test_one_failing_account_of_two_is_a_partial_success(sellbox, gw, tmp_path):
    r = run(sellbox, gw, tmp_path, "--account-ids", "1001,2002")
    assert r.returncode == 0, r.stdout + r.stderr
    data = json.loads(r.stdout)
    assert (data["status"], data["error_reason"]) == ("partial_success", "collection_partial")
    assert (data["totalAccounts"], data["totalFailedAccounts"], data["failureRatio"]) == (2, 1, 0.5)
    doc = json.loads((tmp_path / "data" / "conversations_all.json").read_text())
    assert doc["meta"]["succeededAccounts"] == ["1001"]
    (failure,) = doc["failures"]
    # The service's refusal is named as the service's, not as this program's fault.
    assert (failure["account"], failure["errorType"]) == ("2002", "service_refused")
    assert failure["errorMsg"]
    assert "sellbox_error" not in (tmp_path / "data" / data["failure_summary_file"]).read_text()
    for key in ("debug_file", "failure_summary_file", "merchant_file"):
        assert data[key] and (tmp_path / "data" / data[key]).exists(), key
    assert data["merchantMessage"]


def test_every_account_failing_ends_non_zero_with_the_result_in_details(sellbox, gw, tmp_path):
    r = run(sellbox, gw, tmp_path, "--seller-zel-ids", "2002")
    data = error_with(r, 1, "command_reported_failure", "collection_failed")["details"]
    assert (data["status"], data["error_reason"]) == ("failed", "collection_failed")
    assert json.loads((tmp_path / "data" / "conversations_self.json").read_text())["conversations"] == []


@pytest.mark.parametrize("args, code, reason", [
    ([], 33, "missing_required_parameter"),
    (["--account-ids", "1001", "abc"], 30, "invalid_parameter_value"),
    (["--account-ids", "../x"], 30, "invalid_parameter_value"),
    (["--account-ids", "1001", "--seller-zel-ids", "1002"], 30, "conflicting_parameter_aliases"),
], ids=["no-account", "positional-text", "unsafe-id", "both-spellings"])
def test_input_errors_stop_before_any_call(sellbox, gw, tmp_path, args, code, reason):
    r = run(sellbox, gw, tmp_path, *args)
    assert r.returncode == code, r.stdout + r.stderr
    assert json.loads(r.stdout)["error"]["reason"] == reason
    assert gw.tool_calls() == []


def test_bad_dates_are_refused(sellbox, gw, tmp_path):
    base = [*PATH, "--account-ids", "1001", "--output-dir", str(tmp_path / "data")]
    r = sellbox.run(*base, "--start-date", "2026/03/01", "--end-date", str(day(-1)), env=gw.env())
    assert r.returncode == 30
    assert json.loads(r.stdout)["error"]["message"].endswith("--start-date must use YYYY-MM-DD")
    old = str(day(-60))
    r = sellbox.run(*base, "--start-date", old, "--end-date", old, env=gw.env())
    assert r.returncode == 30
    assert "rolling recent 30-day window" in r.stdout
    assert gw.tool_calls() == []


def cramped_threads():
    # Thread stacks of 64 MiB exhaust 512 MiB of address space after a few
    # workers, and leave the heap room to spare; one heap arena keeps malloc
    # from reserving more address space per thread.
    resource.setrlimit(resource.RLIMIT_STACK, (64 << 20, 64 << 20))
    resource.setrlimit(resource.RLIMIT_AS, (512 << 20, 512 << 20))


# An address-space limit leaves a sanitized build no room for its shadow memory.
@pytest.mark.skipif(bool(os.environ.get("SELLBOX_SANITIZED")), reason="needs an unsanitized build")
def test_workers_that_cannot_start_leave_the_run_to_those_that_did(sellbox, gw, tmp_path):
    accounts = [str(3000 + i) for i in range(64)]
    argv = [str(sellbox.binary), *PATH, "--account-ids", ",".join(accounts), "--max-parallel", "64",
            "--start-date", str(day(-3)), "--end-date", str(day(-1)), "--output-dir", str(tmp_path / "data")]
    r = subprocess.run(argv, env={**sellbox.env, **gw.env(), "MALLOC_ARENA_MAX": "1"}, capture_output=True,
                       text=True, timeout=60 * SLOWDOWN, preexec_fn=cramped_threads)
    assert r.returncode == 0, r.stdout + r.stderr
    data = json.loads(r.stdout)
    assert (data["status"], data["totalAccounts"], data["totalConversations"]) == ("success", 64, 128)
