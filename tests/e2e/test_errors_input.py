"""Failures of the caller's input reach an agent as input errors with a text
that names the cause: the parser's flag refusals, input files that are
missing or a directory in every road that reads one, a scope too long for a
file name, a catalog failure shown in place of an unknown command, and the
static groups that schema discovery walks through."""

import json

import pytest

from test_errors_misc import failure

CA = ("workflow", "chat-analysis")

# (id, arguments with {missing}/{dir}/{ws} placeholders, exit code, reason, text in the message)
PARSER_ROWS = [
    ("required_flags_not_set", ["workflow", "business-data", "compile-query", "--workspace-root", "{ws}"],
     33, "missing_required_parameter", 'required flag(s) "'),
    ("flag_without_its_value", ["time", "resolve", "--preset"],
     30, "invalid_parameter_value", "flag needs an argument: --preset"),
    ("malformed_flag_word", ["time", "resolve", "---preset", "today"],
     30, "invalid_parameter_value", "bad flag syntax: ---preset"),
    # Flag groups are refused by the commands themselves, with their own reason.
    ("mutually_exclusive_flags", ["recovery", "finalize", "--last", "--event-id", "e1", "--outcome", "failed"],
     39, "conflicting_flags", "--last and --event-id cannot be used together"),
]

# Every road that reads an input file named by a flag.
FILE_ROADS = [
    ("fetch_messages", [*CA, "fetch-messages", "--input-file", "{file}", "--output-dir", "{ws}"]),
    ("filter_conversations", [*CA, "filter-conversations", "--input-file", "{file}", "--output-dir", "{ws}",
                              "--filter-description", "all"]),
    ("render_compact", [*CA, "render-compact", "--input-file", "{file}", "--output-dir", "{ws}"]),
    ("split_conversations", [*CA, "split-conversations", "--input-file", "{file}", "--output-dir", "{ws}"]),
    ("merge_messages", [*CA, "merge-messages", "--manifest", "{file}", "--output-dir", "{ws}"]),
    ("failure_summary", [*CA, "failure-summary", "--input-file", "{file}", "--output-dir", "{ws}"]),
    ("download_run", [*CA, "run", "--request-file", "{file}"]),
    ("reception_strategy_save", [*CA, "reception-strategy", "save", "--file", "{file}", "--yes"]),
]

FILE_CASES = [
    ("missing", "no such file or directory"),
    ("directory", "is a directory"),
]


def fill(args, **values):
    return [a.format(**values) for a in args]


def assert_input_error(sellbox, r, code, reason, cause):
    got_code, got_reason, message = failure(r)
    assert (got_code, got_reason) == (code, reason), r.stdout + r.stderr
    assert cause in message, message
    label, _, text = message.partition("：")
    assert label and text.strip(), message
    # An input error is the caller's to fix: nothing is captured for recovery.
    assert not (sellbox.config_dir / "recovery").exists()


@pytest.mark.parametrize("args, code, reason, cause", [r[1:] for r in PARSER_ROWS], ids=[r[0] for r in PARSER_ROWS])
def test_parser_refusals_are_input_errors(sellbox, tmp_path, args, code, reason, cause):
    r = sellbox.run(*fill(args, ws=tmp_path))
    assert_input_error(sellbox, r, code, reason, cause)


@pytest.mark.parametrize("kind, cause", FILE_CASES, ids=[c[0] for c in FILE_CASES])
@pytest.mark.parametrize("args", [r[1] for r in FILE_ROADS], ids=[r[0] for r in FILE_ROADS])
def test_unreadable_input_file_is_one_input_error(sellbox, tmp_path, args, kind, cause):
    path = tmp_path / "input.json"
    if kind == "directory":
        path.mkdir()
    r = sellbox.run(*fill(args, file=path, ws=tmp_path / "out"))
    assert_input_error(sellbox, r, 30, "invalid_parameter_value", f"read {path}: ")
    assert cause in failure(r)[2]
    assert json.loads(r.stdout)["error"]["subreason"] == "input_file_unreadable"


def test_at_file_road_gives_the_same_error(sellbox, tmp_path):
    path = tmp_path / "params.json"
    r = sellbox.run("time", "resolve", "--preset", f"@{path}")
    if r.returncode == 0:
        pytest.skip("time resolve does not read @file values")
    assert_input_error(sellbox, r, 30, "invalid_parameter_value", f"read {path}: ")


def test_scope_too_long_for_a_file_name(sellbox, tmp_path):
    src = tmp_path / "conversations.json"
    src.write_text(json.dumps({"meta": {"scope": "s" * 300, "startDate": "2025-01-01", "endDate": "2025-01-01"},
                               "conversations": [{"conversationId": "c1", "sellerZelId": 1, "selfZelId": 2}]}))
    r = sellbox.run(*CA, "fetch-messages", "--input-file", str(src), "--output-dir", str(tmp_path / "out"))
    assert_input_error(sellbox, r, 30, "invalid_parameter_value", "conversation scope is 300 characters long")


def test_catalog_failure_shown_once_with_the_session_hint(sellbox):
    # No desktop token: the catalog needs a login, and an unknown command under
    # a dynamic group shows that failure instead.
    r = sellbox.run("ulvo", "no-such-tool", "--format", "json")
    error = json.loads(r.stdout)["error"]
    message = error["message"]
    label = message.partition("：")[0]
    assert message.count(label + "：") == 1, message
    assert error["reason"] != "cli_unclassified_error", error
    assert error["next_action"] != "sellbox health", error


@pytest.mark.parametrize("path", ["workflow", "batch", "collect", "file", "memory", "task", "time"])
def test_schema_walks_every_static_group(sellbox, path):
    r = sellbox.run("schema", path, "--format", "json")
    assert r.returncode == 0, r.stdout + r.stderr
    data = json.loads(r.stdout)["data"]
    assert data["path"] == path, data


def test_schema_search_finds_the_workflow_commands(sellbox):
    r = sellbox.run("schema", "--search", "chat-analysis", "--format", "json")
    assert r.returncode == 0, r.stdout + r.stderr
    assert "workflow.chat-analysis." in r.stdout
