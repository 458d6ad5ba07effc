"""`workflow product-edit validate-params`: the edit type and input checks,
verdicts with their fixes, and the removal of a disposable parameter file
only after the verdict is out."""

import json

import pytest

from e2e_support import ok_data

CMD = ("workflow", "product-edit", "validate-params")


@pytest.mark.parametrize("argv, code, reason, message", [
    ([], 30, "invalid_parameter_value", "--type is invalid"),
    (["--type", "basicinfo", "--json", '{"productId":1}'], 30, "invalid_parameter_value", "--type is invalid"),
    (["--type", "trade"], 33, "missing_required_parameter", "provide --json-file, --file, or --json"),
    (["--type", "trade", "--json", "[1]"], 30, "invalid_parameter_value", "--json"),
    (["--type", "trade", "--json", "{oops"], 30, "invalid_parameter_value", "--json"),
    (["--type", "trade", "--json", '{"productId":1}', "--context", "[]"], 30, "invalid_parameter_value", "--context"),
    (["--type", "trade", "--json-file", "{tmp}/null.json"], 30, "invalid_parameter_value", "--json-file"),
    (["--type", "trade", "--json-file", "{tmp}/a.json", "--file", "{tmp}/null.json"], 30, "invalid_parameter_value",
     "--json-file"),
])
def test_refusals(sellbox, tmp_path, argv, code, reason, message):
    (tmp_path / "null.json").write_text("null", encoding="utf-8")
    (tmp_path / "a.json").write_text('{"productId":1}', encoding="utf-8")
    argv = [a.replace("{tmp}", str(tmp_path)) for a in argv]
    r = sellbox.run(*CMD, *argv)
    assert r.returncode == code, r.stdout + r.stderr
    err = json.loads(r.stdout)["error"]
    assert err["reason"] == reason
    assert message in err["message"]


def test_verdicts_with_fixes_and_exact_numbers(sellbox, tmp_path):
    data = ok_data(sellbox.run(*CMD, "--type", "submitDraft", "--json", '{"productId":1}'))
    assert data == {"valid": True, "errors": [], "warnings": [], "fixes": []}

    r = sellbox.run(*CMD, "--type", "trade", "--json",
                    '{"productId":1601796199222,"saleType":"normal","batchNum":2,"moq":2.0,"inventory":12.50}')
    data = ok_data(r)
    assert data["valid"] is True
    assert data["fixes"] == ["saleType=normal 时不需要 batchNum，已移除", "inventory: 12.5 → 13（四舍五入为整数）"]
    assert data["fixedData"] == {"productId": 1601796199222, "saleType": "normal", "moq": 2.0, "inventory": 13}
    # Untouched numbers keep the text they were written with.
    assert '"moq":2.0' in r.stdout and '"productId":1601796199222' in r.stdout

    # Findings are no failure: exit 0 with valid false.
    r = sellbox.run(*CMD, "--type", "specialService", "--json",
                    '{"productId":"7","afterSaleEnabled":true,"afterSaleTemplateId":"123"}')
    data = ok_data(r)
    assert data["valid"] is False
    assert data["errors"] == ["productId 必须为正整数，当前值: 7"]
    assert data["fixedData"]["afterSaleTemplateId"] == 123


def test_context_from_file_and_inline_before_legacy_file(sellbox, tmp_path):
    ctx = tmp_path / "ctx.json"
    ctx.write_text('{"pkgLength":"yes","pkgWidth":"yes","pkgHeight":"yes"}', encoding="utf-8")
    params = '{"productId":1,"pkgWeight":1.5}'
    assert ok_data(sellbox.run(*CMD, "--type", "fulfillment", "--json", params,
                               "--context-file", str(ctx), "--context", "{}"))["valid"] is True
    assert ok_data(sellbox.run(*CMD, "--type", "fulfillment", "--json", params))["errors"] == [
        "修改重量时需同时提供尺寸（长/宽/高），当前缺少尺寸信息，请补充完整"]
    # --json wins over --file, which is then not read at all.
    data = ok_data(sellbox.run(*CMD, "--type", "deleteDraft", "--json", '{"productId":2}',
                               "--file", str(tmp_path / "missing.json")))
    assert data["valid"] is True
    # A null through --json is an empty object.
    assert ok_data(sellbox.run(*CMD, "--type", "deleteDraft", "--json", "null"))["errors"] == ["productId 必填"]


def test_disposable_json_file_is_removed_after_the_verdict(sellbox, tmp_path):
    tmpdir = tmp_path / "tmp"
    tmpdir.mkdir()
    env = {"TMPDIR": str(tmpdir)}
    params = tmpdir / "sellbox-params-1.json"
    params.write_text('{"productId":1}', encoding="utf-8")
    r = sellbox.run(*CMD, "--type", "submitDraft", "--json-file", str(params), "--keep-json-file", env=env)
    assert ok_data(r)["valid"] is True and params.exists()
    r = sellbox.run(*CMD, "--type", "submitDraft", "--json-file", str(params), env=env)
    assert ok_data(r)["valid"] is True and not params.exists()
    # A legacy --file is never removed.
    params.write_text('{"productId":1}', encoding="utf-8")
    assert ok_data(sellbox.run(*CMD, "--type", "submitDraft", "--file", str(params), env=env))["valid"] is True
    assert params.exists()
    # A failed run keeps the file.
    params.write_text('[1]', encoding="utf-8")
    assert sellbox.run(*CMD, "--type", "submitDraft", "--json-file", str(params), env=env).returncode == 30
    assert params.exists()
