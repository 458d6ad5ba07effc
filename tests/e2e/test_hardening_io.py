"""Input and output edges of the binary: results that cannot be written,
`@file` values that name no readable file, completion scripts on a pipe,
and large parameter files."""

import json
import os
import pathlib
import subprocess

import pytest
from e2e_support import SLOWDOWN

CATALOG = json.loads((pathlib.Path(__file__).parent / "fixtures" / "hardening_io_catalog.json").read_text())
TOOL = ("ulvo", "product", "batch-query-products")


@pytest.fixture
def gw(gateway):
    gateway.reply("GET", "/mcp/proxy/tools", 200, {"success": True, "data": CATALOG})
    return gateway


def run_to(sellbox, args, stdout, env=None):
    """Runs with standard output on an open file of our choosing."""
    full_env = dict(sellbox.env, **(env or {}))
    with open(stdout, "wb") as out:
        return subprocess.run([str(sellbox.binary), *args], env=full_env, stdout=out,
                              stderr=subprocess.PIPE, text=True, timeout=30 * SLOWDOWN)


@pytest.mark.parametrize("args, stdout", [
    (["version", "--format", "json"], "/dev/full"),
    (["version"], "/dev/full"),
    (["--version"], "/dev/full"),
    (["completion", "bash"], "/dev/full"),
    (["workflow"], "/dev/full"),  # a group's help, printed by the parser
    (["version", "--format", "json", "--output", "/dev/full"], "/dev/null"),
    (["version", "--output", "/dev/full"], "/dev/null"),
], ids=["envelope", "text", "bare-flag", "script", "group-help", "output-envelope", "output-text"])
def test_unwritable_result_is_an_output_failure(sellbox, args, stdout):
    r = run_to(sellbox, args, stdout)
    # An --output file on a full disk is the caller's to mend, named; the
    # standard output has no path of the caller's.
    named = "--output" in args
    assert r.returncode == (30 if named else 70), r.stderr
    assert "(reason: write_output_failed)" in r.stderr
    if named:
        assert "/dev/full" in r.stderr


def test_output_device_that_accepts_bytes_still_works(sellbox, tmp_path):
    r = sellbox.run("version", "--format", "json", "--output", "/dev/null")
    assert r.returncode == 0, r.stderr
    assert json.loads(r.stdout)["data"]["version"]


@pytest.mark.parametrize("make, why", [
    (lambda d: d / "absent.json", "no such file or directory"),
    (lambda d: d, "is a directory, not a regular file"),
    (lambda d: (os.mkfifo(d / "pipe.json"), d / "pipe.json")[1], "is a named pipe, not a regular file"),
], ids=["missing", "directory", "fifo"])
def test_at_file_that_cannot_be_read_is_an_invalid_value(sellbox, gw, tmp_path, make, why):
    path = make(tmp_path)
    # A pipe nobody writes to must be refused at once, not wait for a writer.
    r = sellbox.run(*TOOL, "--productIds", f"@{path}", "--dry-run", env=gw.env(), timeout=10 * SLOWDOWN)
    assert r.returncode == 30, r.stdout + r.stderr
    err = json.loads(r.stdout)["error"]
    assert err["reason"] == "invalid_parameter_value"
    assert why in err["message"] and err["message"].index(why) < err["message"].index(str(path)), err
    assert gw.received("POST", "/mcp/proxy") == []


def test_at_file_and_at_stdin_still_read(sellbox, gw, tmp_path):
    (tmp_path / "ids.json").write_text("[1, 2]")
    for args, stdin in [(["--productIds", f"@{tmp_path / 'ids.json'}"], None), (["--productIds", "@-"], "[3]")]:
        r = sellbox.run(*TOOL, *args, "--dry-run", env=gw.env(), input=stdin)
        assert r.returncode == 0, r.stdout + r.stderr
        assert "productIds" in r.stdout


@pytest.mark.parametrize("shell, marker", [
    ("bash", "# bash completion for sellbox"),
    ("zsh", "#compdef sellbox"),
    ("fish", "complete -c sellbox"),
])
def test_completion_script_is_bare_on_a_pipe(sellbox, shell, marker):
    r = sellbox.run("completion", shell)
    assert r.returncode == 0, r.stderr
    assert not r.stdout.lstrip().startswith("{")
    assert marker in r.stdout


def test_completion_script_can_be_sourced_from_a_pipe(sellbox):
    script = f'source <("{sellbox.binary}" completion bash) && complete -p sellbox'
    r = subprocess.run(["bash", "-c", script], env=sellbox.env, capture_output=True, text=True, timeout=30 * SLOWDOWN)
    assert r.returncode == 0, r.stdout + r.stderr
    assert "sellbox" in r.stdout


def test_completion_envelope_only_when_asked(sellbox):
    r = sellbox.run("completion", "zsh", "--format", "json")
    assert r.returncode == 0, r.stderr
    body = json.loads(r.stdout)
    data = body.get("data", body)  # agent mode flattens a small envelope
    assert data["shell"] == "zsh" and "#compdef sellbox" in data["script"]


@pytest.mark.parametrize("source", ["json-file", "stdin"])
def test_large_parameter_set_arrives_whole(sellbox, gw, tmp_path, source):
    ids = list(range(1, 200_001))
    text = json.dumps({"productIds": ids}, separators=(",", ":"))
    (tmp_path / "p.json").write_text(text)
    gw.reply("POST", "/mcp/proxy", 200, {"success": True, "data": {"ok": True}})
    if source == "json-file":
        r = sellbox.run(*TOOL, "--json-file", str(tmp_path / "p.json"), "--keep-json-file", "--yes", env=gw.env())
    else:
        r = sellbox.run(*TOOL, "--yes", env=gw.env(), input=text)
    assert r.returncode == 0, r.stdout[-2000:] + r.stderr[-2000:]
    sent = [x.json() for x in gw.received("POST", "/mcp/proxy")]
    assert sent == [{"name": "batch_query_products", "arguments": {"productIds": ids}}]
