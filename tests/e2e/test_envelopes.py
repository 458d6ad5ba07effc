"""Envelopes and agent-mode output of hand-written commands, and the command
surface of the isolated profile."""

import json

import pytest

from e2e_support import checked_build_stamp


def test_version_envelope_under_agent_mode_is_flattened(sellbox):
    r = sellbox.run("version", "--format", "json")
    assert r.returncode == 0, r.stderr
    env = json.loads(r.stdout)
    # Agent mode lifts the payload to the top level and keeps only the agent keys of meta.
    assert env["success"] is True
    checked_build_stamp({key: env[key] for key in ("version", "commit", "built")})
    assert "data" not in env
    assert env.get("meta", {}) == {"agent_output_contract": "v2"}


def test_version_envelope_without_agent_mode_is_full(sellbox):
    r = sellbox.run("version", "--format", "json", env={"SELLBOX_AGENT_MODE": "off"})
    assert r.returncode == 0, r.stderr
    env = json.loads(r.stdout)
    assert env["data"] == checked_build_stamp(env["data"])
    assert env["meta"]["command"] == "sellbox version"
    assert env["meta"]["source_kind"] == "static"
    assert env["meta"]["agent_output_contract"] == "v2"
    r = sellbox.run("version", "--format", "json",
                    env={"SELLBOX_AGENT_MODE": "off", "SELLBOX_AGENT_OUTPUT_CONTRACT": "v1"})
    assert "agent_output_contract" not in json.loads(r.stdout)["meta"]


@pytest.mark.parametrize("agent_mode", ["1", "0"])
def test_error_as_envelope_and_as_human_line(sellbox, agent_mode):
    env = {"SELLBOX_AGENT_MODE": agent_mode}
    # A mutating command refuses an unknown flag (a read-only one drops it with a warning).
    r = sellbox.run("auth", "logout", "--bogus", "--format", "json", env=env)
    assert r.returncode == 31
    payload = json.loads(r.stdout)
    assert payload["success"] is False
    error = payload["error"]
    assert error["reason"] == "unknown_flag" and error["exit_code"] == 31
    if agent_mode == "1":
        assert set(error) <= {"reason", "message", "exit_code", "next_action", "details",
                              "subreason", "retryable", "retry_policy", "retry_after_ms"}
    else:
        assert error["error_layer"] == "cli" and error["error_phase"] == "command_resolution"
        assert "hint" in error and payload["meta"]["command"] == "sellbox auth logout"
    assert r.stderr.startswith("Error: ") and r.stderr.rstrip().endswith("(reason: unknown_flag)")

    r = sellbox.run("auth", "logout", "--bogus", "--format", "table", env=env)
    assert r.returncode == 31 and r.stdout == ""
    lines = r.stderr.splitlines()
    assert "(error_layer=cli error_phase=command_resolution reason=unknown_flag exit_code=31)" in lines[0]
    assert lines[1].startswith("Next action: ")


def test_denied_root_under_the_isolated_profile(sellbox):
    # The first command word ulvo-qmv chooses the isolated profile; the unknown
    # flag makes the parser take that word as its value and land on workflow,
    # which that profile denies.
    r = sellbox.run("--format", "json", "--bogus", "ulvo-qmv", "workflow", "--help")
    assert r.returncode == 32, r.stdout + r.stderr
    error = json.loads(r.stdout)["error"]
    assert error["reason"] == "account_domain_mismatch"
    assert "ulvo-qmv" in error["next_action"]


def test_isolated_profile_has_no_storefront_and_hides_placeholders(sellbox):
    r = sellbox.run("--format", "table", "help", "ulvo-qmv")
    assert r.returncode == 0
    assert "ulvo " not in r.stdout and "workflow" not in r.stdout
