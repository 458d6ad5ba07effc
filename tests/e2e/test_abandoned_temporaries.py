"""What a run killed while it wrote left (the temporaries of its atomic
writes, which no live writer holds) is removed by the next run of the same
kind: a `docs apply` to the same --out, a chat download into the same store,
any run writing an -o file into the folder of a killed one's.
A temporary a live writer holds, and names no writer of it makes, stay."""

import fcntl
import hashlib
import json
import subprocess

from docs_support import data_of, docs
from e2e_support import SLOWDOWN
from test_gateway_calls import listing
from test_chat_download_crash import argv, env, finish, messenger  # noqa: F401 (a fixture)

# The form the atomic writer gives its temporaries: "<target>.<16 hex>.tmp",
# and the store's hidden ".<target>.tmp-<16 hex>.tmp".
LEFT = "out.md.0123456789abcdef.tmp"


def test_a_docs_apply_removes_what_a_killed_apply_to_the_same_out_left(sellbox, ws):
    (ws / "notes.md").write_bytes(b"# Notes\n\nSales rose 12% this quarter.\n")
    (ws / "p.json").write_text(json.dumps({
        "version": "docs-plan/v1", "source_sha256": hashlib.sha256((ws / "notes.md").read_bytes()).hexdigest(),
        "operations": [{"op": "replace_text", "old": "12%", "text": "14%"}]}))
    (ws / LEFT).write_text("half a document")
    (ws / "out.md.fedcba9876543210.tmp").write_text("half of another")
    live = ws / "out.md.00112233445566aa.tmp"
    live.write_text("a write under way")
    others = ["other.md.0123456789abcdef.tmp", "out.md.0123.tmp"]
    for name in others:
        (ws / name).write_text("not this writer's")
    with open(live) as held:
        fcntl.flock(held, fcntl.LOCK_EX)
        data_of(docs(sellbox, ws, "apply", "--file", "notes.md", "--plan", "p.json", "--out", "out.md"))
        assert "14%" in (ws / "out.md").read_text()
        left = sorted(p.name for p in ws.iterdir() if ".tmp" in p.name)
        assert left == sorted(others + [live.name])


def test_a_chat_download_removes_what_a_killed_download_left_in_its_store(sellbox, messenger, tmp_path):
    out = tmp_path / "out"
    finish(sellbox, messenger, out)
    store = out / "download"
    folders = [store] + sorted(p for p in store.rglob("*") if p.is_dir())
    planted = [folders[0] / ".stage.json.tmp-0123456789abcdef.tmp", folders[-1] / ".x.json.tmp-fedcba9876543210.tmp",
               folders[len(folders) // 2] / "y.json.0123456789abcdef.tmp"]
    for path in planted:
        path.write_text("half")
    finish(sellbox, messenger, out)
    assert [p for p in planted if p.exists()] == []
    assert [p for p in store.rglob("*") if ".tmp" in p.name] == []


def test_the_output_temporaries_of_a_killed_run_are_swept_by_the_next_run(sellbox, gateway):
    """A run SIGKILLed while it writes a large answer to -o leaves its
    temporary; the next run writing that file removes it, and a
    temporary a live writer holds stays."""
    gateway.reply("GET", "/mcp/proxy/tools", 200, listing())
    text = json.dumps({"list": ["x" * 100] * 300000})
    gateway.reply("POST", "/mcp/proxy", 200, {"success": True, "data": {"content": [{"type": "text", "text": text}]}})
    left = []
    for _ in range(10):
        p = subprocess.Popen([str(sellbox.binary), "--format", "json", "ulvo", "member", "list", "-o", "out.json"],
                             cwd=sellbox.work, env=dict(sellbox.env, **gateway.env()), stdout=subprocess.DEVNULL,
                             stderr=subprocess.DEVNULL)
        while p.poll() is None and not left:
            left = list(sellbox.work.glob(".sellbox-output-*.tmp")) + list(sellbox.work.glob("out.json.*.tmp"))
        if left:
            p.kill()
        p.wait(timeout=60 * SLOWDOWN)
        if left:
            break
    assert left, "no run was caught writing its output"
    live = sellbox.work / ".sellbox-output-00112233445566aa.tmp"
    live.write_text("a write under way")
    with open(live) as held:
        fcntl.flock(held, fcntl.LOCK_EX)
        r = sellbox.run("version", "--format", "json", "-o", "out.json")
        assert r.returncode == 0, r.stdout + r.stderr
        assert sorted(p.name for p in sellbox.work.iterdir() if p.name.endswith(".tmp")) == [live.name]
