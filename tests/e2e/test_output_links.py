"""One rule for every output flag, given relative or absolute: a path whose
last component is a symbolic link is refused with the path named, and the
file the link points to is never written."""

import hashlib
import json
import os
import pathlib
import subprocess

import pytest
from e2e_support import SLOWDOWN


def sha(path):
    return hashlib.sha256(pathlib.Path(path).read_bytes()).hexdigest()


def prepare_docs(cwd):
    (cwd / "g.csv").write_text("a,b\n1,2\n")
    plan = {"version": "docs-plan/v1", "source_sha256": sha(cwd / "g.csv"),
            "operations": [{"op": "set_cell", "cell": "B2", "value": "9"}]}
    (cwd / "p.json").write_text(json.dumps(plan))


def prepare_xlsx(cwd):
    (cwd / "cfg.json").write_text(json.dumps({"sheets": [{"name": "s", "headers": ["h"], "rows": [["x"]]}]}))


# (name, arguments with {out} for the output path, preparation, flag named in the refusal)
COMMANDS = [
    ("version -o", ["version", "--format", "json", "-o", "{out}"], None, "--output"),
    ("version --output", ["version", "--output", "{out}"], None, "--output"),
    ("docs apply --out", ["docs", "apply", "--file", "g.csv", "--plan", "p.json", "--out", "{out}", "--overwrite"],
     prepare_docs, "--out"),
    ("xlsx generate --output", ["workflow", "xlsx", "generate", "cfg.json", "--output", "{out}"], prepare_xlsx,
     "--output"),
]


@pytest.mark.parametrize("given", ["relative", "absolute"])
@pytest.mark.parametrize("target", ["outside", "inside"])
@pytest.mark.parametrize("name,args,prepare,flag", COMMANDS, ids=[c[0] for c in COMMANDS])
def test_planted_link_at_an_output_flag_is_never_written_through(sellbox, tmp_path, name, args, prepare, flag,
                                                                 given, target):
    cwd = tmp_path / "cwd"
    cwd.mkdir()
    if prepare:
        prepare(cwd)
    victim = (tmp_path / "victim.txt") if target == "outside" else (cwd / "victim.txt")
    victim.write_text("keep me\n")
    victim.chmod(0o644)
    link = cwd / "link.out"
    os.symlink(victim, link)
    out = str(link) if given == "absolute" else "link.out"
    r = subprocess.run([str(sellbox.binary), *[a.format(out=out) for a in args]], cwd=cwd,
                       env={**sellbox.env, "SELLBOX_AGENT_MODE": "off"}, capture_output=True, text=True, timeout=60 * SLOWDOWN)
    assert r.returncode == 30, r.stdout + r.stderr
    err = json.loads(r.stdout)["error"]
    assert err["reason"] == "invalid_parameter_value"
    assert flag in err["message"] and "link.out" in err["message"], err
    assert victim.read_text() == "keep me\n"
    assert os.path.islink(link) and os.readlink(link) == str(victim)


def test_links_to_devices_and_above_the_output_stay_usable(sellbox, tmp_path):
    # /dev/stdout and /dev/null are links or devices; they only pass bytes on.
    r = sellbox.run("version", "--format", "json", "-o", "/dev/null")
    assert r.returncode == 0, r.stdout + r.stderr
    # A directory link the user made above the file is theirs to keep.
    real = tmp_path / "real"
    real.mkdir()
    os.symlink(real, tmp_path / "alias")
    r = sellbox.run("version", "--format", "json", "-o", str(tmp_path / "alias" / "sub" / "v.json"))
    assert r.returncode == 0, r.stdout + r.stderr
    assert json.loads((real / "sub" / "v.json").read_text())


@pytest.mark.parametrize("stream,to_file", [("/dev/stdout", False), ("/dev/stdout", True), ("/dev/fd/1", False),
                                            ("/dev/stderr", False)])
def test_an_output_to_the_run_s_own_stream_is_written_there(sellbox, tmp_path, stream, to_file):
    """-o naming this process's standard output or error (a pipe, or a file
    the shell opened) writes the result into that stream."""
    sink = tmp_path / "sink.txt"
    with open(sink, "w") as f:
        r = subprocess.run([str(sellbox.binary), "version", "--format", "json", "-o", stream], cwd=sellbox.work,
                           env=sellbox.env, stdout=f if to_file else subprocess.PIPE, stderr=subprocess.PIPE,
                           text=True, timeout=60 * SLOWDOWN)
    assert r.returncode == 0, (r.stdout or "") + r.stderr
    shown = sink.read_text() if to_file else (r.stderr if stream == "/dev/stderr" else r.stdout)
    assert json.loads(shown.strip().splitlines()[-1])["data"]["version"], shown


def test_a_refused_output_path_receives_nothing(sellbox, gateway):
    """A tool command refuses an -o path that is no UTF-8 text before it
    calls anything; its error envelope is printed, and nothing is made at
    that path."""
    from test_gateway_calls import listing
    gateway.reply("GET", "/mcp/proxy/tools", 200, listing())
    gateway.reply("POST", "/mcp/proxy", 200, {"success": True, "data": {}})
    bad = os.fsencode(str(sellbox.work)) + b"/bad\xff.json"
    r = subprocess.run([os.fsencode(str(sellbox.binary)), b"--format", b"json", b"ulvo", b"member", b"list", b"-o", bad],
                       cwd=sellbox.work, env=dict(sellbox.env, **gateway.env()), capture_output=True,
                       timeout=60 * SLOWDOWN)
    assert r.returncode == 30, r.stdout + r.stderr
    err = json.loads(r.stdout)["error"]
    assert err["reason"] == "invalid_parameter_value" and "--output" in err["message"], err
    assert os.listdir(sellbox.work) == []
    assert gateway.received("POST", "/mcp/proxy") == []
