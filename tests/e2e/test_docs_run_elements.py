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
