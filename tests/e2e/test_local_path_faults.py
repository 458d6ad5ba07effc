"""Every file or folder a command writes, named by a flag `schema` marks as
an output (`path_kind` output_file or output_directory, `--output` on every
leaf), met with each local fault the suite can make: its folder not
writable, a file where its folder goes, a link planted where it goes, a full
disk. None ends 70 (the program's own fault): each ends 30 and names the
path, whatever else the command was given. The table is the command tree as
built, so a new command or a new output flag is covered without editing it."""

import json
import os
import shutil
import subprocess
from concurrent.futures import ThreadPoolExecutor

import pytest

from e2e_support import SLOWDOWN, TREE_WALK_RUNS
from test_local_write_faults import unshare_works
# The tree walk's own stand-in gateway, runner and answer reader.
from test_schema_tree import _data, loopback, walker  # noqa: F401

OUTPUT_KINDS = ("output_file", "output_directory")
MET = "met"  # a run that met the fault and named it


@pytest.fixture(scope="module")
def outputs(walker, loopback):
    """(leaf words, flag, kind) for every output flag of every leaf."""
    overview = _data(walker.run("schema", env=loopback))
    nodes = []
    for top in overview["static_commands"] + overview["products"]:
        if top["node_type"] == "command":
            nodes.append(top)
            continue
        listing = _data(walker.run("schema", top["path"], "--recursive", "--limit", "0", "--detail", "full",
                                   "--compact-output", "off", env=loopback))
        nodes += [c for c in listing["commands"] if c["node_type"] == "command"]

    def flags(node):
        if "params" not in node:  # a listing leaves a catalog tool command's flags out
            node = _data(walker.run("schema", node["path"], "--detail", "full", "--compact-output", "off",
                                    env=loopback))
        rows = [(node["path"].split("."), p["name"], p.get("path_kind") or "output_file")
                for p in node.get("params") or []
                if p.get("path_kind") in OUTPUT_KINDS or p["name"] == "output" and not p.get("path_kind")]
        # --output is every leaf's answer file, listed or not (a catalog tool
        # command lists only its tool's parameters).
        if not any(flag == "output" for _, flag, _ in rows):
            rows.append((node["path"].split("."), "output", "output_file"))
        return rows

    with ThreadPoolExecutor(TREE_WALK_RUNS) as pool:
        found = [row for rows in pool.map(flags, nodes) for row in rows]
    assert any(flag == "output" for _, flag, _ in found) and any(k == "output_directory" for _, _, k in found)
    return found


def unwritable(root, kind):
    """A folder whose mode takes writing away (run where root's override is
    gone), the path in it."""
    folder = root / "read-only"
    folder.mkdir()
    folder.chmod(0o555)
    return folder / ("out.json" if kind == "output_file" else "out")


def file_in_the_folders_place(root, kind):
    (root / "plain").write_text("a file, not a folder")
    return root / "plain" / ("out.json" if kind == "output_file" else "out")


def link_in_its_place(root, kind):
    target = root / "elsewhere"
    if kind == "output_file":
        target.write_text("kept")
    else:
        target.mkdir()
    link = root / ("out.json" if kind == "output_file" else "out")
    link.symlink_to(target)
    return link


def full_disk(root, kind):
    return "/dev/full" if kind == "output_file" else None


FAULTS = {
    "folder not writable": unwritable,
    "a file where its folder goes": file_in_the_folders_place,
    "a link where it goes": link_in_its_place,
    "a full disk": full_disk,
}


def named(doc, text, path):
    """Whether the failure's message names the path or the folder it
    stopped at (a step that merely repeats the command line does not)."""
    error = doc.get("error") if isinstance(doc, dict) else None
    said = str(error.get("message", "")) if isinstance(error, dict) else ""
    said += "".join(line for line in text.splitlines() if line.startswith("Error:"))
    return any(str(p) in said for p in (path, os.path.dirname(str(path))))


@pytest.mark.parametrize("fault", sorted(FAULTS))
def test_no_local_fault_of_an_output_ends_70(walker, outputs, loopback, tmp_path, fault):
    binary = [str(walker.binary)]
    if fault == "folder not writable" and os.geteuid() == 0:
        if shutil.which("unshare") is None or not unshare_works():
            pytest.skip("needs unshare --user to take root's override away")
        binary = ["unshare", "--user", str(walker.binary)]
    env = dict(walker.env)
    env.update(loopback)

    def check(case):
        n, (words, flag, kind) = case
        root = tmp_path / f"case-{n}"
        root.mkdir()
        path = FAULTS[fault](root, kind)
        if path is None:
            return None
        argv = [*binary, *words, f"--{flag}", str(path), "--format", "json"]
        try:
            r = subprocess.run(argv, env=env, cwd=root, capture_output=True, text=True, timeout=30 * SLOWDOWN)
        except subprocess.TimeoutExpired:
            return None  # a command that serves until stopped: it has met nothing yet
        try:
            doc = json.loads(r.stdout)
        except ValueError:
            doc = None
        where = f"{' '.join(words)} --{flag} {path}"
        said = named(doc, r.stderr, path)
        # A run refused before it writes (a missing flag or argument, an
        # input it cannot read) has met nothing; one that met the fault says
        # so with 30 and the path.
        if r.returncode == 70 or said and r.returncode != 30:
            return f"{where}: exit {r.returncode}: {(r.stderr or r.stdout)[:300]}"
        return MET if said else None

    with ThreadPoolExecutor(TREE_WALK_RUNS) as pool:
        outcomes = list(pool.map(check, enumerate(outputs)))
    problems = [p for p in outcomes if p and p is not MET]
    assert not problems, f"{len(problems)} of {len(outputs)}:\n" + "\n".join(problems)
    # Most runs meet the fault (every leaf writes its answer file): the table
    # judges what it claims to.
    if fault != "a full disk":
        assert outcomes.count(MET) > len(outputs) // 2, outcomes.count(MET)
