"""DOCX run elements beyond text, breaks and tabs, read as the character a
word processor draws and edited only where the edit can rewrite them: each
case read, edited (or refused by name with nothing written) and checked
against LibreOffice's text export of the same file. Documents are built
here with python-docx."""

import re
import zipfile

import docx
import pytest
from docx.oxml import parse_xml

from docs_support import data_of, docs, error_of, plan_file
from e2e_support import office, office_convert

W = 'xmlns:w="http://schemas.openxmlformats.org/wordprocessingml/2006/main"'


def run(inner):
    return f"<w:r {W}>{inner}</w:r>"


def t(text):
    return f'<w:t xml:space="preserve">{text}</w:t>'


RUBY = (f'<w:r {W}><w:ruby><w:rubyPr><w:rubyAlign w:val="distributeSpace"/><w:hps w:val="10"/>'
        '<w:hpsRaise w:val="18"/><w:hpsBaseText w:val="21"/><w:lid w:val="ja-JP"/></w:rubyPr>'
        '<w:rt><w:r><w:t>とうきょう</w:t></w:r></w:rt><w:rubyBase><w:r><w:t>東京</w:t></w:r></w:rubyBase>'
        '</w:ruby></w:r>')
INSERTION = (f'<w:ins {W} w:id="1" w:author="Ann" w:date="2024-01-01T00:00:00Z">'
             f'<w:r>{t("due now")}</w:r></w:ins>')

# (case, the paragraph's runs, what read shows, an edit: (old, new, the paragraph after it) or
# (old, new, the words of the refusal))
CASES = [
    ("no-break hyphen", [run(t("Call 555")), run("<w:noBreakHyphen/>"), run(t("1234 later"))],
     "Call 555\u20111234 later", [("555\u20111234", "now", "Call now later")]),
    ("soft hyphen", [run(t("hyphen") + "<w:softHyphen/>" + t("ation works"))], "hyphenation works",
     [("hyphenation", "splitting", "splitting works")]),
    ("symbol", [run(t("Price ")), run('<w:sym w:font="Symbol" w:char="F0B1"/>'), run(t("10"))], "Price \u00b110",
     [("Price \u00b110", "Cost 12", "a symbol (w:sym)"), ("Price", "Cost", "Cost \u00b110")]),
    ("ruby", [run(t("Go to ")), RUBY], "Go to 東京(とうきょう)",
     [("東京(とうきょう)", "大阪", "a ruby's guide"), ("とうきょう", "おおさか", "a ruby's guide"),
      ("東京", "大阪", "Go to 大阪(とうきょう)")]),
    ("tracked insertion", [run(t("Total ")), INSERTION], "Total due now",
     [("Total due", "Sum", "a tracked insertion (w:ins)"), ("Total", "Sum", "Sum due now")]),
]


def build(path, runs):
    d = docx.Document()
    d.add_paragraph("Before")
    p = d.add_paragraph()
    for r in runs:
        p._p.append(parse_xml(r))
    d.add_paragraph("After")
    d.save(path)


def shown(sellbox, ws, name):
    """The body's paragraphs as read shows them (the review sections after it left out)."""
    markdown = data_of(docs(sellbox, ws, "read", "--file", name))["markdown"]
    return markdown.split("\n\n## ")[0].split("\n\n")[1:]


def office_lines(ws, path):
    """The paragraphs LibreOffice's text export shows, soft hyphens (which
    it writes as the character) dropped, and a Symbol font code (which it
    writes as the code) as the character the font draws there."""
    text = (office_convert(path, "txt", ws / ("office-" + path.stem)) / (path.stem + ".txt")).read_text(
        encoding="utf-8-sig")
    return [line.replace("\u00ad", "").replace("\uf0b1", "\u00b1") for line in text.splitlines() if line.strip()]


def unguided(text):
    """The text without the ruby guides read shows apart, as the export
    shows a ruby: its base alone."""
    return re.sub(r"\((?:とうきょう)\)", "", text)


@pytest.mark.parametrize("case,runs,reads,edits", CASES, ids=[c[0] for c in CASES])
def test_a_run_element_reads_as_drawn_and_an_edit_shows_what_the_plan_asked(sellbox, ws, case, runs, reads, edits):
    source = ws / "source.docx"
    build(source, runs)
    assert shown(sellbox, ws, source.name) == ["Before", reads, "After"]
    if office():
        assert [unguided(s) for s in ["Before", reads, "After"]] == office_lines(ws, source)
    before = source.read_bytes()
    for n, (old, new, outcome) in enumerate(edits):
        out = ws / f"out{n}.docx"
        r = docs(sellbox, ws, "apply", "--file", source.name, "--plan",
                 str(plan_file(ws, source, [{"op": "replace_text", "old": old, "text": new}])), "--out", out.name)
        if outcome.startswith("a "):
            err = error_of(r)
            assert outcome in err["message"] and "cannot rewrite" in err["message"], err
            assert not out.exists()
            continue
        data_of(r)
        assert shown(sellbox, ws, out.name) == ["Before", outcome, "After"]
        if office():
            assert ["Before", unguided(outcome), "After"] == office_lines(ws, out)
    assert source.read_bytes() == before


def test_a_symbol_no_font_maps_reads_as_a_named_placeholder(sellbox, ws):
    build(ws / "wing.docx", [run(t("Mail ")), run('<w:sym w:font="Wingdings" w:char="F02A"/>')])
    assert shown(sellbox, ws, "wing.docx")[1] == 'Mail [symbol F02A of font "Wingdings"]'


def test_a_comments_paragraphs_stay_apart(sellbox, ws):
    d = docx.Document()
    d.add_paragraph("Body")
    d.save(ws / "c.docx")
    comments = (f'<?xml version="1.0" encoding="UTF-8" standalone="yes"?><w:comments {W}>'
                '<w:comment w:id="0" w:author="Ann"><w:p><w:r><w:t>line</w:t></w:r></w:p>'
                '<w:p><w:r><w:t>This</w:t></w:r><w:r><w:noBreakHyphen/><w:t>one</w:t></w:r></w:p></w:comment>'
                '</w:comments>')
    with zipfile.ZipFile(ws / "c.docx", "a") as z:
        z.writestr("word/comments.xml", comments)
    info = data_of(docs(sellbox, ws, "inspect", "--file", "c.docx"))["docx"]
    assert info["comments"][0]["text"] == "line\nThis\u2011one"


# Marks: elements that stand at one place of a paragraph and show none of its
# text. A part each needs is added beside the document.
_REL = "http://schemas.openxmlformats.org/officeDocument/2006/relationships/"
_CT = "application/vnd.openxmlformats-officedocument.wordprocessingml."


def _notes(kind):
    tag = kind[:-1]
    return (f'<?xml version="1.0" encoding="UTF-8" standalone="yes"?><w:{kind} {W}>'
            f'<w:{tag} w:type="separator" w:id="-1"><w:p><w:r><w:separator/></w:r></w:p></w:{tag}>'
            f'<w:{tag} w:type="continuationSeparator" w:id="0"><w:p><w:r><w:continuationSeparator/></w:r></w:p>'
            f'</w:{tag}><w:{tag} w:id="1"><w:p><w:r><w:{tag}Ref/></w:r><w:r><w:t xml:space="preserve"> The note'
            f'</w:t></w:r></w:p></w:{tag}></w:{kind}>')


PARTS = {
    "footnotes": _notes("footnotes"),
    "endnotes": _notes("endnotes"),
    "comments": (f'<?xml version="1.0" encoding="UTF-8" standalone="yes"?><w:comments {W}><w:comment w:id="0" '
                 'w:author="Ann" w:date="2024-01-01T00:00:00Z"><w:p><w:r><w:t>NOTE</w:t></w:r></w:p></w:comment>'
                 '</w:comments>'),
}


def with_part(path, kind):
    """The document at `path` with word/`kind`.xml, named by its relationships and content types."""
    source = zipfile.ZipFile(path)
    entries = [(i, source.read(i.filename)) for i in source.infolist()]
    source.close()
    with zipfile.ZipFile(path, "w") as z:
        for info, data in entries:
            if info.filename == "[Content_Types].xml":
                data = data.replace(b"</Types>", f'<Override PartName="/word/{kind}.xml" ContentType="{_CT}{kind}+xml"/>'
                                    "</Types>".encode())
            elif info.filename == "word/_rels/document.xml.rels":
                data = data.replace(b"</Relationships>", f'<Relationship Id="rIdMark" Type="{_REL}{kind}" '
                                    f'Target="{kind}.xml"/></Relationships>'.encode())
            z.writestr(info, data)
        z.writestr(f"word/{kind}.xml", PARTS[kind])


def png():
    import struct
    import zlib

    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data) & 0xFFFFFFFF)
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", 1, 1, 8, 2, 0, 0, 0)) +
            chunk(b"IDAT", zlib.compress(b"\x00\xff\x00\x00")) + chunk(b"IEND", b""))


def build_marked(path, runs, part):
    """Before / the runs, "<picture>" standing for an inline picture / After."""
    import io
    d = docx.Document()
    d.add_paragraph("Before")
    p = d.add_paragraph()
    for r in runs:
        if r == "<picture>":
            p.add_run().add_picture(io.BytesIO(png()))
        else:
            p._p.append(parse_xml(r))
    d.add_paragraph("After")
    d.save(path)
    if part:
        with_part(path, part)


def office_marked_lines(ws, path):
    """The body's paragraphs as LibreOffice's HTML export shows them, each
    mark as the marker read gives it without its number."""
    import html
    out = office_convert(path, "html", ws / ("office-" + path.stem)) / (path.stem + ".html")
    body = out.read_text(encoding="utf-8").split("<body", 1)[1].split(">", 1)[1].split("<div id=\"sd", 1)[0]
    body = re.sub(r"<img[^>]*>", "[picture]", body)
    body = re.sub(r"<!--.*?-->", "[comment]", body, flags=re.S)
    body = re.sub(r'<a class="sd(foot|end)noteanc"[^>]*>.*?</a>', r"[\1note]", body, flags=re.S)
    lines = [re.sub(r"\s+", " ", html.unescape(re.sub(r"<[^>]+>", "", p))).strip() for p in body.split("</p>")]
    return [line for line in lines if line]


def unnumbered(text):
    return re.sub(r"\[(footnote|endnote|comment) [^\]]*\]", r"[\1]", text)


FOOTNOTE = run('<w:rPr><w:rStyle w:val="FootnoteReference"/></w:rPr><w:footnoteReference w:id="1"/>')
ENDNOTE = run('<w:endnoteReference w:id="1"/>')
COMMENTED = [f'<w:commentRangeStart {W} w:id="0"/>', run(t("Keep this")), f'<w:commentRangeEnd {W} w:id="0"/>',
             run('<w:commentReference w:id="0"/>'), run(t(" word"))]
DELETION = (f'<w:del {W} w:id="2" w:author="Ann" w:date="2024-01-01T00:00:00Z"><w:r><w:delText xml:space="preserve">'
            'Gone </w:delText></w:r></w:del>')
EMPTY_FIELD = f'<w:fldSimple {W} w:instr="PAGE"/>'

# (case, runs, part it needs, what read shows, edits: (old, new, the paragraph after it as read shows it)
# or (old, new, the words of the refusal)); with office, LibreOffice shows the paragraph as read does.
MARKS = [
    ("footnote", [run(t("ochen prostoy")), FOOTNOTE, run(t(" text"))], "footnotes", "ochen prostoy[footnote 1] text",
     [("ochen prostoy text", "ochen slozhny text", "ochen slozhny[footnote 1] text"),
      ("prostoy", "simple", "ochen simple[footnote 1] text"),
      # A mark in the new text would be letters, not a note's reference.
      ("prostoy", "simple[footnote 2]", 'refused: text holds "[footnote 2]", the mark read shows'),
      ("ochen prostoy text", "ochen text", "refused: the reference to footnote 1 (w:footnoteReference)"),
      ("prostoy text", "slozhny tekst", "refused: the reference to footnote 1 (w:footnoteReference)"),
      # Text read shows that no edit rewrites is refused naming where it lies.
      ("The note", "A note", "refused: lies in the footnotes (word/footnotes.xml), which read shows but apply"),
      ("Before\nochen", "x", "refused: runs across the end of a paragraph")], True),
    ("endnote", [run(t("Total")), ENDNOTE, run(t(" due now"))], "endnotes", "Total[endnote 1] due now",
     [("Total due now", "Sum due now", "Sum[endnote 1] due now"),
      ("Total due now", "Sum due later", "refused: the reference to endnote 1")], True),
    ("picture", [run(t("See ")), "<picture>", run(t(" the logo"))], None, "See [picture] the logo",
     [("See  the logo", "See  our logo", "See [picture] our logo"),
      ("See  the logo", "Look  the logo", "Look [picture] the logo"),
      ("See  the logo", "Our mark", "refused: a picture (w:drawing)"),
      ("See [picture] the logo", "Our mark", "refused: \"[picture]\" is the mark read shows"),
      ("the logo", "the [picture] logo", 'refused: text holds "[picture]", the mark read shows')], True),
    ("comment", COMMENTED, "comments", "Keep this[comment 0] word",
     [("Keep this word", "Keep that word", "Keep that[comment 0] word"),
      ("this word", "the phrase", "refused: the end of comment 0 (w:commentRangeEnd)"),
      ("NOTE", "Note", "refused: lies in the comments (word/comments.xml)")], True),
    ("tracked deletion", [run(t("Keep ")), DELETION, run(t("tail"))], None, "Keep tail",
     [("Keep tail", "All new", "refused: a tracked deletion (w:del)"), ("Keep", "Hold", "Hold tail"),
      ("Gone", "Back", "refused: lies in a tracked deletion (w:delText)")], False),
    ("empty field", [run(t("Page ")), EMPTY_FIELD, run(t(" of two"))], None, "Page  of two",
     [("Page  of", "Seite von", 'refused: a field (w:fldSimple "PAGE")'), ("two", "2", "Page  of 2")], False),
]


@pytest.mark.parametrize("case,runs,part,reads,edits,office_shows", MARKS, ids=[c[0] for c in MARKS])
def test_a_mark_keeps_its_word_or_the_edit_is_refused_naming_it(sellbox, ws, case, runs, part, reads, edits,
                                                                office_shows):
    source = ws / "source.docx"
    build_marked(source, runs, part)
    assert shown(sellbox, ws, source.name) == ["Before", reads, "After"]
    if office_shows:
        assert office_marked_lines(ws, source) == ["Before", unnumbered(reads), "After"]
    before = source.read_bytes()
    for n, (old, new, outcome) in enumerate(edits):
        out = ws / f"out{n}.docx"
        r = docs(sellbox, ws, "apply", "--file", source.name, "--plan",
                 str(plan_file(ws, source, [{"op": "replace_text", "old": old, "text": new}])), "--out", out.name)
        if outcome.startswith("refused: "):
            err = error_of(r)
            assert outcome.removeprefix("refused: ") in err["message"], err
            assert not out.exists()
            continue
        data_of(r)
        assert shown(sellbox, ws, out.name) == ["Before", outcome, "After"]
        if office_shows:
            assert office_marked_lines(ws, out) == ["Before", unnumbered(outcome), "After"]
    assert source.read_bytes() == before
