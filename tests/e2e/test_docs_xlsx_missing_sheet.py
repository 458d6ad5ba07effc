"""A workbook whose sheet list names a sheet the package holds no part for:
the views read the sheets it holds and name the missing one as not read,
extract of it says its part is missing, validate calls the package invalid
and an edit refuses to write it out again."""

import zipfile

import openpyxl
import pytest

from docs_support import data_of, docs, error_of, plan_file

MISSING = "xl/worksheets/sheet2.xml"
NOTE = f'sheet "Beta": worksheet {MISSING} (its part is not in the package)'


@pytest.fixture
def book(ws):
    wb = openpyxl.Workbook()
    wb.active.title = "Alpha"
    wb["Alpha"].append(["a1", "b1"])
    wb.create_sheet("Beta").append(["gone"])
    wb.create_sheet("Gamma").append(["g1"])
    wb.save(ws / "whole.xlsx")
    with zipfile.ZipFile(ws / "whole.xlsx") as src, zipfile.ZipFile(ws / "book.xlsx", "w") as out:
        for info in src.infolist():
            if info.filename != MISSING:
                out.writestr(info, src.read(info.filename))
    return "book.xlsx"


def test_the_sheets_held_are_read_and_the_missing_one_named(sellbox, ws, book):
    read = data_of(docs(sellbox, ws, "read", "--file", book, "--format", "json"))
    md = read["markdown"]
    assert "## Sheet: Alpha" in md and "## Sheet: Gamma" in md and "gone" not in md, md
    assert md.endswith("## 未读取的内容\n\n- " + NOTE), md
    assert read["xlsx"]["passed_over"] == [NOTE]
    # Every listed sheet stays in the record; only the read ones have a table.
    assert [(s["name"], s.get("table")) for s in read["xlsx"]["sheets"]] == [
        ("Alpha", "sheet_1"), ("Beta", None), ("Gamma", "sheet_2")]

    inspect = data_of(docs(sellbox, ws, "inspect", "--file", book, "--format", "json"))
    assert [h["text"] for h in inspect["outline"]] == ["Alpha", "Gamma"]
    assert inspect["xlsx"]["passed_over"] == [NOTE]

    chunks = data_of(docs(sellbox, ws, "chunk", "--file", book, "--format", "json"))["chunks"]
    assert [(c["id"], c["title"]) for c in chunks] == [("sheet_1", "Alpha"), ("sheet_2", "Gamma")]
    got = data_of(docs(sellbox, ws, "extract", "--file", book, "--sheet", "Gamma", "--format", "json"))
    assert got["content"] == "g1"

    # A whole workbook names nothing as passed over.
    whole = data_of(docs(sellbox, ws, "inspect", "--file", "whole.xlsx", "--format", "json"))
    assert "passed_over" not in whole["xlsx"]


@pytest.mark.parametrize("args", [["--sheet", "Beta"], ["--sheet", " beta "], ["--sheet", "Beta", "--range", "A1"],
                                  ["--range", "'Beta'!A1:B2"]], ids=["sheet", "sheet_folded", "range", "range_named"])
def test_extracting_the_missing_sheet_names_its_part(sellbox, ws, book, args):
    err = error_of(docs(sellbox, ws, "extract", "--file", book, *args, "--format", "json"), 30)
    assert err["subreason"] == "extract_sheet_part_missing", err
    assert MISSING in err["message"] and "not found" not in err["message"], err


def test_a_sheet_the_workbook_does_not_list_is_still_not_found(sellbox, ws, book):
    err = error_of(docs(sellbox, ws, "extract", "--file", book, "--sheet", "Nope", "--format", "json"), 30)
    assert err["subreason"] == "extract_sheet_not_found", err


def test_validate_reports_it_and_apply_refuses_to_rewrite_it(sellbox, ws, book):
    v = data_of(docs(sellbox, ws, "validate", "--file", book, "--format", "json"))
    assert v["valid"] is False
    assert [(i["type"], i.get("sheet"), i.get("value")) for i in v["issues"]] == [
        ("xlsx_sheet_part_missing", "Beta", MISSING)]
    assert v["xlsx"]["sheets"] == ["Alpha", "Beta", "Gamma"]

    plan = plan_file(ws, ws / book, [{"op": "set_cell", "sheet": "Alpha", "cell": "A1", "value": "x"}])
    for extra in ([], ["--dry-run"]):
        r = docs(sellbox, ws, "apply", "--file", book, "--plan", plan.name, "--out", "out.xlsx", *extra,
                 "--format", "json")
        err = error_of(r, 30)
        assert err["subreason"] == "xlsx_sheet_part_missing" and MISSING in err["message"], err
        assert "docs-plan/v1" not in err.get("hint", ""), err
    assert not (ws / "out.xlsx").exists()
