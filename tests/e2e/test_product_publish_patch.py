"""`workflow product-publish`: merge-patch on inline and file arguments with
numbers kept as written, its output file, and validate-patch's verdicts."""

import json
import os
import stat

import pytest

from e2e_support import ok_data, reported_failure

BASE = '[{"price": 12.50, "id": 1234567890123456789, "productSkuList": [{"skuCode": "a"}, {"skuCode": "b"}]}]'


def test_merge_patch_keeps_numbers_as_written(sellbox, tmp_path):
    base = tmp_path / "base.json"
    base.write_text("\ufeff" + BASE, encoding="utf-8")
    r = sellbox.run("workflow", "product-publish", "merge-patch", str(base),
                    '{"basicInfo.productTitle": "New", "productSkuList[0]": null, "moq": 10.0}')
    data = ok_data(r)
    assert '"price":12.50' in r.stdout and '"id":1234567890123456789' in r.stdout and '"moq":10.0' in r.stdout
    assert data["basicInfo"] == {"productTitle": "New"}
    assert data["productSkuList"] == [{"skuCode": "b"}]


def test_merge_patch_writes_the_output_file(sellbox, tmp_path):
    out = tmp_path / "merged.json"
    data = ok_data(sellbox.run("workflow", "product-publish", "merge-patch", "--output-file", str(out), BASE,
                               '{"note": "<a&b>"}'))
    assert data == {"output_file": str(out)}
    text = out.read_text(encoding="utf-8")
    assert text.startswith('{\n  "id": 1234567890123456789,\n  "note": "\\u003ca\\u0026b\\u003e",\n')
    assert '"price": 12.50' in text and text.endswith("}\n")
    assert stat.S_IMODE(os.stat(out).st_mode) == 0o600


@pytest.mark.parametrize("argv, code, reason, message", [
    (["[]", "{}"], 30, "invalid_parameter_value", "base array has multiple elements; pass --index"),
    (["--index", "0", "[]", "{}"], 30, "invalid_parameter_value", "--index 0 out of range (array length 0)"),
    ([BASE, "[1]"], 30, "invalid_parameter_value", "patch must be a JSON object"),
    ([BASE, " "], 30, "invalid_parameter_value", "patch must not be empty"),
    ([BASE, '{"productSkuList[9].price": 1}'], 70, None, "path [9]: array index 9 out of range"),
    ([BASE, '{"a..b": 1}'], 70, None, 'invalid path "a..b": empty segment'),
    ([BASE], 30, "invalid_argument_count", "accepts 2 arg(s), received 1"),
    (["--output-file", "{tmp}/NUL.json", BASE, "{}"], 30, "invalid_parameter_value", "--output-file"),
])
def test_merge_patch_errors(sellbox, tmp_path, argv, code, reason, message):
    argv = [a.replace("{tmp}", str(tmp_path)) for a in argv]
    r = sellbox.run("workflow", "product-publish", "merge-patch", *argv)
    assert r.returncode == code, r.stdout + r.stderr
    err = json.loads(r.stdout)["error"]
    assert message in err["message"]
    if reason:
        assert err["reason"] == reason
    assert not (tmp_path / "NUL.json").exists()


def test_validate_patch_verdicts(sellbox, tmp_path):
    patch = tmp_path / "merge_patch.json"
    patch.write_text(json.dumps({"schema_version": "v1", "merge_patches": [{"patch_1": {"operations": [
        {"action": "modify", "path": "productSkuList", "match": {"skuCode": "a"},
         "operations": [{"action": "set", "path": "price", "value": 3}]},
        {"action": "set", "path": 5, "value": 1},
        {"action": "reorder", "path": "productSkuList", "by": "skuCode", "order": ["b", "z"]}]}}]}),
        encoding="utf-8")
    before = patch.read_bytes()
    # A patch that fails validation is the command's failure: exit 1, the
    # verdict under the error's details, its first problem as the message.
    r = sellbox.run("workflow", "product-publish", "validate-patch", "--base", BASE, "--patch", str(patch))
    data = reported_failure(r)
    assert json.loads(r.stdout)["error"]["message"].endswith('schema_version must be "v2"')
    assert data["ok"] is False
    errors = data["errors"]
    assert errors[0] == {"stage": "patch", "field": "schema_version", "expected": "v2", "actual": "v1",
                         "error": 'schema_version must be "v2"'}
    assert {"stage": "schema", "patch": "patch_1", "op_index": 1,
            "error": "'path' must be a string, got number"} in errors
    assert any(e["stage"] == "dry-run" and e["op_index"] == 1 for e in errors)
    assert data["summaries"] == [
        {"patch": "patch_1", "product_index": 0, "summary": "3 ops: 1 OK, 1 WARN, 1 FAIL"},
        {"patch": "patch_1", "op_index": 2, "warning": "order keys not found in array: [z]"}]
    assert patch.read_bytes() == before  # the command never rewrites the patch

    data = reported_failure(sellbox.run("workflow", "product-publish", "validate-patch", "--base", '{"a": 1}',
                                        "--patch", "{}"))
    assert data == {"ok": False, "errors": [{"stage": "base", "error": "base must be JSON array of products"}]}

    r = sellbox.run("workflow", "product-publish", "validate-patch", "--base", BASE)
    assert r.returncode == 33
    assert json.loads(r.stdout)["error"]["reason"] == "missing_required_parameter"
