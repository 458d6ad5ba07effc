"""docs commands on documents that real tools write: their text, outline and
tables read back as a second reader (or a person) sees them."""

import json
import os
import pathlib
import shutil
import subprocess

import pytest

from docs_support import FIXTURES, data_of, docs, error_of, refusal_of
from e2e_support import SLOWDOWN

CHROMIUM = "/usr/bin/chromium"
REPORT = ("<html><body><h1>Quarterly Report</h1><p>Ergonomic Mesh Office Chair sales grew 12 percent.</p>"
          "<h2 style='page-break-before: always'>Outlook</h2><p>Caf\u00e9 d\u00e9cor orders \u2013 up 5%.</p>"
          "</body></html>")


@pytest.fixture(scope="module")
def chromium_pdf(tmp_path_factory):
    """A two-page report printed by headless Chromium (subset composite fonts
    with Unicode maps), with pdftotext's reading of each page."""
    if not os.access(CHROMIUM, os.X_OK) or shutil.which("pdftotext") is None:
        pytest.skip("needs chromium and pdftotext")
    tmp = tmp_path_factory.mktemp("chromium")
    (tmp / "report.html").write_text(REPORT)
    pdf = tmp / "report.pdf"
    flags = ["--headless", "--disable-gpu", "--no-pdf-header-footer", "--user-data-dir=" + str(tmp / "profile")]
    if os.geteuid() == 0:
        flags.append("--no-sandbox")
    subprocess.run([CHROMIUM, *flags, "--print-to-pdf=" + str(pdf), (tmp / "report.html").as_uri()],
                   check=True, capture_output=True, timeout=120 * SLOWDOWN)
    pages = []
    for n in (1, 2):
        out = subprocess.run(["pdftotext", "-f", str(n), "-l", str(n), str(pdf), "-"], check=True,
                             capture_output=True, text=True).stdout
        pages.append([line.strip() for line in out.splitlines() if line.strip()])
    return pdf, pages


def test_chromium_pdf_text_reads_as_pdftotext_reads_it(sellbox, ws, chromium_pdf):
    pdf, pages = chromium_pdf
    assert pages[0] == ["Quarterly Report", "Ergonomic Mesh Office Chair sales grew 12 percent."]
    shutil.copy(pdf, ws / "report.pdf")
    read = data_of(docs(sellbox, ws, "read", "--file", "report.pdf"))
    assert read["markdown"] == ("## \u7b2c 1 \u9875\n\n" + "\n".join(pages[0]) + "\n\n## \u7b2c 2 \u9875\n\n" +
                                "\n".join(pages[1]))
    inspect = data_of(docs(sellbox, ws, "inspect", "--file", "report.pdf"))
    assert (inspect["pdf"]["has_text"], inspect["pdf"]["needs_ocr"], inspect["pdf"]["page_count"]) == (True, False, 2)
    assert inspect["summary"]["title"] == "Quarterly Report"
    chunks = data_of(docs(sellbox, ws, "chunk", "--file", "report.pdf"))
    assert [c["id"] for c in chunks["chunks"]] == ["page_1", "page_2"]
    extract = data_of(docs(sellbox, ws, "extract", "--file", "report.pdf", "--page", "2"))
    assert extract["content"] == "\n".join(pages[1])
    assert "Caf\u00e9 d\u00e9cor orders \u2013 up 5%." in pages[1]
    validate = data_of(docs(sellbox, ws, "validate", "--file", "report.pdf"))
    assert validate["valid"] is True and validate["warnings"] == []
    assert validate["pdf"]["needs_ocr"] is False


def with_doctype(source, target, part, doctype):
    """A copy of the package `source` whose `part` declares `doctype` after
    its XML declaration."""
    import zipfile
    with zipfile.ZipFile(source) as src, zipfile.ZipFile(target, "w", zipfile.ZIP_DEFLATED) as dst:
        for info in src.infolist():
            data = src.read(info)
            if info.filename == part:
                text = data.decode()
                cut = text.index("?>") + 2 if text.startswith("<?xml") else 0
                data = (text[:cut] + doctype + text[cut:]).encode()
            dst.writestr(info, data)


DOCTYPES = [
    "<!DOCTYPE w:document>",
    '<!DOCTYPE r [<!ENTITY a "aaaaaaaaaa"><!ENTITY b "&a;&a;&a;&a;&a;">]>',
    '<!-- note --><!DOCTYPE r SYSTEM "http://127.0.0.1:9/evil.dtd">',
]


@pytest.mark.parametrize("name,part", [("report.docx", "word/document.xml"), ("book.xlsx", "xl/workbook.xml"),
                                       ("deck.pptx", "ppt/slides/slide1.xml"), ("book.xlsx", "xl/worksheets/sheet2.xml")])
@pytest.mark.parametrize("doctype", DOCTYPES)
def test_ooxml_part_with_a_doctype_is_refused_by_name(sellbox, ws, name, part, doctype):
    with_doctype(FIXTURES / name, ws / name, part, doctype)
    for command in ("read", "validate", "inspect"):
        err = refusal_of(docs(sellbox, ws, command, "--file", name), command, name)
        assert err["subreason"] == "document_type_declaration_refused", err
        assert "its part %s has a document type declaration" % part in err["message"]
    # The same text as a plain XML file is still XML's to judge.
    (ws / "plain.xml").write_text("<?xml version='1.0'?><!DOCTYPE r><r>fine</r>")
    assert data_of(docs(sellbox, ws, "validate", "--file", "plain.xml"))["valid"] is True


def test_html_outline_and_tables_follow_the_parsed_tree(sellbox, ws):
    (ws / "stock.html").write_text(
        "<html><body><!-- <h2>Old section</h2> --><h1>Inventory</h1><table><tr><th>Item</th><th>Details</th></tr>"
        "<tr><td>Chair</td><td><table><tr><td>Grey</td></tr></table></td></tr><tr><td>Desk</td><td>Oak</td></tr>"
        "</table></body></html>")
    data = data_of(docs(sellbox, ws, "inspect", "--file", "stock.html"))
    assert [h["text"] for h in data["outline"]] == ["Inventory"]
    outer, nested = data["tables"]
    # The nested table stands on its own, named in the outer cell that holds it.
    assert (outer["row_count"], outer["sample_rows"]) == (2, [["Chair", "[table_2]"], ["Desk", "Oak"]])
    assert (nested["id"], nested["columns"]) == ("table_2", ["Grey"])


PY = "/usr/bin/python3"

MERGED_DOCX = """
import json, sys, docx
d = docx.Document()
t = d.add_table(rows=3, cols=3)
for row, texts in enumerate([["Name", "Qty", "Price"], [None, None, "478.50"], ["Bolt", "4", "1.25"]]):
    for col, text in enumerate(texts):
        if text is not None:
            t.cell(row, col).text = text
t.cell(1, 0).merge(t.cell(1, 1)).text = "Widget"
d.save(sys.argv[1])
# The peer's own reading: the text under each grid column of each row.
print(json.dumps([[c.text for c in r.cells] for r in docx.Document(sys.argv[1]).tables[0].rows]))
"""


def test_docx_merged_cell_keeps_the_values_after_it_under_their_headers(sellbox, ws):
    made = subprocess.run([PY, "-c", MERGED_DOCX, str(ws / "merged.docx")], capture_output=True, text=True,
                          timeout=60 * SLOWDOWN)
    assert made.returncode == 0, made.stderr
    peer = json.loads(made.stdout)
    assert peer[1] == ["Widget", "Widget", "478.50"]
    table = data_of(docs(sellbox, ws, "inspect", "--file", "merged.docx"))["tables"][0]
    ours = [table["columns"], *table["sample_rows"]]
    # Each value sits in the grid column where the peer reads it; a merged
    # cell's text is given once, in its first column.
    assert [len(r) for r in ours] == [len(r) for r in peer]
    for got, want in zip(ours, peer):
        assert all(text == want[i] for i, text in enumerate(got) if text), (got, want)
    assert ours[1] == ["Widget", "", "478.50"]
    markdown = data_of(docs(sellbox, ws, "read", "--file", "merged.docx"))["markdown"]
    assert "| Widget |  | 478.50 |" in markdown
