"""Running `docs` commands in the end-to-end tests: the fixtures, the full
(non-agent) envelope, and reading a success or an error out of it."""

import json
import pathlib
import subprocess

from e2e_support import SLOWDOWN, error_with

FIXTURES = pathlib.Path(__file__).resolve().parent / "fixtures" / "docs"
FULL = {"SELLBOX_AGENT_MODE": "off"}


def docs(sellbox, cwd, *args, env=None, timeout=60 * SLOWDOWN):
    return subprocess.run([str(sellbox.binary.resolve()), "docs", *args], cwd=cwd,
                          env={**sellbox.env, **FULL, **(env or {})}, capture_output=True, text=True, timeout=timeout)


def data_of(r):
    assert r.returncode == 0, r.stdout + r.stderr
    body = json.loads(r.stdout)
    assert body["success"] is True
    return body["data"]


def error_of(r, code=30):
    return error_with(r, code)


def artifact_body(sellbox, cwd, artifact_id):
    r = subprocess.run([str(sellbox.binary.resolve()), "artifact", "get", artifact_id, "--format", "json"], cwd=cwd,
                       env={**sellbox.env, **FULL}, capture_output=True, text=True, timeout=60 * SLOWDOWN)
    assert r.returncode == 0, r.stdout + r.stderr
    return json.loads(r.stdout)
