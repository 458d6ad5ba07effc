"""The chat-analysis download commands end to end: request input forms and
their refusals, blocking runs against the messenger fake (Ready dataset,
reuse of a sealed request, partial results and retry, concurrent runs,
source failures), read-ready, read-acquisition-stats, object-gc, and the
detached worker of an asynchronous run, polled to ready or killed.

Every store lives under --output-dir in the test's directory, so no desktop
session is involved. The test process makes itself a child subreaper, so a
detached worker whose launcher has exited is reaped here (a zombie would
still look alive to the liveness probe), and every worker a test starts is
waited for before the test ends."""

import ctypes
import datetime
import json
import os
import pathlib
import re
import shutil
import signal
import subprocess
import time

import pytest

from e2e_support import SLOWDOWN, error_with as refused
from messenger_fake import ACTIVE, RECENT, today

CA = ("workflow", "chat-analysis")
RUN = (*CA, "run")
D1 = today() - datetime.timedelta(days=1)
D2 = today() - datetime.timedelta(days=2)
TOKEN = re.compile(r"sha256:[0-9a-f]{64}")
PR_SET_CHILD_SUBREAPER = 36


@pytest.fixture(scope="module", autouse=True)
def dle2e_subreaper():
    prctl = ctypes.CDLL(None, use_errno=True).prctl
    prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0)
    yield
    prctl(PR_SET_CHILD_SUBREAPER, 0, 0, 0, 0)


def _alive(pid):
    try:
        state = pathlib.Path(f"/proc/{pid}/stat").read_text().rsplit(")", 1)[1].split()[0]
    except (FileNotFoundError, ProcessLookupError):
        return False
    return state not in ("Z", "X")


def reap(pid, timeout=60 * SLOWDOWN):
    """Waits until `pid` has ended (reaping it when it is ours); False on time-out."""
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        try:
            done, _ = os.waitpid(pid, os.WNOHANG)
            if done == pid:
                return True
        except ChildProcessError:
            if not _alive(pid):
                return True
        time.sleep(0.05)
    return False


@pytest.fixture
def workers(messenger):
    """Pids of detached workers; each is waited for (and killed if it hangs)."""
    pids = []
    yield pids
    messenger.release()
    for pid in pids:
        if not reap(pid, 10):
            os.kill(pid, signal.SIGKILL)
            reap(pid, 10)


def call(sellbox, *args, env=None, input="", stdin=None):
    """Runs a command; standard input is an empty pipe unless said otherwise."""
    full = dict(sellbox.env)
    full.update(env or {})
    kwargs = {"stdin": stdin} if stdin is not None else {"input": input}
    return subprocess.run([str(sellbox.binary), *args], env=full, capture_output=True, text=True, timeout=120 * SLOWDOWN,
                          **kwargs)


def ok(r):
    assert r.returncode == 0, r.stdout + r.stderr
    p = json.loads(r.stdout)
    assert p["success"] is True, p
    return p


def flat(*accounts, start=D2, end=D1):
    return ["--account-ids", ",".join(str(a) for a in accounts), "--start-date", str(start),
            "--end-date", str(end)]


def request_doc(request_id="req-1", accounts=("1001",), start=D2, end=D1, **extra):
    doc = {"analysisRequestId": request_id,
           "scope": {"domain": "ulvo", "accountIds": list(accounts)},
           "timeRange": {"startDate": str(start), "endDate": str(end), "timezone": "Asia/Shanghai"},
           "include": {"conversations": True, "messages": True},
           "policyProfile": "messageShardInteractive"}
    doc.update(extra)
    return doc


def blocking(sellbox, messenger, out, *args):
    return call(sellbox, *RUN, "--mode", "blocking", "--output-dir", str(out), *args, env=messenger.gateway.env())


# --- request input ------------------------------------------------------

# A request that passes every input check then meets the namespace refusal,
# which comes after the request is resolved and before any store or session:
# reaching it proves the form was accepted.
ACCEPTED = "--download-namespace only applies with --output-dir (dev mode)"


def _padded_file(tmp_path, size):
    text = json.dumps(request_doc())
    path = tmp_path / f"request-{size}.json"
    path.write_bytes(text.encode() + b" " * (size - len(text)))
    assert path.stat().st_size == size
    return path


@pytest.mark.parametrize("form", ["flat-upper-include", "inline", "file", "dash-stdin", "piped-stdin", "utf16-file",
                                  "max-size-file", "same-key-two-objects", "legacy-timezone"])
def test_request_forms_are_accepted(sellbox, tmp_path, form):
    doc = json.dumps(request_doc())
    stdin_text = ""
    if form == "flat-upper-include":
        args = [*flat(1001), "--include", "MESSAGES"]
    elif form == "inline":
        args = ["--request", "  " + doc + "\n"]
    elif form == "file":
        (tmp_path / "r.json").write_text(doc)
        args = ["--request-file", str(tmp_path / "r.json")]
    elif form == "dash-stdin":
        args, stdin_text = ["--request-file", "-"], doc
    elif form == "piped-stdin":
        args, stdin_text = [], doc
    elif form == "utf16-file":
        (tmp_path / "r.json").write_bytes(b"\xff\xfe" + doc.encode("utf-16-le"))
        args = ["--request-file", str(tmp_path / "r.json")]
    elif form == "max-size-file":
        args = ["--request-file", str(_padded_file(tmp_path, 1_048_576))]
    elif form == "same-key-two-objects":
        # "timezone" in scope and in timeRange: keys of different objects are independent.
        d = request_doc()
        d["scope"]["timezone"] = "Asia/Shanghai"
        args = ["--request", json.dumps(d)]
    else:  # the legacy zone fills an empty timeRange zone
        d = request_doc()
        d["scope"]["timezone"] = " Asia/Shanghai "
        d["timeRange"]["timezone"] = ""
        args = ["--request", json.dumps(d)]
    r = call(sellbox, *RUN, "--mode", "blocking", "--download-namespace", "ns", *args, input=stdin_text)
    refused(r, 30, "invalid_flag_combination", "invalid_parameter_combination", ACCEPTED)


COMBO = ("invalid_flag_combination", "invalid_parameter_combination")


@pytest.mark.parametrize("args, code, reason, subreason, message", [
    (["--request-file", "r.json", "--request", "{}"], 30, *COMBO,
     "--request-file and --request are mutually exclusive"),
    ([*flat(1001), "--request", "{}"], 30, *COMBO,
     "the flat request flags cannot be combined with --request or --request-file"),
    (["--include", "conversations", "--request-file", "r.json"], 30, *COMBO,
     "the flat request flags cannot be combined with --request or --request-file"),
    (["--runtime-request-ref", "runs/.async/a/b/request.json", "--account-ids", "1"], 30, *COMBO,
     "--runtime-request-ref cannot be combined with --request-file, --request, or the flat request flags"),
    ([*flat(1001), "--include", "all"], 30, "invalid_parameter_value", None,
     "--include must be conversations or messages"),
    (["--analysis-request-id", "abc"], 33, "missing_required_parameter", None, "--account-ids is required"),
    (["--include", "messages"], 33, "missing_required_parameter", None, "--account-ids is required"),
    (["--account-ids", " , ,", "--start-date", str(D1)], 33, "missing_required_parameter", None,
     "--account-ids must contain at least one account"),
    ([*flat(1001), "--store-root", "/tmp"], 30, *COMBO,
     "--store-root is only valid together with --runtime-request-ref"),
    ([*flat(1001), "--storage-scope", "cloud"], 30, "invalid_parameter_value", None,
     "--storage-scope only accepts tarvo-session"),
    ([*flat(1001), "--output-dir", " "], 30, "invalid_parameter_value", None, "--output-dir must not be empty"),
    ([*flat(1001), "--storage-scope", "tarvo-session", "--output-dir", "out"], 30, *COMBO,
     "--storage-scope and --output-dir are mutually exclusive"),
    # The request is resolved before the namespace is judged.
    (["--start-date", str(D1), "--download-namespace", "ns"], 33, "missing_required_parameter", None,
     "--account-ids is required"),
    ([*flat(1001), "--max-run-seconds", "-1"], 30, "invalid_parameter_value", None,
     "--max-run-seconds must be finite, non-negative, and fit a runtime duration"),
    ([*flat(1001), "--max-run-seconds", "NaN"], 30, "invalid_parameter_value", None,
     "--max-run-seconds must be finite, non-negative, and fit a runtime duration"),
    ([*flat(1001), "--max-run-seconds", "1e-10"], 30, "invalid_parameter_value", None,
     "--max-run-seconds must resolve to a positive runtime duration"),
    ([*flat(1001), "--mode", "Blocking"], 30, "invalid_parameter_value", None,
     '--mode must be "blocking" or "async"'),
    (["--runtime-request-ref", "runs/x/request.json", "--store-root", "/tmp"], 30, "invalid_parameter_value", None,
     "--runtime-request-ref must match runs/.async/<id>/<launchId>/request.json"),
    (["--runtime-request-ref", "runs/.async/only/request.json", "--store-root", "/tmp"], 30,
     "invalid_parameter_value", None,
     "--runtime-request-ref contains an empty analysisRequestId or launchId segment"),
], ids=["file-and-inline", "flat-and-inline", "include-and-file", "ref-and-flat", "bad-include",
        "id-alone", "include-alone", "blank-accounts", "store-root-alone", "bad-scope", "blank-output-dir",
        "scope-and-output-dir", "request-error-first", "negative-seconds", "nan-seconds", "sub-nanosecond",
        "mode-case", "ref-shape", "ref-one-segment"])
def test_run_input_refusals(sellbox, tmp_path, args, code, reason, subreason, message):
    (tmp_path / "r.json").write_text(json.dumps(request_doc()))
    mode = [] if "--mode" in args else ["--mode", "blocking"]
    r = subprocess.run([str(sellbox.binary), *RUN, *mode, *args], env=sellbox.env, cwd=tmp_path, input="",
                       capture_output=True, text=True, timeout=60 * SLOWDOWN)
    refused(r, code, reason, subreason, message)
    assert not (tmp_path / "out").exists() and not (tmp_path / "data").exists()


def _deep(levels):
    value = "x"
    for _ in range(levels):
        value = [value]
    return value


@pytest.mark.parametrize("text, cause", [
    ('{"analysisRequestId":"a","analysisRequestId":"b"}', 'duplicate JSON object key "analysisRequestId"'),
    (json.dumps(request_doc()) + " {}", "JSON contains multiple top-level values"),
    (json.dumps(request_doc(extra=1)), None),
    (json.dumps({**request_doc(), "scope": {"domain": "ulvo", "accountIds": ["1"], "region": "x"}}), None),
    (json.dumps({**request_doc(), "include": {"conversations": True, "messages": True, "images": False}}), None),
    (json.dumps({**request_doc(), "scope": {"domain": "ulvo", "accountIds": ["1"], "timezone": None}}),
     "scope.timezone must be a string"),
    (json.dumps({**request_doc(), "scope": {"domain": "ulvo", "accountIds": ["1"], "timezone": ""}}),
     "scope.timezone conflicts with timeRange.timezone"),
    (json.dumps({**request_doc(), "policyProfile": _deep(33)}), "JSON nesting exceeds 32 levels"),
    ("[1}", None),  # the tokenizer's own syntax error
], ids=["duplicate-key", "two-values", "unknown-top-key", "unknown-scope-key", "unknown-include-key",
        "null-legacy-zone", "empty-legacy-zone", "too-deep", "bad-terminator"])
def test_request_json_refusals(sellbox, text, cause):
    r = call(sellbox, *RUN, "--mode", "blocking", "--request", text)
    refused(r, 30, "invalid_json_structure", "invalid_json",
            "request must contain a strict JSON object: " + (cause or ""))


def test_request_file_size_bounds(sellbox, tmp_path):
    over = _padded_file(tmp_path, 1_048_577)
    empty = tmp_path / "empty.json"
    empty.write_bytes(b"")
    # A directory in the file's place is an unreadable input file (tests/e2e/test_errors_input.py).
    for path in (over, empty):
        r = call(sellbox, *RUN, "--mode", "blocking", "--request-file", str(path))
        refused(r, 30, "invalid_parameter_value", None, "request file must contain 1..1048576 bytes of UTF-8 JSON")
    r = call(sellbox, *RUN, "--mode", "blocking", "--request-file", "-", input=over.read_text())
    refused(r, 30, "invalid_parameter_value", None, "request stdin must contain 1..1048576 bytes of UTF-8 JSON")


def test_no_request_form_with_a_terminal_stdin(sellbox):
    master, slave = os.openpty()
    try:
        r = call(sellbox, *RUN, "--mode", "blocking", stdin=slave)
    finally:
        os.close(slave)
        os.close(master)
    refused(r, 33, "missing_required_parameter", None,
            "--account-ids with --start-date and --end-date, or --request/--request-file, is required")


@pytest.mark.parametrize("command, code, reason, message", [
    ("retry", 30, "missing_required_file", None),
    ("status", 30, "not_found", None),
])
def test_never_run_id(sellbox, tmp_path, command, code, reason, message):
    r = call(sellbox, *CA, command, "--analysis-request-id", "never-1", "--output-dir", str(tmp_path / "out"))
    refused(r, code, reason, None, message)


# --- blocking runs ----------------------------------------------------------

def test_blocking_run_commits_ready_and_rerun_calls_nothing(sellbox, messenger, tmp_path):
    for day in (D1, D2):
        messenger.add(1001, day, conversations=2)
    out = tmp_path / "out"
    p = ok(blocking(sellbox, messenger, out, *flat(1001), "--analysis-request-id", "snap-1"))
    store = out / "download"
    assert (p["status"], p["partial"], p["error"], p["warnings"]) == ("ready", False, None, [])
    assert TOKEN.fullmatch(p["readyToken"])
    assert p["readyManifestRef"] == "ready/snap-1/dataset_manifest.json"
    assert p["storeRoot"] == str(store)
    assert p["request"]["scope"] == {"domain": "ulvo", "accountIds": ["1001"]}
    assert p["request"]["timeRange"] == {"startDate": str(D2), "endDate": str(D1), "timezone": "Asia/Shanghai"}
    ready = store / "ready" / "snap-1"
    for name in ("dataset_manifest.json", "conversations_ready.json", "messages_ready.json",
                 "provenance_ready.json"):
        assert (ready / name).is_file(), name
    assert p["conversationsReadyRef"] == "ready/snap-1/conversations_ready.json"
    assert p["messagesReadyRef"] == "ready/snap-1/messages_ready.json"
    conversations = (ready / "conversations_ready.json").read_text()
    messages = (ready / "messages_ready.json").read_text()
    for day in (D1, D2):
        assert f"1001-{day:%Y%m%d}-1" in conversations and f"1001-{day:%Y%m%d}-1-m0" in messages
    # One conversation page for the period, one message window per day.
    assert messenger.snapshot() == {(RECENT, "1001", None): 1, (ACTIVE, "1001", D1): 1, (ACTIVE, "1001", D2): 1}

    listings = len(messenger.gateway.received("GET", "/mcp/proxy/tools"))
    again = ok(blocking(sellbox, messenger, out, *flat(1001), "--analysis-request-id", "snap-1"))
    assert (again["status"], again["readyToken"]) == ("ready", p["readyToken"])
    # Served from the sealed plan and its checkpoints: no call, not even the catalog.
    assert messenger.count() == 3
    assert len(messenger.gateway.received("GET", "/mcp/proxy/tools")) == listings


def _peak_kb(proc):
    """The child's own peak resident size in kB, read until it ends: its
    VmHWM belongs to the program alone, while the ru_maxrss of a wait would
    carry this test process's peak over from the fork."""
    peak = 0
    while proc.poll() is None:
        try:
            for line in pathlib.Path(f"/proc/{proc.pid}/status").read_text().splitlines():
                if line.startswith("VmHWM:"):
                    peak = max(peak, int(line.split()[1]))
        except (FileNotFoundError, ProcessLookupError):
            pass
        time.sleep(0.01)
    return peak


@pytest.mark.skipif(bool(os.environ.get("SELLBOX_SANITIZED")), reason="the sanitizer's shadow memory grows with it")
def test_blocking_download_holds_a_few_copies_of_its_dataset(sellbox, messenger, tmp_path):
    # 15,000 messages over five days, about 3 MB of Ready dataset: enough for
    # the copies the items in flight hold of their pages to stand out of the
    # fixed memory of a download (about 32 MB for one message, its threads
    # and heap arenas some more), which the allowance covers. Each item
    # holds one copy of its page while it waits to commit, a few only while
    # it commits, and the Ready build reads the stored objects and writes
    # the dataset beside them once.
    days = [today() - datetime.timedelta(days=n) for n in range(1, 6)]
    for day in days:
        messenger.add(1001, day, conversations=100, messages=30)
    out = tmp_path / "out"
    env = dict(sellbox.env)
    env.update(messenger.gateway.env())
    args = [str(sellbox.binary), *RUN, "--mode", "blocking", "--output-dir", str(out), "--analysis-request-id", "big",
            *flat(1001, start=days[-1], end=days[0])]
    proc = subprocess.Popen(args, env=env, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                            text=True)
    peak = _peak_kb(proc)
    stdout, stderr = proc.communicate(timeout=120 * SLOWDOWN)
    assert proc.returncode == 0, stdout + stderr
    assert json.loads(stdout)["status"] == "ready"
    dataset = sum(f.stat().st_size for f in (out / "download" / "ready" / "big").iterdir())
    assert dataset > 2_500_000
    assert peak < 44 * 1024 + 5 * dataset // 1024, (peak, dataset)


def test_chat_links_are_stored_canonical(sellbox, messenger, tmp_path):
    messenger.add(1001, D1, conversations=2)
    # An international host goes through IDNA (and case folding); the query is sorted.
    messenger.conversations["1001"][0]["chatLink"] = "https://BÜCHER.example/c?b=2&a=1"
    out = tmp_path / "out"
    p = ok(blocking(sellbox, messenger, out, *flat(1001), "--analysis-request-id", "links-1"))
    ready = json.loads((out / "download" / p["conversationsReadyRef"]).read_text())
    links = {c["conversationId"]: c.get("chatLink") for c in ready["conversations"]}
    assert links == {f"1001-{D1:%Y%m%d}-0": "https://xn--bcher-kva.example/c?a=1&b=2", f"1001-{D1:%Y%m%d}-1": ""}

    messenger.conversations["1001"][1]["chatLink"] = "https://-bad.example/c"
    r = blocking(sellbox, messenger, tmp_path / "out2", *flat(1001), "--analysis-request-id", "links-2")
    err = refused(r, 12, "mcp_invalid_response", "source_contract_invalid")
    # The next step agrees with the retryability the error states.
    assert err.get("retryable") is not True and not err["next_action"].startswith("Retry"), err


def test_other_accounts_under_a_sealed_id_are_refused(sellbox, messenger, tmp_path):
    messenger.add(1001, D1)
    messenger.add(1002, D1)
    out = tmp_path / "out"
    ok(blocking(sellbox, messenger, out, *flat(1001, start=D1), "--analysis-request-id", "snap-2"))
    before = messenger.count()
    r = blocking(sellbox, messenger, out, *flat(1001, 1002, start=D1), "--analysis-request-id", "snap-2")
    err = refused(r, 30, "invalid_parameter_value", "request_binding_mismatch",
                  "analysisRequestId is already bound to a different request")
    assert err.get("retryable") in (False, None)
    assert messenger.count() == before


def test_a_window_without_conversations_is_nothing_to_do_not_every_day_made(sellbox, messenger, tmp_path):
    messenger.add(1001, D1, conversations=0)
    # The run that found no conversation, and the rerun answered from its dataset.
    for _ in range(2):
        p = ok(blocking(sellbox, messenger, tmp_path / "out", *flat(1001), "--analysis-request-id", "none-1"))
        assert p["status"] == "ready" and p["partial"] is False, p
        counts = p["outcomeCounts"]
        assert (counts["total"], counts["made"], counts["failed"]) == (0, 0, 0), counts
        assert counts["summary"] == "nothing to do: no items", counts


def test_rate_limited_day_is_partial_and_retry_fetches_only_that_day(sellbox, messenger, tmp_path):
    for day in (D1, D2):
        messenger.add(1001, day)
    messenger.fail(ACTIVE, (429, {"success": False, "errorMsg": "too many requests"}), account=1001, day=D2)
    out = tmp_path / "out"
    first = ok(blocking(sellbox, messenger, out, *flat(1001), "--analysis-request-id", "snap-3"))
    assert (first["status"], first["partial"]) == ("partial_ready", True)
    assert first["outcomeCounts"]["summary"] == "1 of 2 made, 1 failed"
    assert TOKEN.fullmatch(first["readyToken"]) and first["warnings"]
    assert messenger.count(ACTIVE, 1001, D1) == 1 and messenger.count(ACTIVE, 1001, D2) >= 1

    status = ok(call(sellbox, *CA, "status", "--analysis-request-id", "snap-3", "--output-dir", str(out)))
    assert (status["status"], status["partial"]) == ("partial_ready", True)
    assert "maxRunSeconds" not in status and "warnings" not in status
    assert [s["stageId"] for s in status["stages"]] == ["conversation_snapshot", "message_shard"]

    messenger.clear_failures()
    before = messenger.snapshot()
    done = ok(call(sellbox, *CA, "retry", "--analysis-request-id", "snap-3", "--output-dir", str(out),
                   env=messenger.gateway.env()))
    assert (done["status"], done["partial"]) == ("ready", False)
    assert done["readyToken"] != first["readyToken"]
    assert messenger.snapshot() - before == {(ACTIVE, "1001", D2): 1}
    messages = (out / "download" / "ready" / "snap-3" / "messages_ready.json").read_text()
    assert f"1001-{D2:%Y%m%d}-0-m0" in messages and f"1001-{D1:%Y%m%d}-0-m0" in messages


def test_conversation_paging_cut_short_is_a_warning(sellbox, messenger, tmp_path):
    """The source promises more conversations but gives no cursor to page on:
    the dataset is ready with what came, and the result says it may lack some."""
    messenger.add(1001, D1, conversations=2)
    rows = list(messenger.conversations["1001"])
    messenger.fail(RECENT, (200, {"success": True, "data": {"conversations": rows, "hasMore": True}}))
    r = blocking(sellbox, messenger, tmp_path / "out", *flat(1001, start=D1), "--analysis-request-id", "snap-13")
    p = ok(r)
    assert (p["status"], p["partial"]) == ("ready", False)
    (warning,) = p["warnings"]
    assert warning.startswith("conversation/ulvo/1001/") and "may be incomplete" in warning, warning
    assert "stopped after 1 page with hasMore=true because the source gave no usable next page cursor" in warning
    assert "Conversation pagination exhausted (1 pages) with hasMore=true for account 1001" in r.stderr, r.stderr
    read = ok(call(sellbox, *CA, "read-ready", "--output-dir", str(tmp_path / "out"), "--ready-manifest-ref",
                   p["readyManifestRef"], "--ready-token", p["readyToken"]))
    assert (read["warningCount"], read["partial"]) == (1, False)


def test_second_run_while_the_first_holds_the_request(sellbox, messenger, tmp_path):
    messenger.add(1001, D1)
    messenger.stall(ACTIVE)
    out = tmp_path / "out"
    argv = [str(sellbox.binary), *RUN, "--mode", "blocking", "--output-dir", str(out), *flat(1001, start=D1),
            "--analysis-request-id", "snap-4"]
    first = subprocess.Popen(argv, env={**sellbox.env, **messenger.gateway.env()}, stdin=subprocess.DEVNULL,
                             stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    try:
        assert messenger.held.wait(30 * SLOWDOWN), "the first run never reached the message tool"
        r = blocking(sellbox, messenger, out, *flat(1001, start=D1), "--analysis-request-id", "snap-4")
        err = refused(r, 30, "invalid_parameter_value", "download_in_progress",
                      "a run for this analysisRequestId is currently in progress")
        assert err.get("retryable") is True
    finally:
        messenger.release()
        try:
            stdout, stderr = first.communicate(timeout=60 * SLOWDOWN)
        except subprocess.TimeoutExpired:
            first.kill()
            first.communicate()
            raise
    assert first.returncode == 0, stdout + stderr
    assert json.loads(stdout)["status"] == "ready"


@pytest.mark.parametrize("tool, day", [(RECENT, None), (ACTIVE, D2)], ids=["conversation-list", "one-day"])
def test_source_authentication_failure_is_auth_error(sellbox, messenger, tmp_path, tool, day):
    """A refused login fails the run, also when it hit one day among days
    that were downloaded: that is no partial dataset."""
    for d in (D1, D2):
        messenger.add(1001, d)
    messenger.fail(tool, (401, {"success": False, "errorMsg": "unauthorized"}), day=day)
    out = tmp_path / "out"
    r = blocking(sellbox, messenger, out, *flat(1001), "--analysis-request-id", "snap-5")
    err = refused(r, 20, "auth_error", "source_auth_failed")
    assert "sellbox auth login" in err["next_action"] and "same analysisRequestId" in err["next_action"], err
    assert not (out / "download" / "ready" / "snap-5").exists()


def test_success_as_string_is_an_invalid_response(sellbox, messenger, tmp_path):
    messenger.add(1001, D1)
    messenger.fail(RECENT, (200, {"success": "true", "data": {"conversations": [], "hasMore": False}}))
    r = blocking(sellbox, messenger, tmp_path / "out", *flat(1001, start=D1), "--analysis-request-id", "snap-6")
    refused(r, 12, "mcp_invalid_response")


# --- reading what a run committed -------------------------------------------

def test_read_ready_hands_over_the_verified_dataset(sellbox, messenger, tmp_path):
    messenger.add(1001, D1)
    out = tmp_path / "out"
    a = ok(blocking(sellbox, messenger, out, *flat(1001, start=D1), "--analysis-request-id", "snap-7"))
    b = ok(blocking(sellbox, messenger, out, *flat(1001, start=D2, end=D2), "--analysis-request-id", "snap-8"))
    read = ("read-ready", "--output-dir", str(out), "--ready-manifest-ref", a["readyManifestRef"])
    p = ok(call(sellbox, *CA, *read, "--ready-token", a["readyToken"]))
    manifest = out / "download" / "ready" / "snap-7" / "dataset_manifest.json"
    assert p["readyManifestFile"] == str(manifest) and os.path.isabs(p["readyManifestFile"])
    assert (p["status"], p["readyToken"], p["provenanceStatus"]) == ("ready", a["readyToken"], "verified")
    assert (p["terminalStatus"], p["partial"], p["warningCount"], p["failureCount"]) == ("ready", False, 0, 0)
    assert p["artifactFiles"]["messages_ready.json"] == str(manifest.parent / "messages_ready.json")

    r = call(sellbox, *CA, *read, "--ready-token", b["readyToken"])
    refused(r, 30, "invalid_parameter_value", None,
            "--ready-manifest-ref and --ready-token do not match the stored DatasetManifest")
    # A folder that holds no store (the session store's download read as a
    # development one) says where it looked and where run's store is.
    for where in (("--output-dir", str(tmp_path / "elsewhere")), ("--store-root", str(tmp_path / "no-store"))):
        r = call(sellbox, *CA, "read-ready", *where, "--ready-manifest-ref", a["readyManifestRef"],
                 "--ready-token", a["readyToken"])
        err = refused(r, 30, "not_found", "download_store_not_found", "no download store at ")
        assert "storeRoot run printed" in err["next_action"], err
        assert not (tmp_path / "elsewhere").exists() and not (tmp_path / "no-store").exists()

    stats = ok(call(sellbox, *CA, "read-acquisition-stats", "--analysis-request-id", "snap-7", "--output-dir",
                    str(out)))
    assert (stats["available"], stats["status"], stats["readyToken"], stats["unavailableReason"]) == (
        True, "ready", a["readyToken"], None)
    assert stats["acquisitionStats"]["downloadedMessages"] == 1


def _truncate(manifest):
    manifest.write_bytes(manifest.read_bytes()[:40])


def _directory(manifest):
    manifest.unlink()
    manifest.mkdir()


def _other_schema(manifest):
    doc = json.loads(manifest.read_text())
    doc["schemaVersion"] = "dataset_manifest_v9"
    manifest.write_text(json.dumps(doc, indent=2))


@pytest.mark.parametrize("damage", [_truncate, _directory, _other_schema], ids=["truncated", "directory", "schema"])
def test_a_damaged_ready_manifest_is_an_integrity_error_with_a_way_out(sellbox, messenger, tmp_path, damage):
    messenger.add(1001, D1)
    out = tmp_path / "out"
    first = ok(blocking(sellbox, messenger, out, *flat(1001, start=D1), "--analysis-request-id", "dmg-1"))
    ready = out / "download" / "ready" / "dmg-1"
    damage(ready / "dataset_manifest.json")
    store = ("--analysis-request-id", "dmg-1", "--output-dir", str(out))
    commands = {
        "run": (*RUN, "--mode", "blocking", *flat(1001, start=D1), *store),
        "status": (*CA, "status", *store),
        "read-ready": (*CA, "read-ready", "--output-dir", str(out), "--ready-manifest-ref", first["readyManifestRef"],
                       "--ready-token", first["readyToken"]),
        "retry": (*CA, "retry", *store),
    }
    for name, argv in commands.items():
        err = refused(call(sellbox, *argv, env=messenger.gateway.env()), 30, "invalid_parameter_value",
                      "ready_manifest_damaged", "chat-analysis Ready manifest is damaged")
        assert err.get("retryable") is False, (name, err)
        assert "Delete the ready/<analysisRequestId>/ directory" in err["next_action"], (name, err)
        assert "new analysisRequestId" in err["next_action"], (name, err)
    # The way out the hint names works: without the damaged dataset the same
    # request id runs again, from the stored work.
    before = messenger.count()
    shutil.rmtree(ready)
    again = ok(blocking(sellbox, messenger, out, *flat(1001, start=D1), "--analysis-request-id", "dmg-1"))
    assert (again["status"], again["readyToken"]) == ("ready", first["readyToken"])
    assert messenger.count() == before


def test_read_acquisition_stats_without_a_store(sellbox, tmp_path):
    p = ok(call(sellbox, *CA, "read-acquisition-stats", "--analysis-request-id", "snap-9", "--output-dir",
                str(tmp_path / "nothing")))
    assert (p["available"], p["unavailableReason"], p["status"], p["acquisitionStats"]) == (
        False, "not_recorded", None, None)
    assert p["schemaVersion"] == "chat_analysis_acquisition_stats_receipt_v1"
    assert p["storeRoot"] == str(tmp_path / "nothing" / "download")
    assert not (tmp_path / "nothing").exists()


def _leaves(store):
    return {path: path.stem for path in (store / "objects").rglob("*.json")}


def _hourly(leaf):
    parts = leaf.split("_")
    return len(parts) == 2 and (len(parts[0]), len(parts[1])) == (8, 10)


def test_object_gc_is_dry_by_default(sellbox, messenger, tmp_path):
    for day in (D1, today()):
        messenger.add(1001, day)
    out = tmp_path / "out"
    ok(blocking(sellbox, messenger, out, *flat(1001, start=D1, end=today()), "--analysis-request-id", "snap-10"))
    store = out / "download"
    leaves = _leaves(store)
    assert any(_hourly(leaf) for leaf in leaves.values()) and any(not _hourly(leaf) for leaf in leaves.values())
    old = time.time() - 2 * 86400
    for path in leaves:
        os.utime(path, (old, old))

    dry = ok(call(sellbox, *CA, "object-gc", "--output-dir", str(out)))
    assert dry["dryRun"] is True and dry["scanned"] == len(leaves) and dry["errors"] == 0
    actions = {d["logicalKey"].rsplit("/", 1)[1]: d["action"] for d in dry["details"]}
    assert actions == {leaf: "would_remove" if _hourly(leaf) else "skipped_daily" for leaf in leaves.values()}
    assert all(path.exists() for path in leaves)

    wet = ok(call(sellbox, *CA, "object-gc", "--output-dir", str(out), "--dry-run=false"))
    assert wet["dryRun"] is False and wet["removed"] == dry["removed"] > 0
    assert {path.exists() for path in leaves if _hourly(leaves[path])} == {False}
    assert all(path.exists() for path in leaves if not _hourly(leaves[path]))


# --- asynchronous runs --------------------------------------------------------

def _launch_dir(accepted):
    return pathlib.Path(accepted["storeRoot"]) / "runs" / ".async" / accepted["analysisRequestId"] / accepted["launchId"]


def settle(sellbox, accepted, timeout=60 * SLOWDOWN):
    """Polls with the accepted reply's own status command until the launch settles."""
    deadline = time.monotonic() + timeout
    while True:
        status = ok(call(sellbox, *accepted["pollCommandArgs"][1:]))
        if status["status"] not in ("accepted", "running") or time.monotonic() > deadline:
            return status
        time.sleep(0.2)


def test_async_run_is_accepted_and_polled_to_ready(sellbox, messenger, workers, tmp_path):
    messenger.add(1001, D1, conversations=2)
    out = tmp_path / "out"
    a = ok(call(sellbox, *RUN, "--output-dir", str(out), *flat(1001, start=D1), env=messenger.gateway.env()))
    workers.append(a["pid"])
    store = str(out / "download")
    rid = a["analysisRequestId"]
    assert re.fullmatch(r"ca-\d{13}-[0-9a-f]{8}-messages", rid)
    assert (a["status"], a["runId"], a["runtimeMode"], a["storeRoot"], a["pollAfterMs"]) == (
        "accepted", rid, "new_default", store, 10000)
    assert re.fullmatch(r"\d+_\d+_[0-9a-f]{16}", a["launchId"])
    assert a["pollCommandArgs"] == ["sellbox", *CA, "status", "--analysis-request-id", rid, "--store-root", store,
                                    "--format", "json"]
    launch = _launch_dir(a)
    assert a["requestFile"] == str(launch / "request.json") and a["logFile"] == str(launch / "child.log")
    for name in ("request.json", "worker-spec", "child.log", "launch-state"):
        assert (launch / name).is_file(), name
    assert json.loads((launch / "request.json").read_text())["scope"]["accountIds"] == ["1001"]

    s = settle(sellbox, a)
    assert s["status"] == "ready", s
    assert TOKEN.fullmatch(s["readyToken"]) and s["readyManifestRef"] == f"ready/{rid}/dataset_manifest.json"
    assert reap(a["pid"], 30), "the worker did not exit after recording ready"
    state = json.loads((launch / "launch-state").read_text())
    assert (state["status"], state["pid"]) == ("ready", a["pid"])


def test_killed_worker_reads_failed(sellbox, messenger, workers, tmp_path):
    messenger.add(1001, D1)
    messenger.stall(ACTIVE)
    out = tmp_path / "out"
    a = ok(call(sellbox, *RUN, "--output-dir", str(out), *flat(1001, start=D1), "--analysis-request-id", "snap-11",
                env=messenger.gateway.env()))
    workers.append(a["pid"])
    assert messenger.held.wait(30 * SLOWDOWN), "the worker never reached the message tool"
    os.kill(a["pid"], signal.SIGKILL)
    assert reap(a["pid"])
    s = ok(call(sellbox, *a["pollCommandArgs"][1:]))
    assert s["status"] == "failed", s
    assert s["error"]["code"] == "async_worker_exited"
    assert_stopped_and_retried(sellbox, messenger, s, "snap-11", a["storeRoot"])


def assert_stopped_and_retried(sellbox, messenger, status, rid, store):
    """A stopped run is named as stopped, with the retry that continues it;
    that retry, run as printed, finishes the download."""
    err = status["error"]
    assert (err["reason"], err["retryable"]) == ("request_canceled", True), err
    retry = ["--analysis-request-id", rid, "--store-root", store]
    assert "sellbox workflow chat-analysis retry " + " ".join(retry) in err["next_action"], err
    assert "inspect local CLI logs" not in err["next_action"]
    messenger.release()
    r = call(sellbox, *CA, "retry", *retry, env=messenger.gateway.env())
    assert ok(r)["status"] == "ready", r.stdout


def test_a_killed_blocking_run_reads_stopped_not_running(sellbox, messenger, tmp_path):
    messenger.add(1001, D1)
    messenger.stall(ACTIVE)
    out = tmp_path / "out"
    argv = [str(sellbox.binary), *RUN, "--mode", "blocking", "--output-dir", str(out), *flat(1001, start=D1),
            "--analysis-request-id", "snap-13"]
    proc = subprocess.Popen(argv, env={**sellbox.env, **messenger.gateway.env()}, stdout=subprocess.DEVNULL,
                            stderr=subprocess.DEVNULL, start_new_session=True)
    assert messenger.held.wait(30 * SLOWDOWN), "the run never reached the message tool"
    # The run names itself for its whole length, so that a kill between two
    # stages' jobs (the next stage's calls go out before its job begins) is
    # told from a run still going.
    owner = json.loads((out / "download" / "locks" / "snap-13__run.lock").read_text())
    assert owner["pid"] == proc.pid, owner
    os.killpg(proc.pid, signal.SIGKILL)
    proc.wait(timeout=30 * SLOWDOWN)
    store = str(out / "download")
    s = ok(call(sellbox, *CA, "status", "--analysis-request-id", "snap-13", "--store-root", store))
    assert s["status"] == "failed", s
    assert s["error"]["subreason"] == "download_run_stopped", s
    assert_stopped_and_retried(sellbox, messenger, s, "snap-13", store)


def test_async_source_failure_keeps_its_runtime_code(sellbox, messenger, workers, tmp_path):
    messenger.add(1001, D1)
    messenger.fail(RECENT, (401, {"success": False, "errorMsg": "unauthorized"}))
    a = ok(call(sellbox, *RUN, "--output-dir", str(tmp_path / "out"), *flat(1001, start=D1),
                "--analysis-request-id", "snap-12", env=messenger.gateway.env()))
    workers.append(a["pid"])
    s = settle(sellbox, a)
    assert s["status"] == "failed", s
    # The launch keeps the pipeline's own code, not the worker's coarse one.
    assert (s["error"]["code"], s["error"].get("reason")) == ("source_auth_failed", "auth_error")
    # The worker writes its launch state on its way out, after the runtime
    # record that status reads.
    assert reap(a["pid"], 30), "the worker did not exit after recording the failure"
    state = json.loads((_launch_dir(a) / "launch-state").read_text())
    assert (state["status"], state["error"]["code"]) == ("failed", "source_auth_failed")


@pytest.mark.parametrize("envelope", [False, True], ids=["in-the-answer", "the-gateway-s"])
@pytest.mark.parametrize("tool, day", [(RECENT, None), (ACTIVE, D1)], ids=["conversation-list", "one-day"])
def test_a_business_refusal_is_an_upstream_rejection(sellbox, messenger, tmp_path, tool, day, envelope):
    """A gateway that answers with success false refuses the call: that is
    the upstream's word, kept, asked once, and no transport fault to retry."""
    messenger.add(1001, D1)
    refusal = {"success": False, "errorMsg": "store is frozen by the platform"}
    messenger.fail(tool, (200, refusal if envelope else {"success": True, "data": refusal}), day=day)
    r = blocking(sellbox, messenger, tmp_path / "out", *flat(1001, start=D1), "--analysis-request-id", "snap-r1")
    err = refused(r, 11, "mcp_upstream_rejected")
    assert err.get("retryable") is not True, err
    assert "store is frozen by the platform" in json.dumps(err, ensure_ascii=False), err
    assert messenger.count(tool) == 1


# How the source answers the conversation stage, and the exit and reason the
# run then ends with: the service's class, never the program's own 70.
STAGE_FAILURES = [
    ("unusable answer", (200, b"<html>maintenance</html>", {"Content-Type": "text/html"}), 12,
     "mcp_invalid_response", "envelope was invalid"),
    ("refusal in the answer", (200, {"success": True, "data": {"isError": True, "content": [
        {"type": "text", "text": "store 1001 is closed"}]}}), 11, "mcp_upstream_rejected", "store 1001 is closed"),
    ("refusal by status", (400, {"success": False, "errorMsg": "store 1001 is closed"}), 11, "mcp_upstream_rejected",
     "store 1001 is closed"),
    ("the gateway's refusal", (200, {"success": False, "errorMsg": "额度不足"}), 11, "mcp_upstream_rejected", "额度不足"),
    ("HTTP 500", (500, {"success": False, "errorMsg": "upstream exploded"}), 13, "transport_error", None),
    # Retried as a read the gateway answered empty, then the retryable
    # source failure no other class names.
    ("success without data", (200, {"success": True}), 10, "mcp_unclassified_error", None),
]


@pytest.mark.parametrize("case", STAGE_FAILURES, ids=[c[0] for c in STAGE_FAILURES])
def test_a_stage_failing_on_the_answer_ends_under_the_service_s_reason(sellbox, messenger, tmp_path, case):
    _, reply, code, reason, words = case
    messenger.add(1001, D1)
    messenger.fail(RECENT, reply)
    out = tmp_path / "out"
    runs = {"run": blocking(sellbox, messenger, out, *flat(1001, start=D1), "--analysis-request-id", "snap-f1"),
            "retry": call(sellbox, *CA, "retry", "--analysis-request-id", "snap-f1", "--output-dir", str(out),
                          env=messenger.gateway.env())}
    for name, r in runs.items():
        err = refused(r, code, reason)
        if words:
            assert words in err["message"], (name, err)
        schema = ok(call(sellbox, "schema", f"workflow.chat-analysis.{name}", "--format", "json"))
        assert (code, reason) in {(e["code"], e["reason"]) for e in schema["exit_codes"]}, (name, schema["exit_codes"])


def test_a_retry_whose_message_day_fails_again_reports_it_made_nothing(sellbox, messenger, tmp_path):
    messenger.add(1001, D1)
    messenger.fail(ACTIVE, (400, {"success": False, "errorMsg": "invalid parameter msgStartTime"}))
    out = tmp_path / "out"
    args = (*flat(1001, start=D1), "--analysis-request-id", "snap-c2")
    refused(blocking(sellbox, messenger, out, *args), 1, "command_reported_failure", "all_message_days_failed")
    # The source still turns the day away: the retry made nothing either, and says so in its exit.
    r = call(sellbox, *CA, "retry", "--analysis-request-id", "snap-c2", "--output-dir", str(out),
             env=messenger.gateway.env())
    err = refused(r, 1, "command_reported_failure", "all_message_days_failed", "made nothing: 0 of 1 made, 1 failed")
    assert err["details"]["status"] == "partial_ready", err


@pytest.mark.parametrize("mode", ["blocking", "async"])
def test_a_failed_message_stage_keeps_its_cause(sellbox, messenger, workers, tmp_path, mode):
    """A failure no code names keeps the fixed code and text callers read,
    and tells what failed beside them: in the failure file, in status (read
    by another process) and in the log of the process that ran the stage."""
    messenger.add(1001, D1)
    messenger.fail(ACTIVE, (400, {"success": False, "errorMsg": "invalid parameter msgStartTime"}))
    out = tmp_path / "out"
    args = (*flat(1001, start=D1), "--analysis-request-id", "snap-c1")
    if mode == "blocking":
        # Its only message day failed: the run made nothing, and says so in
        # its exit, with the dataset it sealed in the details.
        err = refused(blocking(sellbox, messenger, out, *args), 1, "command_reported_failure",
                      "all_message_days_failed", "made nothing: 0 of 1 made, 1 failed")
        p = err["details"]
    else:
        a = ok(call(sellbox, *RUN, "--output-dir", str(out), *args, env=messenger.gateway.env()))
        workers.append(a["pid"])
        p = settle(sellbox, a)
        assert reap(a["pid"], 30), "the worker did not exit"
    assert p["status"] == "partial_ready", p
    failures = list((out / "download" / "staging").glob("*message_shard/failures/*.json"))
    assert failures, list(out.rglob("*"))
    record = json.loads(failures[0].read_text())
    assert (record["error"]["code"], record["error"]["message"]) == ("adapter_failed", "adapter failed"), record
    assert "invalid parameter msgStartTime" in record["cause"], record

    status = ok(call(sellbox, *CA, "status", "--analysis-request-id", "snap-c1", "--output-dir", str(out)))
    stages = {s["stageId"]: s for s in status["stages"]}
    assert stages["message_shard"]["error"]["code"] == "adapter_failed", stages
    assert "invalid parameter msgStartTime" in stages["message_shard"]["cause"], stages
    assert "cause" not in stages["conversation_snapshot"], stages
    logged = [json.loads(line) for line in (sellbox.config_dir / "logs" / "sellbox.log").read_text().splitlines()]
    failed = [r for r in logged if r["msg"] == "work_item_failed"]
    assert failed and all((r["level"], r["stage_id"], r["code"]) == ("WARN", "message_shard", "adapter_failed")
                          for r in failed), logged
    assert "invalid parameter msgStartTime" in failed[0]["cause"], failed
