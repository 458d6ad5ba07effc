#!/usr/bin/python3
"""Times tool commands against baselines in one run, over the 206-tool
built-in catalog served by a loopback stand-in of the gateway. A benchmark,
not a test.

    bench/tool_call.py BINARY [EARLIER_BINARY]

(a) a dry run of a tool command vs `jq -c .` over the same catalog file
    (aim: no slower);
(b) a real call, with the catalog cache warm, vs `curl` making the same
    requests in one process: the listing, then the call (aim: within 1.5x
    of its wall time, at most its instructions);
(c) the dry run vs `curl` fetching the listing alone (aim: within 1.5x);
(d) a group's `--help` vs `curl` fetching the listing alone (aim: within 1.5x);
(e) a workflow command that makes one tool call (a one-page
    `fetch-conversations`) vs that tool call made directly (aim: within 1.3x),
    on a quiet disk and then on a busy one: a thread of this bench writes
    and flushes 4 MiB after 4 MiB in the same directory meanwhile, so every
    flush the workflow makes waits its turn;
(f) a warm write call (`send-msg`, claimed before it is sent) vs the same
    call without a claim (the same tool under a read-only name, so the same
    request and answer), both pinned to one core (taskset): a core to
    themselves, and another shared with one busy process the bench starts
    for the whole row, the two in turns pair by pair; one fsync of the claims folder after a create is timed beside
    each pair, in a process pinned to the same core. The claim's extra (everything the claimed call does beyond
    its twin: the claim, the kept answer, the settle; the median of the
    pairs' differences) is printed as a multiple of that flush (aim: within
    2x of it on the free core), and on the shared core as a multiple of the
    free-core extra (aim: within 2x).

Each sample is one spawn, the commands of a row taken in turns so that a
change in the machine's load touches them alike; the medians and their ratio
are printed, then the instructions of one run of each as callgrind counts
them (skipped without valgrind, or with INSTRUCTIONS=0), which do not depend on the load. An earlier
build given as well is measured in the same run, side by side.

The stand-in answers each request in one write: a reply written as headers
and body apart can wait out a delayed ACK, which would swamp the figures."""

import contextlib
import datetime
import json
import os
import pathlib
import re
import shutil
import statistics
import subprocess
import sys
import tempfile
import threading
import time

import loopback

ROOT = pathlib.Path(__file__).resolve().parents[1]
SEED = ROOT / "src" / "backend" / "kestrel" / "seed_tools.json"
TOOL = ["ulvo", "qk", "query-recent-conversation", "--limitTimeStamp", "1765000000000", "--count", "5",
        "--format", "json"]
GROUP_HELP = ["ulvo", "qk", "--help"]


class StandIn(loopback.LoopbackServer):
    """Keep-alive HTTP/1.1 over loopback; replies are fixed bytes per method and path."""

    def __init__(self, replies):
        self.replies = replies  # (method, path) -> body bytes
        self.bodies = {}        # (method, path) -> last request body
        super().__init__()

    def respond(self, method, path, body):
        self.bodies[(method, path)] = body
        reply = self.replies.get((method, path))
        return None if reply is None else (200, reply)


def spawn_ns(argv, env, actions, prepare=None):
    if prepare:
        prepare()
    t0 = time.perf_counter_ns()
    pid = os.posix_spawn(argv[0], argv, env, file_actions=actions)
    _, status = os.waitpid(pid, 0)
    elapsed = time.perf_counter_ns() - t0
    if os.waitstatus_to_exitcode(status) != 0:
        sys.exit(f"{' '.join(argv)} failed with status {status}")
    return elapsed


def medians_ns(commands, runs, env):
    """The median wall time of each (argv, prepare[, env]) command, sampled in turns."""
    devnull = os.open(os.devnull, os.O_WRONLY)
    actions = [(os.POSIX_SPAWN_DUP2, devnull, 1), (os.POSIX_SPAWN_DUP2, devnull, 2)]
    samples = [[] for _ in commands]
    for _ in range(runs):
        for i, (argv, prepare, *own) in enumerate(commands):
            samples[i].append(spawn_ns(argv, own[0] if own else env, actions, prepare))
    os.close(devnull)
    return [statistics.median(s) for s in samples]


def median_ns(argv, runs, env):
    return medians_ns([(argv, None)], runs, env)[0]


def instructions(argv, env, prepare=None):
    """Instructions of one run as callgrind counts them; None without valgrind."""
    valgrind = shutil.which("valgrind")
    if valgrind is None or os.environ.get("INSTRUCTIONS") == "0":
        return None
    if prepare:
        prepare()
    run = subprocess.run([valgrind, "--tool=callgrind", "--callgrind-out-file=/dev/null", *argv], env=env,
                         stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True, check=False)
    found = re.search(r"Collected\s*:\s*(\d+)", run.stderr)
    return int(found.group(1)) if found else None


class BusyDisk:
    """Writes and flushes 4 MiB after 4 MiB into `directory` until stopped."""

    def __init__(self, directory):
        self.path = os.path.join(directory, "busy.bin")
        self.done = threading.Event()
        self.thread = threading.Thread(target=self.run, daemon=True)

    def run(self):
        chunk = os.urandom(4 << 20)
        with open(self.path, "wb") as f:
            while not self.done.is_set():
                f.seek(0)
                f.write(chunk)
                f.flush()
                os.fsync(f.fileno())

    def __enter__(self):
        self.thread.start()
        return self

    def __exit__(self, *_):
        self.done.set()
        self.thread.join()
        os.unlink(self.path)


def report(title, aim, rows, runs, env, limit=None):
    """rows: (label, argv, prepare, env); the first row is the baseline. With
    `limit`, each row after the first says whether its time ratio is within it."""
    times = medians_ns([(argv, prepare, own) for _, argv, prepare, own in rows], runs, env)
    counts = [instructions(argv, own, prepare) for _, argv, prepare, own in rows]
    print(f"{title} (aim: {aim})")
    print(f"  {'':48} {'median':>11} {'ratio':>7} {'instructions':>14} {'ratio':>7}")
    for i, ((label, *_), ns, count) in enumerate(zip(rows, times, counts)):
        shown = f"{count:14,} {count / counts[0]:6.2f}x" if count and counts[0] else f"{'(no valgrind)':>14}"
        verdict = ""
        if limit is not None and i > 0:
            verdict = "  met" if ns / times[0] <= limit else "  not met"
        print(f"  {label[-48:]:48} {ns / 1e6:8.3f} ms {ns / times[0]:6.2f}x {shown}{verdict}")
    print()


# The write the claim guards, and its twin the program does not take for a
# write: the same schema under a read-only name.
WRITE = ["ulvo", "qk", "send-msg", "--yes", "--sendRequest",
         '{"receiverZelID":[20056789],"content":"hi","chatToken":"tok"}', "--format", "json"]
UNCLAIMED_NAME = "query_msg_bench_twin"


def unclaimed_twin(tools):
    """A copy of send_msg under a read-only name."""
    send = next(t for t in tools if t["name"] == "send_msg")
    twin = json.loads(json.dumps(send))
    twin["name"] = UNCLAIMED_NAME
    twin["_meta"]["aggregator_original_tool_name"] = UNCLAIMED_NAME
    return twin


# One flush timed in a process of its own on the calls' core: a flush's
# cost includes waking the process that waits for it, and a process pinned
# to one core wakes there, as the claimed call does.
FLUSH_CHILD = r"""
import os, sys, time
folder = sys.argv[1]
name = os.path.join(folder, f".bench-flush-{os.getpid()}")
fd = os.open(name, os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o600)
os.write(fd, b"x" * 300)
os.close(fd)
dfd = os.open(folder, os.O_RDONLY | os.O_DIRECTORY)
t0 = time.perf_counter_ns()
os.fsync(dfd)
elapsed = time.perf_counter_ns() - t0
os.close(dfd)
os.unlink(name)
print(elapsed)
"""


def flush_after_create_ns(folder, pin):
    """One fsync of `folder` right after a small file is created in it, as a
    claim is, by a process pinned as the calls are: the time of the fsync
    alone."""
    done = subprocess.run([*pin, sys.executable, "-c", FLUSH_CHILD, folder], capture_output=True, text=True,
                          check=True)
    return int(done.stdout)


def claim_pairs(conditions, runs, folder):
    """Per pair (unclaimed, claimed) taken in turns, with one folder flush
    after a create measured beside each, under each condition (its rows and
    the core they are pinned to) in turn within every round, so that
    whatever the disk and the machine do over the run weighs on each
    condition alike. Per condition: the medians of each, of the claim's
    extra (claimed minus unclaimed, pair by pair) and of the flush."""
    devnull = os.open(os.devnull, os.O_WRONLY)
    actions = [(os.POSIX_SPAWN_DUP2, devnull, 1), (os.POSIX_SPAWN_DUP2, devnull, 2)]
    samples = [([], [], [], []) for _ in conditions]
    for _ in range(runs):
        for (rows, pin), (plain, claimed, extra, flush) in zip(conditions, samples):
            (_, a, _, own_a), (_, b, prepare, own_b) = rows
            # The core's caches were the other condition's a moment ago: one
            # spawn, not counted, warms them for the pair as the pair before
            # it on the same core would.
            spawn_ns(a, own_a, actions)
            plain.append(spawn_ns(a, own_a, actions))
            claimed.append(spawn_ns(b, own_b, actions, prepare))
            extra.append(claimed[-1] - plain[-1])
            flush.append(flush_after_create_ns(folder, pin))
    os.close(devnull)
    return [[statistics.median(x) for x in four] for four in samples]


def report_claim_cost(binary, env, home, runs):
    """(f): the claimed write beside the same call unclaimed, both pinned to
    one core, on a core of their own and on one shared with one busy
    process, in turns; the claim's extra beside one folder flush after a
    create."""
    listed = subprocess.run([binary, "ulvo", "qk", "--help"], env=env, capture_output=True, text=True, check=True)
    found = re.search(r"^\s+(\S*bench-twin\S*)\s", listed.stdout, re.M)
    if not found:
        sys.exit("the unclaimed twin of send-msg is not in the catalog")
    unclaimed = ["ulvo", "qk", found.group(1), *WRITE[4:]]
    claims = os.path.join(env["SELLBOX_CONFIG_DIR"], "write-claims")

    def forget():
        # The same write asked again within seconds is answered by the
        # kept answer, not sent: each sample starts without it.
        for name in os.listdir(claims) if os.path.isdir(claims) else []:
            os.unlink(os.path.join(claims, name))

    # The cores: the last this bench may use is shared with the busy process
    # for the whole row; the one before it is left free. A process stopped
    # and let run again is favoured by the scheduler for a while, so the busy
    # process is never paused: the two conditions differ by core instead.
    cores = sorted(os.sched_getaffinity(0))
    if len(cores) < 2:
        sys.exit("row (f) needs two cores: one free, one shared with a busy process")
    shared_core, free_core = str(cores[-1]), str(cores[-2])
    taskset = shutil.which("taskset")
    if taskset is None:
        sys.exit("taskset is needed to pin row (f) to one core")
    conditions = []
    for core in (free_core, shared_core):
        pin = [taskset, "-c", core]
        rows = [("send-msg without a claim", [*pin, binary, *unclaimed], None, env),
                ("send-msg claimed", [*pin, binary, *WRITE], forget, env)]
        conditions.append((rows, pin))
    subprocess.run([*conditions[0][1], binary, *WRITE], env=env, stdout=subprocess.DEVNULL, check=True)  # the folder
    forget()
    print(f"claimed warm write vs the same call unclaimed, both pinned to one core: core {free_core} free, core "
          f"{shared_core} shared with one busy process, in turns (medians of {runs} pairs)")
    spinner = subprocess.Popen([taskset, "-c", shared_core, sys.executable, "-c", "while True: pass"])
    try:
        time.sleep(0.2)  # running before the first pair
        measured = claim_pairs(conditions, runs, claims)
    finally:
        spinner.kill()
        spinner.wait()
    free_extra = None
    for (title, busy), (plain, claimed, extra, flush) in zip(
            (("core free", False), ("core shared with one busy process", True)), measured):
        print(f"  {title}:")
        print(f"    {'send-msg without a claim':44} {plain / 1e6:8.3f} ms")
        print(f"    {'send-msg claimed':44} {claimed / 1e6:8.3f} ms")
        print(f"    {'one folder fsync after a create':44} {flush / 1e6:8.3f} ms")
        print(f"    claim's extra {extra / 1e6:+.3f} ms = {extra / flush:.2f}x one flush", end="")
        if not busy:
            free_extra = extra
            print(f"; aim within 2x of one flush: {'met' if extra <= 2 * flush else 'not met'}")
        else:
            ratio = extra / free_extra if free_extra and free_extra > 0 else float("inf")
            verdict = "met" if extra <= 2 * max(free_extra, 0) else "not met"
            print(f" = {ratio:.2f}x the free-core extra; aim within 2x of it: {verdict}")
    print()


def main():
    binaries = [os.path.abspath(b) for b in (sys.argv[1:] or ["build/cmd/sellbox/sellbox"])]
    runs = int(os.environ.get("RUNS", "40"))
    tools = json.loads(SEED.read_text())["tools"]
    tools = [*tools, unclaimed_twin(tools)]
    # A complete listing (total matches), so the first call leaves a warm cache.
    server = StandIn({
        ("GET", "/mcp/proxy/tools"): json.dumps({"success": True, "data": {"tools": tools,
                                                                           "total": len(tools)}}).encode(),
        ("POST", "/mcp/proxy"): json.dumps({"success": True,
                                            "data": {"conversations": [], "hasMore": False}}).encode(),
        ("POST", "/trace"): b"{}",
    })
    server.start()
    try:
        with tempfile.TemporaryDirectory() as home:
            env = loopback.sellbox_env(server.url, home)
            # Each build keeps its own configuration directory: the compiled
            # catalog is tied to the build that wrote it, so two builds
            # sharing one would each recompose it every time.
            envs = [dict(env, SELLBOX_CONFIG_DIR=os.path.join(home, f"config{i}")) for i in range(len(binaries))]
            jq = ["/usr/bin/jq", "-c", ".", str(SEED)]
            # The first real call warms the catalog cache; its body is what curl sends.
            for binary, own in zip(binaries, envs):
                median_ns([binary, *TOOL], 3, own)
            body_file = os.path.join(home, "body.json")
            pathlib.Path(body_file).write_bytes(server.bodies[("POST", "/mcp/proxy")])
            auth = ["-H", "Authorization: Bearer test-token"]
            curl_listing = ["/usr/bin/curl", "-s", "-o", "/dev/null", *auth, "-H", "Accept: application/json",
                            server.url + "/mcp/proxy/tools"]
            curl_both = [*curl_listing, "--next", "-s", "-o", "/dev/null", "-X", "POST", *auth,
                         "-H", "Content-Type: application/json", "--data-binary", "@" + body_file,
                         server.url + "/mcp/proxy"]
            # The workflow starts afresh every time (its resume state is
            # removed first), over yesterday in business time, which lies in
            # its rolling window.
            out_dir = os.path.join(home, "conversations")
            yesterday = (datetime.datetime.now(datetime.timezone(datetime.timedelta(hours=8))) -
                         datetime.timedelta(days=1)).strftime("%Y-%m-%d")
            workflow = ["workflow", "chat-analysis", "fetch-conversations", "--account-ids", "123",
                        "--start-date", yesterday, "--end-date", yesterday, "--max-pages", "1",
                        "--output-dir", out_dir]
            fresh = lambda: shutil.rmtree(out_dir, ignore_errors=True)  # noqa: E731

            def ours(label, words, prepare=None):
                return [(f"{label} ({'earlier' if i else 'this'} build)" if len(binaries) > 1 else label,
                         [b, *words], prepare, own) for i, (b, own) in enumerate(zip(binaries, envs))]

            for argv in (jq, curl_listing, curl_both):
                median_ns(argv, 5, env)  # warm the page cache
            report("dry run vs jq over the catalog file", "no slower",
                   [("jq -c . seed_tools.json", jq, None, env), *ours("sellbox tool --dry-run", [*TOOL, "--dry-run"])],
                   runs, env)
            report("warm read-only tool call vs curl making the same two requests",
                   "within 1.5x of its wall time, at most its instructions",
                   [("curl GET listing + POST call", curl_both, None, env), *ours("sellbox tool call", TOOL)],
                   runs, env)
            report("dry run vs curl fetching the listing", "within 1.5x",
                   [("curl GET listing", curl_listing, None, env),
                    *ours("sellbox tool --dry-run", [*TOOL, "--dry-run"])], runs, env)
            report("group help vs curl fetching the listing", "within 1.5x",
                   [("curl GET listing", curl_listing, None, env), *ours("sellbox ulvo qk --help", GROUP_HELP)],
                   runs, env)
            workflow_rows = [("sellbox tool call", [binaries[0], *TOOL], None, envs[0]),
                             *ours("workflow fetch-conversations", workflow, fresh)]
            report("one-page workflow fetch vs the same tool call made directly", "within 1.3x",
                   workflow_rows, runs, env, limit=1.3)
            with BusyDisk(home):
                report("the same on a busy disk", "within 1.3x", workflow_rows, runs, env, limit=1.3)
            report_claim_cost(binaries[0], envs[0], home, runs)
    finally:
        server.shutdown()


if __name__ == "__main__":
    main()
