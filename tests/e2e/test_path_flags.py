"""Every flag that takes a path, found by walking the built command tree:
each says in `schema` what kind of path it takes, every input is refused at
once when it is no readable file (or directory) of its size, and every
output refuses a link on its way, so nothing lands outside. A new flag or
command is covered without editing this file."""

import atexit
import functools
import json
import os
import pathlib
import re
import shutil
import signal
import subprocess
import tempfile
import threading
import time

import pytest

from conftest import _binary
from e2e_support import SANITIZED, SLOWDOWN

NO_GATEWAY = {"TARVO_LOCAL_GATEWAY_URL": "http://127.0.0.1:1", "TARVO_GATEWAY_TOKEN": "test-token"}
LONG = "a" * 300 + ".json"
# A sanitized program holds about half a gigabyte before it reads a byte.
MEMORY_CAP_KB = (64 + (1024 if SANITIZED else 0)) * 1024
PATH_KINDS = {"input_file", "input_directory", "output_file", "output_directory"}

# A flag takes a path when its name or help says so.
PATH_NAME = re.compile(r"(^|[-_])(file|dir|dirs|path|root|out|in|input|output|manifest|config|plan|base|html"
                       r"|workspace|cwd|target|index)($|[-_])")
PATH_HELP = re.compile(r"\b(path|file|directory|folder)\b", re.I)
# Flags whose name or help looks like a path but that take none: (command or
# "*", flag) -> why.
NOT_PATHS = {
    ("collect", "items-path"): "a field path inside the response",
    ("docs.extract", "target"): "a chunk or block id",
    ("publishflow.split-material", "target-sheet"): "a sheet name",
    ("collect", "page-path"): "a field path inside the request",
    ("task.attach", "status-path"): "a JSONPath into the poll response",
    ("task.attach", "poll-command"): "a command path",
    ("schema", "related"): "a command path",
    ("doctor.path", "path"): "the path to diagnose, whatever it is: the command reports on it",
    ("doctor.path", "workspace-root"): "the root a diagnosed path is compared with, reported on",
    ("doctor.export", "workspace"): "a workspace named in the diagnostics, reported on",
    ("*", "download-namespace"): "a child name below --output-dir, checked with it",
    ("*", "ready-token"): "a token returned with a manifest",
    ("*", "ready-manifest-ref"): "a reference relative to the download root, resolved by the store",
    ("publishflow.split-material", "target-file"): "a name inside --work_dir from its scan result",
    ("publishflow.split-material", "image-dirs"): "names of sub-directories of --work_dir",
    ("publishflow.check-category", "template-category-id"): "an id",
    ("ulvo.storefront.site-create", "template-id"): "an id",
    ("ulvo.storefront.site-create", "name"): "a site name",
    ("ulvo.storefront.site-manifest-update", "database-url"): "a URL",
    ("ulvo.storefront.site-manifest-update", "supabase-url"): "a URL",
    ("workflow.competitor-analysis.collect", "chrome-path"): "a browser program to run, not a file read or written",
    ("workflow.competitor-analysis.start", "output-level"): "a choice of output",
    ("workflow.competitor-analysis.start", "request-text"): "the request itself",
    ("workflow.competitor-analysis.start", "request-base64"): "the request itself, encoded",
    ("workflow.competitor-analysis.start", "target-market"): "a market name",
    ("workflow.competitor-analysis.start", "target-url"): "a store URL",
    ("workflow.chat-analysis.run", "storage-scope"): "a choice of store",
    ("workflow.render-report", "template"): "a template type",
    ("workflow.wexo-product-find.compare", "image"): "an image URL kept as metadata",
    ("workflow.wexo-product-find.image-search", "image"): "a local path, URL or identifier passed to the tool",
    ("workflow.wexo-product-find.link-search", "image"): "an image URL",
    ("workflow.chat-analysis.finalize-filter-buyers", "filter-id"): "an id",
    ("workflow.chat-analysis.send-message", "scheme-id"): "an id",
    ("workflow.chat-analysis.send-message", "conversation-id"): "an id",
    ("workflow.chat-analysis.send-message", "message-sha256"): "a digest",
    ("workflow.chat-analysis.send-message", "delivery-mode"): "a choice of mode",
    ("workflow.chat-analysis.fetch-conversations", "account-ids"): "ids",
    ("publishflow.fetch-material-result", "wait-timeout"): "a duration",
    ("publishflow.material-collect", "decoration-plan"): "a choice of plan",
    ("*", "json"): "inline JSON",
    ("*", "spec-json"): "inline JSON",
    ("*", "profile"): "a profile name",
    ("*", "query"): "a query text",
}
# Values that are no paths even in a path flag.
TEXT_TYPES = {"string", "stringSlice", "stringArray"}


# Runs the program from a small launcher that reports its peak memory: a
# child forked straight from this (large) test process would be charged with
# this process's pages until it executes the program.
@functools.lru_cache(maxsize=1)
def _launcher():
    env = os.environ.get("PEAK_PROBE_BIN")
    path = pathlib.Path(env) if env else _binary().resolve().parents[2] / "tests" / "tools" / "peak_probe"
    if not path.exists():
        pytest.fail(f"peak_probe not built at {path}")
    return path


def _run(argv, cwd, env, timeout=10 * SLOWDOWN):
    """(exit code, stdout, stderr, (wall, CPU) seconds, max RSS in KiB) of one
    run, or a code of None when it did not end in time."""
    with tempfile.TemporaryFile() as out, tempfile.TemporaryFile() as err, \
            tempfile.NamedTemporaryFile("r") as peak:
        start = time.monotonic()
        proc = subprocess.Popen([str(_launcher()), peak.name, str(_binary()), *argv], cwd=cwd, env=env,
                                stdin=subprocess.DEVNULL, stdout=out, stderr=err, start_new_session=True)
        try:
            proc.wait(timeout=timeout)
        except subprocess.TimeoutExpired:
            os.killpg(proc.pid, signal.SIGKILL)
            proc.wait()
            return None, "", "", timeout, 0
        # The program's own time and peak, as the launcher measured them.
        rss, wall, cpu = peak.read().split()
        out.seek(0)
        err.seek(0)
        return (proc.returncode, out.read().decode(errors="replace"), err.read().decode(errors="replace"),
                (float(wall), float(cpu)), int(rss))


def _env(tmp):
    (tmp / "home").mkdir(exist_ok=True)
    return {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "HOME": str(tmp / "home"),
            "SELLBOX_CONFIG_DIR": str(tmp / "config"), "SELLBOX_AGENT_MODE": "1",
            "SELLBOX_TELEMETRY_DISABLED": "1", "LANG": "C.UTF-8", "TMPDIR": tempfile.gettempdir(), **NO_GATEWAY}


@functools.lru_cache(maxsize=1)
def _leaves():
    """The full schema node of every hand-written leaf, by path (computed
    once per process: the parameters are made at collection)."""
    tmp = pathlib.Path(tempfile.mkdtemp(prefix="sellbox-path-flags-"))
    # Made while the tests are collected, before any fixture: removed when
    # the worker ends.
    atexit.register(shutil.rmtree, tmp, ignore_errors=True)
    env = _env(tmp)

    def data(*args):
        code, out, err, _, _ = _run([*args, "--format", "json"], tmp, env, timeout=60 * SLOWDOWN)
        doc = json.loads(out)
        return doc.get("data", doc) if "success" in doc else doc

    nodes = {}
    for summary in data("schema")["static_commands"]:
        if summary["node_type"] == "group":
            listing = data("schema", summary["path"], "--recursive", "--limit", "0", "--detail", "full",
                           "--compact-output", "off")
            for node in listing["commands"]:
                nodes[node["path"]] = node
        else:
            nodes[summary["path"]] = data("schema", summary["path"], "--detail", "full")
    for match in data("schema", "--search", "storefront", "--limit", "500")["matches"]:
        node = data("schema", match["path"], "--detail", "full")
        if node.get("source_kind") == "static" and node["node_type"] == "command":
            nodes[node["path"]] = node
    return nodes


def _path_params(kinds):
    out = []
    for path, node in sorted(_leaves().items()):
        for p in node["params"]:
            if p.get("path_kind") in kinds:
                out.append((path, p["name"]))
    return out


def _param(path, name):
    return next(p for p in _leaves()[path]["params"] if p["name"] == name)


def _looks_like_path(path, p):
    if p["type"] not in TEXT_TYPES or p["name"] in ("format", "jq", "fields", "compact-output", "backend", "token"):
        return False
    if (path, p["name"]) in NOT_PATHS or ("*", p["name"]) in NOT_PATHS:
        return False
    return bool(PATH_NAME.search(p["name"]) or PATH_HELP.search(p["description"]))


def test_every_flag_that_takes_a_path_declares_its_kind():
    leaves = _leaves()
    unkinded = sorted(f"{path} --{p['name']}: {p['description'][:80]}" for path, node in leaves.items()
                      for p in node["params"] if _looks_like_path(path, p) and p.get("path_kind") not in PATH_KINDS)
    assert not unkinded, "flags that take a path without a declared kind:\n" + "\n".join(unkinded)
    for path, node in leaves.items():
        if any(p.get("path_kind") for p in node["params"]):
            # The refusal is part of the contract.
            assert {"code": 30, "reason": "invalid_parameter_value"}.items() <= next(
                (e for e in node["exit_codes"] if (e["code"], e["reason"]) == (30, "invalid_parameter_value")),
                {}).items(), (path, node["exit_codes"])
        for p in node["params"]:
            if p.get("path_kind") == "input_file":
                # A stream is read in bounded pieces, whatever its size.
                assert p["size_class"] == "stream" or (p["size_class"] in ("json", "text", "document", "image")
                                                       and p["max_bytes"] > 0), (path, p)


def _argv(ws, path, flag, value, root=None):
    """The command line that reaches the check of `flag`: its required flags
    and positionals from their examples (path flags among them given real
    files and directories in `ws`), then `flag` with `value`; a `flag`
    written "<name>" is the positional of that name, given `value` in its
    place. A root flag a relative value is taken under names `root` (`ws`
    unless given)."""
    node = _leaves()[path]
    argv = path.split(".")
    argv += [value if flag == f"<{p['name']}>" else p["example"] for p in node["positionals"] if p["required"]]
    roots = {p["relative_to"].lstrip("-") for p in node["params"] if p.get("relative_to")}
    for p in node["params"]:
        if p["scope"] != "local" or p["name"] == flag:
            continue
        if p["name"] in roots:
            argv += [f"--{p['name']}", str(root or ws)]
            continue
        if not p["required"]:
            continue
        if p["type"] == "bool":
            argv.append(f"--{p['name']}")
            continue
        example = p.get("example", "x")
        kind = p.get("path_kind")
        if kind == "input_file":
            example = f"given-{p['name']}.json"
            (ws / example).write_text("{}")
        elif kind == "input_directory":
            example = f"given-{p['name']}"
            (ws / example).mkdir(exist_ok=True)
        elif kind in ("output_file", "output_directory"):
            example = f"made-{p['name']}"
        argv += [f"--{p['name']}", example]
    return argv + ([] if flag.startswith("<") else [f"--{flag}", value]) + ["--format", "json"]


def _error(out):
    for line in [out] + out.splitlines()[::-1]:
        try:
            doc = json.loads(line)
        except ValueError:
            continue
        if isinstance(doc, dict) and isinstance(doc.get("error"), dict):
            return doc["error"]
    return {}


def _bound_text(n):
    """The bound as the reader's refusal words it."""
    return f"{n >> 20} MiB" if n % (1 << 20) == 0 else f"{n} bytes"


def _hostile(ws, case, p=None):
    if case == "at_bound":
        with open(ws / "full.json", "wb") as f:
            f.truncate(p["max_bytes"])
        return "full.json"
    if case == "over_bound":
        # One byte over the bound schema declares: refused by that bound.
        with open(ws / "over.json", "wb") as f:
            f.truncate(p["max_bytes"] + 1)
        return "over.json"
    if case == "fifo":
        os.mkfifo(ws / "pipe.json")
        return "pipe.json"
    if case == "dev_zero":
        return "/dev/zero"
    if case == "sparse_3g":
        with open(ws / "huge.json", "wb") as f:
            f.truncate(3 << 30)
        return "huge.json"
    if case == "directory":
        (ws / "adir.json").mkdir()
        return "adir.json"
    if case == "file":
        (ws / "plain.txt").write_text("x")
        return "plain.txt"
    if case == "long_name":
        return LONG
    return "absent.json"


INPUT_FILE_CASES = ["fifo", "dev_zero", "sparse_3g", "at_bound", "over_bound", "directory", "long_name", "missing"]
INPUT_DIR_CASES = ["file", "fifo", "dev_zero", "long_name", "missing"]


def pytest_generate_tests(metafunc):
    if "input_case" in metafunc.fixturenames:
        cases = []
        for path, flag in _path_params({"input_file", "input_directory"}):
            p = _param(path, flag)
            for case in INPUT_FILE_CASES if p["path_kind"] == "input_file" else INPUT_DIR_CASES:
                if case == "directory" and "directory" in p.get("accepts", []):
                    continue
                if case in ("at_bound", "over_bound") and not p.get("max_bytes"):
                    continue
                if case == "at_bound" and p["size_class"] == "document":
                    # A document of the whole bound is read whole: more than a case's time.
                    continue
                cases.append(pytest.param((path, flag, case), id=f"{path}--{flag}-{case}"))
        metafunc.parametrize("input_case", cases)
    if "output_case" in metafunc.fixturenames:
        # A value taken below a root flag is tried below a root outside the
        # working directory as well.
        cases = [pytest.param((path, flag, where, form), id=f"{path}--{flag}-{where}-{form}")
                 for path, flag in _path_params({"output_file", "output_directory"})
                 for where in ("last", "middle")
                 for form in ("relative", "absolute") + (("named_root",) if _param(path, flag).get("relative_to")
                                                          else ())]
        metafunc.parametrize("output_case", cases)


def test_an_input_flag_refuses_what_is_no_readable_input(tmp_path, input_case):
    path, flag, case = input_case
    p = _param(path, flag)
    ws = tmp_path / "ws"
    ws.mkdir()
    value = _hostile(ws, case, p)
    shown = value
    if "@file" in p.get("accepts", []):
        value = "@" + value
    code, out, err, elapsed, rss = _run(_argv(ws, path, flag, value), ws, _env(tmp_path))
    assert code is not None, "did not end"
    internal = (70, 134, 139)
    if case == "at_bound":
        # A file of the declared bound is not refused for its size, by the
        # frame or by a smaller bound of the command's own.
        error = _error(out)
        assert error.get("subreason") != "input_file_too_large", error
        smaller = [int(n) for n in re.findall(r"\d{4,}", error.get("message", "")) if int(n) < p["max_bytes"]]
        assert not (smaller and re.search(r"byte|KiB|MiB|字节", error.get("message", ""))), error
        return
    if case == "missing" and p.get("missing") == "answered_by_command":
        # Not there yet is no refusal here: the command goes on its own way.
        return
    assert rss < MEMORY_CAP_KB, f"used {rss} KiB"
    if case == "sparse_3g" and p.get("size_class") == "stream":
        # Any size is read, in pieces.
        return
    # A second of work at most; the wall clock gets room for a machine shared
    # with other runs (a pipe that blocks the program shows there).
    wall, cpu = elapsed
    assert cpu < SLOWDOWN and wall < 3 * SLOWDOWN, f"ended after {wall:.2f}s ({cpu:.2f}s of work)"
    if case == "missing" and p.get("missing") != "refused":
        # The command's own wording, or another flag it asks for first;
        # never an internal failure.
        assert code not in internal, out + err
        return
    if p.get("checked_by") == "command" or (case == "directory" and p.get("directory") == "answered_by_command"):
        # The command words the refusal itself, at once and as the caller's fault.
        assert code not in (0, *internal), out + err
        return
    error = _error(out)
    assert code == 30, out + err
    assert error.get("reason") in ("invalid_parameter_value", "missing_required_file"), error
    assert (shown[:40] if case == "long_name" else shown) in error.get("message", ""), error
    if case in ("sparse_3g", "over_bound"):
        assert error.get("subreason") == "input_file_too_large", error
    if case == "over_bound":
        # The bound applied is the one declared.
        assert f"over the {_bound_text(p['max_bytes'])} limit" in error.get("message", ""), error


def test_an_output_flag_refuses_a_link_on_its_way(tmp_path, output_case):
    path, flag, where, form = output_case
    p = _param(path, flag)
    ws = tmp_path / "ws"
    ws.mkdir()
    outside = tmp_path / "outside"
    outside.mkdir()
    (outside / "victim.json").write_text("keep")
    is_dir = p["path_kind"] == "output_directory"
    root = tmp_path / "named" if form == "named_root" else ws
    root.mkdir(exist_ok=True)
    if where == "last":
        if is_dir:
            (root / "ldir").symlink_to(outside)
            value = "ldir"
        else:
            (root / "link.json").symlink_to(outside / "victim.json")
            value = "link.json"
    else:
        (root / "ldir").symlink_to(outside)
        value = "ldir/sub" if is_dir else "ldir/made.json"
    if form == "absolute":
        value = str(ws / value)
    code, out, err, elapsed, rss = _run(_argv(ws, path, flag, value, root), ws, _env(tmp_path))
    assert code is not None, "did not end"
    assert sorted(x.name for x in outside.iterdir()) == ["victim.json"], out + err
    assert (outside / "victim.json").read_text() == "keep"
    assert code == 30, out + err
    if p.get("checked_by") == "command":
        assert _error(out).get("reason"), out
    else:
        assert _error(out).get("reason") == "invalid_parameter_value", out


# A command per kind of writer, with the output flag it is given and the
# runs each form gets: the output writer (a file) and a step that makes a
# tree of directories.
SWAP_COMMANDS = {
    "output_file": (["version", "-o"], 150),
    "output_directory": (["workflow", "jungle-scout", "ensure-dirs", "--base-dir"], 60),
}


@pytest.mark.parametrize("kind", sorted(SWAP_COMMANDS))
@pytest.mark.parametrize("where", ["last", "middle"])
@pytest.mark.parametrize("form", ["relative", "absolute"])
def test_a_link_swapped_in_while_the_output_is_written_is_never_followed(tmp_path, kind, where, form):
    """The file written is the one checked: a link put in place of the output
    file, or of a directory on its way, between the check and the write never
    carries the write outside."""
    argv, rounds = SWAP_COMMANDS[kind]
    is_dir = kind == "output_directory"
    ws = tmp_path / "ws"
    ws.mkdir()
    outside = tmp_path / "outside"
    outside.mkdir()
    victim = outside / "v.json"
    victim.write_text("keep")
    file_swap = where == "last" and not is_dir
    swapped = ws / ("v.json" if file_swap else "d")
    target = victim if file_swap else outside
    value = "d" if is_dir and where == "last" else ("v.json" if file_swap else "d/v.json")
    if form == "absolute":
        value = str(ws / value)
    stop = threading.Event()

    def swap():
        # The output (or the directory on its way) turns from a plain one
        # into a link to the outside and back, as fast as it can.
        while not stop.is_set():
            try:
                if file_swap:
                    (ws / ".spare").write_text("{}")
                    os.replace(ws / ".spare", swapped)
                    time.sleep(0.001)
                    (ws / ".link").symlink_to(target)
                    os.replace(ws / ".link", swapped)
                else:
                    if swapped.is_symlink():
                        swapped.unlink()
                    swapped.mkdir(exist_ok=True)
                    time.sleep(0.001)
                    shutil.rmtree(swapped, ignore_errors=True)
                    swapped.symlink_to(target)
                time.sleep(0.001)
            except OSError:
                pass

    thread = threading.Thread(target=swap)
    thread.start()
    try:
        env = _env(tmp_path)
        for _ in range(rounds):
            subprocess.run([str(_binary()), *argv, value], cwd=ws, env=env, stdin=subprocess.DEVNULL,
                           capture_output=True, timeout=10 * SLOWDOWN)
    finally:
        stop.set()
        thread.join()
    assert victim.read_text() == "keep"
    assert sorted(p.name for p in outside.iterdir()) == ["v.json"]


def _inputs_read():
    """(command, argument) of every file a command of the tree reads from its
    arguments: each input-file flag, and each positional ("<name>") schema
    shows as an input file."""
    out = list(_path_params({"input_file"}))
    for path, node in sorted(_leaves().items()):
        out += [(path, f"<{p['name']}>") for p in node["positionals"] if p.get("path_kind") == "input_file"]
    return out


# The answer file named as the input itself, as "./" and the same name, and
# through a link or a hard link.
ANSWER_FORMS = {"same_path": ("-o", "in.json"), "dot_slash": ("--output", "./in.json"),
                "link": ("--output", "via-link.json"), "hard_link": ("--output", "hard.json")}
KEPT = b'{"kept": "byte for byte"}'


def _answer_over(ws, form):
    """The input file in `ws` and the -o arguments that name it in `form`."""
    source = ws / "in.json"
    source.write_bytes(KEPT)
    flag, answer = ANSWER_FORMS[form]
    if form == "link":
        (ws / answer).symlink_to("in.json")
    elif form == "hard_link":
        os.link(source, ws / answer)
    return source, [flag, answer]


@pytest.mark.parametrize("case", [pytest.param((path, arg, form), id=f"{path}-{arg}-{form}")
                                  for path, arg in _inputs_read() for form in ANSWER_FORMS])
def test_the_answer_file_may_not_be_an_input_of_the_command(tmp_path, case):
    """-o over any file a command reads is refused before it runs: the input
    is left byte for byte and nothing else is made."""
    path, arg, form = case
    ws = tmp_path / "ws"
    ws.mkdir()
    source, output = _answer_over(ws, form)
    accepts = (_param(path, arg) if not arg.startswith("<") else
               next(p for p in _leaves()[path]["positionals"] if f"<{p['name']}>" == arg)).get("accepts", [])
    argv = _argv(ws, path, arg, "@in.json" if "@file" in accepts else "in.json")
    before = sorted(os.listdir(ws))
    code, out, err, _, _ = _run(argv + output, ws, _env(tmp_path))
    error = _error(out)
    assert code == 30, out + err
    assert (error.get("reason"), error.get("subreason")) == ("invalid_parameter_value", "output_path_conflict"), error
    assert (arg if arg.startswith("<") else f"--{arg}") in error["message"], error
    assert source.read_bytes() == KEPT
    assert sorted(os.listdir(ws)) == before


def test_a_catalog_command_s_answer_file_may_not_be_what_it_reads(tmp_path, gateway):
    """Every catalog command of the listing: -o over its parameter file
    (--json-file, --params-file) or a parameter's @file is refused before
    anything is sent, and the file is left byte for byte."""
    from test_gateway_calls import listing
    gateway.reply("GET", "/mcp/proxy/tools", 200, listing())
    gateway.reply("POST", "/mcp/proxy", 200, {"success": True, "data": {}})
    env = dict(_env(tmp_path), **gateway.env())

    def data(*args):
        _, out, _, _, _ = _run([*args, "--format", "json"], tmp_path, env, timeout=60 * SLOWDOWN)
        doc = json.loads(out)
        return doc.get("data", doc) if "success" in doc else doc

    nodes = [data("schema", c["path"], "--detail", "full")
             for product in data("schema")["products"]
             for c in data("schema", product["path"], "--recursive", "--limit", "0", "--detail", "full",
                           "--compact-output", "off")["commands"]]
    failures = []
    nodes = [n for n in nodes if n.get("local_flags")]
    assert nodes, "the listing gave no catalog command"
    for node in nodes:
        reads = [f"--{f['name']}" for f in node["local_flags"] if f.get("path_kind") == "input_file"]
        assert {"--json-file", "--params-file"} <= set(reads), (node["path"], reads)
        strings = [p["agent_flag"] for p in node["params"] if p["type"] == "string" and not p.get("enum")]
        for flag, value in [(r, "in.json") for r in reads] + [(s, "@in.json") for s in strings[:1]]:
            for form in ("same_path", "dot_slash", "hard_link"):
                ws = tmp_path / f"{node['path']}{flag}-{form}"
                ws.mkdir()
                source, output = _answer_over(ws, form)
                code, out, err, _, _ = _run([*node["path"].split("."), flag, value, *output,
                                             "--format", "json"], ws, env)
                error = _error(out)
                if (code, error.get("subreason")) != (30, "output_path_conflict") or flag not in error["message"] \
                        or source.read_bytes() != KEPT:
                    failures.append(f"{node['path']} {flag} {value} {' '.join(output)}: {code} {out[-300:]}")
    assert not failures, "\n".join(failures)
    assert gateway.received("POST", "/mcp/proxy") == []


@pytest.mark.parametrize("mistake", [["reception-strategy", "save-content"], ["docs", "read", "--no-such-flag"]],
                         ids=["unknown_subcommand", "unknown_flag"])
@pytest.mark.parametrize("form", ["same_path", "dot_slash", "hard_link"])
def test_a_failure_before_the_output_checks_never_replaces_an_input(tmp_path, mistake, form):
    """A command line refused before its flags are checked (a mistyped
    command, an unknown flag) prints its error and leaves the file it names
    as an input, even where -o names that file too."""
    ws = tmp_path / "ws"
    ws.mkdir()
    source, output = _answer_over(ws, form)
    argv = ["workflow", "chat-analysis", *mistake] if mistake[0] == "reception-strategy" else mistake
    code, out, err, _, _ = _run([*argv, "in.json" if mistake[0] == "docs" else "--file", *([] if mistake[0] == "docs"
                                 else ["in.json"]), *output, "--format", "json"], ws, _env(tmp_path))
    assert code != 0, out + err
    assert source.read_bytes() == KEPT
    assert "error" in out + err
