"""Helpers the end-to-end tests share: running the binary in a workspace with
a fake's environment, and reading a successful envelope."""

import json
import pathlib
import subprocess


def program(sellbox):
    """The binary's absolute path, for argv lists run from another directory."""
    return str(pathlib.Path(sellbox.binary).resolve())


def run_in(sellbox, fake, ws, argv, timeout=120):
    """Runs `argv` in the workspace `ws` with the fake's addresses and keys."""
    env = dict(sellbox.env, **fake.env())
    return subprocess.run(argv, env=env, cwd=str(ws), capture_output=True, text=True, timeout=timeout)


def ok_data(r):
    """The data of a successful envelope; the agent output contract lifts the
    data members to the top, so without `data` they are the other members."""
    assert r.returncode == 0, r.stdout + r.stderr
    doc = json.loads(r.stdout)
    assert doc["success"] is True, doc
    return doc.get("data") or {k: v for k, v in doc.items() if k not in ("success", "meta")}
