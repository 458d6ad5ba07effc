"""The exit-code table of docs/reference.md says what the program returns: each mistake
below ends with a code whose row names its reason and, where the answer
names a registered reason as its subreason, that word too."""

import json

import pytest

from e2e_support import exit_table


MISTAKES = [
    (["recovery", "finalize", "--outcome", "failed"], 33),
    (["recovery", "plan"], 33),
    (["recovery", "finalize", "--event-id", "evt_none", "--outcome", "maybe"], 30),
    (["recovery", "plan", "--last", "--event-id", "x"], 39),
    (["recovery", "get", "evt_none"], 43),
    (["completion", "tcsh"], 36),
    (["schema", "..bad"], 37),
    (["no-such-command"], 32),
]


@pytest.mark.parametrize("argv,code", MISTAKES, ids=[" ".join(a) for a, _ in MISTAKES])
def test_each_exit_is_the_row_the_reference_gives_it(sellbox, argv, code):
    rows = exit_table()
    registered = set().union(*rows.values())
    r = sellbox.run(*argv, "--format", "json")
    assert r.returncode == code, r.stdout + r.stderr
    error = json.loads(r.stdout)["error"]
    assert error["reason"] in rows[code], (code, error)
    if error.get("subreason") in registered:
        assert error["subreason"] in rows[code], (code, error)
