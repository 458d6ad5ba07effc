"""Failures of the caller's input reach an agent as input errors with a text
that names the cause: the parser's flag refusals, input files that are
missing or a directory in every road that reads one, a scope too long for a
file name, a catalog failure shown in place of an unknown command, an
internal failure that keeps its text, and the static groups that schema
discovery walks through."""

import json

import pytest

from test_errors_misc import failure

CA = ("workflow", "chat-analysis")
# The chat roads that call the gateway ask for the desktop's token before reading their input.
GATEWAY_TOKEN = {"TARVO_GATEWAY_TOKEN": "test-token", "TARVO_LOCAL_GATEWAY_URL": "http://127.0.0.1:1"}
# Schema payloads under "data", as a person's terminal gets them.
SCHEMA_ENV = {**GATEWAY_TOKEN, "SELLBOX_AGENT_MODE": "0"}

# (id, arguments with {missing}/{dir}/{ws} placeholders, exit code, reason, text in the message)
PARSER_ROWS = [
    ("required_flags_not_set", ["workflow", "business-data", "compile-query", "--workspace-root", "{ws}"],
     33, "missing_required_parameter", 'required flag(s) "'),
    ("flag_without_its_value", ["time", "resolve", "--preset"],
     30, "invalid_parameter_value", "flag needs an argument: --preset"),
]

# Every road that reads an input file named by a flag.
FILE_ROADS = [
    ("fetch_messages", [*CA, "fetch-messages", "--input-file", "{file}", "--output-dir", "{ws}"]),
    ("filter_conversations", [*CA, "filter-conversations", "--input-file", "{file}", "--output-dir", "{ws}",
                              "--filter-description", "all", "--filter-id", "abcd1234"]),
    ("render_compact", [*CA, "render-compact", "--input-file", "{file}", "--output-file", "{ws}/compact.txt"]),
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
    assert cause.lower() in message.lower(), message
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
    r = sellbox.run(*fill(args, file=path, ws=tmp_path / "out"), env=GATEWAY_TOKEN)
    assert_input_error(sellbox, r, 30, "invalid_parameter_value", f"read {path}")
    # The cause comes before the path, and the read names its path once,
    # however many layers the failure passed.
    text = failure(r)[2]
    assert cause in text.lower() and text.lower().index(cause) < text.index(f"read {path}"), text
    assert text.count(f"read {path}") == 1, text
    assert json.loads(r.stdout)["error"]["subreason"] == "input_file_unreadable"


def test_scope_too_long_for_a_file_name(sellbox, tmp_path):
    src = tmp_path / "conversations.json"
    src.write_text(json.dumps({"meta": {"scope": "s" * 300, "startDate": "2025-01-01", "endDate": "2025-01-01"},
                               "conversations": [{"conversationId": "c1", "sellerZelId": 1, "selfZelId": 2}]}))
    r = sellbox.run(*CA, "fetch-messages", "--input-file", str(src), "--output-dir", str(tmp_path / "out"),
                    env=GATEWAY_TOKEN)
    assert_input_error(sellbox, r, 30, "invalid_parameter_value", "conversation scope is 300 characters long")


SESSION_HINT = "[Tarvo Desktop] Launch Tarvo Desktop"


@pytest.mark.parametrize("fmt", ["json", "table"])
def test_catalog_failure_shown_once_with_the_session_hint(sellbox, fmt):
    # Without the desktop's token the catalog cannot load; an unknown command
    # under a dynamic group shows that failure in its place.
    r = sellbox.run("ulvo", "no-such-tool", "--format", fmt)
    code, reason, message = failure(r)
    assert (code, reason) == (20, "desktop_not_attached"), r.stdout + r.stderr
    assert message.count("CLI 认证失败：") == 1, message
    assert "TARVO_GATEWAY_TOKEN env var is not set" in message
    next_action = (json.loads(r.stdout)["error"]["next_action"] if fmt == "json"
                   else r.stderr.split("Next action: ", 1)[1])
    assert next_action.startswith(SESSION_HINT), next_action
    assert "sellbox health" in next_action


def test_unknown_root_command_carries_the_catalog_hint_once(sellbox):
    r = sellbox.run("nosuchcmd")
    code, reason, message = failure(r)
    assert (code, reason) == (32, "unknown_command"), r.stdout + r.stderr
    assert message.count("CLI 命令解析失败：") == 1, message
    next_action = json.loads(r.stdout)["error"]["next_action"]
    assert next_action.startswith("Dynamic command catalog is unavailable. " + SESSION_HINT), next_action


@pytest.mark.parametrize("path", ["workflow", "batch", "collect", "file", "memory", "task", "time"])
def test_schema_walks_every_static_group(sellbox, path):
    r = sellbox.run("schema", path, "--format", "json", env=SCHEMA_ENV)
    assert r.returncode == 0, r.stdout + r.stderr
    assert json.loads(r.stdout)["data"]["command"] == f"sellbox {path}", r.stdout


def test_schema_lists_the_workflow_commands(sellbox):
    r = sellbox.run("schema", "workflow", "--format", "json", env=SCHEMA_ENV)
    assert r.returncode == 0, r.stdout + r.stderr
    children = [c["command"] for c in json.loads(r.stdout)["data"]["children"]]
    assert "sellbox workflow chat-analysis" in children, children
    r = sellbox.run("schema", "workflow.chat-analysis", "--format", "json", env=SCHEMA_ENV)
    assert r.returncode == 0, r.stdout + r.stderr
    assert "sellbox workflow chat-analysis fetch-messages" in r.stdout


@pytest.mark.parametrize("fmt", ["json", "table"])
def test_a_local_fault_keeps_its_text_naming_the_path(sellbox, fmt):
    # A file where the memory directory belongs: the folder's fault, not the
    # program's, and the text says which.
    sellbox.config_dir.mkdir(parents=True, exist_ok=True)
    (sellbox.config_dir / "memory").write_text("not a directory")
    r = sellbox.run("memory", "outcome", "write", "--skill", "s", "--format", fmt)
    code, reason, message = failure(r)
    assert (code, reason) == (30, "invalid_parameter_value"), r.stdout + r.stderr
    label, _, text = message.partition("：")
    assert label == "CLI 参数校验失败" and "memory" in text, message


def test_schema_search_finds_the_workflow_commands(sellbox):
    r = sellbox.run("schema", "--search", "chat-analysis fetch-messages", "--format", "json", env=SCHEMA_ENV)
    assert r.returncode == 0, r.stdout + r.stderr
    matches = json.loads(r.stdout)["data"]["matches"]
    assert matches[0]["path"] == "workflow.chat-analysis.fetch-messages", matches
    assert matches[0]["command"] == "sellbox workflow chat-analysis fetch-messages"


@pytest.mark.parametrize("command", [("docs", "chunk"), ("docs", "validate")])
def test_a_long_file_name_is_refused_cause_first(sellbox, tmp_path, command):
    path = tmp_path / ("L" * 300 + ".md")
    r = sellbox.run(*command, "--file", str(path))
    err = json.loads(r.stdout)["error"]
    assert (r.returncode, err["subreason"]) == (30, "input_file_unreadable"), err
    text = err["message"].split("：", 1)[-1]
    assert text.startswith("the name is longer than the file system allows: "), err
