"""docs apply checks the whole plan before anything is written: every field
an operation requires present and of its type, every other key refused by
name, --out of the input's type. A refused plan leaves every file as it was
and writes no --out."""

import hashlib
import json
import shutil

import pytest

from docs_support import FIXTURES, data_of, docs, error_of
from e2e_support import SLOWDOWN
from test_docs_pdf_peer import form_pdf

SOURCES = {
    "notes.md": b"# Notes\n\n## h2\n\nSales rose 12% this quarter.\n",
    "data.csv": b"a,b\n1,2\n",
}

# Per file, each operation with every field it requires, valid.
OPERATIONS = [
    ("notes.md", {"op": "replace_text", "old": "Sales rose 12%", "text": "Sales rose 14%"}),
    ("notes.md", {"op": "replace_block", "target": "h2", "text": "## h2\n\nnew"}),
    ("notes.md", {"op": "insert_before", "target": "h2", "text": "x"}),
    ("notes.md", {"op": "insert_after", "target": "h2", "text": "x"}),
    ("notes.md", {"op": "delete_block", "target": "h2"}),
    ("data.csv", {"op": "set_cell", "cell": "B2", "value": "5"}),
    ("data.csv", {"op": "append_rows", "rows": [["3", "4"]]}),
    ("book.xlsx", {"op": "set_cell", "sheet": "Summary", "cell": "B2", "value": "5"}),
    ("book.xlsx", {"op": "set_formula", "sheet": "Summary", "cell": "C2", "formula": "1+1"}),
    ("book.xlsx", {"op": "append_rows", "sheet": "Summary", "rows": [["x"]]}),
    ("book.xlsx", {"op": "insert_rows", "sheet": "Summary", "row": 2, "rows": [["x"]]}),
    ("book.xlsx", {"op": "insert_row", "sheet": "Summary", "row": 2, "rows": [["x"]]}),
    ("book.xlsx", {"op": "add_column", "sheet": "Summary", "name": "Region"}),
    ("book.xlsx", {"op": "rename_sheet", "sheet": "Empty", "name": "Blank"}),
    ("report.docx", {"op": "replace_text", "old": "Sales grew", "text": "Sales fell"}),
    ("deck.pptx", {"op": "replace_text", "old": "x", "text": "y"}),
    ("form.pdf", {"op": "set_pdf_field", "field": "Bill.Name", "value": "x"}),
]

# The field a required one may be given as instead.
ALTERNATIVES = {("set_formula", "formula"): "value", ("rename_sheet", "name"): "value", ("add_column", "name"): "values",
                ("rename_sheet", "sheet"): "target", ("set_pdf_field", "field"): "target"}
TYPOS = {"old": "olde", "text": "txt", "target": "taget", "cell": "cel", "value": "val", "rows": "rowss", "row": "rw",
         "formula": "formla", "sheet": "shet", "name": "nmae", "field": "feild"}
# A value may be a JSON number or boolean too; a list is none of its types.
WRONG_TYPE = {"row": ("2", "int"), "rows": ("x", "[][]string"), "value": (["x"], "string, number or bool")}


def cases():
    for source, op in OPERATIONS:
        for field in [k for k in op if k != "op"]:
            ident = f"{source}-{op['op']}-{field}"
            missing = {k: v for k, v in op.items() if k != field}
            alt = ALTERNATIVES.get((op["op"], field))
            wants = f'requires field "{field}"' + (f' (or "{alt}")' if alt else "")
            # A workbook operation without a sheet edits the first one.
            if field != "sheet" or op["op"] == "rename_sheet":
                yield pytest.param(source, missing, wants, id=ident + "-missing")
            typo = {(TYPOS[field] if k == field else k): v for k, v in op.items()}
            yield pytest.param(source, typo, f'unknown field "{TYPOS[field]}", did you mean "{field}"?',
                               id=ident + "-misspelled")
            value, kind = WRONG_TYPE.get(field, (5, "string"))
            yield pytest.param(source, {**op, field: value}, f"into field {field} of type {kind}",
                               id=ident + "-mistyped")


@pytest.fixture
def files(ws):
    for name, body in SOURCES.items():
        (ws / name).write_bytes(body)
    for name in ("book.xlsx", "report.docx", "deck.pptx"):
        shutil.copy(FIXTURES / name, ws / name)
    (ws / "form.pdf").write_bytes(form_pdf())
    return ws


def sha(path):
    return hashlib.sha256(path.read_bytes()).hexdigest()


def write_plan(ws, source, operations):
    (ws / "p.json").write_text(json.dumps({"version": "docs-plan/v1", "source_sha256": sha(ws / source),
                                           "operations": operations}))


def snapshot(ws):
    return {p.name: p.read_bytes() for p in ws.iterdir() if p.is_file()}


def refused(sellbox, ws, source, out):
    before = snapshot(ws)
    e = error_of(docs(sellbox, ws, "apply", "--file", source, "--plan", "p.json", "--out", out))
    assert snapshot(ws) == before and not (ws / out).exists()
    return e


@pytest.mark.parametrize("source,op,message", cases())
def test_a_plan_missing_or_misspelling_a_required_field_is_refused_before_anything_is_written(
        sellbox, files, source, op, message):
    # A valid operation before the faulty one is not applied either.
    good = next(o for s, o in OPERATIONS if s == source)
    write_plan(files, source, [good, op])
    e = refused(sellbox, files, source, "out" + source[source.rfind("."):])
    assert e["subreason"] == "invalid_docs_apply_plan" and message in e["message"], e
    assert "operation 2" in e["message"] and ".output.supported_operations" in e["hint"], e


def test_every_valid_operation_of_the_table_applies(sellbox, files):
    for source, op in OPERATIONS:
        if source == "deck.pptx":
            continue  # its text is not known here
        write_plan(files, source, [op])
        data_of(docs(sellbox, files, "apply", "--file", source, "--plan", "p.json", "--dry-run", "--out",
                     "dry" + source[source.rfind("."):]))


@pytest.mark.parametrize("source,op,key,near", [
    ("notes.md", {"op": "replace_text", "old": "Sales rose 12%", "new_text": "x"}, "new_text", "text"),
    ("notes.md", {"op": "replace_block", "target": "h2", "Txt": "x"}, "Txt", "text"),
    ("data.csv", {"op": "set_cell", "cell": "B2", "value": "5", "sheet": "x"}, "sheet", None),
    ("notes.md", {"op": "delete_block", "target": "h2", "zzz": 1}, "zzz", None),
    ("notes.md", {"op": "delete_block", "target": "h2", "comment": None}, "comment", None),
])
def test_keys_an_operation_does_not_take_are_refused_by_name(sellbox, files, source, op, key, near):
    write_plan(files, source, [op])
    e = refused(sellbox, files, source, "out" + source[source.rfind("."):])
    assert f'unknown field "{key}"' in e["message"], e
    assert (f'did you mean "{near}"?' in e["message"]) == (near is not None), e


def test_a_workbook_operation_without_a_sheet_edits_the_first(sellbox, files):
    write_plan(files, "book.xlsx", [{"op": "set_cell", "cell": "B2", "value": "5"}])
    data_of(docs(sellbox, files, "apply", "--file", "book.xlsx", "--plan", "p.json", "--out", "o.xlsx"))


@pytest.mark.parametrize("source,op,out", [
    ("book.xlsx", {"op": "set_cell", "sheet": "Summary", "cell": "B2", "value": "5"}, "x.docx"),
    ("book.xlsx", {"op": "set_cell", "sheet": "Summary", "cell": "B2", "value": "5"}, "x.xlsm"),
    ("data.csv", {"op": "set_cell", "cell": "B2", "value": "5"}, "x.tsv"),
    ("form.pdf", {"op": "set_pdf_field", "field": "Bill.Name", "value": "x"}, "x.md"),
])
def test_out_of_another_type_is_refused(sellbox, files, source, op, out):
    write_plan(files, source, [op])
    e = refused(sellbox, files, source, out)
    assert e["subreason"] == "output_type_mismatch" and out in e["message"], e
    ext = source[source.rfind("."):]
    assert f"--out 'x{ext}'" in e["hint"], e


def test_plain_text_may_change_between_its_types(sellbox, files):
    write_plan(files, "notes.md", [{"op": "replace_text", "old": "Sales rose 12%", "text": "Sales rose 14%"}])
    data_of(docs(sellbox, files, "apply", "--file", "notes.md", "--plan", "p.json", "--out", "notes.txt"))
    assert b"Sales rose 14%" in (files / "notes.txt").read_bytes()


def test_schema_lists_the_fields_the_check_uses(sellbox, files):
    import subprocess
    r = subprocess.run([str(sellbox.binary.resolve()), "schema", "docs", "apply", "--format", "json"], cwd=files,
                       env={**sellbox.env, "SELLBOX_AGENT_MODE": "off"}, capture_output=True, text=True, timeout=60 * SLOWDOWN)
    assert r.returncode == 0, r.stdout + r.stderr
    groups = json.loads(r.stdout)["data"]["output"]["supported_operations"]
    text = next(g for g in groups if "md" in g["formats"])
    assert text["required_fields"]["replace_text"] == ["old", "text"]
    assert text["optional_fields"]["replace_text"] == ["replace_all"]
    pdf = next(g for g in groups if g["formats"] == ["pdf"])
    assert pdf["field_alternatives"]["set_pdf_field"] == {"field": "target"}
    book = next(g for g in groups if "xlsx" in g["formats"])
    assert book["field_types"]["value"] == "string, number or boolean"
    assert book["field_types"]["row"] == "integer" and book["field_types"]["rows"] == "array of arrays of strings"
    assert set(book["field_types"]) == {"op"} | {f for op in book["operations"] for f in
                                                  book["required_fields"][op] + book["optional_fields"][op]} | {
        f for alts in book["field_alternatives"].values() for f in alts.values()}


def test_a_plan_nested_past_the_bound_is_refused_by_name(sellbox, files):
    text = ('{"version":"docs-plan/v1","source_sha256":"%s","operations":[{"op":"replace_text","old":"a","text":"b"}],'
            '"x":%s}' % (sha(files / "notes.md"), "[" * 1000000 + "]" * 1000000))
    (files / "p.json").write_text(text)
    e = error_of(docs(sellbox, files, "apply", "--file", "notes.md", "--plan", "p.json", "--out", "out.md"))
    assert e["message"].endswith("decode docs apply plan: JSON arrays and objects nest past 100000 levels"), e
    assert "Split the plan into smaller plans" in e["hint"], e
    assert not (files / "out.md").exists()
