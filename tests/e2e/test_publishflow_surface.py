"""The publishflow surface: the legacy `ulvo product` rewrite, the
batch-mode flag conflict, the missing work directory, and stages whose
engines this build does not hold failing closed."""

import json

import pytest

from e2e_support import error_with, ok_data

DEPRECATED = "[deprecated] `sellbox ulvo product {0}` 已迁移至 `sellbox {1} {2}`; 本次调用已自动改写, 旧写法将在后续版本移除, 请尽快切换"


def test_legacy_stage_line_is_rewritten_with_one_notice(sellbox):
    r = sellbox.run("ulvo", "product", "fetch-material-result", "--uniqueRequestId", "K", "--out", "p.json",
                    "--scene", "later", "--format", "json")
    assert DEPRECATED.format("fetch-material-result", "publishflow", "fetch-material-result") in r.stderr
    # The stage itself ran and checked its parameters; no flag was refused.
    assert ok_data(r)["message"] == "scene 参数值非法: later"

    r = sellbox.run("ulvo", "product", "optimize-apply")
    assert DEPRECATED.format("optimize-apply", "optimizeflow", "apply") in r.stderr


def test_lines_that_are_not_legacy_stay_unchanged(sellbox):
    for argv in (["ulvo", "product"], ["ulvo", "product", "nosuch"], ["--format", "json", "ulvo", "product",
                                                                       "split-material"]):
        r = sellbox.run(*argv, env={"TARVO_GATEWAY_TOKEN": ""})
        assert "[deprecated]" not in r.stderr, argv


def test_batch_conflict_and_missing_work_dir_halt_without_a_flow(sellbox, tmp_path):
    r = sellbox.run("--format", "json", "publishflow", "render-product-excel", "--batch", "--work_dir",
                    str(tmp_path), "--in", "x.json")
    data = ok_data(r)
    assert data["status"] == "pending_fix" and data["ready"] is False
    assert data["message"] == "批量模式不接受 --in / --out"
    assert "workDir" not in data and "details" not in data

    # A left-out --work_dir is 33, as in every family.
    err = error_with(sellbox.run("--format", "json", "publishflow", "material-extract"), 33,
                     "missing_required_parameter")
    assert "--work_dir" in err["message"], err


def test_group_help_and_unknown_stage(sellbox):
    r = sellbox.run("publishflow")
    assert r.returncode == 0
    assert "split-material" in r.stdout and "check-category" in r.stdout
    r = sellbox.run("--format", "json", "publishflow", "nosuch")
    assert r.returncode != 0


def test_batch_without_a_split_manifest_writes_nothing(sellbox, tmp_path):
    work = tmp_path / "w"
    work.mkdir()
    # A batch without a split manifest halts before touching anything.
    data = ok_data(sellbox.run("--format", "json", "publishflow", "material-extract", "--work_dir", str(work), "--batch"))
    assert data["status"] == "pending_fix" and "split_manifest.json" in data["message"]
    assert list(work.iterdir()) == []


@pytest.mark.parametrize("argv, message", [
    (["material-collect", "--work_dir", "{w}", "--batch", "--mode", "patch"], "批量模式只支持 analysis 模式"),
    (["material-collect", "--work_dir", "{w}", "--batch", "--template"], "批量模式暂不支持 --template"),
    (["material-collect", "--work_dir", "{w}", "--mode", "patch", "--submit"], "--submit 不支持 patch 模式"),
    (["material-collect", "--work_dir", "{w}", "--mode", "patch", "--decoration-plan", "none"],
     "--user-query / --user-query-file / --decoration-plan 不支持 patch 模式"),
    (["material-collect", "--work_dir", "{w}", "--mode", "patch", "--template"], "--template 不支持 patch 模式"),
    (["fetch-material-result", "--batch", "--work_dir", "{w}", "--out", "p.json"],
     "批量模式不接受 --uniqueRequestId / --out"),
    (["fetch-material-result", "--batch", "--work_dir", "{w}", "--wait"], "批量模式不支持 --wait"),
    (["publish-from-json", "--batch", "--work_dir", "{w}", "--validate-only"],
     "批量模式不接受 --input / --validate-only / --strip-agent-edit-ai-detail"),
])
def test_front_end_halts_name_the_conflict(sellbox, tmp_path, argv, message):
    work = tmp_path / "w"
    work.mkdir()
    argv = [a.replace("{w}", str(work)) for a in argv]
    data = ok_data(sellbox.run("--format", "json", "publishflow", *argv))
    assert data["status"] == "pending_fix" and data["ready"] is False
    assert data["message"] == message
    assert data["next_step"] and "workDir" not in data
    assert list(work.iterdir()) == []
