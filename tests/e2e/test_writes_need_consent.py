"""No write leaves without consent, on any road. The writes are the program's
own list: every catalog leaf `schema` calls mutating, and each operation of
a dispatching leaf its `mutating_operations` names (a tool added later joins
by itself). Against one stand-in gateway serving the seed catalog, each of
them is refused 30 `confirmation_required` with nothing sent: as a tool
command without --yes, and as a step of a `batch call` or `workflow run`
spec without --allow-mutating, or with it and without --yes. A dispatching
leaf's reads go out with no --yes."""

import json
import re
from concurrent.futures import ThreadPoolExecutor
from pathlib import Path

import pytest

from conftest import Sellbox, _binary
from e2e_support import TREE_WALK_RUNS
from fake_gateway import FakeGateway

SEED = Path(__file__).resolve().parents[2] / "src/backend/kestrel/seed_tools.json"
SPEC_ROADS = {"batch call": ["batch", "call"], "workflow run": ["workflow", "run"]}


def payload(r):
    assert r.returncode == 0, r.stdout + r.stderr
    doc = json.loads(r.stdout)
    return doc["data"] if "data" in doc and "success" in doc and "children" not in doc else doc


def walk_writes(sb, env):
    """(path, params) of every write the schema names: a mutating leaf once
    (with no parameters: its consent is asked before they are read), a
    dispatching leaf once per operation that writes; and the reads of each
    dispatching leaf (the other operations its parameter names)."""
    writes, reads = [], []
    for product in payload(sb.run("schema", env=env))["products"]:
        listing = payload(sb.run("schema", product["path"], "--recursive", "--limit", "0", "--detail", "full",
                                 "--compact-output", "off", env=env))
        for leaf in listing["commands"]:
            if leaf.get("source_kind") != "dynamic":
                continue
            if leaf.get("mutating"):
                writes.append((leaf["path"], {}))
            for argument, operations in (leaf.get("mutating_operations") or {}).items():
                full = payload(sb.run("schema", leaf["path"], "--detail", "full", env=env))
                assert (full["mutating"], full["requires_yes"]) == (False, False), full
                others = {p["name"]: "{}" for p in full["params"] if p.get("required") and p["name"] != argument}
                writes += [(leaf["path"], {argument: op, **others}) for op in operations]
                spec = next(p for p in full["params"] if p["name"] == argument)
                named = spec.get("enum") or re.findall(r"[a-z]+(?:_[a-z]+)+", spec.get("description", ""))
                reads += [(leaf["path"], {argument: op, **others}) for op in named if op not in operations]
    return writes, reads


@pytest.fixture(scope="module")
def seeded(tmp_path_factory):
    gateway = FakeGateway()
    gateway.serve_tools(json.loads(SEED.read_text("utf-8"))["tools"])
    gateway.start()
    sb = Sellbox(_binary(), tmp_path_factory.mktemp("consent"))
    try:
        writes, reads = walk_writes(sb, gateway.env())
        yield sb, gateway, writes, reads
    finally:
        gateway.stop()


def sent(gateway):
    gateway.settle()
    return [c["name"] for c in gateway.tool_calls()]


def refused_for_consent(r):
    assert r.returncode == 30, r.stdout + r.stderr
    error = json.loads(r.stdout)["error"]
    assert error["reason"] == "confirmation_required", error
    return error


def each(job, items):
    with ThreadPoolExecutor(TREE_WALK_RUNS) as pool:
        return list(pool.map(job, items))


def test_the_walk_finds_the_writes_and_the_dispatched_ones(seeded):
    _, _, writes, reads = seeded
    paths = {path for path, _ in writes}
    assert "ulvo.qk.send-msg" in paths
    dispatched = {params["apiName"] for path, params in writes if path == "ulvo.logistics.zel-logistics-util"}
    assert dispatched == {"logistics_start", "logistics_cancel"}
    assert reads, reads


def test_no_tool_command_writes_without_yes(seeded, tmp_path):
    sb, gateway, writes, reads = seeded
    before = len(sent(gateway))

    def run(n_write):
        n, (path, params) = n_write
        file = tmp_path / ("params-%d.json" % n)
        file.write_text(json.dumps(params))
        return path, sb.run(*path.split("."), "--json-file", str(file), "--format", "json", env=gateway.env())

    for path, r in each(run, enumerate(writes)):
        error = refused_for_consent(r)
        assert "--yes" in error["next_action"], (path, error)
    assert sent(gateway)[before:] == []

    # The same dispatching tool reads with no --yes.
    for path, r in each(run, enumerate(reads, start=len(writes))):
        assert r.returncode == 0, (path, r.stdout + r.stderr)
    assert len(sent(gateway)) - before == len(reads)


@pytest.mark.parametrize("road", SPEC_ROADS)
def test_no_spec_step_writes_without_allow_mutating_or_yes(seeded, tmp_path, road):
    """Each write as the one step of a spec (a workflow stops at its first
    refusal): without --allow-mutating the step is refused; with it and
    without --yes the run is."""
    sb, gateway, writes, _ = seeded
    before = len(sent(gateway))

    def run(n_write):
        n, (path, params) = n_write
        spec = tmp_path / ("spec-%d.json" % n)
        spec.write_text(json.dumps({"steps": [{"name": "w", "path": path, "params": params}]}))
        argv = [*SPEC_ROADS[road], "--file", str(spec), "--format", "json"]
        return path, sb.run(*argv, env=gateway.env()), sb.run(*argv, "--allow-mutating", env=gateway.env())

    for path, unallowed, unconfirmed in each(run, enumerate(writes)):
        assert unallowed.returncode != 0, (path, unallowed.stdout + unallowed.stderr)
        [failure] = json.loads(unallowed.stdout)["error"]["details"]["failed"]
        assert failure["reason"] == "mutating command is not allowed in " + SPEC_ROADS[road][0], (path, failure)
        # A workflow's failure record carries its text alone.
        assert failure.get("error_reason", "confirmation_required") == "confirmation_required", (path, failure)
        error = refused_for_consent(unconfirmed)
        assert path in error["message"] and "--allow-mutating --yes" in error["next_action"], (path, error)
    assert sent(gateway)[before:] == []
