"""Every exit a command ends with in these tests is one its `schema` node
declares. Each run of the binary through `Sellbox.run` is recorded (command
words and exit code) in a file per worker; when the session ends the exits
seen are compared with the codes `sellbox schema --detail full` declares, and
a command that ended with an undeclared code fails the session, naming it.
Whatever subset of the suite runs is checked, so a new command or a new exit
is covered by the tests that reach it.

The other way round, once the whole suite has run: every exit a leaf declares
was seen in some run, or is listed in unprovoked_exits.py with why no test
here can provoke it. Exits that come from one road shared by many leaves are
judged per road: a code a leaf declares only for the frame's own refusals
(FRAME_REASONS) counts as seen when any leaf ended with it, and a catalog
tool command's code (one table for them all) when any tool command did."""

import concurrent.futures
import json
import os
import pathlib
import subprocess
import tempfile

ENV_DIR = "SELLBOX_E2E_EXITS_DIR"


def records_dir(config):
    """The folder the workers write to: made by the controlling process and
    handed on to the workers through the environment."""
    if hasattr(config, "workerinput"):
        return os.environ.get(ENV_DIR)
    path = tempfile.mkdtemp(prefix="sellbox-e2e-exits-")
    os.environ[ENV_DIR] = path
    return path


def record(argv, returncode):
    """Notes one finished run (a run ended by a signal says nothing of the
    command's own exits)."""
    folder = os.environ.get(ENV_DIR)
    if not folder or returncode is None or returncode < 0:
        return
    name = "exits-%s.jsonl" % os.environ.get("PYTEST_XDIST_WORKER", "main")
    with open(os.path.join(folder, name), "a", encoding="utf-8") as out:
        out.write(json.dumps({"argv": [str(a) for a in argv], "code": returncode}) + "\n")


def install(binary):
    """Records every run of `binary` started through the subprocess module
    (subprocess.run, Popen) once its exit is known."""
    name = os.path.basename(str(binary))

    class RecordingPopen(subprocess.Popen):
        def _handle_exitstatus(self, *args, **kwargs):
            super()._handle_exitstatus(*args, **kwargs)
            if getattr(self, "_sellbox_recorded", False):
                return
            self._sellbox_recorded = True
            argv = self.args if isinstance(self.args, (list, tuple)) else [self.args]
            # The binary itself, or run by a wrapper that execs it with its
            # words (`unshare --user <binary> ...`).
            at = next((i for i, a in enumerate(argv) if os.path.basename(str(a)) == name), None)
            if at is not None:
                try:
                    record(argv[at:], self.returncode)
                except OSError:
                    pass

    subprocess.Popen = RecordingPopen


def _schema(binary, env, *args):
    r = subprocess.run([str(binary), "schema", *args, "--format", "json"], env=env, capture_output=True, text=True,
                       timeout=300)
    doc = json.loads(r.stdout)
    return doc["data"] if "data" in doc and "success" in doc else doc


# The exit codes each leaf of a listing declares, read with the tree: asking
# `schema` once per leaf seen took minutes at the end of every session.
_listed_codes = {}
# The same leaves' (code, reason) pairs and source kinds, for the reverse check.
_listed_exits = {}
_listed_kinds = {}

# The refusals and stops the frame gives every leaf by one rule (a flag it
# does not take, a stray word, a value or path flag refused, a missing
# required flag, the answer file, a signal), the program's own fault that
# the guards turn into 70 on any leaf, and what the one gateway session
# meets for every leaf that calls it (no desktop token, no transport).
FRAME_REASONS = {
    13: {"transport_error", "gateway_transport_error", "gateway_unreachable", "gateway_http_error"},
    20: {"desktop_not_attached"},
    30: {"invalid_parameter_value", "invalid_argument_count", "write_output_failed"},
    31: {"unknown_flag"},
    32: {"unknown_command"},
    33: {"missing_required_parameter"},
    70: {"write_output_failed", "cli_unclassified_error", "cli_internal_error", "internal"},
    130: {"cli_wait_cancelled"},
    143: {"cli_wait_cancelled"},
}


def command_tree(binary, env):
    """Every node of the tree by path: True for a leaf, False for a group."""
    overview = _schema(binary, env)
    nodes = {}
    for top in overview["static_commands"] + overview["products"]:
        nodes[top["path"]] = top["node_type"] == "command"
        if nodes[top["path"]]:
            continue
        listing = _schema(binary, env, top["path"], "--recursive", "--limit", "0", "--detail", "full",
                          "--compact-output", "off")
        for node in listing["commands"]:
            nodes[node["path"]] = node["node_type"] == "command"
            if nodes[node["path"]]:
                _listed_kinds[node["path"]] = node.get("source_kind")
            if nodes[node["path"]] and "exit_codes" in node:
                _listed_codes[node["path"]] = {e["code"] for e in node["exit_codes"] or []}
                _listed_exits[node["path"]] = {(e["code"], e["reason"]) for e in node["exit_codes"] or []}
            parts = node["path"].split(".")
            for n in range(1, len(parts)):
                nodes.setdefault(".".join(parts[:n]), False)
    return nodes


def _leaf(binary, env, path):
    """The `schema` node of the leaf at `path`; None when `path` names no
    leaf (a group, or words that are no command)."""
    r = subprocess.run([str(binary), "schema", path, "--detail", "full", "--format", "json"], env=env,
                       capture_output=True, text=True, timeout=300)
    if r.returncode != 0:
        return None
    doc = json.loads(r.stdout)
    node = doc["data"] if "data" in doc and "success" in doc else doc
    return node if node.get("node_type") == "command" else None


def declared_codes(binary, env, path):
    """The exit codes the leaf at `path` declares; None when `path` names no
    leaf."""
    if path in _listed_codes:
        return _listed_codes[path]
    node = _leaf(binary, env, path)
    return None if node is None else {e["code"] for e in node.get("exit_codes") or []}


def declared_exits(binary, env, path):
    """(source kind, {(code, reason)}) of the leaf at `path`; None when
    `path` names no leaf."""
    if path in _listed_exits:
        return _listed_kinds.get(path), _listed_exits[path]
    node = _leaf(binary, env, path)
    if node is None:
        return None
    return node.get("source_kind"), {(e["code"], e["reason"]) for e in node.get("exit_codes") or []}


def command_paths(argv, nodes):
    """The leaves the words of a run may name, longest first: command words
    in order, a flag and the value after it skipped. A leaf the tree lists
    ends the walk; below a group, words the listing does not hold (commands
    it leaves out) are taken as candidates, for `schema` to decide."""
    path, after_flag, unlisted = [], False, []
    for word in argv:
        if word == "--":
            break
        if word.startswith("-"):
            after_flag = "=" not in word
            continue
        candidate = ".".join(path + [word])
        if not unlisted and candidate in nodes:
            path.append(word)
            after_flag = False
            if nodes[candidate]:
                return [candidate]
        elif after_flag:
            after_flag = False
        elif path and len(unlisted) < 3:
            unlisted.append(word)
            path.append(word)
        else:
            break
    if not unlisted:
        return []
    base = len(path) - len(unlisted)
    return [".".join(path[:n]) for n in range(len(path), base, -1)]


def _runs(folder, nodes):
    """{(candidate leaves, code): an argv that ended so} over the records."""
    seen = {}
    for file in sorted(pathlib.Path(folder).glob("exits-*.jsonl")):
        for line in file.read_text(encoding="utf-8").splitlines():
            entry = json.loads(line)
            argv = entry["argv"][1:]
            if "--help" in argv or "-h" in argv:
                continue
            candidates = tuple(command_paths(argv, nodes))
            if candidates:
                seen.setdefault((candidates, entry["code"]), argv)
    return seen


def _resolve(seen, codes_of):
    """{(leaf, code): argv}: each run's words resolved to the leaf they
    name (the longest candidate `codes_of` knows), with its declared codes."""
    declared = {}
    # Each leaf's schema is asked for once, several at a time: one after
    # another they took minutes at the end of a session.
    wanted = sorted({path for candidates, _ in seen for path in candidates})
    with concurrent.futures.ThreadPoolExecutor(max_workers=8) as pool:
        declared.update(zip(wanted, pool.map(codes_of, wanted)))

    def leaf(candidates):
        for path in candidates:
            if path not in declared:
                declared[path] = codes_of(path)
            if declared[path] is not None:
                return path
        return None

    runs = {}
    for (candidates, code), argv in sorted(seen.items()):
        path = leaf(candidates)
        if path is not None:
            runs.setdefault((path, code), argv)
    return runs, declared


def undeclared(folder, nodes, codes_of):
    """(path, code, an argv that ended so) for every exit seen that the
    leaf's schema (`codes_of(path)`, None for no leaf) does not declare."""
    runs, declared = _resolve(_runs(folder, nodes), codes_of)
    return [(path, code, argv) for (path, code), argv in sorted(runs.items()) if code not in declared[path]]


def unprovoked(folder, nodes, exits_of, listed):
    """What the whole suite leaves unsaid, as lines: each exit a leaf declares
    (`exits_of(path)`: its source kind and (code, reason) pairs) that no run
    ended with and `listed` ({(path, code): why}) does not name; and each
    entry of `listed` that is seen after all or no longer declared."""
    leaves = sorted(path for path, leaf in nodes.items() if leaf)
    with concurrent.futures.ThreadPoolExecutor(max_workers=8) as pool:
        declared = dict(zip(leaves, pool.map(exits_of, leaves)))
    declared = {path: d for path, d in declared.items() if d is not None}
    codes = {path: {code for code, _ in exits} for path, (_, exits) in declared.items()}
    runs, _ = _resolve(_runs(folder, nodes), lambda path: codes.get(path))
    seen = {}
    for path, code in runs:
        seen.setdefault(path, set()).add(code)
    anywhere = {code for path_codes in seen.values() for code in path_codes}
    by_tools = {code for path, path_codes in seen.items() if declared[path][0] == "dynamic" for code in path_codes}

    def judged_seen(path, code):
        kind, exits = declared[path]
        if code in seen.get(path, ()):
            return True
        reasons = {reason for c, reason in exits if c == code}
        if code in FRAME_REASONS and reasons <= FRAME_REASONS[code] and code in anywhere:
            return True
        return kind == "dynamic" and code in by_tools

    lines = []
    for path in sorted(declared):
        kind, exits = declared[path]
        for code in sorted(codes[path]):
            if judged_seen(path, code) or (path, code) in listed:
                continue
            reasons = ", ".join(sorted(reason for c, reason in exits if c == code))
            lines.append("%s declares %d (%s) and no test ends so: provoke it, list it in unprovoked_exits.py "
                         "with why it cannot be, or stop declaring it" % (path, code, reasons))
    for (path, code), why in sorted(listed.items()):
        if path not in declared or code not in codes[path]:
            lines.append("unprovoked_exits.py lists %s %d, which it no longer declares" % (path, code))
        elif code in seen.get(path, ()):
            lines.append("unprovoked_exits.py lists %s %d, which a test provokes: remove the entry" % (path, code))
    return lines
