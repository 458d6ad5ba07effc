"""Chunk then extract reads the document that read shows: every word of read
is in some chunk, and each chunk's printed size is the size of what extract
gives for it. Documents built here: a DOCX with an introduction, tables (one
holding another), a header, a footer, a footnote, a comment and a tracked
insertion; Markdown with an introduction, setext headings and closing
hashes; YAML with a comment before its first key."""

import re
import zipfile

import pytest

from docs_support import data_of, docs

W = "http://schemas.openxmlformats.org/wordprocessingml/2006/main"
R = "http://schemas.openxmlformats.org/officeDocument/2006/relationships"
PKG = "http://schemas.openxmlformats.org/package/2006/relationships"


def para(text, style=None):
    props = f'<w:pPr><w:pStyle w:val="{style}"/></w:pPr>' if style else ""
    return f"<w:p>{props}<w:r><w:t>{text}</w:t></w:r></w:p>"


def table(*rows):
    return "<w:tbl>" + "".join("<w:tr>" + "".join(f"<w:tc>{c}</w:tc>" for c in row) + "</w:tr>"
                               for row in rows) + "</w:tbl>"


def docx(path):
    inner = table([para("innerkey"), para("innervalue")])
    body = (para("Opening summary sentence") + para("Protocol", "Heading1") + para("Scope wording") +
            table([para("alpha"), para("beta")], [para("gamma"), para("holder") + inner]) +
            para("Between tables") + para("Results", "Heading2") +
            table([para("delta"), para("epsilon")]) +
            '<w:p><w:ins w:id="1" w:author="Ann"><w:r><w:t>inserted clause</w:t></w:r></w:ins></w:p>' +
            '<w:p><w:r><w:t>Marked text</w:t></w:r><w:r><w:footnoteReference w:id="1"/></w:r></w:p>')
    parts = {
        "word/header1.xml": f'<w:hdr xmlns:w="{W}">{para("Headerword")}</w:hdr>',
        "word/footer1.xml": f'<w:ftr xmlns:w="{W}">{para("Footerword")}</w:ftr>',
        "word/footnotes.xml": f'<w:footnotes xmlns:w="{W}"><w:footnote w:id="1">{para("Noteword")}</w:footnote>'
                              '</w:footnotes>',
        "word/comments.xml": f'<w:comments xmlns:w="{W}"><w:comment w:id="0" w:author="Bo">{para("Commentword")}'
                             '</w:comment></w:comments>',
    }
    rels = "".join(f'<Relationship Id="rId{i}" Type="{R}/{kind}" Target="{name[5:]}"/>' for i, (kind, name) in
                   enumerate([("header", "word/header1.xml"), ("footer", "word/footer1.xml"),
                              ("footnotes", "word/footnotes.xml"), ("comments", "word/comments.xml")], 1))
    with zipfile.ZipFile(path, "w") as z:
        z.writestr("[Content_Types].xml", '<Types xmlns="http://schemas.openxmlformats.org/package/2006/'
                   'content-types"><Default Extension="xml" ContentType="application/xml"/></Types>')
        z.writestr("word/document.xml", f'<w:document xmlns:w="{W}" xmlns:r="{R}"><w:body>{body}<w:sectPr/>'
                   '</w:body></w:document>')
        z.writestr("word/_rels/document.xml.rels", f'<Relationships xmlns="{PKG}">{rels}</Relationships>')
        for name, text in parts.items():
            z.writestr(name, text)


MARKDOWN = ("Intro paragraph before any heading.\n\nGuide Title\n===========\n\nwelcome text\n\n"
            "Setup steps\n-----------\n\nrun the installer\n\n## Usage ##\n\nenjoy it\n")
YAML = "# shop settings\nname: shop\nitems:\n  - name: pen\n"


def words(text):
    return set(re.findall(r"\w+", text))


@pytest.mark.parametrize("name", ["d.docx", "g.md", "s.yaml"])
def test_chunks_hold_every_word_read_shows(sellbox, ws, name):
    if name == "d.docx":
        docx(ws / name)
    else:
        (ws / name).write_text(MARKDOWN if name == "g.md" else YAML)
    md = data_of(docs(sellbox, ws, "read", "--file", name))["markdown"]
    listed = data_of(docs(sellbox, ws, "chunk", "--file", name, "--max-chunks", "0"))
    assert listed["chunk_count_scope"] == "full"
    assert listed["chunk_count"] == data_of(docs(sellbox, ws, "inspect", "--file", name))["summary"]["chunk_count"]
    held = set()
    for c in listed["chunks"]:
        got = data_of(docs(sellbox, ws, "extract", "--file", name, "--target", c["id"]))
        assert (got["target"], got["char_count"]) == (c["id"], c["char_count"]), c
        assert got["char_count"] == len(got["content"])
        held |= words(got["content"]) | words(got["title"])
    # The opening heading and the fences are read's own; the rest is the document's.
    missing = words(md) - held - {"文档内容", "yaml"}
    assert not missing, (missing, md)


def test_docx_tables_are_chunks_where_they_stand(sellbox, ws):
    docx(ws / "d.docx")
    chunks = data_of(docs(sellbox, ws, "chunk", "--file", "d.docx"))["chunks"]
    assert [(c["id"], c["kind"]) for c in chunks] == [
        ("preamble", "preamble"), ("h1", "heading"), ("table_1", "table"), ("table_2", "table"), ("h2", "heading"),
        ("table_3", "table"), ("header_1", "header"), ("footer_1", "footer"), ("footnotes_1", "footnotes"),
        ("comments", "comments"), ("revisions", "revisions")]
    tables = data_of(docs(sellbox, ws, "inspect", "--file", "d.docx"))["tables"]
    assert [t["id"] for t in tables] == ["table_1", "table_2", "table_3"]
    outer = data_of(docs(sellbox, ws, "extract", "--file", "d.docx", "--target", "table_1"))["content"]
    assert outer.index("holder [table_2]") < outer.index("### 表格 2") < outer.index("innerkey")
    second = data_of(docs(sellbox, ws, "extract", "--file", "d.docx", "--target", "table_3"))["content"]
    assert second == "| delta | epsilon |\n| --- | --- |"


def test_markdown_headings_as_commonmark_reads_them(sellbox, ws):
    (ws / "g.md").write_text(MARKDOWN)
    outline = data_of(docs(sellbox, ws, "inspect", "--file", "g.md"))["outline"]
    assert [(h["level"], h["text"], h["line"]) for h in outline] == [
        (1, "Guide Title", 3), (2, "Setup steps", 8), (2, "Usage", 13)]
    got = data_of(docs(sellbox, ws, "extract", "--file", "g.md", "--target", "preamble"))
    assert got["content"] == "Intro paragraph before any heading.\n"
    assert data_of(docs(sellbox, ws, "extract", "--file", "g.md", "--target", "h2"))["content"] == \
        "Setup steps\n-----------\n\nrun the installer\n"
