"""memory outcome write/latest over the append-only log of the configuration
directory, and time resolve."""

import json
import re

import pytest

from e2e_support import data_of

FULL = {"SELLBOX_AGENT_MODE": "off"}
INSTANT = re.compile(r"^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d{1,9})?Z$")


def run(sellbox, *args):
    return sellbox.run(*args, env=FULL)


def error_of(result, exit_code):
    assert result.returncode == exit_code, result.stdout + result.stderr
    return json.loads(result.stdout)["error"]


def log_path(sellbox):
    return sellbox.config_dir / "memory" / "outcomes.jsonl"


def latest(sellbox, *args):
    return run(sellbox, "memory", "outcome", "latest", *args)


def write(sellbox, *args):
    return run(sellbox, "memory", "outcome", "write", *args)


def test_write_with_only_a_skill(sellbox):
    record = data_of(write(sellbox, "--skill", "  s "))
    assert set(record) == {"skill", "status", "created_at"}
    assert record["skill"] == "s" and record["status"] == "unknown"
    assert INSTANT.match(record["created_at"]), record["created_at"]
    lines = log_path(sellbox).read_text().splitlines()
    assert [json.loads(line) for line in lines] == [record]
    assert (log_path(sellbox).stat().st_mode & 0o777) == 0o600
    assert ((sellbox.config_dir / "memory").stat().st_mode & 0o777) == 0o700


def test_summary_sources(sellbox, tmp_path):
    summary = {"b": [1, 2.50, {"deep": None}], "a": "中文", "n": 12345678901234567890}
    inline = json.dumps(summary, ensure_ascii=False)
    stored = data_of(write(sellbox, "--skill", "s", "--status", " ok ", "--artifact-id", " art_1 ",
                           "--summary", inline))
    assert stored["summary"] == summary and stored["status"] == "ok" and stored["artifact_id"] == "art_1"
    # Stored unchanged: same keys in the same order, exact numbers.
    assert '"n":12345678901234567890' in log_path(sellbox).read_text()

    path = tmp_path / "home" / "summary.json"
    path.write_text('{"from": "file"}')
    by_at = sellbox.run("memory", "outcome", "write", "--skill", "s", "--summary", "@" + str(path), env=FULL)
    by_flag = sellbox.run("memory", "outcome", "write", "--skill", "s", "--summary-file", str(path),
                          "--summary", "not even json", env=FULL)
    assert data_of(by_at)["summary"] == data_of(by_flag)["summary"] == {"from": "file"}


@pytest.mark.parametrize("args,exit_code,reason", [
    ((), 33, "missing_required_parameter"),
    (("--skill", "  "), 33, "missing_required_parameter"),
    (("--skill", "s", "--summary", "[1, 2]"), 30, "invalid_parameter_value"),
    (("--skill", "s", "--summary", "{broken"), 30, "invalid_parameter_value"),
    (("--skill", "s", "--summary-file", "missing.json"), 30, "invalid_parameter_value"),
], ids=["no skill", "blank skill", "list summary", "bad json", "missing file"])
def test_write_refusals_leave_the_log_alone(sellbox, args, exit_code, reason):
    assert error_of(write(sellbox, *args), exit_code)["reason"] == reason
    assert not log_path(sellbox).exists()


def test_latest_overall_and_per_skill(sellbox):
    err = error_of(latest(sellbox), 30)
    assert (err["reason"], err["hint"]) == ("not_found", "Write one with `sellbox memory outcome write`.")

    data_of(write(sellbox, "--skill", "a", "--summary", '{"n": 1}'))
    data_of(write(sellbox, "--skill", "b"))
    assert data_of(latest(sellbox))["skill"] == "b"
    assert data_of(latest(sellbox, "--skill", "a"))["summary"] == {"n": 1}
    assert error_of(latest(sellbox, "--skill", "c"), 30)["reason"] == "not_found"


def test_broken_lines_are_skipped(sellbox):
    data_of(write(sellbox, "--skill", "a", "--status", "done"))
    with log_path(sellbox).open("a") as f:
        f.write('{"skill": "b", "status"')  # torn, no newline
    assert data_of(latest(sellbox))["status"] == "done"
    # A later write is not glued onto the torn line.
    data_of(write(sellbox, "--skill", "c"))
    assert data_of(latest(sellbox))["skill"] == "c"
    assert data_of(latest(sellbox, "--skill", "a"))["status"] == "done"


def test_log_that_cannot_be_written_is_the_folders_fault(sellbox):
    sellbox.config_dir.mkdir(parents=True, exist_ok=True)
    (sellbox.config_dir / "memory").write_text("a file where the directory belongs")
    assert error_of(write(sellbox, "--skill", "s"), 30)["subreason"] == "local_path_unusable"


def resolve(sellbox, *args):
    return run(sellbox, "time", "resolve", *args)


def test_time_resolve_last_7d_of_a_plain_date(sellbox):
    assert data_of(resolve(sellbox, "--now", "2026-03-10")) == {
        "profile": "generic", "timezone": "Asia/Shanghai",
        "start": "2026-03-03T00:00:00+08:00", "end": "2026-03-10T00:00:00+08:00",
        "startDate": "2026-03-03", "endDate": "2026-03-10"}


@pytest.mark.parametrize("args,key,want", [
    (("--profile", "data-compass", "--preset", "yesterday"), "statisticsType", "1d"),
    (("--profile", "data-compass", "--preset", "last-7d"), "statisticsType", "7d"),
    (("--profile", "data-compass", "--preset", "last-30d"), "statisticsType", "30d"),
    (("--profile", "im-message",), "profile", "im-conversation"),
    (("--profile", "im",), "count", 100),
    (("--profile", "ads-report", "--preset", "yesterday"), "beginDateTime", "2026-03-09 00:00:00"),
])
def test_time_resolve_profiles(sellbox, args, key, want):
    assert data_of(resolve(sellbox, "--now", "2026-03-10", *args))[key] == want


@pytest.mark.parametrize("args,subreason", [
    (("--start", "2026-03-01"), "invalid_time"),
    (("--now", "tomorrow"), "invalid_time"),
    (("--timezone", "Not/AZone"), "invalid_timezone"),
    (("--preset", "last-year"), "invalid_time_preset"),
    (("--start", "2026-01-01", "--end", "2026-03-01"), "time_window_too_large"),
])
def test_time_resolve_refusals(sellbox, args, subreason):
    # (a --profile outside its choices is in the tree-wide table of
    # test_static_contracts.py)
    err = error_of(resolve(sellbox, *args), 30)
    assert (err["reason"], err["subreason"]) == ("invalid_parameter_value", subreason)
