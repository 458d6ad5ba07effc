"""Ordinary mistakes on every leaf `schema` lists, each made on the leaf's own
first example in an empty folder: an input directory or file that is not
there, an input over the bound its flag declares, an output file that names
a directory, an id nothing answers to and an address that is not one. Each
must end in a named refusal: neither exit 0 nor the internal error's 70. The
tree is walked as built, so a new command is covered without editing this
file; a run that outlasts its bound is not judged here."""

import shlex
from concurrent.futures import ThreadPoolExecutor

import pytest

from e2e_support import TREE_WALK_RUNS
from test_schema_tree import NO_GATEWAY, _data, _run_example, _schema_nodes, loopback, walker  # noqa: F401

MISSING_DIR = "./no-such-dir"
MISSING_FILE = "./no-such-file.json"
OVER_BOUND = "./over-bound.bin"
A_DIRECTORY = "./a-directory"
UNKNOWN_ID = "no-such-id-0"
BAD_ADDRESS = "localhost:18765x"

# Ids these flags carry name what the command records or asks about, not a
# thing it looks up: any id is an answer.
NOT_LOOKUPS = {
    ("auth.logout", "tarvo-id"), ("auth.status", "tarvo-id"),
    ("memory.outcome.write", "artifact-id"), ("task.attach", "task-id"),
    # Says whether stats exist for the id ("available": false), as its poll does.
    ("workflow.chat-analysis.read-acquisition-stats", "analysis-request-id"),
    # The country goes to the ranking service as a filter, not looked up: an
    # unknown one ranks no store, and the run names its fallback.
    ("workflow.competitor-analysis.fetch-supplier-candidates", "country-id"),
}


def _with_flag(argv, name, value):
    """argv with --name set to value (replaced where the example gives it)."""
    out, i, flag = [], 0, f"--{name}"
    while i < len(argv):
        word = argv[i]
        if word == flag:
            i += 2 if i + 1 < len(argv) and not argv[i + 1].startswith("--") else 1
            continue
        if not word.startswith(flag + "="):
            out.append(word)
        i += 1
    return out + [flag, value]


def _mistakes(param):
    """(what, value, needs the desktop) for the mistakes a parameter can carry."""
    name, kind = param["name"], param.get("path_kind")
    if kind == "input_directory" and param.get("missing") != "answered_by_command":
        yield "missing input directory", MISSING_DIR, False
    if kind == "input_file":
        # A flag that takes inline text names a file only after "@".
        at = "@" if "@file" in param.get("accepts", []) else ""
        if param.get("missing") != "answered_by_command":
            yield "missing input file", at + MISSING_FILE, False
        if param.get("max_bytes"):
            yield "input over its bound", at + OVER_BOUND, False
    if kind == "output_file":
        yield "output path is a directory", A_DIRECTORY, False
    if param.get("type") == "string" and not kind:
        if name.endswith("-id"):
            yield "unknown id", UNKNOWN_ID, True
        if name == "listen" or name.endswith("url"):
            yield "malformed address", BAD_ADDRESS, True


def _cases(nodes):
    for node in nodes.values():
        examples = [e for e in node.get("examples") or [] if " | " not in e]
        if node.get("source_kind") != "static" or not examples:
            continue
        base = shlex.split(examples[0])
        for param in node.get("params") or []:
            if param.get("scope") == "global" and param["name"] != "output":
                continue
            for what, value, desktop in _mistakes(param):
                if what == "unknown id" and (node["path"], param["name"]) in NOT_LOOKUPS:
                    continue
                yield node["path"], param, what, ["sellbox", *_with_flag(base[1:], param["name"], value)], desktop


@pytest.fixture(scope="module")
def full_nodes(walker, loopback):
    listed = _schema_nodes(walker, loopback)

    def full(path):
        return _data(walker.run("schema", path, "--detail", "full", "--compact-output", "off", env=loopback))

    with ThreadPoolExecutor(TREE_WALK_RUNS) as pool:
        return dict(zip(listed, pool.map(full, listed)))


def test_every_ordinary_mistake_ends_in_a_named_refusal(walker, loopback, full_nodes, tmp_path):
    cases = list(_cases(full_nodes))
    kinds = {what for _, _, what, _, _ in cases}
    assert kinds >= {"missing input directory", "missing input file", "input over its bound",
                     "output path is a directory", "unknown id", "malformed address"}, kinds

    def check(index_case):
        index, (path, param, what, argv, desktop) = index_case
        ws = tmp_path / f"case-{index}"
        ws.mkdir()
        (ws / A_DIRECTORY).mkdir()
        if param.get("max_bytes"):
            with open(ws / OVER_BOUND, "wb") as f:
                f.truncate(param["max_bytes"] + 1)
        code, doc, text = _run_example(walker, shlex.join(argv), loopback if desktop else NO_GATEWAY, ws)
        if code is None:
            return ""
        reason = (doc or {}).get("error", {}).get("reason", "") if isinstance(doc, dict) else ""
        if code in (0, 70) or (code != 0 and not reason):
            return f"{path} --{param['name']} ({what}): exit {code} {reason!r}: {text[:240]}"
        return ""

    with ThreadPoolExecutor(TREE_WALK_RUNS) as pool:
        problems = [p for p in pool.map(check, enumerate(cases)) if p]
    assert not problems, f"{len(problems)} of {len(cases)} mistakes not refused by name:\n" + "\n".join(problems)
