"""Every hand-written leaf command does what `schema` says of it: run with no
arguments, and with each required input left out, it ends with an exit code
and reason its contract declares; and every example `schema` gives for it
runs as written, against the loopback gateway, without a usage error."""

import json
import re
import os
import shlex
import signal
import subprocess
from concurrent.futures import ThreadPoolExecutor

import pytest

from conftest import Sellbox, _binary
from e2e_support import SLOWDOWN, TREE_WALK_RUNS, ok_data, walk_bound
from fake_gateway import FakeGateway, order_tool

# No gateway and no token: what a leaf needs of either must fail as declared.
NO_GATEWAY = {"TARVO_LOCAL_GATEWAY_URL": "http://127.0.0.1:1", "TARVO_GATEWAY_TOKEN": ""}

# A usage error: the command line itself is wrong.
USAGE_EXITS = {31, 32, 33, 35}
USAGE_REASONS = {"unknown_flag", "unknown_command", "missing_required_parameter", "unknown_parameter",
                 "invalid_argument_count"}
FLAG_PARSE_SUBREASONS = {"invalid_number", "invalid_boolean", "invalid_flag_value"}
# A failure that says an input is required, or that a value is not one of
# the choices the command takes.
LEFT_OUT_TEXT = re.compile(r"\b(is|are) required\b|\bmust provide\b|\brequires --|must be one of"
                           r"|must be [\w-]+(, [\w-]+)*,? or [\w-]+\b|must be an integer")
# A failure that says a command the example names is not in the catalog: the
# example's sample is no command path.
NAMES_NO_COMMAND = re.compile(r'(command|schema) path "[^"]*" not found')
# What the host or the merchant gives, not the command line: the approval of
# a change, the desktop's workspace.
HOST_STATE_REASONS = {"confirmation_required", "workspace_context_required", "desktop_not_attached"}

# A missing input is a usage error of class 33 wherever the command's own
# description does not fix another: these reasons it fixes.
FIXED_MISSING_INPUT_REASONS = {
    "conflicting_flags",       # exactly one of two selections
    # by subreason: the message filter's intent (one of two flags)
    "message_filter_intent_required",
}
REQUIRED_TEXT = re.compile(r"\b(is|are) required\b|\bmust provide\b|\brequires --|\brequires [a-z_]+$")
# docs extract asks for one of its selectors as a bad value.
FIXED_MISSING_INPUT_PATHS = ("docs.extract",)


def _names_left_out(message, name):
    """The failure says that this very flag is missing or blank."""
    return re.search(rf"--{re.escape(name)}\b( path must not be empty| is required)", message) is not None


def _run(sellbox, argv, env, cwd, timeout=20 * SLOWDOWN, line=None):
    """Runs the program with argv, or a pasted command line through bash
    with `sellbox` on the PATH."""
    # Each run has its own home and configuration: runs side by side must not
    # see one another's caches (`cache clean` of one under the writes of another).
    (cwd / "home").mkdir(exist_ok=True)
    full = dict(sellbox.env, **env, HOME=str(cwd / "home"), SELLBOX_CONFIG_DIR=str(cwd / "config"))
    command = [str(sellbox.binary), *argv]
    if line is not None:
        bin_dir = cwd / "bin"
        bin_dir.mkdir(exist_ok=True)
        (bin_dir / "sellbox").symlink_to(sellbox.binary)
        full["PATH"] = f"{bin_dir}{os.pathsep}{full.get('PATH', os.environ.get('PATH', ''))}"
        command = ["bash", "-c", line]
    proc = subprocess.Popen(command, env=full, cwd=cwd, stdin=subprocess.DEVNULL,
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, start_new_session=True)
    try:
        out, err = proc.communicate(timeout=timeout)
    except subprocess.TimeoutExpired:
        os.killpg(proc.pid, signal.SIGKILL)
        proc.communicate()
        return None, None, None
    return proc.returncode, _error_of(out) or _error_of(err) or {}, out + err


def _error_of(text):
    for line in [text] + text.splitlines()[::-1]:
        try:
            doc = json.loads(line)
        except ValueError:
            continue
        if isinstance(doc, dict) and isinstance(doc.get("error"), dict):
            return doc["error"]
    return None


def _data(sellbox, *args, env=None):
    return ok_data(sellbox.run(*args, env=dict(NO_GATEWAY, **(env or {}))))


@pytest.fixture(scope="module")
def leaves(tmp_path_factory):
    """The full schema node of every static leaf, by path."""
    sellbox = Sellbox(_binary(), tmp_path_factory.mktemp("leaves"))
    nodes = {}
    for summary in _data(sellbox, "schema")["static_commands"]:
        if summary["node_type"] == "group":
            listing = _data(sellbox, "schema", summary["path"], "--recursive", "--limit", "0", "--detail", "full",
                            "--compact-output", "off")
            for node in listing["commands"]:
                nodes[node["path"]] = node
        else:
            nodes[summary["path"]] = _data(sellbox, "schema", summary["path"], "--detail", "full")
    # The local commands inside the catalog's groups are found by search.
    for match in _data(sellbox, "schema", "--search", "storefront", "--limit", "500")["matches"]:
        node = _data(sellbox, "schema", match["path"], "--detail", "full")
        if node.get("source_kind") == "static" and node["node_type"] == "command":
            nodes[node["path"]] = node
    return nodes


def _assert_no_problems(outcomes):
    problems = [f"{key}: {problem}" for key, problem in outcomes if problem]
    assert not problems, "\n".join(problems)


def _declared(node):
    return {(e["code"], e["reason"]) for e in node["exit_codes"]}


def _required(node):
    flags = [p for p in node["params"] if p["required"] and p["scope"] == "local"]
    positionals = [p for p in node["positionals"] if p["required"]]
    return flags, positionals


def _argv(node, flags, positionals, leave_out=None):
    argv = node["path"].split(".")
    argv += [p["example"] for p in positionals if p is not leave_out]
    for p in flags:
        if p is leave_out:
            continue
        argv += [f"--{p['name']}"] if p["type"] == "bool" else [f"--{p['name']}", p["example"]]
    return argv


def test_the_site_commands_are_described(leaves):
    site = {p for p in leaves if p.startswith("ulvo.storefront.site-")}
    assert len(site) == 16, sorted(site)
    assert leaves["ulvo.storefront.site-create"]["params"][0]["name"]


def test_every_leaf_fails_as_declared_when_inputs_are_missing(leaves, tmp_path):
    sellbox = Sellbox(_binary(), tmp_path)
    cases = []
    for path, node in leaves.items():
        flags, positionals = _required(node)
        cases.append((node, "no arguments", path.split("."), None))
        for missing in flags + positionals:
            cases.append((node, f"without {missing['name']}", _argv(node, flags, positionals, missing), missing))

    def check(case):
        node, label, argv, missing = case
        ws = tmp_path / f"ws-{abs(hash((node['path'], label)))}"
        ws.mkdir()
        code, error, text = _run(sellbox, argv, NO_GATEWAY, ws, timeout=60 * SLOWDOWN)
        if code is None:
            return f"{node['path']} ({label})", "did not end within 60s"
        reason = "success" if code == 0 else error.get("reason", "")
        problems = []
        if (code, reason) not in _declared(node):
            problems.append(f"exit {code} {reason!r} not declared in {sorted(_declared(node))}: {text[:300]}")
        told = error.get("message", "")
        fixed = ({reason, error.get("subreason", "")} & FIXED_MISSING_INPUT_REASONS
                 or node["path"].startswith(FIXED_MISSING_INPUT_PATHS))
        if missing is not None and code == 0:
            problems.append(f"succeeds without a required input: {text[:300]}")
        elif missing is not None and _names_left_out(told, missing["name"]) \
                and (code, reason) != (33, "missing_required_parameter"):
            # The one answer to a left-out flag, in every family.
            problems.append(f"--{missing['name']} left out ends with {code} {reason!r}, not 33: {text[:300]}")
        elif (REQUIRED_TEXT.search(told) or reason == "missing_required_parameter") and code not in (0, 33) \
                and not fixed:
            problems.append(f"a missing required input ends with {code} {reason!r}, not 33: {text[:300]}")
        return f"{node['path']} ({label})", "; ".join(problems)

    with ThreadPoolExecutor(TREE_WALK_RUNS) as pool:
        _assert_no_problems(pool.map(check, cases))


# A flag whose help lists its choices ("Chunk strategy: auto|heading|fixed").
CHOICE_LIST = re.compile(r"(?<![\w/<-])([a-z][\w-]*(?:\|[a-z][\w-]*)+)(?![\w/>])")
# Choice flags whose help words the choices otherwise.
WORDED_CHOICES = {("publishflow.material-collect", "mode"): "analysis|patch|url-publish"}


def test_a_value_outside_a_flags_choices_is_refused_with_them(leaves, tmp_path):
    """Every choice flag given BOGUS ends with 30 and names its choices, in
    every family: not accepted, not halted, not another class."""
    sellbox = Sellbox(_binary(), tmp_path)
    cases = []
    for path, node in leaves.items():
        flags, positionals = _required(node)
        for p in node["params"]:
            if p["scope"] != "local" or p["type"] != "string":
                continue
            listed = CHOICE_LIST.search(p["description"])
            choices = WORDED_CHOICES.get((path, p["name"])) or (listed.group(1) if listed else "")
            if choices:
                argv = _argv(node, flags, positionals, p) + [f"--{p['name']}", "BOGUS"]
                cases.append((node, p["name"], choices.split("|"), argv))
    assert {(node["path"], name) for node, name, _, _ in cases} >= {("docs.chunk", "strategy"), ("time.resolve", "profile")}

    def check(case):
        node, name, choices, argv = case
        ws = tmp_path / f"ws-{abs(hash((node['path'], name)))}"
        ws.mkdir()
        code, error, text = _run(sellbox, argv, NO_GATEWAY, ws, timeout=60 * SLOWDOWN)
        told = " ".join(str(error.get(k, "")) for k in ("message", "next_action", "hint"))
        problems = []
        if (code, error.get("reason")) != (30, "invalid_parameter_value"):
            problems.append(f"ends with {code} {error.get('reason')!r}, not 30: {text[:300]}")
        elif [c for c in choices if c not in told]:
            problems.append(f"does not name the choices {choices}: {told[:300]}")
        return f"{node['path']} --{name} BOGUS", "; ".join(problems)

    with ThreadPoolExecutor(TREE_WALK_RUNS) as pool:
        _assert_no_problems(pool.map(check, cases))


@pytest.mark.parametrize("argv", [["docs", "read", "--file", "a.md", "--format", "BOGUS"],
                                  ["time", "resolve", "--format", "BOGUS"]])
def test_an_output_format_outside_the_choices_is_refused(sellbox, ws, argv):
    (ws / "a.md").write_text("# a\n")
    r = subprocess.run([str(sellbox.binary), *argv], env=dict(sellbox.env, **NO_GATEWAY), cwd=ws,
                       capture_output=True, text=True, timeout=60 * SLOWDOWN)
    assert r.returncode == 30, r.stdout + r.stderr
    assert "json, table, raw, markdown" in r.stdout + r.stderr and '"success":true' not in r.stdout


@pytest.mark.parametrize("argv", [["workflow", "market", "score", "--buyer-persona", "d.json"],
                                  ["workflow", "jungle-scout", "convert-data", "--data-dir", ".", "--search-term", "x"]])
def test_a_mistyped_flag_of_a_reading_workflow_is_refused_not_dropped(sellbox, ws, argv):
    r = subprocess.run([str(sellbox.binary), *argv], env=dict(sellbox.env, **NO_GATEWAY), cwd=ws,
                       capture_output=True, text=True, timeout=60 * SLOWDOWN)
    code, error = r.returncode, _error_of(r.stdout)
    assert (code, error.get("reason")) == (31, "unknown_flag"), r.stdout + r.stderr
    assert argv[-2] in error.get("message", ""), error


def test_catalog_help_lists_the_flag_names_schema_uses(tmp_path):
    gateway = FakeGateway()
    gateway.serve_tools([order_tool("list_orders", {"pageNo": {"type": "integer"}, "orderStatus": {"type": "string"}})])
    gateway.start()
    try:
        env = {"TARVO_LOCAL_GATEWAY_URL": gateway.url, "TARVO_GATEWAY_TOKEN": "test-token"}
        sellbox = Sellbox(_binary(), tmp_path)
        listing = _data(sellbox, "schema", "ulvo", "--recursive", "--limit", "0", "--detail", "full",
                        "--compact-output", "off", env=env)
        path = next(c["path"] for c in listing["commands"] if c["path"].endswith("list-orders"))
        names = {p["agent_flag"] for p in _data(sellbox, "schema", path, "--detail", "full", env=env)["params"]}
        assert {"--page-no", "--order-status"} <= names, names
        r = subprocess.run([str(sellbox.binary), *path.split("."), "--help"], env=dict(sellbox.env, **env),
                           cwd=tmp_path, capture_output=True, text=True, timeout=60 * SLOWDOWN)
        assert "--page-no" in r.stdout and "--order-status" in r.stdout, r.stdout
        assert "--pageNo" not in r.stdout and "--orderStatus" not in r.stdout, r.stdout
    finally:
        gateway.stop()


def test_a_catalog_flag_outside_its_enum_is_refused_before_the_call(tmp_path):
    """A catalog parameter with declared choices given BOGUS ends with 30
    naming them, and nothing reaches the gateway."""
    gateway = FakeGateway()
    gateway.serve_tools([])
    gateway.start()
    try:
        env = {"TARVO_LOCAL_GATEWAY_URL": gateway.url, "TARVO_GATEWAY_TOKEN": "test-token"}
        sellbox = Sellbox(_binary(), tmp_path)
        listing = _data(sellbox, "schema", "ulvo", "--recursive", "--limit", "0", "--detail", "full",
                        "--compact-output", "off", env=env)
        dynamic = [summary["path"] for summary in listing["commands"] if summary.get("source_kind") == "dynamic"]
        with ThreadPoolExecutor(TREE_WALK_RUNS) as pool:
            nodes = list(pool.map(lambda path: _data(sellbox, "schema", path, "--detail", "full", env=env), dynamic))
        cases = []
        for path, node in zip(dynamic, nodes):
            for p in node["params"]:
                if not p.get("enum"):
                    continue
                argv = path.split(".") + ["--yes"] * node.get("requires_yes", False)
                for q in node["params"]:
                    if q["required"]:
                        argv += [f"--{q['name']}", {"integer": "1", "number": "1", "object": "{}"}.get(q["type"], "x")]
                cases.append((path, p, argv + [f"--{p['name']}", "BOGUS"]))
        assert "ulvo.advisor.data-compass-shop-product" in {path for path, _, _ in cases}

        def check(case):
            path, p, argv = case
            ws = tmp_path / f"ws-{abs(hash((path, p['name'])))}"
            ws.mkdir()
            code, error, text = _run(sellbox, argv, env, ws, timeout=60 * SLOWDOWN)
            told = f"{error.get('message', '')} {error.get('next_action', '')}"
            if (code, error.get("reason")) != (30, "invalid_parameter_value") or \
                    [c for c in p["enum"] if c not in told]:
                return f"{path} --{p['name']} BOGUS", f"ends with {code}: {text[:300]}"
            return path, ""

        with ThreadPoolExecutor(TREE_WALK_RUNS) as pool:
            _assert_no_problems(pool.map(check, cases))
        assert gateway.tool_calls() == []
    finally:
        gateway.stop()


@pytest.fixture(scope="module")
def loopback():
    gateway = FakeGateway()
    # A gateway that lists no tools, in the shape the desktop answers with:
    # the seed catalog stands in, and the leaves reach their tools.
    gateway.serve_tools([])
    gateway.start()
    try:
        yield {"TARVO_LOCAL_GATEWAY_URL": gateway.url, "TARVO_GATEWAY_TOKEN": "test-token"}
    finally:
        gateway.stop()


def _run_examples(leaves, env, tmp):
    """Every example of every leaf, pasted into bash as written, with `env`:
    (node, example, exit code, error, output); a code of None for a run that
    did not end (a server started as written), of "" for a line that is not
    a command."""
    sellbox = Sellbox(_binary(), tmp)
    cases = [(node, example) for node in leaves.values() for example in node["examples"]]

    def run(case):
        node, example = case
        argv = shlex.split(example)
        if "<" in example or ">" in example or argv[:1] != ["sellbox"]:
            return node, example, "", {}, ""
        ws = tmp / f"ws-{abs(hash(example))}"
        ws.mkdir()
        return (node, example, *_run(sellbox, [], env, ws, line=example, timeout=walk_bound(example, 20 * SLOWDOWN)))

    with ThreadPoolExecutor(TREE_WALK_RUNS) as pool:
        return list(pool.map(run, cases))


@pytest.fixture(scope="module")
def example_runs(leaves, loopback, tmp_path_factory):
    """The examples run against the loopback gateway."""
    return _run_examples(leaves, loopback, tmp_path_factory.mktemp("examples"))


@pytest.fixture(scope="module")
def example_runs_without_gateway(leaves, tmp_path_factory):
    """The examples run with no gateway and no token."""
    return _run_examples(leaves, NO_GATEWAY, tmp_path_factory.mktemp("examples-no-gateway"))


def test_every_example_runs_as_written(example_runs):
    def check(node, example, code, error, text):
        key = f"{node['path']}: {example}"
        if code == "":
            return key, "example holds a placeholder" if "<" in example or ">" in example else \
                "example is not a command line"
        if code is None:
            return key, ""  # it ran: a server or a long job was started as written
        usage = (code in USAGE_EXITS or error.get("reason") in USAGE_REASONS
                 or (code == 30 and error.get("subreason") in FLAG_PARSE_SUBREASONS))
        if usage:
            return key, f"a usage error ({code}): {text[:300]}"
        # Whatever class the family gives it, an input the example leaves out
        # or a choice it gets wrong is the example's own fault.
        told = error.get("message", "")
        if code != 0 and error.get("reason") not in HOST_STATE_REASONS and LEFT_OUT_TEXT.search(told):
            return key, f"the example leaves out an input or gets a choice wrong ({code}): {told[:300]}"
        if code != 0 and NAMES_NO_COMMAND.search(told):
            return key, f"the example names a command that is not in the catalog ({code}): {told[:300]}"
        return key, ""

    assert len(example_runs) > 150
    _assert_no_problems(check(*run) for run in example_runs)


@pytest.mark.parametrize("runs", ["example_runs", "example_runs_without_gateway"])
def test_every_example_ends_as_its_contract_declares(runs, request):
    """Run as written in an empty workspace, against the loopback gateway
    and with no gateway and no token, an example ends with an exit and reason
    its leaf declares: what the agent reads in `exit_codes` is what it meets."""
    def check(node, example, code, error, text):
        if code in ("", None):
            return example, ""
        reason = "success" if code == 0 else error.get("reason", "")
        if (code, reason) in _declared(node):
            return example, ""
        return f"{node['path']}: {example}", f"exit {code} {reason!r} not declared in {sorted(_declared(node))}: {text[:200]}"

    _assert_no_problems(check(*run) for run in request.getfixturevalue(runs))


# A path one of whose folders is named as a file: "output.json/product.json"
# (an address's host is no folder).
FILE_AS_FOLDER = re.compile(r"[^/\s]\.[A-Za-z]{2,5}/")


def test_an_example_gives_a_path_of_the_kind_its_flag_takes(leaves):
    """A folder where the flag takes a folder, a file name where it takes a
    file, and never a file name as a folder of the path."""
    problems = []
    for node in leaves.values():
        # An id an earlier command printed is no path.
        kinds = {flag: spec.get("format") for flag, spec in (node.get("input_files") or {}).items()
                 if spec.get("format") != "id"}
        for example in node["examples"]:
            words = shlex.split(example) if "<" not in example else example.split()
            for i, word in enumerate(words):
                flag = words[i - 1][2:] if i and words[i - 1].startswith("--") else None
                if "://" not in word and FILE_AS_FOLDER.search(word):
                    problems.append(f"{node['path']}: {word!r} names a file as a folder in {example}")
                elif flag in kinds and (kinds[flag] == "directory") != (os.path.splitext(word)[1] == ""):
                    problems.append(f"{node['path']}: --{flag} {word!r} is not a {kinds[flag]} path in {example}")
    assert not problems, "\n".join(problems)


MISSING_PATH_TEXT = re.compile(r"No such file or directory|does not exist")
# Where the command's own description fixes another exit: the site builder's
# refusals are plain failures (70); a result that reports its own failure is
# printed as it is (1).
FIXED_MISSING_PATH = ("ulvo.storefront.",)


def test_an_input_that_is_not_there_is_a_bad_value(example_runs):
    """The examples run in an empty workspace, so the files and directories
    they name are missing: each such run ends with 30, in every family."""
    def check(node, example, code, error, text):
        told = json.dumps(error, ensure_ascii=False)
        if code in ("", None, 0, 30) or not MISSING_PATH_TEXT.search(told):
            return example, ""
        if node["path"].startswith(FIXED_MISSING_PATH) or error.get("reason") == "command_reported_failure":
            return example, ""
        return example, f"a missing input ends with {code} {error.get('reason')!r}, not 30: {told[:300]}"

    _assert_no_problems(check(*run) for run in example_runs)


def test_every_leaf_declares_its_output_fields(leaves):
    silent = sorted(path for path, node in leaves.items() if not node["output"]["data_fields"])
    assert not silent, f"{len(silent)} leaves declare no output fields: {silent}"


# Inputs that let a leaf succeed where its examples, run in an empty
# workspace, cannot: files to write first, then the command line.
SAMPLE_RUNS = [
    ({"m.json": [{"title": "Mat", "price": 9.5, "sales": 120}]}, [
        "workflow market extract-topn m.json", "workflow market extract-amazon-topn m.json",
        "workflow market extract-global-topn m.json", "workflow market extract-veltrix-topn m.json",
        "workflow market extract-demand m.json", "workflow market extract-market m.json",
        "workflow market extract-opportunity m.json", "workflow market extract-blue-ocean-opportunity m.json",
        "workflow market extract-market-detail m.json", "workflow market extract-market-detail m.json --trend m.json",
        "workflow market extract-seller m.json",
        "workflow market extract-supply m.json m.json"]),
    ({"base.json": {"title": "Mat"}, "patch.json": {"title": "Yoga mat"}}, [
        "workflow product-publish merge-patch base.json patch.json"]),
    ({"sheets.json": {"sheets": [{"name": "S", "headers": ["a"], "rows": [["1"]]}]}}, [
        "workflow xlsx generate sheets.json --output out.xlsx"]),
    # The saves write into the round's reports directory, which ensure-dirs makes.
    ({"r.md": "# Report\n\ntext\n", "round/reports/.keep": ""}, [
        "workflow jungle-scout detect-language --text hello",
        "workflow jungle-scout ensure-dirs --base-dir round",
        "workflow jungle-scout save-report --base-dir round --file r.md",
        "workflow jungle-scout save-subquestions --base-dir round --expected-count 0 --json []",
        "workflow jungle-scout save-subquestion-answers --base-dir round --expected-count 0 --json []"]),
]


def _printed_fields(data):
    """The names a success's data shows: its members, or "[]" for a list."""
    if isinstance(data, list):
        return {"[]"}
    return set(data) if isinstance(data, dict) else set()


def _declares(fields, name):
    if "*" in fields:  # the command prints the members of its input document
        return True
    if name == "[]":
        return any(f.startswith("[]") for f in fields)
    return any(f == name or f.startswith((name + ".", name + "[")) for f in fields)


def test_what_a_leaf_prints_is_declared(leaves, example_runs, loopback, tmp_path):
    """Every leaf that succeeds, on an example or on sample inputs, prints
    only data fields its contract declares."""
    sellbox = Sellbox(_binary(), tmp_path)
    runs = [(node, shlex.split(example)[1:], {}) for node, example, code, _, _ in example_runs if code == 0]
    for files, lines in SAMPLE_RUNS:
        for line in lines:
            argv = shlex.split(line)
            runs.append((leaves[".".join(argv[:3])], argv, files))

    def check(case):
        node, argv, files = case
        ws = tmp_path / f"ws-{abs(hash(tuple(argv)))}"
        ws.mkdir()
        for name, content in files.items():
            (ws / name).parent.mkdir(parents=True, exist_ok=True)
            (ws / name).write_text(content if isinstance(content, str) else json.dumps(content))
        # The whole envelope, not the agent's form, which lifts the data or
        # stores a large one as an artifact.
        code, _, text = _run(sellbox, argv, dict(loopback, SELLBOX_AGENT_MODE="0"), ws)
        if code != 0:
            return " ".join(argv), f"failed ({code}): {text[:300]}" if files else ""
        doc = _printed_object(text)
        if doc is None and "--format" not in argv:
            # Text for a person by default: the JSON form shows the data.
            _, _, text = _run(sellbox, [*argv, "--format", "json"], dict(loopback, SELLBOX_AGENT_MODE="0"), ws)
            doc = _printed_object(text)
        if doc is None:
            text_leaf = node["output"]["format"] == "text"
            return " ".join(argv), "" if text_leaf else f"prints no JSON though it declares an envelope: {text[:300]}"
        data = doc["data"] if "data" in doc and "success" in doc else doc  # a receipt is printed as it is
        declared = [f["name"] for f in node["output"]["data_fields"]]
        undeclared = sorted(n for n in _printed_fields(data) if not _declares(declared, n))
        return f"{node['path']} ({' '.join(argv)})", f"prints undeclared fields {undeclared}" if undeclared else ""

    with ThreadPoolExecutor(TREE_WALK_RUNS) as pool:
        _assert_no_problems(pool.map(check, runs))


def _printed_object(text):
    """The JSON object the output holds: at its start (standard output comes
    first), or on a line of its own."""
    try:
        doc, _ = json.JSONDecoder().raw_decode(text.lstrip())
        if isinstance(doc, dict):
            return doc
    except ValueError:
        pass
    for chunk in text.splitlines()[::-1]:
        try:
            doc = json.loads(chunk)
        except ValueError:
            continue
        if isinstance(doc, dict):
            return doc
    return None


def _failure(r):
    error = _error_of(r.stdout) or _error_of(r.stderr)
    assert error is not None, r.stdout + r.stderr
    return error


def test_search_over_local_commands_needs_no_gateway(sellbox):
    data = _data(sellbox, "schema", "--search", "docs")
    assert any(m["path"].startswith("docs.") for m in data["matches"])
    assert data["dynamic_catalog"]["available"] is False
    site = _data(sellbox, "schema", "--search", "site")
    assert "ulvo.storefront.site-create" in [m["path"] for m in site["matches"]]
    node = _data(sellbox, "schema", "ulvo.storefront.site-create", "--detail", "full")
    assert [p["name"] for p in node["params"] if p["required"]] == ["target"]


def test_a_local_command_in_a_catalog_group_is_listed_once(sellbox):
    # The seed catalog has its own get-company-id tool in the same group.
    env = {"TARVO_LOCAL_GATEWAY_URL": "http://127.0.0.1:1", "TARVO_GATEWAY_TOKEN": "test-token"}
    r = sellbox.run("ulvo", "storefront", "--help", env=env)
    assert [line.split()[0] for line in r.stdout.splitlines() if line.strip().startswith("get-company-id")] == \
        ["get-company-id"], r.stdout
    found = _data(sellbox, "schema", "--search", "get-company-id", env=env)["matches"]
    assert [m["path"] for m in found].count("ulvo.storefront.get-company-id") == 1
    node = _data(sellbox, "schema", "ulvo.storefront.get-company-id", "--detail", "full", env=env)
    assert "takes the place of the catalog tool" in node["description"]


def test_the_isolated_toolkit_shows_its_usage_and_names_what_it_lacks(sellbox):
    for words in (["ulvo-qmv"], ["ulvo-qmv", "publishflow"]):
        r = sellbox.run(*words, "--help", env=NO_GATEWAY)
        assert r.returncode == 0, r.stdout + r.stderr
        assert "TARVO_TRACE_CONTEXT" in r.stdout and "ulvo-qmv-product-agent" in r.stdout
    r = sellbox.run("ulvo-qmv", "publishflow", "check-category", "--work_dir", "w", env=NO_GATEWAY)
    assert r.returncode != 0
    assert "TARVO_TRACE_CONTEXT" in r.stdout + r.stderr


def test_desktop_query_without_a_token_names_the_token(sellbox):
    r = sellbox.run("desktop", "query", "hello", env=NO_GATEWAY)
    assert r.returncode == 20, r.stdout + r.stderr
    error = _failure(r)
    assert error["reason"] == "desktop_not_attached"
    assert "TARVO_GATEWAY_TOKEN" in error["message"]


@pytest.mark.parametrize("argv, reason, own", [
    (["optimizeflow", "diagnose", "--productId", "1601796199222"], "optimize_score_query_failed", "请等待后重试"),
    (["optimizeflow", "prepare", "--productId", "1601796199222", "--command", "optimizeSellingpoint"],
     "optimize_context_query_failed", "请等待后重试"),
    (["publishflow", "fetch-material-result", "--uniqueRequestId", "req-1", "--out", "p.json"],
     "material_result_query_failed", "请等待后重试"),
    (["publishflow", "fetch-material-result", "--uniqueRequestId", "req-1", "--out", "p.json", "--wait"],
     "material_result_query_failed", "禁止重新提交素材"),
])
def test_a_gateway_query_without_a_token_says_to_set_it(sellbox, ws, argv, reason, own):
    """The query fails with its own reason and exit, and what it says to do
    starts with the token's fix; its own advice (a request not to be sent
    again) follows."""
    r = subprocess.run([str(sellbox.binary), *argv, "--format", "json"], env=dict(sellbox.env, **NO_GATEWAY),
                       cwd=ws, capture_output=True, text=True, timeout=60 * SLOWDOWN)
    assert r.returncode == 10, r.stdout + r.stderr
    error = _failure(r)
    assert error["reason"] == reason
    fix = error["next_action"]
    assert fix.startswith("TARVO_GATEWAY_TOKEN not set"), error
    assert fix.index("[Tarvo Desktop]") < fix.index(own), error


@pytest.mark.parametrize("argv, code, needle", [
    (["workflow", "competitor-analysis", "check-env", "--timeout", "180"], 30, "--timeout 180s"),
    (["workflow", "market", "extract-topn", "--file", "m.json"], 31, "<json_file>"),
    (["docs", "inspect", "d.md"], 32, "--file d.md"),
    (["workflow", "rfq", "search", "--spec-json", '{"keywords": ["x"]'], 30, "add the missing }"),
    (["workflow", "competitor-analysis", "start", "--request-file", "nosuch.txt", "--output-parent", "out"], 30,
     "nosuch.txt"),
])
def test_hints_point_at_what_fixes_the_input(sellbox, ws, argv, code, needle):
    r = subprocess.run([str(sellbox.binary), *argv], env=dict(sellbox.env, **NO_GATEWAY), cwd=ws,
                       capture_output=True, text=True, timeout=60 * SLOWDOWN)
    assert r.returncode == code, r.stdout + r.stderr
    error = _failure(r)
    assert needle in json.dumps(error, ensure_ascii=False), error
    assert "not registered" not in error["message"]


def test_render_report_quality_gate_says_how_to_fix_it_once(sellbox, ws):
    (ws / "r.md").write_text("# Title\n\nno sections\n")
    r = subprocess.run([str(sellbox.binary), "workflow", "render-report", "--skill", "hp", "--input", "r.md",
                        "--html-output", "r.html"], env=sellbox.env, cwd=ws, capture_output=True, text=True)
    assert r.returncode == 30, r.stdout + r.stderr
    error = _failure(r)
    assert error["reason"] == "render_failed"
    told = json.dumps(error, ensure_ascii=False)
    assert "jq expression" not in told and "--allow-missing-sections" in told, told
    assert (r.stdout + r.stderr).count(error["message"].splitlines()[0]) <= 2


def test_site_create_refuses_a_bad_feature_before_writing(sellbox, ws):
    env = dict(sellbox.env, TARVO_WORKSPACE_DIR=str(ws))
    bad = subprocess.run([str(sellbox.binary), "ulvo", "storefront", "site-create", "--target", "my-site",
                          "--features", "bogus"], env=env, cwd=ws, capture_output=True, text=True)
    assert bad.returncode != 0
    assert "feature must be one of" in bad.stdout + bad.stderr
    assert not (ws / "my-site").exists()
    good = subprocess.run([str(sellbox.binary), "ulvo", "storefront", "site-create", "--target", "my-site"],
                          env=env, cwd=ws, capture_output=True, text=True)
    assert good.returncode == 0, good.stdout + good.stderr
    assert (ws / "my-site" / ".tarvo-site.json").exists()


@pytest.mark.parametrize("path, flag", [("workflow.rfq.search", "json-file"), ("workflow.hot-product.finalize", "plan")])
def test_json_inputs_have_a_shape_and_an_example_to_copy(sellbox, path, flag):
    node = _data(sellbox, "schema", path, "--detail", "full", "--compact-output", "off")
    shape = node["input_schema"]
    assert shape["type"] == "object" and shape["properties"]
    assert isinstance(shape["example"], dict) and set(shape["example"]) <= set(shape["properties"])
    assert any(f"--{flag} " in example for example in node["examples"])


# Flags that name a file for the command to read, by their names; the others
# the pattern catches are names or choices, not files.
INPUT_FILE_FLAG = re.compile(r"(^|-)(file|in|input|plan)$|.-json$")
NOT_INPUT_FILES = {"spec-json", "decoration-plan", "output-file"}


def _input_file_flags(node):
    return {p["name"] for p in node["params"] if p["scope"] == "local" and p["type"] == "string"
            and INPUT_FILE_FLAG.search(p["name"]) and p["name"] not in NOT_INPUT_FILES}


def _description_problem(node, name, described):
    if not described.get("format") or not described.get("description"):
        return f"{name}: no format or description"
    if described["format"] == "state":
        # Saved state no flag names: the step that leaves it is what to read.
        return None if described.get("made_by") else f"{name}: saved state names no step that leaves it"
    if "input_files" not in next(p["description"] for p in node["params"] + node["positionals"] if p["name"] == name):
        return f"{name}: its help does not point at input_files"
    made_elsewhere = "never written by hand" in described["description"] or "input_schema" in described["description"]
    if described["format"] == "json" and not made_elsewhere:
        shape = described.get("schema") or {}
        if not isinstance(shape.get("example"), (dict, list)) or not shape.get("properties", shape.get("items")):
            return f"{name}: a JSON file the agent writes needs a schema with an example"
    if described["format"] not in ("json", "directory") and not made_elsewhere and not described.get("example"):
        return f"{name}: no example to copy"
    return None


def test_every_input_file_flag_has_a_described_format(leaves):
    undescribed = {}
    problems = []
    for path, node in sorted(leaves.items()):
        files = node.get("input_files") or {}
        missing = _input_file_flags(node) - set(files)
        if missing:
            undescribed[path] = missing
        for name, described in files.items():
            problems.append((f"{path} --{name}", _description_problem(node, name, described)))
    _assert_no_problems(problems)
    assert not undescribed, repr(undescribed)


JSON_TYPES = {"object": dict, "array": list, "string": str, "boolean": bool, "null": type(None),
              "integer": int, "number": (int, float)}


def _example_problem(schema, value, at="example"):
    """Where `value` breaks the parts of a JSON schema the contracts use
    (type, const, enum, required, additionalProperties, properties, items,
    pattern, length and item bounds); None when it holds to them."""
    types = schema.get("type")
    if types is not None:
        types = [types] if isinstance(types, str) else types
        if not any(isinstance(value, JSON_TYPES[t]) and not (t in ("integer", "number") and isinstance(value, bool))
                   for t in types):
            return f"{at}: {value!r} is not {'/'.join(types)}"
    if "const" in schema and value != schema["const"]:
        return f"{at}: {value!r} is not {schema['const']!r}"
    if "enum" in schema and value not in schema["enum"]:
        return f"{at}: {value!r} is none of {schema['enum']}"
    if isinstance(value, str):
        if "pattern" in schema and not re.search(schema["pattern"], value):
            return f"{at}: {value!r} does not match {schema['pattern']}"
        if len(value) < schema.get("minLength", 0) or len(value) > schema.get("maxLength", len(value)):
            return f"{at}: {value!r} has a length out of bounds"
    if isinstance(value, dict):
        props = schema.get("properties", {})
        for key in schema.get("required", []):
            if key not in value:
                return f"{at}: lacks {key}"
        for key, item in value.items():
            if key in props:
                problem = _example_problem(props[key], item, f"{at}.{key}")
                if problem:
                    return problem
            elif schema.get("additionalProperties") is False:
                return f"{at}: {key} is not a property"
    if isinstance(value, list):
        if len(value) < schema.get("minItems", 0) or len(value) > schema.get("maxItems", len(value)):
            return f"{at}: {len(value)} items out of bounds"
        for i, item in enumerate(value):
            problem = _example_problem(schema.get("items", {}), item, f"{at}[{i}]")
            if problem:
                return problem
    return None


def test_every_described_example_holds_to_its_own_schema(leaves):
    """An example an agent copies is one its schema allows."""
    problems = []
    for path, node in sorted(leaves.items()):
        shapes = [("input_schema", node.get("input_schema"))]
        shapes += [(f"input_files.{name}", d.get("schema")) for name, d in (node.get("input_files") or {}).items()]
        for where, shape in shapes:
            if shape and "example" in shape:
                problems.append((f"{path} {where}", _example_problem(shape, shape["example"])))
    _assert_no_problems(problems)


def test_example_check_catches_what_a_schema_refuses():
    shape = {"type": "object", "required": ["v"], "additionalProperties": False,
             "properties": {"v": {"const": "x/v1"}, "items": {"type": "array", "maxItems": 1,
                                                                "items": {"type": "string", "pattern": "^https?://"}}}}
    assert _example_problem(shape, {"v": "x/v1", "items": ["https://a"]}) is None
    for bad in ({"items": []}, {"v": "x/v2"}, {"v": "x/v1", "more": 1}, {"v": "x/v1", "items": ["a.jpg"]},
                {"v": "x/v1", "items": ["http://a", "http://b"]}, {"v": "x/v1", "items": [True]}):
        assert _example_problem(shape, bad), bad


SELECTOR_MODES = {"agent": "1", "full": "0"}


@pytest.mark.parametrize("mode", SELECTOR_MODES)
def test_every_static_selector_reads_the_printed_answer(leaves, example_runs, loopback, tmp_path, mode):
    """Every leaf that succeeds, on an example or on sample inputs: each
    selector its `schema` answer prints in this mode (`jq_example`, the `jq`
    lists) gives a value of the answer it prints in the same mode."""
    from test_answer_shape import selectors_in
    sellbox = Sellbox(_binary(), tmp_path)
    env = dict(loopback, SELLBOX_AGENT_MODE=SELECTOR_MODES[mode])
    runs = [(node, shlex.split(example)[1:], {}) for node, example, code, _, _ in example_runs if code == 0]
    for files, lines in SAMPLE_RUNS:
        runs += [(leaves[".".join(shlex.split(line)[:3])], shlex.split(line), files) for line in lines]

    def fresh(argv, files, n):
        """A workspace of its own for each run: a run may create what the next would refuse."""
        ws = tmp_path / f"ws-{abs(hash(tuple(argv)))}-{n}"
        ws.mkdir()
        for name, content in files.items():
            (ws / name).parent.mkdir(parents=True, exist_ok=True)
            (ws / name).write_text(content if isinstance(content, str) else json.dumps(content))
        return ws

    def check(case):
        node, argv, files = case
        ws = fresh(argv, files, "plain")
        _, _, text = _run(sellbox, [*argv, *([] if "--format" in argv else ["--format", "json"])], env, ws)
        printed = _printed_object(text or "") or {}
        body = printed.get("data", printed) if isinstance(printed.get("data"), dict) else printed
        # Not the result the selectors read: a step waiting on an input the
        # empty workspace lacks, a folder where the command reads a file, or
        # no payload at all.
        if body.get("ready") is False or body.get("type") == "directory" or not set(body) - {"success", "meta"}:
            return " ".join(argv), ""
        selectors = set()
        for detail in ([], ["--detail", "full"]):
            _, _, text = _run(sellbox, ["schema", node["path"], *detail, "--compact-output", "off"], env, ws)
            doc = _printed_object(text) or {}
            selectors |= set(selectors_in(doc.get("data", doc) if "success" in doc else doc))
        problems = []
        for selector in sorted(selectors):
            line = [*argv, *([] if "--format" in argv else ["--format", "json"]), "--jq", selector]
            code, _, text = _run(sellbox, line, env, fresh(argv, files, abs(hash(selector))))
            values = _printed_values(text or "")
            if code != 0 or not values or any(v is None for v in values):
                problems.append(f"{selector!r} ({code}): {(text or '')[:200]}")
        return f"{node['path']} ({' '.join(argv)})", "; ".join(problems)

    with ThreadPoolExecutor(TREE_WALK_RUNS) as pool:
        _assert_no_problems(pool.map(check, runs))


def _printed_values(text):
    """The JSON values a --jq run prints: one document, or one per line."""
    try:
        return [json.loads(text)]
    except ValueError:
        pass
    values = []
    for chunk in text.splitlines():
        try:
            values.append(json.loads(chunk))
        except ValueError:
            break
    return values


CHOICES = re.compile(r":\s*([\w-]+(?:(?:,\s*|,?\s+or\s+|\|)[\w-]+)+)\s*(?:\([^)]*\))?\s*$")


def test_every_example_value_is_of_its_flags_kind(leaves):
    """A sample is made from what the flag declares: one of its choices, a
    path of its path kind, never a file name for an id."""
    problems = []
    for path, node in leaves.items():
        for p in node.get("params") or []:
            example, name = p.get("example"), p["name"]
            if not isinstance(example, str):
                continue
            if name.endswith("-id") and not p.get("path_kind") and re.search(r"\.(json|xlsx|md)$|^\./", example):
                problems.append(f"{path} --{name}: an id given as the path {example!r}")
            if (m := CHOICES.search(p.get("description", ""))) and "=" not in m.group(1):
                choices = re.split(r",\s*or\s+|,\s*|\s+or\s+|\|", m.group(1))
                if example not in choices:
                    problems.append(f"{path} --{name}: {example!r} is none of {choices}")
    assert not problems, "\n".join(problems)


# An input_files description that names the command (or step) making the file.
MAKER_TEXT = re.compile(r"\bsellbox |\bcommand\b|\b(made|makes|wrote|writes)\b")
# The reasons of an input file that is there but not what the command reads.
INPUT_FILE_REASONS = {"invalid_json_structure", "invalid_input_file", "invalid_data", "no_data", "invalid_content",
                      "file_not_found", "file_not_readable", "missing_required_file"}


def _content_of(declared):
    """What input_files gives to write for an input: its example, or its
    schema's."""
    return declared.get("example") or (declared.get("schema") or {}).get("example")


def _input_of(node, argv, word):
    """The flag or positional of the leaf that the example gives `word` to."""
    kinds = {p["name"]: p["type"] for p in node["params"]}
    words = argv[len(node["path"].split(".")):]
    positional = 0
    i = 0
    while i < len(words):
        w = words[i]
        if w.startswith("--"):
            name = w[2:].split("=", 1)[0]
            takes = "=" not in w and kinds.get(name, "string") != "bool"
            if takes and i + 1 < len(words) and words[i + 1] == word:
                return name
            i += 2 if takes else 1
            continue
        if w == word and positional < len(node["positionals"]):
            return node["positionals"][positional]["name"]
        positional += 1
        i += 1
    return None


def test_a_file_an_example_names_is_one_schema_says_how_to_get(example_runs, tmp_path):
    """Run in an empty folder, an example that needs a file it names has
    that input under input_files: the file's content to write (with its
    shape), or the command that makes it; given the content it runs on."""
    sellbox = Sellbox(_binary(), tmp_path)
    reruns = []

    def check(node, example, code, error, text):
        if code in ("", None, 0):
            return example, ""
        told = f"{error.get('message', '')} {json.dumps(error.get('details', ''), ensure_ascii=False)}"
        if not MISSING_PATH_TEXT.search(told):
            return example, ""
        argv = shlex.split(example)[1:]
        named = [w for w in argv if not w.startswith("-")
                 and re.search(rf"(?<![\w.-]){re.escape(w)}(?![\w.-])", told)]
        inputs = [(w, _input_of(node, argv, w)) for w in named]
        inputs = [(w, name) for w, name in inputs if name]
        if not inputs:
            return example, ""
        word, name = inputs[-1]
        declared = (node.get("input_files") or {}).get(name)
        if not declared:
            return f"{node['path']}: {example}", f"needs {word!r} (its {name}) and input_files says nothing of it"
        content = _content_of(declared)
        if content:
            # Every other input it names with content to copy is written too:
            # the rerun shows the one named here is taken.
            given = {word: content}
            for w in argv:
                other = (node.get("input_files") or {}).get(_input_of(node, argv, w)) if not w.startswith("-") else None
                if isinstance(other, dict) and (text := _content_of(other)):
                    given.setdefault(w, text)
            reruns.append((node, example, argv, word, given))
        elif not MAKER_TEXT.search(declared.get("description", "")):
            return f"{node['path']}: {example}", f"input_files[{name!r}] gives no content and names no command"
        return example, ""

    _assert_no_problems(check(*run) for run in example_runs)

    def rerun(case):
        node, example, argv, word, given = case
        ws = tmp_path / f"ws-{abs(hash(example))}"
        for name, content in given.items():
            (ws / name).parent.mkdir(parents=True, exist_ok=True)
            (ws / name).write_text(content if isinstance(content, str) else json.dumps(content, ensure_ascii=False))
        code, error, text = _run(sellbox, argv, {}, ws)
        if code != 0 and (error.get("reason") in INPUT_FILE_REASONS or MISSING_PATH_TEXT.search(error.get("message", ""))):
            return f"{node['path']}: {example}", f"given input_files' example as {word!r}, ends {code}: {text[:300]}"
        return example, ""

    with ThreadPoolExecutor(TREE_WALK_RUNS) as pool:
        _assert_no_problems(pool.map(rerun, reruns))
