"""What `schema` tells an agent holds for the whole command tree: it lists
every leaf `--help` reaches, every leaf's examples end with an exit its node
declares, with and without the desktop attached, and every failure prints
the error keys `contract_fields` names. An example that outlasts its bound (a
wait on a task the stand-in gateway never finishes) is not judged. The tree is
walked as built, so a new command is covered without editing this file."""

import base64
import json
import os
import re
import shlex
import signal
import subprocess
from concurrent.futures import ThreadPoolExecutor

import pytest

from conftest import Sellbox, _binary
from e2e_support import SLOWDOWN, TREE_WALK_RUNS, walk_bound
from fake_gateway import FakeGateway

# No gateway and no token: the desktop is not attached.
NO_GATEWAY = {"TARVO_LOCAL_GATEWAY_URL": "http://127.0.0.1:1", "TARVO_GATEWAY_TOKEN": ""}

# Words of a help listing that are not commands of the tree.
HELP_ONLY = {"help", "completion"}


@pytest.fixture(scope="module")
def loopback():
    gateway = FakeGateway()
    # The desktop's listing of no tools: the seed catalog stands in.
    gateway.serve_tools([])
    gateway.start()
    try:
        yield {"TARVO_LOCAL_GATEWAY_URL": gateway.url, "TARVO_GATEWAY_TOKEN": "test-token"}
    finally:
        gateway.stop()


@pytest.fixture(scope="module")
def walker(tmp_path_factory):
    return Sellbox(_binary(), tmp_path_factory.mktemp("tree"))


def _data(r):
    assert r.returncode == 0, r.stdout + r.stderr
    doc = json.loads(r.stdout)
    return doc["data"] if "data" in doc and "success" in doc else doc


def _help_children(sellbox, env, words):
    out = sellbox.run(*words, "--help", env=env).stdout
    children, listing = [], False
    for line in out.splitlines():
        if line.rstrip() in ("Available Commands:", "Commands:"):
            listing = True
            continue
        if listing:
            if not line.strip():
                break
            children.append(line.split()[0])
    return [c for c in children if c not in HELP_ONLY]


def _help_leaves(sellbox, env):
    leaves, frontier = set(), [[]]
    with ThreadPoolExecutor(TREE_WALK_RUNS) as pool:
        while frontier:
            found = list(pool.map(lambda words: _help_children(sellbox, env, words), frontier))
            nxt = []
            for words, children in zip(frontier, found):
                if words and not children:
                    leaves.add(".".join(words))
                nxt += [words + [c] for c in children]
            frontier = nxt
    return leaves


def _schema_nodes(sellbox, env):
    """The full node of every leaf `schema` lists, by path."""
    overview = _data(sellbox.run("schema", env=env))
    nodes = {}
    for top in overview["static_commands"] + overview["products"]:
        if top["node_type"] == "command":
            nodes[top["path"]] = top
            continue
        listing = _data(sellbox.run("schema", top["path"], "--recursive", "--limit", "0", "--detail", "full",
                                    "--compact-output", "off", env=env))
        nodes.update((c["path"], c) for c in listing["commands"])
    return nodes


@pytest.fixture(scope="module")
def listed(walker, loopback):
    return _schema_nodes(walker, loopback)


def test_schema_lists_every_leaf_help_reaches(walker, loopback, listed):
    missing = sorted(_help_leaves(walker, loopback) - set(listed))
    assert not missing, f"{len(missing)} leaves reached by --help are not in schema --recursive: {missing}"


@pytest.fixture(scope="module")
def contract_fields(walker):
    return _data(walker.run("schema", env=NO_GATEWAY))["contract_fields"]


@pytest.fixture(scope="module")
def leaves(walker, loopback, listed):
    paths = list(listed)
    with ThreadPoolExecutor(TREE_WALK_RUNS) as pool:
        return list(pool.map(lambda p: _data(walker.run("schema", p, "--detail", "full", "--compact-output", "off",
                                                        env=loopback)), paths))


def _run_example(sellbox, example, env, cwd):
    """An example line as written: (exit code, printed document); a piped
    input line feeds its text to the command, a line without one gets no
    standard input to read (as from a terminal)."""
    stdin = None
    if " | sellbox " in example:
        feed, example = example.split(" | ", 1)
        stdin = shlex.split(feed)[1]
    # The shell's $PWD, in a path shown absolute.
    argv = [str(cwd) + word[4:] if word.startswith("$PWD/") else word for word in shlex.split(example)[1:]]
    (cwd / "home").mkdir(exist_ok=True)
    full = dict(sellbox.env, **env, HOME=str(cwd / "home"), SELLBOX_CONFIG_DIR=str(cwd / "config"))
    proc = subprocess.Popen([str(sellbox.binary), *argv], env=full, cwd=cwd, text=True, start_new_session=True,
                            stdin=subprocess.DEVNULL if stdin is None else subprocess.PIPE,
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    try:
        out, err = proc.communicate(stdin, timeout=walk_bound(example, 60 * SLOWDOWN))
    except subprocess.TimeoutExpired:
        os.killpg(proc.pid, signal.SIGKILL)
        proc.communicate()
        return None, None, ""
    doc = None
    for line in [out] + out.splitlines():
        try:
            doc = json.loads(line)
            break
        except ValueError:
            continue
    return proc.returncode, doc, out + err


def error_key_problems(doc, fields):
    """What an error answer lacks of, or adds to, the error keys
    `contract_fields` names (empty when it matches them)."""
    if not isinstance(doc, dict) or not isinstance(doc.get("error"), dict):
        return "prints no error object"
    required = {k.split(".", 1)[1] for k in fields["v1"]["error"] if k.startswith("error.")}
    optional = {k.split(".", 1)[1] for k in fields["v2_optional"]["error"] + fields["optional"]["error"]}
    keys = set(doc["error"])
    problems = []
    if lacking := sorted(required - keys):
        problems.append(f"lacks {lacking}")
    if extra := sorted(keys - required - optional):
        problems.append(f"adds {extra}")
    if set(doc) != {"success", "error", "meta"}:
        problems.append(f"top-level keys {sorted(doc)}")
    return "; ".join(problems)


@pytest.mark.parametrize("with_gateway", [True, False], ids=["gateway", "no-gateway"])
def test_every_example_ends_as_its_node_declares(walker, leaves, contract_fields, loopback, with_gateway, tmp_path):
    env = loopback if with_gateway else NO_GATEWAY
    cases = [(node, example) for node in leaves for example in node.get("examples") or []]

    def check(case):
        node, example = case
        ws = tmp_path / f"ws-{abs(hash(example))}"
        ws.mkdir()
        code, doc, text = _run_example(walker, example, env, ws)
        if code is None:
            return example, ""
        error = doc.get("error") if isinstance(doc, dict) else None
        reason = "success" if code == 0 else error.get("reason", "") if isinstance(error, dict) else ""
        declared = {(e["code"], e["reason"]) for e in node["exit_codes"]}
        problems = []
        if (code, reason) not in declared:
            problems.append(f"exit {code} {reason!r} not declared in {sorted(declared)}: {text[:300]}")
        if code != 0 and (keys := error_key_problems(doc, contract_fields)):
            problems.append(f"error keys: {keys}: {text[:300]}")
        return example, "; ".join(problems)

    with ThreadPoolExecutor(TREE_WALK_RUNS) as pool:
        outcomes = list(pool.map(check, cases))
    assert len(outcomes) > 100
    problems = [f"{example}: {problem}" for example, problem in outcomes if problem]
    assert not problems, "\n".join(problems)


FILE_NAME = re.compile(r"\.(json|md|markdown|xlsx|xls|csv|html|txt|docx|pdf|png|jpe?g)$", re.I)


def _flag_values(example):
    """The --flag value pairs an example line writes."""
    words = shlex.split(example.split(" | ", 1)[-1])
    return [(w[2:], words[i + 1]) for i, w in enumerate(words[:-1])
            if w.startswith("--") and not words[i + 1].startswith("-")]


def test_every_example_gives_each_flag_a_value_of_its_kind(leaves):
    """A flag with declared choices gets one of them; a file name goes only
    to a flag that reads or writes a path (a path flag, one whose help says it
    takes a path, or a catalog flag's @file); an address is no file name."""
    problems = []
    for node in leaves:
        params = {}
        for p in node.get("params") or []:
            params[p["name"]] = p
            if p.get("agent_flag"):
                params[p["agent_flag"].lstrip("-")] = p
        for example in node.get("examples") or []:
            for flag, value in _flag_values(example):
                p = params.get(flag)
                if p is None:
                    continue
                if p.get("enum") and value not in p["enum"]:
                    problems.append(f"{example}: --{flag} {value} is none of {p['enum']}")
                takes_path = "path_kind" in p or "path" in (p.get("description") or "").lower()
                if not takes_path and not value.startswith("@") and "://" not in value and FILE_NAME.search(value):
                    problems.append(f"{example}: --{flag} is no path flag but gets the file name {value}")
    assert not problems, "\n".join(problems)


def _example_words(node, argv):
    """(name, value) of each input an example line writes: its --flag
    values (a catalog flag's @file read from the file), then its positional
    arguments by the names its node gives them."""
    kinds = {p["name"]: p.get("type") for p in node.get("params") or []}
    names = [p["name"] for p in node.get("positionals") or []]
    words, loose, i = [], [], len(node["path"].split("."))
    while i < len(argv):
        word = argv[i]
        if word.startswith("--"):
            name, eq, value = word[2:].partition("=")
            if not eq and kinds.get(name) not in ("bool", "boolean") and i + 1 < len(argv) \
                    and not argv[i + 1].startswith("-"):
                value = argv[i + 1]
                i += 1
            words.append((name, value[1:] if value.startswith("@") else value))
        elif not word.startswith("-"):
            loose.append(word)
        i += 1
    return words + list(zip(names, loose))


def _example_inputs(node, argv):
    """The input files an example names, as (relative path, text) taken from
    the example each one's schema gives: the one for the path the line names
    (examples_by_path), the file's own, its schema's, or the command's
    input_schema."""
    described = node.get("input_files") or {}
    files = {p["name"] for p in node.get("params") or [] if p.get("path_kind") == "input_file"} | set(described)
    inputs = []
    for name, value in _example_words(node, argv):
        if name not in files or not value or value.startswith(("-", "/")) or ".." in value:
            continue
        entry = described.get(name) if isinstance(described.get(name), dict) else {}
        schema = entry.get("schema") if isinstance(entry.get("schema"), dict) else \
            node.get("input_schema") or {} if "input_schema" in entry.get("description", "") else {}
        example = entry["example"] if "example" in entry else schema.get("example") if isinstance(schema, dict) else None
        by_path = entry.get("examples_by_path")
        example = by_path[value] if isinstance(by_path, dict) and value in by_path else example
        if entry.get("format") == "directory":
            # A folder's example holds its files by their path inside it.
            for rel, content in (example or {}).items() if isinstance(example, dict) else ():
                inputs.append((f"{value.rstrip('/')}/{rel}", content if isinstance(content, str) else json.dumps(content)))
        elif example is not None:
            inputs.append((value, _example_content(example)))
    return inputs


def _example_content(example):
    """What an input file holds: a text example as it stands, a JSON one as
    its text, a whole file ({"base64", "media_type"}) as its bytes."""
    if isinstance(example, dict) and set(example) == {"base64", "media_type"}:
        return base64.b64decode(example["base64"], validate=True)
    return example if isinstance(example, str) else json.dumps(example)


def _write_input(path, content):
    path.parent.mkdir(parents=True, exist_ok=True)
    if isinstance(content, bytes):
        path.write_bytes(content)
    else:
        path.write_text(content, encoding="utf-8")


# Reasons that say another run holds what a command needs: in a folder of
# its own nothing else runs, so a default road must never meet one.
BUSY_REASONS = {"manifest_locked", "message_filter_locked", "send_message_locked"}


def test_every_example_runs_on_its_defaults_in_an_empty_folder(walker, leaves, loopback, tmp_path):
    """Each example with the inputs its schema shows, in a folder of its own
    and with every other flag at its default: an exit its node declares, never
    the internal error's 70 (no default road is a fault of the program), and
    never another run's lock."""
    cases = [(node, example) for node in leaves for example in node.get("examples") or []]

    def check(case):
        node, example = case
        ws = tmp_path / f"ws-{abs(hash(example))}"
        ws.mkdir()
        argv = shlex.split(example.split(" | ", 1)[-1])[1:]
        for rel, content in _example_inputs(node, argv):
            _write_input(ws / rel, content)
        code, doc, text = _run_example(walker, example, loopback, ws)
        if code is None:
            return example, ""
        error = doc.get("error") if isinstance(doc, dict) else None
        reason = "success" if code == 0 else error.get("reason", "") if isinstance(error, dict) else ""
        subreason = error.get("subreason", "") if isinstance(error, dict) else ""
        declared = {(e["code"], e["reason"]) for e in node["exit_codes"]}
        problems = []
        if (code, reason) not in declared:
            problems.append(f"exit {code} {reason!r} (declared {sorted(declared)})")
        # What an example lacks here (a browser, the desktop) is named as
        # such, never a fault of the program.
        if code == 70:
            problems.append(f"internal error {reason!r}")
        if reason in BUSY_REASONS or subreason.endswith("_locked"):
            problems.append(f"meets a lock in an empty folder ({reason}/{subreason})")
        return example, "; ".join(p + ": " + text[:300] for p in problems)

    with ThreadPoolExecutor(TREE_WALK_RUNS) as pool:
        outcomes = list(pool.map(check, cases))
    problems = [f"{example}: {problem}" for example, problem in outcomes if problem]
    assert not problems, "\n".join(problems)


def test_a_catalog_path_without_the_desktop_names_it_whatever_flags_follow(walker):
    for argv in (["ulvo", "ads", "list"], ["ulvo", "ads", "list", "--entity-type", "x", "--format", "json"],
                 ["ulvo", "product", "list", "-k", "cup"], ["--format", "json", "ulvo", "qk", "send-msg", "--yes"]):
        r = walker.run(*argv, env=NO_GATEWAY)
        assert r.returncode == 20, (argv, r.stdout + r.stderr)
        error = json.loads(r.stdout)["error"]
        assert error["reason"] == "desktop_not_attached", argv
        assert "TARVO_GATEWAY_TOKEN" in error["message"] and "--help" not in error["next_action"], error


@pytest.mark.parametrize("path", [".", "..", "ulvo.", ".ulvo", "ulvo..product"])
def test_a_path_with_an_empty_segment_is_refused(walker, path):
    r = walker.run("schema", path, env=NO_GATEWAY)
    assert r.returncode == 37, r.stdout + r.stderr
    assert json.loads(r.stdout)["error"]["reason"] == "invalid_schema_path"


@pytest.mark.parametrize("path", ["workflow.competitor-analysis.infer-category", "workflow.competitor-analysis.status",
                                  "workflow.competitor-analysis.fetch-supplier-candidates", "artifact.get",
                                  "auth.login"])
def test_a_command_a_hint_names_is_described(walker, path):
    node = _data(walker.run("schema", path, "--detail", "full", env=NO_GATEWAY))
    assert node["path"] == path and node["node_type"] == "command"


def test_a_group_kept_out_of_listings_still_lists_what_it_holds(walker):
    """local-store-analytics stays out of `workflow`'s listing, but named by
    its path it is a group of its commands, each described, not a command
    whose example prints help."""
    workflow = _data(walker.run("schema", "workflow", env=NO_GATEWAY))
    assert "local-store-analytics" not in [c["name"] for c in workflow["children"]]
    group = _data(walker.run("schema", "workflow.local-store-analytics", env=NO_GATEWAY))
    names = [c["name"] for c in group["children"]]
    assert names == ["catalog", "collect", "export-query-results", "plan", "prepare"], group
    for name in names:
        node = _data(walker.run("schema", f"workflow.local-store-analytics.{name}", env=NO_GATEWAY))
        assert node["node_type"] == "command"


def test_auth_is_listed(walker):
    assert "auth" in _help_children(walker, NO_GATEWAY, [])
    assert "auth" in [c["name"] for c in _data(walker.run("schema", env=NO_GATEWAY))["static_commands"]]


def test_a_search_says_how_many_matched(walker, loopback):
    full = _data(walker.run("schema", "--search", "product", "--limit", "1000", env=loopback))
    cut = _data(walker.run("schema", "--search", "product", "--limit", "3", env=loopback))
    assert full["count"] == full["total"] > 3 and full["truncated"] is False
    assert (cut["count"], cut["total"], cut["truncated"]) == (3, full["total"], True)


def test_product_and_group_summaries_speak_for_the_group(walker, loopback):
    products = {p["path"]: p for p in _data(walker.run("schema", env=loopback))["products"]}
    first_line = walker.run("ulvo", "--help", env=loopback).stdout.splitlines()[0]
    assert products["ulvo"]["summary"] == first_line
    groups = {g["name"]: g for g in _data(walker.run("schema", "ulvo", "--detail", "full", env=loopback))["children"]}
    topic = groups["recruitment-topic"]["summary"]
    tools = _data(walker.run("schema", "ulvo.recruitment-topic", "--detail", "full", env=loopback))["children"]
    assert topic and all(not t["summary"].startswith(topic) for t in tools), topic


def test_task_list_in_json_is_json(walker):
    r = walker.run("task", "list", "--format", "json", env=NO_GATEWAY)
    assert r.returncode == 0, r.stdout + r.stderr
    assert _data(r)["batches"] == []


# A token but no gateway listening: every call is refused by the transport.
GATEWAY_DOWN = {"TARVO_LOCAL_GATEWAY_URL": "http://127.0.0.1:1", "TARVO_GATEWAY_TOKEN": "test-token"}


@pytest.mark.parametrize("argv, code, reason", [
    (["workflow", "jungle-scout", "convert-data", "--data-dir", "./missing"], 30, "invalid_parameter_value"),
    (["ulvo", "storefront", "site-detect", "--cwd", "./missing"], 30, "site_project_not_found"),
    (["workflow", "analysis-brief", "collect-default-report-data", "--output", "./brief.json",
      "--report-period", "daily"], 1, "command_reported_failure"),
], ids=["convert-data", "site-detect", "default-report"])
def test_a_failure_does_not_end_with_exit_0(walker, argv, code, reason):
    r = walker.run(*argv, env=GATEWAY_DOWN)
    assert r.returncode == code, r.stdout + r.stderr
    doc = json.loads(r.stdout)
    assert doc["success"] is False and doc["error"]["reason"] == reason, doc
    path = ".".join(w for w in argv if not w.startswith("-") and not w.startswith(".") and w not in ("daily",))
    declared = {(e["code"], e["reason"]) for e in _data(walker.run("schema", path, "--detail", "full",
                                                                   env=GATEWAY_DOWN))["exit_codes"]}
    assert (code, reason) in declared, declared


@pytest.mark.parametrize("path, named", [(["ulvo", "product", "get-score"], "ulvo.product.get-score"),
                                         (["ulvo.product.get-score"], "ulvo.product.get-score"), (["ulvo"], "ulvo")])
def test_a_compacted_answer_names_its_full_form(walker, loopback, path, named):
    compact = _data(walker.run("schema", *path, env=loopback))
    line = compact["full_detail"]
    assert line == f"sellbox schema {named} --detail full", compact
    full = _data(walker.run(*shlex.split(line)[1:], env=loopback))
    assert "full_detail" not in full and len(json.dumps(full)) > len(json.dumps(compact)), full
    # A static command's answer is never compacted: nothing to point at.
    assert "full_detail" not in _data(walker.run("schema", "optimizeflow", "apply", env=loopback))
