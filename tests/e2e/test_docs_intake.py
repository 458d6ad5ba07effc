"""docs intake end to end: what a file is is decided once from its name and
its bytes, a file that is not what its name says is refused by every view,
and documents made by their peer libraries read back in document order."""

import hashlib
import json
import random
import shutil
import subprocess
import zipfile

import pytest

from docs_support import FIXTURES, data_of, docs, error_of
from e2e_support import SLOWDOWN

PY = "/usr/bin/python3"

# Paragraphs and tables interleaved, the first table holding a nested one.
NESTED_DOCX = """
import sys, docx
d = docx.Document()
d.add_heading("Stock", level=1)
d.add_paragraph("Intro")
outer = d.add_table(rows=3, cols=2)
for r, (a, b) in enumerate([("Item", "Details"), ("Chair", ""), ("Desk", "Oak")]):
    outer.cell(r, 0).text = a
    outer.cell(r, 1).text = b
inner = outer.cell(1, 1).add_table(rows=2, cols=1)
inner.cell(0, 0).text = "Colour"
inner.cell(1, 0).text = "Grey"
d.add_paragraph("Between")
last = d.add_table(rows=2, cols=1)
last.cell(0, 0).text = "Total"
last.cell(1, 0).text = "9"
d.add_paragraph("End")
d.save(sys.argv[1])
"""

WORKBOOK = """
import sys, openpyxl
wb = openpyxl.Workbook()
wb.active.append(["sku", "qty"])
wb.active.append(["A1", 3])
wb.save(sys.argv[1])
"""

PLAIN_DOCX = """
import sys, docx
d = docx.Document()
d.add_paragraph("hello")
d.save(sys.argv[1])
"""


def peer_made(script, path):
    made = subprocess.run([PY, "-c", script, str(path)], capture_output=True, text=True, timeout=60 * SLOWDOWN)
    assert made.returncode == 0, made.stderr
    return path.read_bytes()


def test_docx_tables_keep_their_nesting_and_their_place(sellbox, ws):
    peer_made(NESTED_DOCX, ws / "stock.docx")
    tables = data_of(docs(sellbox, ws, "inspect", "--file", "stock.docx"))["tables"]
    assert [(t["id"], t["columns"], t["row_count"], t.get("sample_rows")) for t in tables] == [
        ("table_1", ["Item", "Details"], 2, [["Chair", "[table_2]"], ["Desk", "Oak"]]),
        ("table_2", ["Colour"], 1, [["Grey"]]),
        ("table_3", ["Total"], 1, [["9"]]),
    ]
    markdown = data_of(docs(sellbox, ws, "read", "--file", "stock.docx"))["markdown"]
    order = ["## Stock", "Intro", "### 表格 1", "| Chair | [table_2] |", "### 表格 2", "| Grey |", "Between",
             "### 表格 3", "| 9 |", "End"]
    at = [markdown.index(piece) for piece in order]
    assert at == sorted(at), markdown
    # Cell text stands in its table alone.
    assert markdown.count("Grey") == 1 and markdown.count("Oak") == 1


def test_html_tables_are_printed_once_in_their_place(sellbox, ws):
    (ws / "page.html").write_text("<h1>Prices</h1><p>Before</p><table><tr><th>Item</th><th>Cost</th></tr>"
                                  "<tr><td>Pen</td><td>2</td></tr></table><p>After</p>")
    markdown = data_of(docs(sellbox, ws, "read", "--file", "page.html"))["markdown"]
    assert markdown == ("# Prices\n\nBefore\n\n## Table 1\n\n| Item | Cost |\n| --- | --- |\n| Pen | 2 |\n\n"
                        "After")


def test_yaml_block_scalars_make_no_keys(sellbox, ws):
    (ws / "job.yaml").write_text("name: build\nscript: |\n  step: compile\n  note: text\nrun: >\n  mode: fast\n"
                                 "after: done\n")
    data = data_of(docs(sellbox, ws, "inspect", "--file", "job.yaml"))
    assert [h["text"] for h in data["outline"]] == ["name", "script", "run", "after"]
    chunks = data_of(docs(sellbox, ws, "chunk", "--file", "job.yaml", "--output", "chunks.json"))
    assert [c["title"] for c in chunks["chunks"]] == ["name", "script", "run", "after"]


@pytest.mark.parametrize("name", ["notes.rst", "notes.txt", "notes"])
def test_utf16_text_reads_as_its_text_whatever_its_extension(sellbox, ws, name):
    text = "Caf\u00e9 list\nsecond line\n"
    (ws / name).write_bytes(b"\xff\xfe" + text.encode("utf-16-le"))
    data = data_of(docs(sellbox, ws, "read", "--file", name))
    assert data["markdown"] == text
    assert data["file"]["sha256"] == hashlib.sha256(text.encode()).hexdigest()


def zip_of(entries):
    import io
    buf = io.BytesIO()
    with zipfile.ZipFile(buf, "w") as z:
        for entry, body in entries:
            z.writestr(entry, body)
    return buf.getvalue()


def refusal_cases(ws):
    docx_bytes = peer_made(PLAIN_DOCX, ws / "made.docx")
    xlsx_bytes = peer_made(WORKBOOK, ws / "made.xlsx")
    rng = random.Random(7)
    noise = bytes(rng.randrange(256) for _ in range(2000))
    pdf = (FIXTURES / "report.pdf").read_bytes()
    return [
        ("renamed.xlsx", docx_bytes, "invalid_xlsx_zip", "a DOCX document"),
        ("renamed.docx", xlsx_bytes, "invalid_docx_zip", "an XLSX workbook"),
        ("renamed.pptx", xlsx_bytes, "invalid_pptx_zip", "an XLSX workbook"),
        ("onefile.docx", zip_of([("readme.txt", "just text")]), "invalid_docx_zip", "a ZIP archive of other files"),
        ("macro.docm", docx_bytes, "binary_content", "a DOCX document"),
        ("bundle.zip", zip_of([("readme.txt", "just text")]), "binary_content", "a ZIP archive"),
        ("noise.bin", noise, "binary_content", "binary data"),
        ("noise.txt", noise, "binary_content", "binary data"),
        ("report", pdf, "binary_content", "a PDF document"),
    ]


VIEWS = [["inspect"], ["read"], ["digest"], ["chunk"], ["extract", "--target", "chunk_1"],
         ["apply", "--plan", "plan.json", "--out", "out.bin"]]


def test_a_file_that_is_not_what_its_name_says_is_refused_by_every_view(sellbox, ws):
    for name, content, code, held in refusal_cases(ws):
        (ws / name).write_bytes(content)
        (ws / "plan.json").write_text(json.dumps({
            "version": "docs-plan/v1", "source_sha256": hashlib.sha256(content).hexdigest(),
            "operations": [{"op": "replace_text", "old": "a", "text": "b"}]}))
        for view in VIEWS:
            err = error_of(docs(sellbox, ws, view[0], "--file", name, *view[1:]))
            assert err["subreason"] == code, (name, view, err)
            assert held in err["message"] and "does not open as" in err["message"], (name, err["message"])
        d = data_of(docs(sellbox, ws, "validate", "--file", name))
        assert d["valid"] is False and [i["type"] for i in d["issues"]] == [code], (name, d)
    assert not (ws / "out.bin").exists()


def test_a_renamed_package_is_told_its_own_extension(sellbox, ws):
    shutil.copy(FIXTURES / "report.docx", ws / "report.xlsx")
    err = error_of(docs(sellbox, ws, "read", "--file", "report.xlsx"))
    assert "the .docx extension" in err["hint"], err
    shutil.copy(FIXTURES / "report.docx", ws / "copy.docx")
    assert data_of(docs(sellbox, ws, "validate", "--file", "copy.docx"))["valid"] is True
