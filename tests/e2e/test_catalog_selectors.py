"""Every selector `schema` prints for a catalog leaf reads the answer that
leaf prints: its reply's envelope unwrapped and, in agent mode, its payload
lifted. Each leaf of the seed catalog is called with a reply shaped as its
output schema (an object of undeclared members where `data` is opaque), in
both modes, and every `jq` and `jq_example` of its schema answers must give
a value; every example it gives, filled in, must end as the leaf declares."""

import json
import os
import re
import shlex
import subprocess
from concurrent.futures import ThreadPoolExecutor
from pathlib import Path

import pytest

from conftest import Sellbox, _binary
from e2e_support import SLOWDOWN, TREE_WALK_RUNS
from fake_gateway import FakeGateway
from test_answer_shape import selectors_in
from test_static_contracts import _error_of

SEED = Path(__file__).resolve().parents[2] / "src/backend/kestrel/seed_tools.json"
MODES = {"agent": {"SELLBOX_AGENT_MODE": "1"}, "full": {"SELLBOX_AGENT_MODE": "0"}}
# What a service sends where its schema leaves `data` open.
OPAQUE = {"showcases": [{"id": 7}]}


def _catalog_leaves(sb, env):
    """Every catalog leaf the schema lists, in full."""
    overview = _data(sb.run("schema", env=env))
    leaves = []
    for product in overview["products"]:
        listing = _data(sb.run("schema", product["path"], "--recursive", "--limit", "0", "--detail", "full",
                               "--compact-output", "off", env=env))
        leaves += [c for c in listing["commands"] if c.get("source_kind") == "dynamic"]
    return leaves

def sample(schema, top=False):
    """A value shaped as the schema says, with no empty or null member."""
    kind = schema.get("type")
    if "anyOf" in schema:
        kind = next((a.get("type") for a in schema["anyOf"] if a.get("type") != "null"), None)
    if kind == "array":
        return [sample(schema.get("items", {"type": "object"}))]
    if kind in ("object", "null", None):
        props = schema.get("properties")
        if not props:
            return dict(OPAQUE)
        return {k: (True if top and k == "success" else sample(v)) for k, v in props.items()}
    return {"integer": 7, "number": 1.5, "boolean": True}.get(kind, "https://example.test/x")


def argument(prop):
    kind = prop.get("type")
    if prop.get("enum"):
        return prop["enum"][0]
    return {"integer": 1, "number": 1, "boolean": True, "array": ["1"], "object": {}}.get(kind, "1")


# Replies of the shape a tool's own reading of its answer needs (the task
# list's summary and products; a failed task makes the answer an error).
REPLIES = {"product_generate_query_task_list": {"taskList": [
    {"status": 2, "output": {"productId": 5}}, {"status": 1}]}}

# The output schema each tool's `schema` answer declares, by tool name: the
# stand-in gateway replies with a value of that shape.
OUTPUTS = {}


@pytest.fixture(scope="module")
def seeded():
    gateway = FakeGateway()
    gateway.serve_tools(json.loads(SEED.read_text("utf-8"))["tools"])

    def reply(record):
        name = record.json().get("name")
        schema = OUTPUTS.get(name)
        data = REPLIES.get(name) or (sample(schema, top=True) if schema else dict(OPAQUE))
        return {"success": True, "data": data}

    gateway.reply("POST", "/mcp/proxy", 200, reply)
    gateway.start()
    try:
        yield {"TARVO_LOCAL_GATEWAY_URL": gateway.url, "TARVO_GATEWAY_TOKEN": "test-token"}
    finally:
        gateway.stop()


def _data(r):
    assert r.returncode == 0, r.stdout + r.stderr
    doc = json.loads(r.stdout)
    return doc["data"] if "data" in doc and "success" in doc and "children" not in doc else doc


@pytest.mark.parametrize("mode", MODES)
def test_every_catalog_selector_reads_the_printed_answer(seeded, tmp_path, mode):
    sb = Sellbox(_binary(), tmp_path)
    env = {**seeded, **MODES[mode]}
    leaves = _catalog_leaves(sb, env)
    assert leaves

    def check(node):
        path = node["path"]
        full = _data(sb.run("schema", path, "--detail", "full", "--compact-output", "off", env=env))
        if full.get("outputSchema"):
            OUTPUTS[full["rpcName"]] = full["outputSchema"]
        selectors = set(selectors_in(full)) | set(selectors_in(_data(sb.run("schema", path, "--format", "json", env=env))))
        params = {p["name"]: argument(p) for p in full.get("params") or [] if p.get("required")}
        file = tmp_path / (path.replace(".", "_") + ".json")
        file.write_text(json.dumps(params), encoding="utf-8")
        argv = [*node["command"].split()[1:], "--json-file", str(file), "--format", "json"]
        if node.get("requires_yes"):
            argv.append("--yes")
        problems = []
        for selector in sorted(selectors):
            r = sb.run(*argv, "--jq", selector, env=env)
            values = [json.loads(line) for line in r.stdout.splitlines() if line.strip()] if r.returncode == 0 else []
            if not values or any(v is None for v in values):
                printed = sb.run(*argv, env=env).stdout
                problems.append(f"{path} {selector!r}: exit {r.returncode} {(r.stdout + r.stderr)[:300]} from {printed[:300]}")
        return problems

    with ThreadPoolExecutor(TREE_WALK_RUNS) as pool:
        problems = [p for found in pool.map(check, leaves) for p in found]
    assert not problems, "\n".join(problems)


# The replies a task poll really gets: finished and running tasks, running
# ones only, and a `data` of another shape.
TASK_REPLIES = {
    "mixed": {"taskList": [{"status": 2, "output": {"productId": 5}}, {"status": 1}]},
    "running": {"taskList": [{"status": 1, "taskId": 3}]},
    "open": dict(OPAQUE),
}


@pytest.mark.parametrize("mode", MODES)
def test_the_task_poll_selectors_read_every_reply_it_can_get(tmp_path, mode):
    gateway = FakeGateway()
    gateway.serve_tools(json.loads(SEED.read_text("utf-8"))["tools"])
    current = {}
    gateway.reply("POST", "/mcp/proxy", 200, lambda record: {"success": True, "data": current["reply"]})
    gateway.start()
    try:
        sb = Sellbox(_binary(), tmp_path)
        env = {"TARVO_LOCAL_GATEWAY_URL": gateway.url, "TARVO_GATEWAY_TOKEN": "test-token", **MODES[mode]}
        path = "ulvo.product.list-task-list"
        selectors = set(selectors_in(_data(sb.run("schema", path, "--format", "json", env=env))))
        selectors |= set(selectors_in(_data(sb.run("schema", path, "--detail", "full", "--compact-output", "off",
                                                   env=env))))
        assert any("products" in s for s in selectors), selectors
        problems = []
        for name, reply in TASK_REPLIES.items():
            current["reply"] = reply
            for selector in sorted(selectors):
                r = sb.run("ulvo", "product", "list-task-list", "--pageNo", "1", "--format", "json", "--jq", selector,
                           env=env)
                values = [json.loads(line) for line in r.stdout.splitlines() if line.strip()] if r.returncode == 0 else []
                if not values or any(v is None for v in values):
                    problems.append(f"{name} {selector!r}: exit {r.returncode} {(r.stdout + r.stderr)[:200]}")
        assert not problems, "\n".join(problems)
    finally:
        gateway.stop()


# "--flag <name_value>", as a catalog example leaves a value for the reader.
PLACEHOLDER = re.compile(r"--([\w-]+) <([^<>\s]+)>")


def _filled(example, params, cwd):
    """The example with each placeholder filled by a value of its flag's
    kind: a file it reads where the placeholder names one, else a value of
    the parameter's type."""
    by_flag = {}
    for p in params:
        by_flag[p["name"]] = by_flag[(p.get("agent_flag") or "--")[2:]] = p

    def fill(m):
        flag, name = m.groups()
        if "." in name:
            (cwd / name).write_text("{}", encoding="utf-8")
            return f"--{flag} {name}"
        value = argument(by_flag.get(flag, {}))
        text = json.dumps(value) if isinstance(value, (bool, list, dict)) else str(value)
        return f"--{flag} {shlex.quote(text)}"

    return PLACEHOLDER.sub(fill, example)


def _help_examples(sb, command, env):
    text = sb.run(*command.split()[1:], "--help", env=env).stdout
    block = text.split("Examples:\n", 1)[1].split("\n\n", 1)[0] if "Examples:\n" in text else ""
    return [line.strip() for line in block.splitlines() if line.strip().startswith("sellbox ")]


def test_every_catalog_example_filled_ends_as_declared(seeded, tmp_path):
    """Each example `schema` and `--help` give a catalog leaf, its
    placeholders filled by the flag's kind and pasted into bash, against a
    reply shaped as the leaf's output schema, ends with an exit and reason
    the leaf declares."""
    sb = Sellbox(_binary(), tmp_path)
    env = {**seeded, **MODES["agent"]}
    bin_dir = tmp_path / "bin"
    bin_dir.mkdir()
    (bin_dir / "sellbox").symlink_to(sb.binary)
    leaves = _catalog_leaves(sb, env)

    def check(node):
        path = node["path"]
        full = _data(sb.run("schema", path, "--detail", "full", "--compact-output", "off", env=env))
        if full.get("outputSchema"):
            OUTPUTS[full["rpcName"]] = full["outputSchema"]
        declared = {(e["code"], e["reason"]) for e in full["exit_codes"]}
        examples = dict.fromkeys([*(full.get("examples") or []), *_help_examples(sb, node["command"], env)])
        problems = []
        for i, example in enumerate(examples):
            cwd = tmp_path / f"{path}-{i}"
            cwd.mkdir()
            line = _filled(example, full.get("params") or [], cwd)
            if "<" in line or ">" in line:
                problems.append(f"{path}: a placeholder of no flag's kind is left in {example}")
                continue
            r = subprocess.run(["bash", "-c", line], env={**sb.env, **env, "PATH": f"{bin_dir}{os.pathsep}"
                                                          f"{os.environ.get('PATH', '')}"},
                               cwd=cwd, capture_output=True, text=True, timeout=60 * SLOWDOWN)
            reason = "success" if r.returncode == 0 else (_error_of(r.stdout) or _error_of(r.stderr) or {}).get("reason")
            if (r.returncode, reason) not in declared:
                problems.append(f"{path}: {line} ends {r.returncode} {reason!r}, not declared: "
                                f"{(r.stdout + r.stderr)[:300]}")
        return len(examples), problems

    with ThreadPoolExecutor(TREE_WALK_RUNS) as pool:
        results = list(pool.map(check, leaves))
    assert sum(n for n, _ in results) > 300, results[:3]
    problems = [p for _, found in results for p in found]
    assert not problems, "\n".join(problems)
