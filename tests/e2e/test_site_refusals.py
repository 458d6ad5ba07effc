"""Every site command below `ulvo storefront`, walked from the command tree,
given a directory that is not there, a folder that is not a project and no
desktop: nothing is made, no package manager or Node.js is started, and the
refusal is named with an exit its contract declares, never a fault of the
program (70)."""

import json
import os
import re
import shlex
import signal
import subprocess
from http.server import BaseHTTPRequestHandler

import pytest

from e2e_support import SLOWDOWN, LoopbackHTTP, error_with, exit_table, send_json, wait_for

NO_DESKTOP = {"TARVO_LOCAL_GATEWAY_URL": "http://127.0.0.1:1", "TARVO_GATEWAY_TOKEN": ""}
TOOLS = ("npm", "npx", "pnpm", "yarn", "bun", "node")
STUB = '#!/bin/sh\necho "$(/usr/bin/basename "$0") $*" >> "$STUB_RUNS"\nexit 0\n'

DIRECTORY_KINDS = ("input_directory", "output_directory")
_LEAVES = {}


def site_leaves(sellbox, env):
    """The full schema node of every site command, by name."""
    if not _LEAVES:
        def data(*args):
            r = sellbox.run(*args, "--format", "json", env=env)
            doc = json.loads(r.stdout)
            return doc.get("data", doc)

        for match in data("schema", "--search", "storefront", "--limit", "500")["matches"]:
            node = data("schema", match["path"], "--detail", "full")
            name = node["path"].rsplit(".", 1)[-1]
            if node.get("source_kind") == "static" and node["node_type"] == "command" and \
                    (name.startswith("site-") or name == "get-company-id"):
                _LEAVES[name] = node
    return _LEAVES


def tree(root):
    return sorted(str(p.relative_to(root)) for p in root.rglob("*")) if root.exists() else None


@pytest.fixture
def walk(sellbox, tmp_path):
    bin_dir = tmp_path / "stubbin"
    bin_dir.mkdir()
    for name in TOOLS:
        (bin_dir / name).write_text(STUB)
        (bin_dir / name).chmod(0o755)
    runs = tmp_path / "runs.log"
    env = dict(NO_DESKTOP, PATH="%s:%s" % (bin_dir, os.environ.get("PATH", "/usr/bin:/bin")),
               STUB_RUNS=str(runs), TMPDIR=str(tmp_path))
    return env, runs


def argv_for(node, directory):
    """The command with every required flag given and every directory flag
    pointing at `directory`; site-create asks for a remote template, so
    that it needs the desktop too."""
    name = node["path"].rsplit(".", 1)[-1]
    args = ["ulvo", "storefront", name]
    for p in node["params"]:
        if p.get("path_kind") in DIRECTORY_KINDS:
            args += ["--" + p["name"], str(directory)]
        elif p.get("required"):
            args += ["--" + p["name"], str(p.get("example") or "desktop")]
    if name == "site-create":
        args += ["--template-id", "t"]
    return args


def test_every_site_command_refuses_before_making_or_running_anything(sellbox, walk, tmp_path):
    env, runs = walk
    leaves = site_leaves(sellbox, env)
    assert len(leaves) == 17, sorted(leaves)
    plain = tmp_path / "plain"
    plain.mkdir()
    (plain / "notes.txt").write_text("not a project")
    checked = 0
    for name, node in sorted(leaves.items()):
        paths = [p for p in node["params"] if p.get("path_kind") in DIRECTORY_KINDS]
        declared = {(e["code"], e["reason"]) for e in node["exit_codes"]}
        for case, directory in (("missing", tmp_path / "absent" / name), ("not a project", plain)):
            if not paths and case == "not a project":
                continue
            before = tree(plain)
            r = sellbox.run("--format", "json", *argv_for(node, directory), env=env, timeout=60 * SLOWDOWN)
            where = "%s, %s: %s" % (name, case, r.stdout + r.stderr)
            assert r.returncode != 70, where
            assert not runs.exists(), where + runs.read_text()
            assert tree(plain) == before, where
            assert not (tmp_path / "absent").exists(), where
            if r.returncode != 0:
                err = error_with(r)
                assert (r.returncode, err["reason"]) in declared, where
                assert err["next_action"] and err["next_action"] != err["message"], where
            checked += 1
    assert checked >= 30


@pytest.mark.parametrize("name, case, code, reason", [
    ("site-build", "missing", 30, "site_project_not_found"),
    ("site-install", "not a project", 30, "site_not_a_project"),
    ("site-preview-start", "not a project", 30, "site_not_a_project"),
    ("site-publish", "missing", 30, "site_project_not_found"),
    ("site-create", "not a project", 30, "site_target_exists"),
    ("site-create", "missing", 20, "desktop_not_attached"),
    ("site-version-retrieve", "not a project", 30, "site_target_exists"),
    ("site-version-retrieve", "missing", 20, "desktop_not_attached"),
    ("get-company-id", None, 20, "desktop_not_attached"),
])
def test_each_refusal_is_named_by_its_cause(sellbox, walk, tmp_path, name, case, code, reason):
    env, _ = walk
    plain = tmp_path / "plain"
    plain.mkdir()
    (plain / "notes.txt").write_text("x")
    node = site_leaves(sellbox, env)[name]
    directory = plain if case == "not a project" else tmp_path / "absent"
    err = error_with(sellbox.run("--format", "json", *argv_for(node, directory), env=env), code, reason)
    if reason.startswith("site_"):
        assert err["next_action"].startswith("Pass --"), err


def install_step(err):
    """The command the refusal's next action names, as argv."""
    found = re.search(r"Run `sellbox ([^`]+)`", err["next_action"])
    assert found, err
    argv = shlex.split(found.group(1))
    assert argv[:3] == ["ulvo", "storefront", "site-install"], err
    return argv


def test_a_build_without_the_installed_dependencies_is_sent_to_site_install(sellbox, walk, tmp_path):
    env, runs = walk
    project = tmp_path / "shop"
    project.mkdir()
    (project / "package.json").write_text(json.dumps(
        {"name": "shop", "scripts": {"build": "vite build"}, "devDependencies": {"vite": "^5"}}))
    build = ["--format", "json", "ulvo", "storefront", "site-build", "--cwd", str(project)]
    err = error_with(sellbox.run(*build, env=env), 30, "site_tool_missing")
    step = install_step(err)
    assert not runs.exists(), runs.read_text()  # nothing was run
    exits = {(e["code"], e["reason"]) for e in site_leaves(sellbox, env)["site-build"]["exit_codes"]}
    assert (30, "site_tool_missing") in exits, exits
    # The step runs as written: the install, then the build.
    assert sellbox.run(*step, env=env).returncode == 0
    assert "npm install" in runs.read_text(), runs.read_text()
    runs.unlink()
    (project / "node_modules").mkdir(exist_ok=True)
    sellbox.run(*build, env=env)
    assert "npm run build" in runs.read_text()


def test_a_plug_and_play_install_builds_and_a_publish_names_the_linker_it_needs(sellbox, walk, tmp_path):
    """An install that keeps no node_modules by design (a .pnp loader) counts
    as installed for the build; the publish, which runs the project's own
    node_modules/vite, names the setting that makes one."""
    env, runs = walk
    project = tmp_path / "shop"
    project.mkdir()
    (project / "package.json").write_text(json.dumps(
        {"name": "shop", "scripts": {"build": "vite build"}, "devDependencies": {"vite": "^5"}}))
    (project / "yarn.lock").write_text("")
    (project / ".pnp.cjs").write_text("module.exports = {};\n")
    sellbox.run("--format", "json", "ulvo", "storefront", "site-build", "--cwd", str(project), env=env)
    assert "yarn build" in runs.read_text()
    err = error_with(sellbox.run("--format", "json", "ulvo", "storefront", "site-publish", "--cwd", str(project),
                                 "--publish-type", "all", env=env), 30, "site_tool_missing")
    assert "Plug'n'Play" in err["message"] and "nodeLinker: node-modules" in err["next_action"], err
    assert "site-install --cwd" in err["next_action"], err


@pytest.mark.parametrize("sig, code", [(signal.SIGTERM, 143), (signal.SIGINT, 130)])
def test_an_install_stopped_by_a_signal_is_the_interrupted_answer(sellbox, walk, tmp_path, sig, code):
    env, runs = walk
    started = tmp_path / "npm-started"
    npm = tmp_path / "stubbin" / "npm"
    # An install that says when it runs, then waits to be stopped.
    npm.write_text(f"#!/bin/sh\n: > '{started}'\nexec sleep 600\n")
    project = tmp_path / "shop"
    project.mkdir()
    (project / "package.json").write_text(json.dumps({"name": "shop", "dependencies": {"left-pad": "1"}}))

    class Registry(BaseHTTPRequestHandler):
        def do_GET(self):
            send_json(self, 200, b"{}")

        def log_message(self, *args):
            pass

    # The install asks its registry first: a loopback one, so the test does
    # not hang on the public network.
    registry = LoopbackHTTP(Registry)
    env = dict(env, TARVO_SITE_BUILDER_REGISTRY=registry.url("/"))
    proc = subprocess.Popen([str(sellbox.binary), "--format", "json", "ulvo", "storefront", "site-install", "--cwd",
                             str(project)], env=dict(sellbox.env, **env), stdout=subprocess.PIPE, text=True)
    try:
        wait_for(started.exists)
        proc.send_signal(sig)
        out, _ = proc.communicate(timeout=60 * SLOWDOWN)
    finally:
        proc.kill()
        registry.stop()
    assert proc.returncode == code, out
    err = json.loads(out)["error"]
    assert (err["exit_code"], err["reason"]) == (code, "cli_wait_cancelled"), err
    exits = {(e["code"], e["reason"]) for e in site_leaves(sellbox, env)["site-install"]["exit_codes"]}
    assert (code, "cli_wait_cancelled") in exits, exits
    assert "cli_wait_cancelled" in exit_table()[code]


def test_a_publish_checks_the_desktop_before_it_builds(sellbox, walk, tmp_path):
    env, runs = walk
    project = tmp_path / "shop"
    (project / "node_modules" / "vite").mkdir(parents=True)
    (project / "node_modules" / "vite" / "package.json").write_text("{}")
    (project / "package.json").write_text(json.dumps({"name": "shop"}))
    before = tree(project)
    publish = ["--format", "json", "ulvo", "storefront", "site-publish", "--cwd", str(project)]
    error_with(sellbox.run(*publish, "--publish-type", "all", env=env), 20, "desktop_not_attached")
    err = error_with(sellbox.run(*publish, "--publish-type", "phone", env=env), 30, "invalid_parameter_value")
    assert "desktop, wireless or all" in err["next_action"]
    # Without its own Vite the project is sent to site-install; npx never fetches one.
    (project / "node_modules" / "vite" / "package.json").unlink()
    err = error_with(sellbox.run(*publish, "--publish-type", "all", env=env), 30, "site_tool_missing")
    assert install_step(err)[-2:] == ["--cwd", str(project)], err
    assert not runs.exists() and tree(project) == [p for p in before if p != "node_modules/vite/package.json"]
