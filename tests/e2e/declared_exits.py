"""Every exit a command ends with in these tests is one its `schema` node
declares. Each run of the binary through `Sellbox.run` is recorded (command
words and exit code) in a file per worker; when the session ends the exits
seen are compared with the codes `sellbox schema --detail full` declares, and
a command that ended with an undeclared code fails the session, naming it.
Whatever subset of the suite runs is checked, so a new command or a new exit
is covered by the tests that reach it."""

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


def _schema(binary, env, *args):
    r = subprocess.run([str(binary), "schema", *args, "--format", "json"], env=env, capture_output=True, text=True,
                       timeout=300)
    doc = json.loads(r.stdout)
    return doc["data"] if "data" in doc and "success" in doc else doc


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
            parts = node["path"].split(".")
            for n in range(1, len(parts)):
                nodes.setdefault(".".join(parts[:n]), False)
    return nodes


def declared_codes(binary, env, path):
    """The exit codes the leaf at `path` declares."""
    return {e["code"] for e in _schema(binary, env, path, "--detail", "full")["exit_codes"]}


def command_path(argv, nodes):
    """The leaf the words of a run name: command words in order, a flag and
    the value after it skipped; None when they name no leaf."""
    path, after_flag = "", False
    for word in argv:
        if word == "--":
            return None
        if word.startswith("-"):
            after_flag = "=" not in word
            continue
        candidate = word if not path else path + "." + word
        if candidate in nodes:
            path, after_flag = candidate, False
            if nodes[path]:
                return path
        elif after_flag:
            after_flag = False
        else:
            return None
    return None


def undeclared(folder, nodes, codes_of):
    """(path, code, an argv that ended so) for every exit seen that the
    leaf's schema (`codes_of(path)`) does not declare."""
    seen = {}
    for file in sorted(pathlib.Path(folder).glob("exits-*.jsonl")):
        for line in file.read_text(encoding="utf-8").splitlines():
            entry = json.loads(line)
            argv = entry["argv"][1:]
            if "--help" in argv or "-h" in argv:
                continue
            path = command_path(argv, nodes)
            if path is not None:
                seen.setdefault((path, entry["code"]), argv)
    declared = {}
    missing = []
    for (path, code), argv in sorted(seen.items()):
        if path not in declared:
            declared[path] = codes_of(path)
        if code not in declared[path]:
            missing.append((path, code, argv))
    return missing
