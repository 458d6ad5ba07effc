"""Without the gateway's password (TARVO_GATEWAY_TOKEN) there is no command
catalog: every catalog path says so in the format asked for, with the reason
and exit 20, and its help warns that only the local commands are listed,
never a quiet tree that an agent takes for the whole catalog."""

import json

import pytest

CATALOG_PATHS = [
    ["ulvo"],
    ["ulvo", "qk"],
    ["ulvo", "qk", "query-recent-conversation"],
    ["ulvo", "qk", "query-recent-conversation", "--dry-run"],
    ["schema", "ulvo"],
    ["schema", "ulvo.qk.query-recent-conversation"],
]


@pytest.mark.parametrize("argv", CATALOG_PATHS, ids=" ".join)
@pytest.mark.parametrize("fmt", [None, "json", "markdown", "table", "raw"])
def test_a_catalog_path_gives_the_reason_in_every_format(sellbox, argv, fmt):
    if fmt == "table" and argv[0] == "schema":
        pytest.skip("schema refuses a table before it loads anything (below)")
    r = sellbox.run(*argv, *(["--format", fmt] if fmt else []))
    assert r.returncode == 20, (r.returncode, r.stdout, r.stderr)
    if fmt in (None, "json"):
        error = json.loads(r.stdout)["error"]
        assert error["reason"] == "desktop_not_attached" and "TARVO_GATEWAY_TOKEN" in error["message"], error
    elif fmt == "markdown":
        assert "desktop_not_attached" in r.stdout, r.stdout
    else:
        assert "reason=desktop_not_attached" in r.stderr and "TARVO_GATEWAY_TOKEN" in r.stderr, r.stderr


@pytest.mark.parametrize("argv", [["ulvo", "--help"], ["ulvo", "qk", "--help"], ["--format", "json", "ulvo", "-h"]],
                         ids=" ".join)
def test_the_help_of_the_tool_group_says_the_catalog_is_missing(sellbox, argv):
    r = sellbox.run(*argv)
    assert r.returncode == 0, r.stdout + r.stderr
    assert "Warning: the command catalog did not load (desktop_not_attached)" in r.stderr, r.stderr
    assert "The command catalog did not load in this run (desktop_not_attached" in r.stdout, r.stdout
    assert "storefront" in r.stdout


def test_the_local_commands_under_the_tool_group_still_work(sellbox):
    r = sellbox.run("ulvo", "storefront", "--help")
    assert r.returncode == 0 and "material-collect" in r.stdout, r.stdout + r.stderr
    assert "Warning" not in r.stderr, r.stderr


def test_the_schema_overview_names_the_reason_and_where_each_command_is_described(sellbox):
    r = sellbox.run("schema")
    assert r.returncode == 0, r.stdout + r.stderr
    doc = json.loads(r.stdout)
    assert doc["dynamic_catalog"]["available"] is False
    assert doc["dynamic_catalog"]["reason"] == "desktop_not_attached"
    assert "sellbox schema <path>" in doc["command_details"] and "exit codes" in doc["command_details"]
    # The way it names reaches a command's flags, exit codes and examples.
    leaf = json.loads(sellbox.run("schema", "workflow.logistics.start").stdout)
    assert leaf["params"] and leaf["exit_codes"] and leaf["examples"], sorted(leaf)


@pytest.mark.parametrize("argv", [["schema"], ["schema", "workflow"], ["schema", "ulvo.qk.query-recent-conversation"]],
                         ids=" ".join)
def test_schema_refuses_a_table(sellbox, argv):
    r = sellbox.run(*argv, "--format", "table")
    assert r.returncode == 30, r.stdout + r.stderr
    assert "reason=invalid_parameter_value" in r.stderr and "--format table is not supported" in r.stderr, r.stderr


def test_schema_in_raw_format_is_indented_json(sellbox):
    r = sellbox.run("schema", "workflow", "--format", "raw")
    assert r.returncode == 0 and r.stdout.startswith("{\n  "), r.stdout + r.stderr
    assert json.loads(r.stdout)["command"] == "sellbox workflow"
