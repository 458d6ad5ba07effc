"""A DOCX's headers, footers and notes: read after the body under their
kind and part, and named by inspect and validate, so a document whose only
text is in its header never reads as empty. Built here from minimal parts."""

import zipfile

import pytest

from docs_support import data_of, docs

W = "http://schemas.openxmlformats.org/wordprocessingml/2006/main"
R = "http://schemas.openxmlformats.org/officeDocument/2006/relationships"
PKG = "http://schemas.openxmlformats.org/package/2006/relationships"


def paras(*texts):
    return "".join(f"<w:p><w:r><w:t>{t}</w:t></w:r></w:p>" for t in texts)


def package(path, body, parts, rels=True):
    """`parts`: (kind, part name, xml body); the document names each by a relationship unless `rels` is false."""
    files = {
        "[Content_Types].xml": '<?xml version="1.0" encoding="UTF-8"?><Types xmlns="http://schemas.openxmlformats.org/'
                               'package/2006/content-types"><Default Extension="xml" ContentType="application/xml"/>'
                               '</Types>',
        "word/document.xml": f'<?xml version="1.0" encoding="UTF-8"?><w:document xmlns:w="{W}" xmlns:r="{R}"><w:body>'
                             f'{body}<w:sectPr/></w:body></w:document>',
    }
    entries = ""
    for i, (kind, name, xml) in enumerate(parts, 1):
        root = {"header": "hdr", "footer": "ftr"}.get(kind, kind)
        files[name] = f'<?xml version="1.0" encoding="UTF-8"?><w:{root} xmlns:w="{W}">{xml}</w:{root}>'
        entries += f'<Relationship Id="rId{i}" Type="{R}/{kind}" Target="{name[len("word/"):]}"/>'
    if rels:
        files["word/_rels/document.xml.rels"] = (f'<?xml version="1.0" encoding="UTF-8"?><Relationships '
                                                 f'xmlns="{PKG}">{entries}</Relationships>')
    with zipfile.ZipFile(path, "w", zipfile.ZIP_DEFLATED) as z:
        for name, text in files.items():
            z.writestr(name, text)


FOOTNOTES = ('<w:footnote w:type="separator" w:id="-1"><w:p><w:r><w:separator/></w:r></w:p></w:footnote>'
             '<w:footnote w:id="1"><w:p><w:r><w:footnoteRef/></w:r><w:r><w:t xml:space="preserve"> See the annual '
             'report.</w:t></w:r></w:p></w:footnote>')
PARTS = [("footer", "word/footer1.xml", paras("Page footer")),
         ("header", "word/header10.xml", paras("Later header")),
         ("header", "word/header2.xml", paras("Acme Ltd", "Confidential")),
         ("footnotes", "word/footnotes.xml", FOOTNOTES),
         ("endnotes", "word/endnotes.xml", paras(""))]
NAMED = [{"kind": "header", "part": "word/header2.xml", "line_count": 2},
         {"kind": "header", "part": "word/header10.xml", "line_count": 1},
         {"kind": "footer", "part": "word/footer1.xml", "line_count": 1},
         {"kind": "footnotes", "part": "word/footnotes.xml", "line_count": 1}]
READ = ("## 页眉（word/header2.xml）\n\nAcme Ltd\n\nConfidential\n\n## 页眉（word/header10.xml）\n\nLater header\n\n"
        "## 页脚（word/footer1.xml）\n\nPage footer\n\n## 脚注（word/footnotes.xml）\n\nSee the annual report.")


@pytest.mark.parametrize("body, rels", [(paras("Body text"), True), ("", True), ("", False)],
                         ids=["after-body", "header-only", "no-relationships"])
def test_headers_footers_and_notes_are_read_after_the_body_and_named(sellbox, tmp_path, body, rels):
    package(tmp_path / "d.docx", body, PARTS, rels)
    md = data_of(docs(sellbox, tmp_path, "read", "--file", "d.docx", "--format", "json"))["markdown"]
    assert md == "## 文档内容\n\n" + ("Body text\n\n" if body else "") + READ, md
    for view in ("inspect", "validate"):
        d = data_of(docs(sellbox, tmp_path, view, "--file", "d.docx", "--format", "json"))
        assert d["docx"]["other_parts"] == NAMED, (view, d["docx"])
        assert d["docx"]["comment_count"] == 0
    assert data_of(docs(sellbox, tmp_path, "validate", "--file", "d.docx", "--format", "json"))["valid"] is True


def test_a_document_without_such_text_keeps_its_answer(sellbox, tmp_path):
    package(tmp_path / "d.docx", paras("Body text"), [("header", "word/header1.xml", paras(""))])
    assert data_of(docs(sellbox, tmp_path, "read", "--file", "d.docx", "--format", "json"))["markdown"] == \
        "## 文档内容\n\nBody text"
    assert data_of(docs(sellbox, tmp_path, "inspect", "--file", "d.docx", "--format", "json"))["docx"] is None
