"""Helpers the end-to-end tests share: running the binary in a workspace with
a fake's environment, killing such a run at a chosen point, reading a
successful or a failed envelope, and reading a produced workbook with zipfile alone."""

import contextlib
import json
import os
import pathlib
import re
import resource
import shutil
import signal
import socket
import subprocess
import threading
import time
import xml.etree.ElementTree as ET
import zipfile
from http.server import ThreadingHTTPServer


# A sanitized Debug build runs several times slower, and an address-space
# limit leaves it no room for its shadow memory: time bounds scale with it, and
# address-space limits apply to the plain build only. On a loaded machine a
# child that takes milliseconds may wait seconds for a core, so every time
# bound (each subprocess timeout= among them) also scales by
# SELLBOX_TEST_TIMEOUT_FACTOR; `make test` sets it (TEST_TIMEOUT_FACTOR).
SANITIZED = bool(os.environ.get("SELLBOX_SANITIZED"))
TIMEOUT_FACTOR = max(1.0, float(os.environ.get("SELLBOX_TEST_TIMEOUT_FACTOR") or 1))
SLOWDOWN = (10 if SANITIZED else 1) * TIMEOUT_FACTOR
# Runs a tree walk keeps going side by side. They mostly wait: against a
# stand-in gateway that lists no tools, every run waits a second for the
# listing's second pass before the seed catalog stands in. A sanitized run
# works rather than waits.
TREE_WALK_RUNS = 4 if SANITIZED else 16
# Commands that serve until stopped, or poll a task the stand-in gateways
# never finish, until a budget of minutes: a walk over every leaf judges
# nothing of them once they have started, so it waits for them briefly.
LONG_RUNNERS = ("--wait", "optimizeflow apply", "desktop bridge")


def walk_bound(line, bound):
    """The time a tree walk waits for one run of `line` (a command line)."""
    return min(bound, 5 * SLOWDOWN) if any(word in line for word in LONG_RUNNERS) else bound


def address_cap(nbytes):
    """A preexec_fn that limits a child's address space, or None where the
    build under test is sanitized."""
    if SANITIZED:
        return None
    return lambda: resource.setrlimit(resource.RLIMIT_AS, (nbytes, nbytes))


_HELD_PORTS = []


def refused_port():
    """A loopback port that refuses every connection for the rest of this
    worker's life: it stays bound without listening, so no server of a test
    running beside this one can be given it, as it could once it was closed."""
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    _HELD_PORTS.append(s)
    return s.getsockname()[1]


def program(sellbox):
    """The binary's absolute path, for argv lists run from another directory."""
    return str(pathlib.Path(sellbox.binary).resolve())


def run_in(sellbox, fake, ws, argv, timeout=120 * SLOWDOWN, extra_env=None):
    """Runs `argv` in the workspace `ws` with the fake's addresses and keys
    (and `extra_env` on top)."""
    env = dict(sellbox.env, **fake.env(), **(extra_env or {}))
    return subprocess.run(argv, env=env, cwd=str(ws), capture_output=True, text=True, timeout=timeout)


def wait_for(predicate, timeout=60 * SLOWDOWN):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if predicate():
            return
        time.sleep(0.02)
    raise AssertionError("timed out")


def past_the_answers_tick():
    """Waits out the clock tick of the last answer: a process's start is
    known only to the tick (10 ms), and a run begun within it is taken for
    one launched with the write it answered and refused, not sent."""
    time.sleep(0.02)


def cpu_seconds(pid):
    """User and system CPU time the process has used so far."""
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def wait_until_busy(sellbox, proc):
    """Waits until `proc`, a command kept busy by endless work (an endless
    filter), has used well over the CPU time the program takes to start, so
    that a signal reaches the work and not a program still starting: a
    wall-clock guess loses to a loaded machine or a sanitized build."""
    before = resource.getrusage(resource.RUSAGE_CHILDREN)
    subprocess.run([str(sellbox.binary), "version", "--format", "json"], env=sellbox.env, capture_output=True)
    after = resource.getrusage(resource.RUSAGE_CHILDREN)
    busy = 2 * (after.ru_utime + after.ru_stime - before.ru_utime - before.ru_stime) + 0.5
    wait_for(lambda: proc.poll() is not None or cpu_seconds(proc.pid) >= busy)


def identical_runs_at_once(argv, env, cwd, count, answered):
    """Starts `count` identical runs of `argv` at once; the fake holds the
    one write it lets through until `answered` (a threading.Event) is set,
    which happens once all the other runs have ended (or after a minute).
    Returns (exit code, standard output) per run."""
    procs = [subprocess.Popen(argv, env=env, cwd=str(cwd), stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
             for _ in range(count)]
    deadline = time.monotonic() + 60
    while sum(p.poll() is not None for p in procs) < count - 1 and time.monotonic() < deadline:
        time.sleep(0.02)
    answered.set()
    return [(p.wait(timeout=120 * SLOWDOWN), p.communicate()[0]) for p in procs]


def run_killed_when(argv, env, cwd, arrived):
    """Starts `argv` and SIGKILLs its process group once `arrived()` holds
    (something the test sees happen: a call a stand-in holds, a file the run
    wrote); True when killed, False when the run ended first. Waiting for
    the event, not a delay, lands the kill at its point however long the
    run takes to start on a loaded machine."""
    proc = subprocess.Popen(argv, env=env, cwd=str(cwd), stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                            start_new_session=True)
    try:
        wait_for(lambda: arrived() or proc.poll() is not None)
        if proc.poll() is not None:
            return False
        os.killpg(proc.pid, signal.SIGKILL)
        return True
    finally:
        proc.wait(timeout=30 * SLOWDOWN)


def kill_when(sellbox, fake, ws, argv, arrived):
    """Starts `argv` as run_in does and SIGKILLs its process group once
    `arrived()` holds; fails when the run ends before that."""
    killed = run_killed_when(argv, dict(sellbox.env, **fake.env()), ws, arrived)
    assert killed, "the run ended before the kill point"


class CallGate:
    """Holds each call a stand-in receives until the test releases it, so a
    run killed once `held` is above its count before the run dies inside
    that call, never before it went out or after it was answered. Open, it
    holds nothing; `passes` calls go through before it holds again."""

    def __init__(self):
        self._cond = threading.Condition()
        self.arrived = 0
        self.held = 0
        self._released = 0
        self.open = False
        self.passes = 0

    def hold(self):
        """Called by the stand-in inside the call, before it answers."""
        with self._cond:
            self.arrived += 1
            if self.open or self.passes > 0:
                self.passes = max(0, self.passes - 1)
                return
            self.held += 1
            ticket = self.held
            self._cond.notify_all()
            self._cond.wait_for(lambda: self.open or self._released >= ticket, timeout=120 * SLOWDOWN)

    def release(self):
        """Lets every call held so far answer (their runs are gone by then)."""
        with self._cond:
            self._released = self.held
            self.passes = 0
            self._cond.notify_all()

    def opened(self):
        """Holds no call from now on."""
        with self._cond:
            self.open = True
            self._cond.notify_all()


def run_killed_in_call(argv, env, cwd, gate):
    """Starts `argv` and SIGKILLs it while the stand-in holds its call at
    `gate`; False when the run ended without making the call."""
    before = gate.held
    try:
        return run_killed_when(argv, env, cwd, lambda: gate.held > before)
    finally:
        gate.release()


def run_killed_at_seeded_point(argv, env, cwd, rng, gate, *events):
    """Starts `argv` and SIGKILLs it at a point `rng` picks: while the
    stand-in holds its call at `gate`, or once one of `events` holds (each a
    predicate the run meets before that call, such as its claim written;
    one that holds already is passed over). False when the run ended first."""
    live = [event for event in events if not event()]
    pick = rng.randrange(len(live) + 1)
    if pick == len(live):
        return run_killed_in_call(argv, env, cwd, gate)
    try:
        return run_killed_when(argv, env, cwd, live[pick])
    finally:
        gate.release()


@contextlib.contextmanager
def machine_lock(name, timeout=300 * SLOWDOWN):
    """Held by one process of this machine at a time, for what a test needs
    that another run of the suite beside this one would need too (a fixed
    port). The lock is an abstract socket's name, which one bind takes and
    its holder's end frees, so it leaves no file and outlives no run."""
    s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    deadline = time.monotonic() + timeout
    try:
        while True:
            try:
                s.bind("\0sellbox-e2e-" + name)
                break
            except OSError:
                if time.monotonic() > deadline:
                    raise TimeoutError(f"another run held {name} for {timeout:.0f} s")
                time.sleep(0.1)
        yield
    finally:
        s.close()


def office():
    """The LibreOffice program, or None where it is not installed."""
    return shutil.which("soffice") or shutil.which("libreoffice")


# Calc's load settings for workbook and OpenDocument files, 0 recalculating
# always; left as they come, a workbook's cached values are shown as stored.
_OFFICE_RECALC = """<?xml version="1.0" encoding="UTF-8"?>
<oor:items xmlns:oor="http://openoffice.org/2001/registry" xmlns:xs="http://www.w3.org/2001/XMLSchema">
<item oor:path="/org.openoffice.Office.Calc/Formula/Load"><prop oor:name="OOXMLRecalcMode" oor:op="fuse"><value>0</value></prop></item>
<item oor:path="/org.openoffice.Office.Calc/Formula/Load"><prop oor:name="ODFRecalcMode" oor:op="fuse"><value>0</value></prop></item>
</oor:items>
"""


def office_convert(src, target, scratch, recalc=False):
    """`src` converted by LibreOffice to `target` (an extension or a filter
    string) into `scratch`/office-out, which it returns. Each run has a
    profile, home and temporary folder of its own under `scratch`: two runs on
    one profile would meet in one office process, so workers side by side
    would wait on each other or read each other's files. With `recalc` every
    formula is recalculated on load; without it, the office's defaults hold."""
    assert office(), "LibreOffice is a test peer: scripts/install-deps.sh installs its headless packages"
    scratch = pathlib.Path(scratch)
    out, tmp, profile = scratch / "office-out", scratch / "office-tmp", scratch / "office-profile"
    out.mkdir(parents=True, exist_ok=True)
    tmp.mkdir(parents=True, exist_ok=True)
    if recalc:
        (profile / "user").mkdir(parents=True, exist_ok=True)
        (profile / "user" / "registrymodifications.xcu").write_text(_OFFICE_RECALC)
    r = subprocess.run([office(), "-env:UserInstallation=" + profile.as_uri(), "--headless", "--norestore",
                        "--convert-to", target, "--outdir", str(out), str(src)],
                       env={**os.environ, "HOME": str(scratch), "TMPDIR": str(tmp)}, capture_output=True, text=True,
                       timeout=180 * SLOWDOWN)
    assert r.returncode == 0, r.stderr
    return out


def office_csv(book, scratch, every_sheet=False, recalc=False):
    """The rows of `book` (an .xlsx path) as LibreOffice reads them: the
    first sheet's rows, or with `every_sheet` a dict of each sheet's rows by
    name."""
    import csv
    # 44,34,76: comma, double quote, UTF-8 whatever the locale; the last -1
    # writes every sheet to a file of its own.
    fmt = "csv:Text - txt - csv (StarCalc):44,34,76" + (",1,,0,false,true,false,false,false,-1" if every_sheet else "")
    out = office_convert(book, fmt, scratch, recalc=recalc)
    stem = pathlib.Path(book).stem

    def rows(path):
        with open(path, encoding="utf-8", newline="") as f:
            return list(csv.reader(f))

    if not every_sheet:
        return rows(out / (stem + ".csv"))
    return {p.stem[len(stem) + 1:]: rows(p) for p in out.glob(stem + "-*.csv")}


def ok_data(r):
    """The data of a successful envelope; the agent output contract lifts the
    data members to the top, so without `data` they are the other members."""
    assert r.returncode == 0, r.stdout + r.stderr
    doc = json.loads(r.stdout)
    assert doc["success"] is True, doc
    return doc.get("data") or {k: v for k, v in doc.items() if k not in ("success", "meta")}


def poll_until_settled(sellbox, started, env, timeout=30 * SLOWDOWN):
    """The status of a background run, asked by the run's own poll command
    until it is neither started nor running or `timeout` seconds have passed."""
    deadline = time.time() + timeout
    while True:
        r = sellbox.run(*started["poll_command_args"][1:], env=env)
        assert r.returncode == 0, r.stdout + r.stderr
        status = json.loads(r.stdout)
        if status["status"] not in ("started", "running") or time.time() > deadline:
            return status
        time.sleep(0.2)


def data_of(r):
    """The data member of a successful envelope."""
    assert r.returncode == 0, r.stdout + r.stderr
    body = json.loads(r.stdout)
    assert body["success"] is True
    return body["data"]


def lifted_data(r):
    """The members of a successful envelope that the agent output lifts
    beside `success` and `meta`, without those two."""
    assert r.returncode == 0, r.stdout + r.stderr
    doc = json.loads(r.stdout)
    assert doc.pop("success") is True
    doc.pop("meta", None)
    return doc


def error_of(r):
    """The error of a failed envelope; the exit is the caller's to check."""
    body = json.loads(r.stdout)
    assert body["success"] is False, r.stdout
    return body["error"]


def error_with(r, code=None, reason=None, subreason=None, message=None):
    """The error of a failed run, checked: its exit code (any but 0 where
    none is given), an envelope that reports no success and, where each is
    given, its reason, its subreason and a text its message holds."""
    if code is None:
        assert r.returncode != 0, r.stdout + r.stderr
    else:
        assert r.returncode == code, r.stdout + r.stderr
    err = error_of(r)
    if reason is not None:
        assert err["reason"] == reason, err
    if subreason is not None:
        assert err.get("subreason") == subreason, err
    if message is not None:
        assert message in err["message"], err
    return err


def outcome_named_in_help(sellbox, path, status):
    """A result with `status` that a command prints with exit 0 is one its
    help names as an outcome: `sellbox <path> --help` says so."""
    r = sellbox.run(*path, "--help")
    assert r.returncode == 0, r.stdout + r.stderr
    text = " ".join(r.stdout.split())
    assert f'"{status}"' in text and "is an outcome, not a failure" in text and "exits 0" in text, r.stdout


def reported_failure(r, reason="command_reported_failure", exit_code=1):
    """The result of a command whose own payload reported a failure: the
    process exit, the error envelope and its details (the payload) agree."""
    assert r.returncode == exit_code, r.stdout + r.stderr
    doc = json.loads(r.stdout)
    assert doc["success"] is False, doc
    assert doc["error"]["reason"] == reason, doc
    assert doc["error"]["exit_code"] == exit_code, doc
    return doc["error"]["details"]


# What npm prints when the network, not the project, is why an install failed.
_REGISTRY_TROUBLE = ("ETIMEDOUT", "ECONNRESET", "ECONNREFUSED", "EAI_AGAIN", "ENOTFOUND", "ENETUNREACH",
                     "socket hang up", "network")


def npm_registry_usable():
    """npm and npx are installed and the public registry answers a package's
    metadata in good time (a port that accepts connections may still never
    answer)."""
    import urllib.request
    if shutil.which("npm") is None or shutil.which("npx") is None:
        return False
    try:
        with urllib.request.urlopen("https://registry.npmjs.org/vite/latest", timeout=15) as reply:
            return reply.status == 200 and b'"version"' in reply.read(1 << 20)
    except Exception:  # any failure to fetch means the registry cannot be used from here
        return False


def install_from_registry(site, project, timeout):
    """site-install of a project whose packages come from the public registry.
    An install the network stopped (the run timed out, or npm names a network
    error) is skipped with what npm said: the machine's fault, not the
    program's. Any other failure fails the test."""
    import pytest
    r = site.run("site-install", "--cwd", str(project), timeout=timeout)
    if r.returncode != 0:
        try:
            details = json.loads(r.stdout)["error"]["details"]
        except (ValueError, KeyError, TypeError):
            details = None
        if isinstance(details, dict) and details.get("code") == "INSTALL_FAILED":
            said = details.get("stderrTail", "") + details.get("stdoutTail", "")
            if details.get("timedOutAfterSeconds") or any(mark in said for mark in _REGISTRY_TROUBLE):
                pytest.skip("npm could not fetch the packages from the registry: " + said[-400:])
    return ok_data(r)


XLSX_NS = {"m": "http://schemas.openxmlformats.org/spreadsheetml/2006/main"}


class LoopbackHTTP:
    """A threading HTTP server on 127.0.0.1, at a port the system picks,
    serving `handler` on a daemon thread until `stop`."""

    def __init__(self, handler, daemon_threads=False):
        self.server = ThreadingHTTPServer(("127.0.0.1", 0), handler)
        self.server.daemon_threads = daemon_threads
        threading.Thread(target=self.server.serve_forever, daemon=True).start()

    def url(self, path=""):
        return "http://127.0.0.1:%d%s" % (self.server.server_address[1], path)

    def stop(self):
        self.server.shutdown()
        self.server.server_close()


def send_json(handler, status, data):
    """Answers the request an http.server handler is serving: `status` and
    the encoded JSON `data`, with its type and length."""
    handler.send_response(status)
    handler.send_header("Content-Type", "application/json")
    handler.send_header("Content-Length", str(len(data)))
    handler.end_headers()
    handler.wfile.write(data)


def read_xlsx_sheet(path):
    """Sheet names, the first sheet's XML root and its rows, each a dict from
    column letters to the cell's text (shared, inline or stored value)."""
    m = f"{{{XLSX_NS['m']}}}"
    with zipfile.ZipFile(path) as z:
        book = ET.fromstring(z.read("xl/workbook.xml"))
        names = [s.get("name") for s in book.find("m:sheets", XLSX_NS)]
        shared = []
        if "xl/sharedStrings.xml" in z.namelist():
            for si in ET.fromstring(z.read("xl/sharedStrings.xml")).findall("m:si", XLSX_NS):
                shared.append("".join(t.text or "" for t in si.iter(f"{m}t")))
        sheet = ET.fromstring(z.read("xl/worksheets/sheet1.xml"))
    rows = []
    for row in sheet.find("m:sheetData", XLSX_NS):
        cells = {}
        for c in row.findall("m:c", XLSX_NS):
            col = re.match(r"[A-Z]+", c.get("r")).group(0)
            v = c.find("m:v", XLSX_NS)
            if c.get("t") == "inlineStr":
                cells[col] = "".join(t.text or "" for t in c.iter(f"{m}t"))
            elif v is not None:
                cells[col] = shared[int(v.text)] if c.get("t") == "s" else v.text
        rows.append(cells)
    return names, sheet, rows


def checked_build_stamp(stamp):
    """Asserts that a version stamp {version, commit, built} is the one a build
    of this checkout takes from git (or the unstamped defaults outside git),
    and returns it. The commit may be an earlier one of the checkout: a build
    stamps the commit it was configured at."""
    root = pathlib.Path(__file__).resolve().parents[2]

    def git(*args):
        r = subprocess.run(["git", "-C", str(root), *args], capture_output=True, text=True,
                           env={**os.environ, "TZ": "UTC"})
        return r.stdout.strip() if r.returncode == 0 else None

    if git("rev-parse", "HEAD") is None:
        assert stamp == {"version": "dev", "commit": "none", "built": "unknown"}, stamp
        return stamp
    assert re.fullmatch(r"[0-9a-f]{12}", stamp["commit"]), stamp
    assert git("cat-file", "-t", stamp["commit"]) == "commit", stamp
    assert stamp["built"] == git("log", "-1", "--format=%cd", "--date=format-local:%Y-%m-%dT%H:%M:%SZ",
                                 stamp["commit"]), stamp
    tag = git("describe", "--tags", "--match", "v[0-9]*", "--abbrev=0", stamp["commit"])
    if tag is None:
        assert stamp["version"] == "0.0.0-dev", stamp
    else:
        assert stamp["version"].split("+")[0] == tag.removeprefix("v"), stamp
    return stamp


def claim_stands(path):
    """Whether the claim at `path` is of a write that may have gone out: a
    claim still in its deciding phase sent nothing and goes by itself."""
    try:
        return json.loads(path.read_text()).get("phase") != "deciding"
    except FileNotFoundError:
        return False


def exit_table():
    """The exit-code table of docs/reference.md: code -> the reason words of
    its row."""
    reference = pathlib.Path(__file__).resolve().parents[2] / "docs" / "reference.md"
    text = reference.read_text("utf-8").split("\n## Exit codes\n", 1)[1]
    rows = {}
    for code, reasons in re.findall(r"^\| (\d+) \| [^|]* \|([^\n]*)\|$", text, re.M):
        rows[int(code)] = set(re.findall(r"`([a-z0-9_]+)`", reasons))
    return rows
