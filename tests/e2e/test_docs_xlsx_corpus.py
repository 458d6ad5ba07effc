"""The formula checks against what real writers store. Workbooks are written
here by openpyxl, XlsxWriter and LibreOffice with every formula form they
write (error values, other workbooks' names and paths, prefixed newer
functions, the stored "@" and "#"); every formula and defined name they hold
is then judged valid by `validate` and stored by `set_formula`. Malformed
forms stay refused by both."""

import html
import re
import zipfile

import openpyxl
import pytest
from openpyxl.workbook.defined_name import DefinedName

from docs_support import data_of, docs, error_of, plan_file
from e2e_support import office, office_convert

SHEETS = ["Data", "My Data", "Jan", "Mar"]

# As a stored formula holds them, without "=".
FORMS = [
    "SUM(A1:A3)", "A1*2+B1^2-C1/4", "-A1%", '"a"&"b"', "A1<>B1", "IF(A1>=1,TRUE,FALSE)", "SUM(Data!A1:A3)",
    "'My Data'!A1+1", "SUM(Jan:Mar!A1)", "SUM($A$1:$B$2)", "SUM(A:A)", "SUM(1:1)", "SUM($A:$B,$1:$2)",
    "SUM(A1:B2 B1:C3)", "SUM((A1,B1))", "SUM({1,2;3,4})", "Rate*2",
    # Error values, one operand each.
    "#DIV/0!", "#N/A", "#NAME?", "#NULL!", "#NUM!", "#REF!", "#VALUE!", "#GETTING_DATA", "#SPILL!", "#CALC!",
    "IFERROR(1/0,#DIV/0!)", "IF(ISNA(#N/A),1,0)", "ISERROR(#NULL!)", "#REF!+1", "SUM(Data!#REF!)",
    # Names, functions and cells of other workbooks.
    "[0]!NR_Global_B2", '[1]!HsGetValue("a",A1)', '[1]!LUCANET("Ist")', "[1]Sheet1!A1", "SUM([1]Sheet1!A1:B2)",
    "'[1]Other Sheet'!B2", "['file:///tmp/source_dummy.xlsx']Tabelle1!A1",
    # Newer functions and operators in their stored form.
    "_xlfn.CONCAT(A1,B1)", "_xlfn._xlws.SORT(A1:A3)", "_xlfn.LET(_xlpm.x,2,_xlpm.x*3)",
    "_xlfn.BYROW(A1:A3,_xleta.SUM)", "_xlfn.SINGLE(A1:A3)", "SUM(_xlfn.ANCHORARRAY(D1))",
]

# Refused by set_formula and reported by validate: (formula, why).
MALFORMED = [("$", "is no reference"), ("A$$1", "is no reference"), ("(1)(2)", "calls a value"),
             ("A1:B", "is not complete"), ("1:A1", "is not complete"), ("[1]!", "is not followed by a name"),
             ("#OOPS", "starts no error value"), ("SUM(A2;A3)", "no separator here"), ("()", "holds nothing"),
             ("{1,,2}", "array constant empty")]


def stored(path):
    """Every cell formula and defined name the package holds, as stored."""
    with zipfile.ZipFile(path) as z:
        texts = []
        for name in z.namelist():
            if re.fullmatch(r"xl/worksheets/sheet\d+\.xml", name) or name == "xl/workbook.xml":
                xml = z.read(name).decode()
                texts += re.findall(r"<(?:\w+:)?(?:f|definedName)\b[^>]*>([^<]+)</", xml)
    return sorted({html.unescape(t) for t in texts})


def by_openpyxl(path, forms=FORMS):
    wb = openpyxl.Workbook()
    wb.active.title = SHEETS[0]
    for name in SHEETS[1:]:
        wb.create_sheet(name)
    sheet = wb["Data"]
    for i, f in enumerate(forms, start=1):
        sheet.cell(row=i, column=5, value="=" + f)
    for name, text in [("Rate", "Data!$A$1"), ("Gone", "#REF!"), ("Lost", "Data!#REF!")]:
        named = DefinedName(name, attr_text=text)
        if hasattr(wb.defined_names, "add"):
            wb.defined_names.add(named)
        else:
            wb.defined_names.append(named)
    wb.save(path)
    return path


def by_xlsxwriter(path):
    import xlsxwriter
    wb = xlsxwriter.Workbook(str(path), {"use_future_functions": True})
    sheets = {name: wb.add_worksheet(name) for name in SHEETS}
    data = sheets["Data"]
    # As a person types them: the writer stores its own form.
    typed = [f for f in FORMS if not f.startswith("_xl") and "ANCHORARRAY" not in f] + [
        "CONCAT(A1,B1)", "SORT(A1:A3)", "LET(x,2,x*3)", "IFS(A1>0,1,TRUE,0)", "XLOOKUP(1,A1:A3,B1:B3)"]
    for i, f in enumerate(typed):
        data.write_formula(i, 4, "=" + f)
    data.write_formula("F1", "=1/0", None, "#DIV/0!")
    data.write_array_formula("G1:G3", "{=SUM(A1:A3*B1:B3)}")
    data.write_dynamic_array_formula("H1:H3", "=SORT(A1:A3)")
    data.write_dynamic_array_formula("I1", "=LEN(A1:A3)")
    wb.define_name("Rate", "=Data!$A$1")
    wb.define_name("Gone", "=#REF!")
    wb.close()
    return path


WRITERS = {"openpyxl": by_openpyxl, "xlsxwriter": by_xlsxwriter}


@pytest.fixture(params=["openpyxl", "xlsxwriter", "libreoffice"])
def written(request, ws):
    """A workbook the named writer wrote, and the formulas it holds."""
    if request.param == "libreoffice":
        if not office():
            pytest.skip("LibreOffice writes the workbook")
        # LibreOffice stores a union as "A1~B1", its own operator, which the
        # format's grammar does not have: that form is left out.
        src = by_openpyxl(ws / "src.xlsx", [f for f in FORMS if f != "SUM((A1,B1))"])
        book = office_convert(src, "xlsx", ws / "office") / "src.xlsx"
    else:
        book = WRITERS[request.param](ws / "src.xlsx")
    target = ws / "book.xlsx"
    target.write_bytes(book.read_bytes())
    forms = stored(target)
    assert forms, "the writer stored no formula"
    return target, forms


def test_every_formula_a_writer_stores_is_valid_and_can_be_set(sellbox, ws, written):
    book, forms = written
    v = data_of(docs(sellbox, ws, "validate", "--file", book.name))
    judged = {"formula_syntax_error", "broken_sheet_ref", "broken_defined_name", "formula_ref_error"}
    assert v["valid"] is True, [i for i in v["issues"]]
    assert not [i for i in v["issues"] if i["type"] in judged], v["issues"]
    # Error values and other workbooks' names are no names of this one; Rate
    # is defined. A name a writer stored bare, with its workbook dropped
    # (LibreOffice keeps [0]!NR_Global_B2 as nr_global_b2), is unknown here.
    unknown = {w["value"] for w in v["warnings"] if w["type"] == "unknown_name_ref"}
    bare = {f for f in forms if re.fullmatch(r"[A-Za-z_][\w.]*", f) and f != "Rate"}
    assert unknown <= bare, unknown
    # #REF! is the only content worth a warning.
    for w in v["warnings"]:
        if w["type"] in ("formula_ref_error", "broken_defined_name"):
            assert "#REF!" in w["formula"].upper(), w
    # Every stored form is taken by set_formula as it is.
    ops = [{"op": "set_formula", "sheet": "Data", "cell": f"Z{i}", "formula": f} for i, f in enumerate(forms, start=1)]
    r = docs(sellbox, ws, "apply", "--file", book.name, "--plan", str(plan_file(ws, book, ops)), "--out", "out.xlsx")
    data_of(r)
    written_back = openpyxl.load_workbook(ws / "out.xlsx")["Data"]
    for i, f in enumerate(forms, start=1):
        # A LET parameter a writer left bare is stored in the format's own
        # form (_xlpm.x), a prefixed function's name in capitals.
        got = written_back[f"Z{i}"].value
        assert got.upper().replace("_XLPM.", "") == "=" + f.upper().replace("_XLPM.", ""), (f, got)
    assert data_of(docs(sellbox, ws, "validate", "--file", "out.xlsx"))["valid"] is True


def test_malformed_formulas_stay_refused_by_name(sellbox, ws):
    wb = openpyxl.Workbook()
    sheet = wb.active
    sheet.title = "Data"
    for i, (f, _) in enumerate(MALFORMED, start=1):
        sheet.cell(row=i, column=1, value="=" + f)
    wb.save(ws / "bad.xlsx")
    found = {i["cell"]: i["message"] for i in data_of(docs(sellbox, ws, "validate", "--file", "bad.xlsx"))["issues"]
             if i["type"] == "formula_syntax_error"}
    for i, (f, why) in enumerate(MALFORMED, start=1):
        assert why in found.get(f"A{i}", ""), (f, found.get(f"A{i}"))
        ops = [{"op": "set_formula", "sheet": "Data", "cell": "B1", "formula": f}]
        err = error_of(docs(sellbox, ws, "apply", "--file", "bad.xlsx", "--plan",
                            str(plan_file(ws, ws / "bad.xlsx", ops)), "--out", "out.xlsx"))
        assert "set_formula refused" in err["message"] and why in err["message"], (f, err)
        assert not (ws / "out.xlsx").exists()


@pytest.mark.parametrize("typed,kept", [("@A1:A3", "_xlfn.SINGLE(A1:A3)"), ("SUM(D1#)", "SUM(_xlfn.ANCHORARRAY(D1))"),
                                        ("@Data!A1:A3*2", "_xlfn.SINGLE(Data!A1:A3)*2")])
def test_at_and_spill_operators_are_stored_as_the_format_keeps_them(sellbox, ws, typed, kept):
    wb = openpyxl.Workbook()
    wb.active.title = "Data"
    for r in range(1, 4):
        wb.active.cell(row=r, column=1, value=r)
    wb.save(ws / "b.xlsx")
    ops = [{"op": "set_formula", "sheet": "Data", "cell": "C1", "formula": typed}]
    data_of(docs(sellbox, ws, "apply", "--file", "b.xlsx", "--plan", str(plan_file(ws, ws / "b.xlsx", ops)),
                 "--out", "out.xlsx"))
    assert openpyxl.load_workbook(ws / "out.xlsx")["Data"]["C1"].value == "=" + kept
    assert data_of(docs(sellbox, ws, "validate", "--file", "out.xlsx"))["valid"] is True
