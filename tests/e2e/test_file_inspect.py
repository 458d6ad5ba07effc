"""file inspect: a read-only manifest of a file or directory tree, with the
working directory as the anchor of relative paths."""

import hashlib
import json
import os
import subprocess

import pytest

FULL = {"SELLBOX_AGENT_MODE": "off"}


def inspect(sellbox, cwd, *args):
    return subprocess.run([str(sellbox.binary.resolve()), "file", "inspect", *args], cwd=cwd,
                          env={**sellbox.env, **FULL}, capture_output=True, text=True, timeout=30)


def data_of(result):
    assert result.returncode == 0, result.stdout + result.stderr
    body = json.loads(result.stdout)
    assert body["success"] is True
    return body["data"]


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


def test_absolute_paths_anywhere_relative_ones_stay_inside(sellbox, tree, tmp_path):
    outside = tmp_path / "outside.bin"
    outside.write_bytes(b"abc")
    assert data_of(inspect(sellbox, tree / "docs", "--path", str(outside)))["size"] == 3

    r = inspect(sellbox, tree / "docs", "--path", "../../outside.bin")
    assert r.returncode == 30, r.stdout + r.stderr
    err = json.loads(r.stdout)["error"]
    assert err["reason"] == "invalid_parameter_value"
    assert "--file" in err["message"] and "outside the current working directory" in err["message"]


def test_missing_path_says_what_to_do(sellbox, tree):
    r = inspect(sellbox, tree, "--path", "docs/missing.md")
    assert r.returncode == 30, r.stdout + r.stderr
    err = json.loads(r.stdout)["error"]
    assert err["reason"] == "invalid_parameter_value"
    assert err["subreason"] == "path_not_found"
    assert err["message"].endswith("file or directory not found: " + str(tree / "docs" / "missing.md"))
    assert err["actions"] == ["Run `pwd` to confirm the current directory.",
                              "Run `ls` to find the relative path before retrying."]


def test_unreadable_content_is_an_unclassified_failure(sellbox, tree):
    # Its status reads fine, its content does not (read fails with EIO).
    r = inspect(sellbox, tree, "--path", "/proc/self/mem")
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
