"""Ctrl-C and a host's termination request stop every command: a tool call
stuck on a silent gateway, an endless --jq filter, a second signal while the
command is still busy; a command that is already done finishes normally.
Filters that exhaust memory, grow past their memory limit or run past their
time limit fail as jq_eval_error; a crash inside the jq library ends the
process with exit 70."""

import json
import os
import resource
import signal
import subprocess
import threading
import time
from http.server import BaseHTTPRequestHandler

import pytest

import hostile_docs
from e2e_support import SANITIZED, SLOWDOWN, LoopbackHTTP, cpu_seconds, exit_table, send_json, wait_for, wait_until_busy
from fake_gateway import order_tool

TOOLS = [order_tool("get_task", {"taskId": {"type": "string"}}, description="Task status")]
ENDLESS = ["version", "--jq", "[repeat(1)]", "--format", "json"]


class SilentCalls(LoopbackHTTP):
    """A gateway that lists the catalog but never answers a tool call."""

    def __init__(self):
        self.calls = threading.Event()
        self.release = threading.Event()
        outer = self

        class Handler(BaseHTTPRequestHandler):
            def log_message(self, *args):
                pass

            def do_GET(self):
                body = json.dumps({"success": True, "data": {"tools": TOOLS, "total": len(TOOLS)}}).encode()
                send_json(self, 200, body)

            def do_POST(self):
                outer.calls.set()
                outer.release.wait(30)

        super().__init__(Handler, daemon_threads=True)

    def env(self):
        return {"TARVO_LOCAL_GATEWAY_URL": self.url(), "TARVO_GATEWAY_TOKEN": "test-token"}

    def close(self):
        self.release.set()
        self.stop()


@pytest.fixture
def silent():
    gw = SilentCalls()
    yield gw
    gw.close()


def start(sellbox, args, env=None, **kw):
    return subprocess.Popen([str(sellbox.binary), *args], env=dict(sellbox.env, **(env or {})),
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, **kw)


def finish(proc, timeout):
    began = time.monotonic()
    try:
        out, err = proc.communicate(timeout=timeout)
    finally:
        proc.kill()
    return out, err, time.monotonic() - began


def children_cpu():
    """Processor seconds used by this worker's finished children so far."""
    usage = resource.getrusage(resource.RUSAGE_CHILDREN)
    return usage.ru_utime + usage.ru_stime


def status_kb(pid, key):
    """A size line of the process's status (0 once it has exited)."""
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith(key):
                return int(line.split()[1])
    return 0


@pytest.mark.parametrize("sig, code", [(signal.SIGINT, 130), (signal.SIGTERM, 143)])
def test_signal_stops_a_call_to_a_silent_gateway(sellbox, silent, sig, code):
    proc = start(sellbox, ["ulvo", "trade", "get-task", "--taskId", "7", "--format", "json"], silent.env())
    # The signal lands while the silent gateway holds the call.
    assert silent.calls.wait(10 * SLOWDOWN), "the call never reached the gateway"
    proc.send_signal(sig)
    out, err, took = finish(proc, 3 * SLOWDOWN)
    assert proc.returncode == code, out + err
    assert took < 3 * SLOWDOWN
    error = json.loads(out)["error"]
    assert error["reason"] == "request_canceled" and error["exit_code"] == code
    # The exit table of docs/reference.md gives a signal's code this reason.
    assert error["reason"] in exit_table()[code]


def test_sigterm_stops_an_endless_filter_with_bounded_memory(sellbox):
    proc = start(sellbox, ENDLESS)
    wait_until_busy(sellbox, proc)
    held = status_kb(proc.pid, "VmHWM:")
    assert held > 0
    proc.send_signal(signal.SIGTERM)
    # The peak is read from the process's own memory (its high-water mark)
    # until it exits: a child's ru_maxrss also counts the memory of the test
    # process it was started from, which grows over a long session.
    began = time.monotonic()
    peak = held
    while os.waitid(os.P_PID, proc.pid, os.WEXITED | os.WNOHANG | os.WNOWAIT) is None:
        if time.monotonic() - began > 3 * SLOWDOWN:
            proc.kill()
        peak = max(peak, status_kb(proc.pid, "VmHWM:"))
        time.sleep(0.002)
    took = time.monotonic() - began
    _, status, _ = os.wait4(proc.pid, 0)
    proc.returncode = os.waitstatus_to_exitcode(status)
    out, err = proc.stdout.read(), proc.stderr.read()
    assert proc.returncode == 143, out + err
    assert took < 3 * SLOWDOWN
    assert json.loads(out)["error"]["exit_code"] == 143
    if os.environ.get("SELLBOX_SANITIZED"):
        return  # the sanitizer's quarantine and shadow memory grow with it
    # The filter grows by tens of MB a second.
    assert peak < held + 64 * 1024, (peak, held)


def test_second_signal_ends_a_command_at_once(sellbox):
    proc = start(sellbox, ENDLESS)
    # The signals must reach the running filter, not a program still starting.
    wait_until_busy(sellbox, proc)
    proc.send_signal(signal.SIGINT)
    proc.send_signal(signal.SIGINT)
    out, err, took = finish(proc, 3 * SLOWDOWN)
    assert proc.returncode == 130, out + err
    # Without the second signal it would end at the 2 s grace period; the
    # rest is headroom for a loaded two-core machine.
    assert took < 1.5, took
    # Still exactly one envelope on standard output.
    body = json.loads(out)
    assert body["success"] is False and body["error"]["exit_code"] == 130


def busy_docs_command(sellbox, ws, command):
    """A docs command on a workbook just under the document budget (about a
    second of work), once it is past start-up and into the document."""
    hostile_docs.xlsx_bomb(ws / "book.xlsx", sheets=2, mib_per_sheet=10)
    proc = subprocess.Popen([str(sellbox.binary.resolve()), "docs", command, "--file", "book.xlsx", "--format", "json"],
                            cwd=ws, env=dict(sellbox.env, SELLBOX_AGENT_MODE="off"), stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE, text=True)
    # Processor time does not stretch with the machine's load, only with a
    # sanitized build: the load factor here would land the signal past the
    # work, where nothing is left to stop.
    wait_for(lambda: proc.poll() is not None or cpu_seconds(proc.pid) >= 0.15 * (10 if SANITIZED else 1))
    assert proc.poll() is None, "the command ended before the signal"
    return proc


@pytest.mark.parametrize("sig, code", [(signal.SIGINT, 130), (signal.SIGTERM, 143)])
def test_signal_during_a_long_docs_read_prints_the_error_envelope(sellbox, tmp_path, sig, code):
    (tmp_path / "ws").mkdir()
    proc = busy_docs_command(sellbox, tmp_path / "ws", "inspect")
    proc.send_signal(sig)
    out, err, took = finish(proc, 5 * SLOWDOWN)
    assert proc.returncode == code, out + err
    body = json.loads(out)
    assert body["success"] is False
    assert body["error"]["reason"] == "cli_wait_cancelled" and body["error"]["exit_code"] == code
    assert took < 1.5 * SLOWDOWN


def test_second_signal_during_a_docs_read_still_prints_one_envelope(sellbox, tmp_path):
    (tmp_path / "ws").mkdir()
    proc = busy_docs_command(sellbox, tmp_path / "ws", "read")
    proc.send_signal(signal.SIGTERM)
    proc.send_signal(signal.SIGTERM)
    out, err, took = finish(proc, 5 * SLOWDOWN)
    assert proc.returncode == 143, out + err
    body = json.loads(out)
    assert body["success"] is False and body["error"]["reason"] == "cli_wait_cancelled"
    assert took < 1.5 * SLOWDOWN


def test_signal_after_the_output_is_written_keeps_success(sellbox):
    proc = start(sellbox, ["version", "--format", "json"])
    first = proc.stdout.readline()
    proc.send_signal(signal.SIGINT)
    out, err, _ = finish(proc, 5)
    assert proc.returncode == 0, first + out + err
    assert json.loads(first)["success"] is True


# An address-space limit leaves a sanitized build no room for its shadow
# memory, and its allocator ends the process on exhaustion by design.
@pytest.mark.skipif(bool(os.environ.get("SELLBOX_SANITIZED")), reason="needs an unsanitized build")
@pytest.mark.parametrize("expr, cap_mb, fragment", [
    ("def f: [f]; f", 1200, "ran out of memory"),
    # With room to grow, the recursion is stopped at the filter's own limit
    # before libjq's allocations fail and it aborts the process.
    ("def f: [f]; f", 4096, "exceeded its memory limit"),
    ("def f: [f]; f", None, "exceeded its memory limit"),
    ("reduce range(100000) as $i (null; [.])", 1200, "maximum depth"),
])
def test_exhausting_filters_fail_as_eval_errors(sellbox, expr, cap_mb, fragment):
    def limit_memory():
        if cap_mb:
            resource.setrlimit(resource.RLIMIT_AS, (cap_mb << 20, cap_mb << 20))

    before = children_cpu()
    proc = start(sellbox, ["version", "--format", "json", "--jq", expr], preexec_fn=limit_memory)
    out, err, _ = finish(proc, 60)
    assert proc.returncode == 30, out + err
    error = json.loads(out)["error"]
    assert error["reason"] == "jq_eval_error" and fragment in error["message"]
    # Processor time, not wall time: a loaded machine stretches the latter.
    assert children_cpu() - before < 20 * SLOWDOWN


def test_a_filter_that_builds_without_end_stops_at_a_limit(sellbox):
    proc = start(sellbox, ["version", "--format", "json", "--jq", '[limit(1e8; repeat("x" * 1000))]'])
    killer = threading.Timer(60, proc.kill)
    killer.start()
    began = time.monotonic()
    _, status, usage = os.wait4(proc.pid, 0)
    took = time.monotonic() - began
    killer.cancel()
    proc.returncode = os.waitstatus_to_exitcode(status)
    out, err = proc.communicate()
    assert proc.returncode == 30, out + err
    error = json.loads(out)["error"]
    # Which limit comes first depends on how fast the processor builds: about
    # 600 MB in the ten seconds here, so a faster one meets the 1 GiB first.
    assert error["reason"] == "jq_eval_error", error
    assert "exceeded its time limit" in error["message"] or "exceeded its memory limit" in error["message"], error
    if os.environ.get("SELLBOX_SANITIZED"):
        return  # several times slower, and the sanitizer's quarantine grows with it
    # The limit is ten seconds of the filter's processor time; the wall time
    # is the killer's minute, however busy the machine.
    assert usage.ru_utime + usage.ru_stime < 15, (usage.ru_utime, usage.ru_stime, took)
    # Unbounded, the filter passes 2 GB within a minute; the memory limit is
    # 1 GiB over the start, checked between slices of the filter's work.
    assert usage.ru_maxrss < 1200 * 1024, usage.ru_maxrss


def test_reading_an_input_that_was_never_given_is_a_filter_error(sellbox):
    # libjq leaves its input callback unset; the program sets none, so `_input`
    # ends the filter instead of calling whatever the memory held.
    r = sellbox.run("version", "--format", "json", "--jq", "_input")
    assert r.returncode == 30, r.stdout + r.stderr
    assert json.loads(r.stdout)["error"]["reason"] == "jq_eval_error"


def test_debug_and_stderr_write_to_standard_error(sellbox):
    r = sellbox.run("version", "--format", "json", "--jq", "[1,2] | debug | stderr | length")
    assert (r.returncode, r.stdout) == (0, "2\n"), r.stderr
    assert '["DEBUG:",[1,2]]' in r.stderr and "[1,2]" in r.stderr
