"""The unit tests keep their scratch folders under $TMPDIR and remove them:
a test program that claims writes for its tests leaves nothing behind."""

import os
import pathlib
import subprocess

import pytest

from e2e_support import SLOWDOWN


def test_claimed_write_tests_leave_no_ticket_folders(sellbox, tmp_path):
    # The transport tests drive claimed sends through tickets of their own.
    program = sellbox.binary.parents[2] / "src" / "transport" / "transport_test"
    if not program.exists():
        pytest.skip(f"{program} is not built")
    scratch = tmp_path / "tmp"
    scratch.mkdir()
    env = dict(os.environ, TMPDIR=str(scratch))

    def system_tickets():
        # The system's temporary folder, where a folder fixed there would go.
        return {p.name for p in pathlib.Path("/tmp").glob("sellbox-ticket-*")}

    before = system_tickets()
    r = subprocess.run([str(program), "--gtest_filter=*Proxy*:*Claim*"], env=env, capture_output=True,
                       timeout=120 * SLOWDOWN)
    assert r.returncode == 0, r.stdout.decode()[-2000:]
    assert "PASSED" in r.stdout.decode()
    assert sorted(p.name for p in scratch.iterdir() if p.name.startswith("sellbox-ticket-")) == []
    assert sorted(system_tickets() - before) == []
