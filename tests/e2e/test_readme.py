"""The README's commands run as written. Every fenced block it marks runnable
(the marks are described in docs/building.md) runs from the project root
against the stand-in gateway the README starts, each line exiting as its
text says, and the first call prints the envelope the README shows; `make
first-call` (scripts/first_call.sh) makes the same call and leaves nothing
behind."""

import json
import os
import re
import shlex
import signal
import subprocess
import sys
import time
import urllib.parse

import pytest

from conftest import ROOT
from e2e_support import SLOWDOWN

README = ROOT / "README.md"
STAND_IN = ROOT / "tests" / "e2e" / "fake_gateway.py"
PROGRAM = "build/cmd/sellbox/sellbox"
# A mark, then the fenced block right after it.
BLOCK = re.compile(r"^<!-- (runnable|runnable: serves|prints) -->\n```(\w+)\n(.*?)^```$", re.M | re.S)
EXIT = re.compile(r"#\s*exit (\d+)\b")


def marked_blocks():
    """(mark, language, text) of every marked block, in the README's order."""
    return BLOCK.findall(README.read_text("utf-8"))


def commands(text):
    """The block's command lines; a line ending in a backslash goes on."""
    return [line for line in re.split(r"(?<!\\)\n", text.strip()) if line.strip()]


def as_run(line, program):
    """The line with the README's program path standing for the one under test."""
    return re.sub(r"(\$PWD/)?" + re.escape(PROGRAM), lambda _: str(program), line)


def exports_of(lines):
    """The variables of `export A=B C=D` lines."""
    env = {}
    for line in lines:
        words = shlex.split(line)
        assert words[0] == "export", line
        env.update(word.split("=", 1) for word in words[1:])
    return env


def read_exports(process, count=2):
    lines = []
    while len(lines) < count:
        line = process.stdout.readline()
        assert line, f"the stand-in ended before printing its export lines: {lines}"
        if line.startswith("export "):
            lines.append(line)
    return exports_of(lines)


def same_envelope(printed, shown, url):
    """The printed envelope is the README's, the stand-in's address aside."""
    got, want = json.loads(printed), json.loads(shown)
    assert got["meta"]["endpoint"].startswith(url + "/"), (got["meta"]["endpoint"], url)
    got["meta"]["endpoint"] = want["meta"]["endpoint"]
    assert got == want


def test_every_runnable_block_runs_as_the_readme_says(sellbox, tmp_path):
    blocks = marked_blocks()
    serving = [text for mark, _, text in blocks if mark == "runnable: serves"]
    runnable = [(i, text) for i, (mark, lang, text) in enumerate(blocks) if mark == "runnable"]
    assert len(serving) == 1 and runnable, "the README's first call and its runnable blocks are marked"
    assert all(lang == "sh" for mark, lang, _ in blocks if mark != "prints")

    bin_dir = tmp_path / "bin"
    bin_dir.mkdir()
    (bin_dir / "sellbox").symlink_to(sellbox.binary.resolve())
    env = {"PATH": f"{bin_dir}:{os.environ.get('PATH', '/usr/bin:/bin')}", "HOME": str(sellbox.home),
           "LANG": "C.UTF-8", "TMPDIR": str(sellbox.work)}

    (line,) = commands(serving[0])
    stand_in = subprocess.Popen(["bash", "-c", "exec " + line], cwd=ROOT, env=env, text=True,
                                stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    try:
        exports = read_exports(stand_in)
        url, config = exports["TARVO_LOCAL_GATEWAY_URL"], exports["SELLBOX_CONFIG_DIR"]
        env.update(exports)
        outputs = {}
        for index, text in runnable:
            for line in commands(text):
                if line.startswith("make "):
                    continue  # make demo and make first-call have tests of their own; make test runs them all
                expected = int(EXIT.search(line).group(1)) if EXIT.search(line) else 0
                r = subprocess.run(["bash", "-c", as_run(line, sellbox.binary.resolve())], cwd=ROOT, env=env,
                                   capture_output=True, text=True, timeout=120 * SLOWDOWN)
                assert r.returncode == expected, (line, r.stdout, r.stderr)
                outputs[index] = r.stdout
        shown = [(i, text) for i, (mark, _, text) in enumerate(blocks) if mark == "prints"]
        assert shown, "the README shows the first call's envelope"
        for index, text in shown:
            before = max(i for i, _ in runnable if i < index)
            same_envelope(outputs[before].strip().splitlines()[-1], text, url)
    finally:
        stand_in.send_signal(signal.SIGINT)
        try:
            code = stand_in.wait(timeout=30 * SLOWDOWN)
        except subprocess.TimeoutExpired:
            stand_in.kill()
            raise
        errors = stand_in.stderr.read()
        stand_in.stdout.close()
        stand_in.stderr.close()
    assert code == 0, errors
    assert not os.path.exists(config)
    assert stand_in.pid not in _listeners(_port(url))


def test_make_first_call_makes_the_readme_call_and_leaves_nothing(sellbox, tmp_path):
    tmp = tmp_path / "tmp"
    tmp.mkdir()
    r = subprocess.run([str(ROOT / "scripts" / "first_call.sh"), str(sellbox.binary.resolve())],
                       env={"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "HOME": str(sellbox.home),
                            "LANG": "C.UTF-8", "TMPDIR": str(tmp)},
                       capture_output=True, text=True, timeout=120 * SLOWDOWN)
    assert r.returncode == 0, r.stdout + r.stderr
    lines = r.stdout.strip().splitlines()
    url = exports_of([line for line in lines if line.startswith("export ")])["TARVO_LOCAL_GATEWAY_URL"]
    (shown,) = [text for mark, _, text in marked_blocks() if mark == "prints"]
    same_envelope(lines[-1], shown, url)
    # The stand-in is stopped and its configuration folder and the script's scratch are gone.
    assert not _ours_listening(url, tmp)
    assert list(tmp.iterdir()) == []


@pytest.mark.parametrize("after", [0.0, 0.2, 0.45])
def test_a_ctrl_c_as_make_first_call_ends_leaves_nothing(sellbox, tmp_path, after):
    """A Ctrl-C from the terminal (SIGINT to the whole group, twice, as an
    impatient hand gives it) once the answer is printed, while the script
    and the stand-in clean up, still leaves neither their folders nor a
    server behind."""
    tmp = tmp_path / "tmp"
    tmp.mkdir()
    proc = subprocess.Popen([str(ROOT / "scripts" / "first_call.sh"), str(sellbox.binary.resolve())],
                            env={"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "HOME": str(sellbox.home),
                                 "LANG": "C.UTF-8", "TMPDIR": str(tmp)},
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, start_new_session=True)
    url = None
    try:
        for line in proc.stdout:
            if line.startswith("export TARVO_LOCAL_GATEWAY_URL="):
                url = exports_of([line])["TARVO_LOCAL_GATEWAY_URL"]
            if line.startswith('{"data"'):
                break
        time.sleep(after)
        for _ in range(2):
            try:
                os.killpg(proc.pid, signal.SIGINT)
            except ProcessLookupError:
                break
            time.sleep(0.05)
        proc.wait(timeout=30 * SLOWDOWN)
    finally:
        if proc.poll() is None:
            os.killpg(proc.pid, signal.SIGKILL)
        proc.communicate()
    assert url and not _ours_listening(url, tmp)
    # The stand-in may still be finishing in the background after the script.
    deadline = time.monotonic() + 10 * SLOWDOWN
    while list(tmp.iterdir()) and time.monotonic() < deadline:
        time.sleep(0.1)
    assert list(tmp.iterdir()) == []


def _port(url):
    return urllib.parse.urlsplit(url).port


def _ours_listening(url, tmp):
    """The processes of a run given `tmp` as TMPDIR that still listen on the
    port of `url`: once the stand-in is gone the port is free to any other
    test's server, which does not count."""
    return [pid for pid in _listeners(_port(url)) if _carries_tmpdir(pid, tmp)]


def _carries_tmpdir(pid, tmp):
    mark = f"TMPDIR={tmp}".encode()
    try:
        with open(f"/proc/{pid}/environ", "rb") as f:
            env = f.read().split(b"\0")
    except OSError:
        return False
    return any(var == mark or var.startswith(mark + b"/") for var in env)


def _listeners(port):
    """The processes that hold a socket listening on TCP `port`."""
    inodes = set()
    for table in ("/proc/net/tcp", "/proc/net/tcp6"):
        try:
            with open(table) as f:
                rows = f.read().splitlines()[1:]
        except OSError:
            continue
        for row in rows:
            fields = row.split()
            if len(fields) > 9 and fields[3] == "0A" and int(fields[1].rsplit(":", 1)[1], 16) == port:
                inodes.add(fields[9])
    found = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            fds = os.listdir(f"/proc/{entry}/fd")
        except OSError:
            continue
        links = []
        for fd in fds:
            try:
                links.append(os.readlink(f"/proc/{entry}/fd/{fd}"))
            except OSError:
                pass  # closed since the listing
        if any(link.startswith("socket:[") and link[8:-1] in inodes for link in links):
            found.append(int(entry))
    return found


def _lingering(tmp):
    """The processes that still carry `tmp` as their TMPDIR (the script's
    children and theirs, whichever session they are in)."""
    mark = f"TMPDIR={tmp}".encode()
    found = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/environ", "rb") as f:
                env = f.read().split(b"\0")
        except OSError:
            continue
        if any(var == mark or var.startswith(mark + b"/") for var in env):
            found.append(int(entry))
    return found


def _first_call_stopped_at(sellbox, tmp, after):
    """Runs scripts/first_call.sh with its own TMPDIR, gives it a Ctrl-C
    (SIGINT to its group, as a terminal does) `after` seconds in, and
    returns what was wrong once it ended."""
    tmp.mkdir()
    proc = subprocess.Popen([str(ROOT / "scripts" / "first_call.sh"), str(sellbox.binary.resolve())],
                            env={"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "HOME": str(sellbox.home),
                                 "LANG": "C.UTF-8", "TMPDIR": str(tmp)},
                            stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, start_new_session=True)
    faults = []
    try:
        time.sleep(after)
        try:
            os.killpg(proc.pid, signal.SIGINT)
        except ProcessLookupError:
            pass
        started = time.monotonic()
        try:
            out, _ = proc.communicate(timeout=5 * SLOWDOWN)
        except subprocess.TimeoutExpired:
            faults.append("still running 5 s after the Ctrl-C")
            os.killpg(proc.pid, signal.SIGKILL)
            out, _ = proc.communicate()
        if time.monotonic() - started > 5 * SLOWDOWN and not faults:
            faults.append("ended more than 5 s after the Ctrl-C")
    finally:
        if proc.poll() is None:
            os.killpg(proc.pid, signal.SIGKILL)
            proc.communicate()
    left = sorted(p.name for p in tmp.iterdir())
    if left:
        faults.append(f"left {left}")
    alive = _lingering(tmp)
    if alive:
        faults.append(f"left processes {alive}")
        for pid in alive:
            try:
                os.kill(pid, signal.SIGKILL)
            except ProcessLookupError:
                pass
    urls = [line for line in out.decode(errors="replace").splitlines()
            if line.startswith("export TARVO_LOCAL_GATEWAY_URL=")]
    if urls:
        # The port is free to any other test's server once the stand-in is
        # gone: only a listener of this run's counts.
        ours = _ours_listening(exports_of(urls[:1])["TARVO_LOCAL_GATEWAY_URL"], tmp)
        if ours:
            faults.append(f"the stand-in still listens (processes {ours})")
    return faults


# A Ctrl-C at any moment of the first call: while the stand-in starts, while
# the program calls it, while both clean up, and after the end. Each round
# shifts the 40 instants by 10 ms, so five rounds cover 0 to 2 s in 10 ms steps.
FIRST_CALL_INSTANTS = [i * 0.05 for i in range(40)]
FIRST_CALL_ROUNDS = int(os.environ.get("SELLBOX_FIRST_CALL_ROUNDS") or 5)


def test_a_ctrl_c_at_any_moment_of_make_first_call_ends_it_and_leaves_nothing(sellbox, tmp_path):
    from concurrent.futures import ThreadPoolExecutor

    runs = [(after + n * 0.01, n) for n in range(FIRST_CALL_ROUNDS) for after in FIRST_CALL_INSTANTS]
    with ThreadPoolExecutor(max_workers=8) as pool:
        faults = list(pool.map(lambda run: (run[0], _first_call_stopped_at(sellbox, tmp_path / f"t{run[0]:.2f}-{run[1]}",
                                                                           run[0])), runs))
    bad = [f"Ctrl-C at {after:.2f}s: {'; '.join(f)}" for after, f in faults if f]
    assert bad == [], f"{len(bad)} of {len(runs)} runs:\n" + "\n".join(bad)


def _stand_in_stopped_at(tmp, after, signum):
    """Starts the stand-in alone, signals it `after` seconds in and returns
    what was wrong once it ended."""
    tmp.mkdir()
    proc = subprocess.Popen([sys.executable, str(STAND_IN), "--tools", str(ROOT / "tests" / "e2e" / "fixtures" / "first_call.json")],
                            env={**os.environ, "TMPDIR": str(tmp)}, stdout=subprocess.DEVNULL,
                            stderr=subprocess.DEVNULL)
    time.sleep(after)
    proc.send_signal(signum)
    try:
        proc.wait(timeout=5 * SLOWDOWN)
    except subprocess.TimeoutExpired:
        proc.kill()
        proc.wait()
        return ["still running 5 s after the signal"]
    left = sorted(p.name for p in tmp.iterdir())
    return [f"left {left}"] if left else []


def test_the_stand_in_stops_at_a_signal_at_any_moment_of_its_start(tmp_path):
    from concurrent.futures import ThreadPoolExecutor

    # Both signals, from before it has its handlers to well after it listens.
    runs = [(i * 0.0125, signum) for i in range(40) for signum in (signal.SIGINT, signal.SIGTERM)]
    with ThreadPoolExecutor(max_workers=8) as pool:
        faults = list(pool.map(lambda run: (run, _stand_in_stopped_at(
            tmp_path / f"t{run[0]:.4f}-{int(run[1])}", run[0], run[1])), runs))
    bad = [f"{signal.Signals(signum).name} at {after:.3f}s: {'; '.join(f)}" for (after, signum), f in faults if f]
    assert bad == [], f"{len(bad)} of {len(runs)} runs:\n" + "\n".join(bad)


@pytest.mark.parametrize("content", [None, "[]", '{"tool": []}', "not json"], ids=["missing", "list", "no tools", "text"])
def test_the_stand_in_refuses_a_file_that_is_no_tool_listing(tmp_path, content):
    path = tmp_path / "tools.json"
    if content is not None:
        path.write_text(content)
    r = subprocess.run([sys.executable, str(STAND_IN), "--tools", str(path)], capture_output=True, text=True,
                       env={**os.environ, "TMPDIR": str(tmp_path)}, timeout=30 * SLOWDOWN)
    assert r.returncode == 1 and r.stdout == "", (r.returncode, r.stdout)
    assert f"{path}: not a tool listing" in r.stderr, r.stderr


# A flag line of --help: its short form, its name, its type and its default.
FLAG_LINE = re.compile(r"^\s+(?:-(\w), )?--([\w-]+)(?: (\w+))?\s+.*?(?:\(default:? ([^)]*)\))?$")


def test_the_reference_lists_every_global_flag_with_its_default(sellbox):
    """Each flag `sellbox --help` lists has its row in the reference, with its
    short form and the default --help gives (off for a switch, none for a
    value without one)."""
    text = sellbox.run("--help").stdout
    listed = text.split("\nFlags:\n", 1)[1].split("\n\n", 1)[0].splitlines()
    reference = (ROOT / "docs" / "reference.md").read_text("utf-8")
    table = reference.split("## Global flags\n", 1)[1].split("\n## ", 1)[0]
    rows = {}
    for line in table.splitlines():
        cells = [c.strip() for c in line.strip("|").split("|")]
        if len(cells) == 3 and cells[0].startswith("`-"):
            for name in re.findall(r"`(-[\w-]+)`", cells[0]):
                rows[name] = (cells[0], cells[2])
    problems = []
    for line in listed:
        match = FLAG_LINE.match(line)
        assert match, line
        short, name, kind, default = match.groups()
        if name == "help":
            continue
        if f"--{name}" not in rows:
            problems.append(f"--{name} has no row")
            continue
        flags, documented = rows[f"--{name}"]
        if short and f"`-{short}`" not in flags:
            problems.append(f"--{name}: the row does not give -{short}")
        want = "off" if kind is None else (default or "none").strip('"').removeprefix("spec-declared, ")
        if want.startswith("e.g. "):
            want = want.removeprefix("e.g. ")
        if want not in documented.replace("`", ""):
            problems.append(f"--{name}: default {documented!r}, --help says {want!r}")
    names = {m.group(2) for m in map(FLAG_LINE.match, listed) if m}
    problems += [f"{flag} is no flag of --help" for flag in rows if flag.startswith("--") and flag[2:] not in names]
    assert not problems, "\n".join(problems)


def test_bare_make_lists_the_targets_a_newcomer_is_told_of():
    """`make` alone prints its targets, among them every one the README and
    building.md name (one benchmark's bench-NAME stands for each), and
    builds nothing."""
    r = subprocess.run(["make", "--no-print-directory", "-C", str(ROOT)], capture_output=True, text=True,
                       timeout=60 * SLOWDOWN)
    assert r.returncode == 0, r.stdout + r.stderr
    shown = set(re.findall(r"^\s+([a-z][\w-]*(?: [a-z][\w-]*)*)\s{2,}", r.stdout, re.M))
    shown = {word for entry in shown for word in entry.split()}
    named = set()
    for doc in (README, ROOT / "docs" / "building.md"):
        named |= set(re.findall(r"`make ([a-z][\w-]*)`", doc.read_text("utf-8")))
    named = {name for name in named if not name.startswith("bench-") or name == "bench-smoke"} - {"help"}
    assert named and named <= shown, (sorted(named - shown), r.stdout)
