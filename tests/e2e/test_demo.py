"""The demo of the README's first command (scripts/demo.sh, run by `make
demo`): green with the built program, and its private home gone on every
exit, a failed one included; and the `make fuzz` paragraph of
docs/building.md names every target that `make fuzz` runs."""

import os
import re
import subprocess
import zipfile

from e2e_support import SLOWDOWN

from conftest import ROOT

DEMO = ROOT / "scripts" / "demo.sh"


def run_demo(program, out, tmp):
    tmp.mkdir()
    return subprocess.run([str(DEMO), str(program), str(out)], env={**os.environ, "TMPDIR": str(tmp)},
                          capture_output=True, text=True, timeout=120 * SLOWDOWN)


def test_the_demo_shows_the_main_job_and_leaves_no_home(sellbox, tmp_path):
    r = run_demo(sellbox.binary.resolve(), tmp_path / "out", tmp_path / "tmp")
    assert r.returncode == 0, r.stdout + r.stderr
    # Each step prints what it shows: the groups, one tool's flags as a table, the dry run, the workbook.
    for shown in ("GROUP", "FLAG", "--limit-time-stamp", "query_recent_conversation", "rows_total"):
        assert shown in r.stdout, shown
    assert zipfile.is_zipfile(tmp_path / "out" / "groups.xlsx")
    assert list((tmp_path / "tmp").iterdir()) == []


def test_the_demos_last_line_leads_on_without_the_desktop(sellbox, tmp_path):
    """Its last line names the stand-in's first call, whose tool the stand-in
    lists, beside the desktop road, and only make targets there are."""
    r = run_demo(sellbox.binary.resolve(), tmp_path / "out", tmp_path / "tmp")
    last = r.stdout.strip().splitlines()[-1]
    assert "`make first-call`" in last and "ulvo member list" in last, last
    script = (ROOT / "scripts" / "first_call.sh").read_text()
    assert "ulvo member list" in script and "first_call.json" in script
    targets = subprocess.run(["make", "--no-print-directory", "-C", str(ROOT), "help"], capture_output=True,
                             text=True).stdout
    for target in re.findall(r"`make ([\w-]+)`", last):
        assert re.search(rf"^\s+{target}\s", targets, re.M), (target, targets)


def test_a_demo_that_fails_at_its_first_step_leaves_nothing(tmp_path):
    failing = tmp_path / "failing"
    failing.write_text("#!/bin/sh\nmkdir -p \"$SELLBOX_CONFIG_DIR/cache\" && echo started >\"$HOME/trace\"\nexit 3\n")
    failing.chmod(0o755)
    r = run_demo(failing, tmp_path / "out", tmp_path / "tmp")
    assert r.returncode == 3, r.stdout + r.stderr
    assert "$ sellbox --version" in r.stdout
    assert list((tmp_path / "tmp").iterdir()) == []
    assert not (tmp_path / "out").exists()


def test_the_building_notes_name_every_fuzz_target():
    defined = set(re.findall(r"\b(\w+_fuzz)\b", (ROOT / "fuzz" / "CMakeLists.txt").read_text()))
    paragraph = (ROOT / "docs" / "building.md").read_text().split("`make fuzz` builds", 1)[1].split("\n\n", 1)[0]
    named = set(re.findall(r"`(\w+_fuzz)`", paragraph))
    assert defined and named == defined, (defined - named, named - defined)
