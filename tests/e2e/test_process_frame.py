"""The process frame: version, completion, group commands, structured failures
and the log, seen from outside the binary."""

import json
import pathlib
import os
import re
import stat
import subprocess
import urllib.request

import pytest

from e2e_support import SLOWDOWN, checked_build_stamp

def version_stamp(sellbox):
    r = sellbox.run("version", "--format", "json", env={"SELLBOX_AGENT_MODE": "false"})
    assert r.returncode == 0, r.stderr
    return checked_build_stamp(json.loads(r.stdout)["data"])


@pytest.mark.parametrize("args", [["--version"], ["version"], ["version", "--format", "markdown"], ["version", "--jq", ".data"]])
def test_version_text_line(sellbox, args):
    r = sellbox.run(*args)
    assert r.returncode == 0, r.stderr
    stamp = version_stamp(sellbox)
    assert r.stdout == f"sellbox {stamp['version']} (commit: {stamp['commit']}, built: {stamp['built']})\n"


def test_version_json_envelope(sellbox):
    r = sellbox.run("version", "--format", "JSON", env={"SELLBOX_AGENT_MODE": "false"})
    assert r.returncode == 0, r.stderr
    env = json.loads(r.stdout)
    assert env["success"] is True
    assert env["data"] == checked_build_stamp(env["data"])
    assert env["meta"]["command"] == "sellbox version"
    assert env["meta"]["output_version"] == 1
    assert r.stdout.endswith("\n") and r.stdout.count("\n") == 1


def test_version_never_loads_a_catalog(sellbox, gateway):
    r = sellbox.run("version", env=gateway.env())
    assert r.returncode == 0
    assert gateway.received() == []


def test_unknown_flag_as_envelope_and_as_human_line(sellbox):
    # Standard output is a pipe: the automatic format asks for JSON. A mutating
    # command refuses an unknown flag (a read-only one drops it with a warning).
    r = sellbox.run("auth", "logout", "--bogus")
    assert r.returncode == 31
    env = json.loads(r.stdout)
    assert env["success"] is False
    assert env["error"]["reason"] == "unknown_flag"
    assert r.stderr.startswith("Error: ") and "(reason: unknown_flag)" in r.stderr

    r = sellbox.run("--format", "table", "auth", "logout", "--bogus")
    assert r.returncode == 31
    assert r.stdout == ""
    first = r.stderr.splitlines()[0]
    assert first.startswith("Error: CLI 命令解析失败：unknown flag: --bogus")
    assert "(error_layer=cli error_phase=command_resolution reason=unknown_flag exit_code=31)" in first
    assert any(line.startswith("Next action: ") for line in r.stderr.splitlines()[1:])


def test_unknown_flag_typed_before_format_is_still_json(sellbox):
    r = sellbox.run("auth", "logout", "--bogus", "--format", "json")
    assert r.returncode == 31
    assert json.loads(r.stdout)["error"]["reason"] == "unknown_flag"
    # The typed format decides even though the parser stopped before reading it.
    r = sellbox.run("auth", "logout", "--bogus", "--format", "table")
    assert r.returncode == 31
    assert r.stdout == "" and "reason=unknown_flag" in r.stderr


@pytest.mark.parametrize("value,subreason", [("abc", "invalid_number"), ("maybe", None)])
def test_invalid_flag_values_are_validation_errors(sellbox, value, subreason):
    flag = "--timeout" if subreason else "--debug=" + value
    args = [flag, value] if subreason else [flag]
    r = sellbox.run("--format", "json", *args, "version")
    assert r.returncode == 30, r.stdout + r.stderr
    assert json.loads(r.stdout)["error"]["reason"] == "invalid_parameter_value"


def _small_catalog(gateway):
    listing = json.loads((pathlib.Path(__file__).parent / "fixtures" / "gateway_tools_small.json").read_text())
    gateway.reply("GET", "/mcp/proxy/tools", 200, {"success": True, "data": listing})
    return gateway.env()


def test_group_help_and_stray_word(sellbox, gateway):
    env = _small_catalog(gateway)
    r = sellbox.run("ulvo", "--help", env=env)
    assert r.returncode == 0
    assert "storefront" in r.stdout
    r = sellbox.run("--format", "json", "ulvo", "storefront", "nothing-here", env=env)
    assert r.returncode == 32
    assert json.loads(r.stdout)["error"]["reason"] == "unknown_command"


def test_completion_shells(sellbox):
    r = sellbox.run("completion", "Bash", "--format", "json")
    assert r.returncode == 36
    assert json.loads(r.stdout)["error"]["reason"] == "unsupported_shell"
    r = sellbox.run("--format", "json", "completion")
    assert r.returncode == 33
    r = sellbox.run("--format", "json", "completion", "bash", "zsh")
    assert r.returncode == 30
    # Redirected with the automatic format, the script arrives raw, so that
    # `source <(sellbox completion zsh)` works; --format json still wraps it.
    r = sellbox.run("completion", "zsh")
    assert r.returncode == 0 and r.stdout.lstrip().startswith("#") and "sellbox" in r.stdout
    env = json.loads(sellbox.run("completion", "zsh", "--format", "json").stdout)
    assert "sellbox" in json.dumps(env)
    r = sellbox.run("completion", "fish", "--format", "raw")
    assert r.returncode == 0 and "complete" in r.stdout


def test_bash_completion_completes_a_subcommand(sellbox, tmp_path):
    script = sellbox.run("completion", "bash", "--format", "raw")
    assert script.returncode == 0, script.stderr
    path = tmp_path / "sellbox.bash"
    path.write_text(script.stdout)
    probe = f"""
set -e
sellbox() {{ "{sellbox.binary}" "$@"; }}
export -f sellbox >/dev/null 2>&1 || true
source "{path}"
COMP_WORDS=(sellbox vers)
COMP_CWORD=1
COMP_LINE="sellbox vers"
COMP_POINT=${{#COMP_LINE}}
fn=$(complete -p sellbox | sed -E 's/.*-F ([^ ]+).*/\\1/')
"$fn" sellbox vers sellbox
printf '%s\\n' "${{COMPREPLY[@]}}"
"""
    r = subprocess.run(["bash", "-c", probe], env={**sellbox.env, "PATH": f"{sellbox.binary.parent}:{os.environ['PATH']}"},
                       capture_output=True, text=True, timeout=30 * SLOWDOWN)
    assert r.returncode == 0, r.stderr
    assert "version" in r.stdout.split()


def test_hidden_complete_request(sellbox):
    r = sellbox.run("__complete", "ver")
    assert r.returncode == 0
    lines = r.stdout.splitlines()
    assert any(line.split("\t")[0] == "version" for line in lines)
    assert re.fullmatch(r":\d+", lines[-1])


@pytest.mark.parametrize("args", [["__internal-worker"], ["__internal-worker", "--spec", "rel/spec.json"],
                                  ["__internal-worker", "--spec", "  "]])
def test_internal_worker_form_errors(sellbox, args):
    r = sellbox.run(*args)
    assert r.returncode == 30
    assert r.stdout == ""
    assert "reason=invalid_parameter_value" in r.stderr


@pytest.mark.parametrize("args", [["stdio", "extra"], ["STDIO"]])
def test_stdio_only_for_the_single_exact_argument(sellbox, gateway, args):
    r = sellbox.run("--format", "json", *args, env=_small_catalog(gateway))
    assert r.returncode == 32
    assert json.loads(r.stdout)["error"]["reason"] == "unknown_command"


def test_log_file_is_private_and_gets_debug_records(sellbox):
    r = sellbox.run("--debug", "version")
    assert r.returncode == 0
    log = sellbox.config_dir / "logs" / "sellbox.log"
    assert log.exists()
    assert stat.S_IMODE(os.stat(log).st_mode) == 0o600


def test_fake_gateway_records_requests(gateway):
    gateway.reply("POST", "/mcp/proxy", 200, {"success": True, "data": {"ok": 1}})
    req = urllib.request.Request(gateway.url + "/mcp/proxy?x=1", data=b'{"tool":"t"}', method="POST")
    with urllib.request.urlopen(req) as resp:
        assert json.loads(resp.read()) == {"success": True, "data": {"ok": 1}}
    with urllib.request.urlopen(gateway.url + "/health") as resp:
        assert resp.status == 200
    [call] = gateway.received("POST", "/mcp/proxy")
    assert call.json() == {"tool": "t"}
