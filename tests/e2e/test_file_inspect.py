"""file inspect: a read-only manifest of a file or directory tree, with the
working directory as the anchor of relative paths."""

import hashlib
import json
import os
import resource
import subprocess

import pytest

from e2e_support import SLOWDOWN, data_of

FULL = {"SELLBOX_AGENT_MODE": "off"}


def inspect(sellbox, cwd, *args):
    return subprocess.run([str(sellbox.binary.resolve()), "file", "inspect", *args], cwd=cwd,
                          env={**sellbox.env, **FULL}, capture_output=True, text=True, timeout=30 * SLOWDOWN)


@pytest.fixture
def tree(tmp_path):
    root = tmp_path / "work"
    (root / "docs" / "img").mkdir(parents=True)
    (root / "docs" / "reference.md").write_text("# ref\n")
    (root / "docs" / "img" / "logo.png").write_bytes(b"\x89PNG" + b"\0" * 60)
    (root / "empty.txt").write_bytes(b"")
    (root / "nothing").mkdir()
    return root


def test_no_flags_inspects_the_working_directory(sellbox, tree):
    data = data_of(inspect(sellbox, tree))
    assert data == {
        "path": os.path.realpath(tree),
        "type": "directory",
        "file_count": 3,
        "total_size": 6 + 64,
        "files": [{"path": "docs/img/logo.png", "size": 64},
                  {"path": "docs/reference.md", "size": 6},
                  {"path": "empty.txt", "size": 0}],
    }
    assert data_of(inspect(sellbox, tree, "--path", "nothing")) == {
        "path": str(tree / "nothing"), "type": "directory", "file_count": 0, "total_size": 0, "files": []}


@pytest.mark.parametrize("name,content", [("empty.txt", b""), ("docs/reference.md", b"# ref\n")])
def test_a_file_gives_its_size_and_sha256(sellbox, tree, name, content):
    data = data_of(inspect(sellbox, tree, "--path", "./" + name))
    assert data == {"path": str(tree / name), "type": "file", "size": len(content),
                    "sha256": hashlib.sha256(content).hexdigest()}


def test_paths_absolute_or_relative_stay_inside_the_working_directory(sellbox, tree, tmp_path):
    outside = tmp_path / "outside.bin"
    outside.write_bytes(b"abc")
    assert data_of(inspect(sellbox, tree, "--path", str(tree / "empty.txt")))["size"] == 0

    for path in [str(outside), "../../outside.bin", "/etc/hostname"]:
        r = inspect(sellbox, tree / "docs", "--path", path)
        assert r.returncode == 30, (path, r.stdout + r.stderr)
        err = json.loads(r.stdout)["error"]
        assert err["reason"] == "invalid_parameter_value"
        # The flag given is the one named.
        assert "--path" in err["message"] and "--file" not in err["message"]
        assert "outside the current working directory" in err["message"]
        assert path in err["message"]


def test_a_positional_path_is_refused_not_ignored(sellbox, tree):
    r = inspect(sellbox, tree, "docs/reference.md")
    assert r.returncode == 30, r.stdout + r.stderr
    err = json.loads(r.stdout)["error"]
    assert err["reason"] == "invalid_parameter_value"
    assert err["subreason"] == "unexpected_positional_argument"
    assert '"docs/reference.md"' in err["message"] and "--path" in err["hint"]


SANITIZED = bool(os.environ.get("SELLBOX_SANITIZED"))


def capped(limit):
    """A child whose address space cannot grow past `limit` bytes (none for a
    sanitized build, whose shadow memory needs the room)."""
    if SANITIZED:
        return None
    return lambda: resource.setrlimit(resource.RLIMIT_AS, (limit, limit))


@pytest.mark.parametrize("where,name", [("tree", "pipe"), ("/dev", "zero")], ids=["fifo", "endless-device"])
def test_pipes_and_devices_are_refused_without_reading(sellbox, tree, where, name):
    cwd = tree if where == "tree" else where
    if where == "tree":
        os.mkfifo(tree / name)
    r = subprocess.run([str(sellbox.binary.resolve()), "file", "inspect", "--path", name], cwd=cwd,
                       env={**sellbox.env, **FULL}, capture_output=True, text=True, timeout=10 * SLOWDOWN,
                       preexec_fn=capped(1 << 30))
    assert r.returncode == 30, r.stdout + r.stderr
    err = json.loads(r.stdout)["error"]
    assert err["reason"] == "invalid_parameter_value" and err["subreason"] == "not_regular_file"
    assert err["message"].endswith("not a regular file or directory: " + os.path.join(os.path.realpath(cwd), name))


def test_a_file_larger_than_the_memory_allowed_is_still_hashed(sellbox, tree):
    size = 384 << 20
    with open(tree / "big.bin", "wb") as f:
        f.truncate(size)  # sparse: no disk, all zero bytes
    want = hashlib.sha256()
    block = bytes(1 << 20)
    for _ in range(size >> 20):
        want.update(block)
    r = subprocess.run([str(sellbox.binary.resolve()), "file", "inspect", "--path", "big.bin"], cwd=tree,
                       env={**sellbox.env, **FULL}, capture_output=True, text=True, timeout=60 * SLOWDOWN,
                       preexec_fn=capped(256 << 20))
    data = data_of(r)
    assert data["size"] == size and data["sha256"] == want.hexdigest()


def test_missing_path_says_what_to_do(sellbox, tree):
    r = inspect(sellbox, tree, "--path", "docs/missing.md")
    assert r.returncode == 30, r.stdout + r.stderr
    err = json.loads(r.stdout)["error"]
    assert err["reason"] == "invalid_parameter_value"
    assert err["subreason"] == "input_file_unreadable"
    assert err["message"].endswith("file or directory not found: " + str(tree / "docs" / "missing.md"))
    assert err["actions"] == ["Run `pwd` to confirm the current directory.",
                              "Run `ls` to find the relative path before retrying."]


def test_unreadable_content_is_an_unclassified_failure(sellbox):
    # Its status reads fine, its content does not (read fails with EIO).
    r = inspect(sellbox, "/proc/self", "--path", "mem")
    assert r.returncode == 70, r.stdout + r.stderr
    assert json.loads(r.stdout)["error"]["reason"] == "cli_unclassified_error"


def test_other_formats_and_output_files_carry_the_same_payload(sellbox, tree):
    r = inspect(sellbox, tree, "--path", "empty.txt", "--format", "table")
    assert r.returncode == 0, r.stderr
    assert hashlib.sha256(b"").hexdigest() in r.stdout
    with pytest.raises(json.JSONDecodeError):
        json.loads(r.stdout)

    r = inspect(sellbox, tree, "--path", "empty.txt", "-o", "manifest.json")
    assert r.returncode == 0, r.stderr
    written = json.loads((tree / "manifest.json").read_text())
    assert written["data"]["sha256"] == hashlib.sha256(b"").hexdigest()
