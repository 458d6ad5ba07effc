"""Workspace roots across the command families that write into one: the
file-system root and the home directory are refused however they are
reached, before anything is written."""

import json
import os
import subprocess

import pytest
from e2e_support import SLOWDOWN

FAMILIES = {
    "store-analytics": (["workflow", "local-store-analytics", "plan", "--requirements", "req.json"],
                        "workspace_root_too_broad"),
    "business-data-plan": (["workflow", "business-data", "plan", "--requirements", "req.json"],
                           "workspace_root_too_broad"),
    "business-data-start-query": (["workflow", "business-data", "start-query", "--profile", "morning_brief",
                                   "--as-of", "2025-06-10"], "workspace_root_too_broad"),
    "analysis-brief": (["workflow", "analysis-brief", "export-detail", "--type", "product"], None),
}


@pytest.fixture
def places(sellbox, tmp_path):
    (sellbox.home / "sub").mkdir()
    (tmp_path / "to-root").symlink_to("/")
    (tmp_path / "to-home").symlink_to(sellbox.home)
    elsewhere = tmp_path / "elsewhere"
    elsewhere.mkdir()
    return {"home": sellbox.home, "tmp": tmp_path, "elsewhere": elsewhere}


def run(sellbox, argv, cwd, env=None):
    return subprocess.run([str(sellbox.binary.resolve()), *argv], cwd=cwd, env={**sellbox.env, **(env or {})},
                          capture_output=True, text=True, timeout=60 * SLOWDOWN)


def assert_refused(r, subreason):
    assert r.returncode == 30, r.stdout + r.stderr
    err = json.loads(r.stdout)["error"]
    assert err["reason"] == "invalid_parameter_value", err
    assert err.get("subreason") == subreason, err
    assert "--workspace-root must be a project directory: " in err["message"], err
    assert "project directory" in (err.get("hint") or err.get("next_action") or ""), err
    return err


ROOTS = {
    "root": (lambda p: "/", "/ is the file-system root"),
    "root-through-link": (lambda p: str(p["tmp"] / "to-root"), "/ is the file-system root"),
    "home": (lambda p: str(p["home"]), "is the home directory"),
    "home-through-dotdot": (lambda p: str(p["home"] / "sub" / ".."), "is the home directory"),
    "home-through-link": (lambda p: str(p["tmp"] / "to-home"), "is the home directory"),
}


@pytest.mark.parametrize("root", ROOTS)
@pytest.mark.parametrize("family", FAMILIES)
def test_root_and_home_are_refused_as_workspace_roots(sellbox, places, family, root):
    argv, subreason = FAMILIES[family]
    value, says = ROOTS[root]
    stray = os.path.exists("/.sellbox_tmp")
    err = assert_refused(run(sellbox, [*argv, "--workspace-root", value(places)], places["elsewhere"]), subreason)
    assert says in err["message"], err
    assert not (places["home"] / ".sellbox_tmp").exists()
    assert os.path.exists("/.sellbox_tmp") == stray


@pytest.mark.parametrize("family,env,cwd", [
    ("store-analytics", {"TARVO_WORKSPACE_ROOT": "/"}, "elsewhere"),
    ("business-data-start-query", {"TARVO_WORKSPACE_ROOT": "/"}, "elsewhere"),
    ("business-data-start-query", {}, "home"),
    ("analysis-brief", {}, "home"),
])
def test_a_root_from_the_environment_or_working_directory_is_checked_too(sellbox, places, family, env, cwd):
    argv, subreason = FAMILIES[family]
    assert_refused(run(sellbox, argv, places[cwd], env), subreason)
    assert not (places["home"] / ".sellbox_tmp").exists()


def test_a_project_directory_inside_home_is_still_a_workspace(sellbox, places):
    argv, _ = FAMILIES["business-data-start-query"]
    r = run(sellbox, [*argv, "--workspace-root", str(places["home"] / "sub")], places["elsewhere"])
    assert r.returncode == 0, r.stdout + r.stderr
    assert (places["home"] / "sub" / ".sellbox_tmp" / "business-data" / "query").is_dir()
