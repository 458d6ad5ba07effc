"""The write door's source check on trees made up here: a caller naming the
claim's parts past the door fails it, the door's own names do not, and a
caller left on NOT_YET_ON_THE_DOOR that no longer needs it fails it too."""

import pathlib
import subprocess
import sys

import pytest

SCRIPT = pathlib.Path(__file__).resolve().parents[2] / "scripts" / "check_write_door.py"
LISTED = "executor/write_outcome.cpp"


def check(tree):
    r = subprocess.run([sys.executable, str(SCRIPT), str(tree)], capture_output=True, text=True)
    return r.returncode, r.stderr


def plant(tree, rel, text):
    path = tree / rel
    path.parent.mkdir(parents=True, exist_ok=True)
    path.write_text(text)


@pytest.mark.parametrize("symbol", ["Settle", "SettleMade", "ReadKeptAnswer", "RecentAnswer", "KeepAnswer",
                                    "StandingRequestOf", "BeginRequest", "ClaimFile"])
def test_a_caller_naming_a_part_of_the_claim_fails(tmp_path, symbol):
    plant(tmp_path, "app/x/x.cpp", f"void f() {{ (void)writeclaim::{symbol}(c); }}\n")
    code, err = check(tmp_path)
    assert code == 1 and f"app/x/x.cpp: names writeclaim's parts past the door ({symbol})" in err, err


def test_the_door_and_its_names_pass_and_the_list_only_shrinks(tmp_path):
    plant(tmp_path, "app/x/x.cpp", "auto o = writeclaim::Perform(ctx, writeclaim::Door{});\n"
          "// writeclaim::Settle in a comment is no call\n"
          "bool u = o.What == writeclaim::Happened::Unknown || writeclaim::IsOutcomeUnknown(o.Why);\n")
    plant(tmp_path, "writeclaim/perform.cpp", "writeclaim::Settle(x);\n")
    plant(tmp_path, LISTED, "auto o = writeclaim::Perform(ctx, door);\n")
    code, err = check(tmp_path)
    assert "app/x/x.cpp" not in err and "writeclaim/perform.cpp" not in err, err
    # Moved onto the door, yet still listed: the list must say so.
    assert code == 1 and f"{LISTED}: is on the door now" in err, err
    plant(tmp_path, "app/y/y.cpp", "using namespace sellbox::writeclaim;\n")
    assert "app/y/y.cpp: brings writeclaim's names in unqualified" in check(tmp_path)[1]


def test_the_source_tree_passes():
    assert check(SCRIPT.parents[1] / "src") == (0, "")
