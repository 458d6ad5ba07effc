"""The session's exit checks themselves, on records and schemas made up
here: the reverse check names each declared exit no run ended with and no
entry lists, judges the frame's refusals and the catalog tool commands per
road, and runs only when the whole suite did."""

import json
import types

import pytest

import conftest
import declared_exits

NODES = {"a": False, "a.one": True, "a.two": True, "t": False, "t.x": True, "t.y": True}
EXITS = {
    "a.one": ("static", {(0, "success"), (31, "unknown_flag"), (12, "rpc_error"), (30, "recovery_history_empty")}),
    "a.two": ("static", {(0, "success"), (31, "unknown_flag"), (11, "mcp_upstream_rejected")}),
    "t.x": ("dynamic", {(0, "success"), (13, "transport_error"), (51, "catalog_load_failed")}),
    "t.y": ("dynamic", {(0, "success"), (13, "transport_error"), (51, "catalog_load_failed")}),
}


def records(tmp_path, runs):
    with open(tmp_path / "exits-gw0.jsonl", "w", encoding="utf-8") as out:
        for argv, code in runs:
            out.write(json.dumps({"argv": ["sellbox", *argv], "code": code}) + "\n")
    return tmp_path


@pytest.mark.parametrize("runs, listed, unsaid", [
    # Each leaf's own exits seen; 31 on one leaf is the frame's, seen for both;
    # 51 on one tool command is seen for every tool command.
    ([(["a", "one"], 0), (["a", "one"], 12), (["a", "one"], 30), (["a", "one", "--bad"], 31), (["a", "two"], 0),
      (["a", "two"], 11), (["t", "x"], 0), (["t", "y"], 13), (["t", "x"], 51), (["t", "y"], 0)], {}, []),
    # A leaf-specific exit unseen is named with its reason; a listed one is not.
    ([(["a", "one"], 0), (["a", "one"], 31), (["a", "two"], 0), (["t", "x"], 0), (["t", "x"], 13), (["t", "x"], 51),
      (["t", "y"], 0)], {("a.one", 30): "why"},
     ["a.one declares 12 (rpc_error)", "a.two declares 11 (mcp_upstream_rejected)"]),
    # An entry for an exit a test provokes, or one no longer declared, is stale.
    ([(["a", "one"], 0), (["a", "one"], 12), (["a", "one"], 30), (["a", "one"], 31), (["a", "two"], 0),
      (["a", "two"], 11), (["t", "x"], 0), (["t", "x"], 13), (["t", "x"], 51), (["t", "y"], 0)],
     {("a.one", 12): "why", ("a.two", 20): "why"},
     ["lists a.one 12, which a test provokes", "lists a.two 20, which it no longer declares"]),
], ids=["all seen", "unseen named", "stale entries"])
def test_the_reverse_check_names_what_no_run_provoked(tmp_path, runs, listed, unsaid):
    lines = declared_exits.unprovoked(records(tmp_path, runs), NODES, EXITS.get, listed)
    assert len(lines) == len(unsaid), lines
    for line, wanted in zip(lines, unsaid):
        assert wanted in line, lines


def session(args, keyword="", markexpr="", deselect=None, lf=False, invoked=None):
    option = types.SimpleNamespace(keyword=keyword, markexpr=markexpr, deselect=deselect, lf=lf, stepwise=False)
    here = conftest.pathlib.Path(conftest.__file__).resolve().parent
    params = types.SimpleNamespace(dir=str(invoked or here.parents[1]))
    config = types.SimpleNamespace(option=option, args=args, invocation_params=params)
    return types.SimpleNamespace(config=config, shouldstop=False, shouldfail=False)


@pytest.mark.parametrize("made, status, whole", [
    (dict(args=["tests/e2e"]), pytest.ExitCode.OK, True),
    (dict(args=["."]), pytest.ExitCode.OK, True),
    (dict(args=["tests/e2e"]), pytest.ExitCode.TESTS_FAILED, False),
    (dict(args=["tests/e2e/test_auth.py"]), pytest.ExitCode.OK, False),
    (dict(args=["tests/e2e/test_auth.py::test_x"]), pytest.ExitCode.OK, False),
    (dict(args=["tests/e2e"], keyword="auth"), pytest.ExitCode.OK, False),
    (dict(args=["tests/e2e"], markexpr="slow"), pytest.ExitCode.OK, False),
    (dict(args=["tests/e2e"], deselect=["tests/e2e/test_auth.py"]), pytest.ExitCode.OK, False),
    (dict(args=["tests/e2e"], lf=True), pytest.ExitCode.OK, False),
])
def test_the_reverse_check_runs_only_when_the_whole_suite_did(monkeypatch, made, status, whole):
    monkeypatch.delenv(conftest.REVERSE_ENV, raising=False)
    assert conftest.whole_suite_ran(session(**made), status) is whole
    monkeypatch.setenv(conftest.REVERSE_ENV, "1")
    assert conftest.whole_suite_ran(session(**made), status) is True
