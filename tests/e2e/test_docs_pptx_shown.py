"""A PPTX read as a presentation program shows it and edited where the read
found the text: each paragraph one line, its runs, fields and breaks joined;
one branch of each stored alternative, the shape edited in every branch
alike; a slide field's text refused by the field. The deck is built here and
its parts are read back with lxml, by the drawing vocabulary's own rules."""

import zipfile

import pytest
from lxml import etree

from docs_support import data_of, docs, error_of, plan_file, write_deck

A_NS = "http://schemas.openxmlformats.org/drawingml/2006/main"
P_NS = "http://schemas.openxmlformats.org/presentationml/2006/main"
R_NS = "http://schemas.openxmlformats.org/officeDocument/2006/relationships"
MC_NS = "http://schemas.openxmlformats.org/markup-compatibility/2006"
P14 = "http://schemas.microsoft.com/office/powerpoint/2010/main"
CX = "http://schemas.microsoft.com/office/drawing/2014/chartex"


def shape(n, *paragraphs):
    return (f'<p:sp><p:nvSpPr><p:cNvPr id="{n}" name="Text {n}"/><p:cNvSpPr txBox="1"/><p:nvPr/></p:nvSpPr>'
            f'<p:spPr/><p:txBody><a:bodyPr/><a:lstStyle/>{"".join(paragraphs)}</p:txBody></p:sp>')


def para(*content):
    return "<a:p>" + "".join(content) + "</a:p>"


def run(text, bold=False):
    props = ' b="1"' if bold else ""
    return f'<a:r><a:rPr lang="en-US"{props}/><a:t>{text}</a:t></a:r>'


def alternate(requires, uri, choice, fallback):
    return (f'<mc:AlternateContent xmlns:mc="{MC_NS}"><mc:Choice xmlns:{requires}="{uri}" Requires="{requires}">'
            f'{choice}</mc:Choice><mc:Fallback>{fallback}</mc:Fallback></mc:AlternateContent>')


BREAK = '<a:br><a:rPr lang="en-US"/></a:br>'
SLIDE_1 = [
    shape(2, para(run("Quarterly "), run("re", bold=True), run("view"))),
    shape(3, para(run("Sales rose "), run("9%", bold=True), run(" on the quarter")),
          para(run("North"), BREAK, run("South\tEast")),
          para(run("Slide "), '<a:fld id="{B6F15528-21DE-4FAA-801E-634DDDAF4B2B}" type="slidenum"><a:rPr lang="en-US"/>'
               '<a:t>1</a:t></a:fld>')),
    # A shape stored for newer programs and again for older ones, both with its text.
    alternate("p14", P14, shape(4, para(run("Boxed note"))), shape(5, para(run("Boxed note")))),
    # A chart only newer programs draw: older ones show its picture's caption.
    alternate("cx", CX, shape(6, para(run("Chart title"))), shape(7, para(run("Chart picture")))),
]
SHOWN_1 = ["Quarterly review", "Sales rose 9% on the quarter", "North\nSouth\tEast", "Slide 1", "Boxed note",
           "Chart picture"]


def slide_xml(shapes):
    return (f'<?xml version="1.0" encoding="UTF-8" standalone="yes"?>\n<p:sld xmlns:a="{A_NS}" xmlns:p="{P_NS}" '
            f'xmlns:r="{R_NS}"><p:cSld><p:spTree><p:nvGrpSpPr><p:cNvPr id="1" name=""/><p:cNvGrpSpPr/><p:nvPr/>'
            f'</p:nvGrpSpPr><p:grpSpPr/>{"".join(shapes)}</p:spTree></p:cSld></p:sld>')


@pytest.fixture
def deck(ws):
    return write_deck(ws / "deck.pptx", [("rId1", "slides/slide1.xml"), ("rId2", "slides/slide2.xml")], {
        "ppt/slides/slide1.xml": slide_xml(SLIDE_1),
        "ppt/slides/slide2.xml": slide_xml([shape(2, para(run("Next "), run("steps")))]),
    })


def paragraphs(path, branch):
    """The text of each paragraph of slide 1 with the alternatives' `branch`
    ("Choice" or "Fallback") kept: its runs' and fields' text, a break as a
    line feed."""
    root = etree.fromstring(zipfile.ZipFile(path).read("ppt/slides/slide1.xml"))
    other = "Fallback" if branch == "Choice" else "Choice"
    for dropped in root.iter(f"{{{MC_NS}}}{other}"):
        dropped.getparent().remove(dropped)
    out = []
    for p in root.iter(f"{{{A_NS}}}p"):
        text = ""
        for child in p:
            if child.tag == f"{{{A_NS}}}br":
                text += "\n"
            elif child.tag in (f"{{{A_NS}}}r", f"{{{A_NS}}}fld"):
                text += "".join(t.text or "" for t in child.iter(f"{{{A_NS}}}t"))
        out.append(text)
    return out


def test_every_view_shows_each_paragraph_once(sellbox, ws, deck):
    markdown = data_of(docs(sellbox, ws, "read", "--file", deck.name))["markdown"]
    assert markdown == "## 幻灯片 1\n\n" + "\n".join(SHOWN_1) + "\n\n## 幻灯片 2\n\nNext steps"
    # What the older programs' branch shows differs only where the chart stands.
    assert paragraphs(deck, "Fallback") == SHOWN_1
    chunks = data_of(docs(sellbox, ws, "chunk", "--file", deck.name))["chunks"]
    assert [(c["id"], c["title"]) for c in chunks] == [("slide_1", "Quarterly review"), ("slide_2", "Next steps")]
    slide = data_of(docs(sellbox, ws, "extract", "--file", deck.name, "--slide", "1"))
    assert slide["content"] == "\n".join(SHOWN_1)
    inspected = data_of(docs(sellbox, ws, "inspect", "--file", deck.name))["pptx"]
    assert (inspected["text_line_count"], inspected["text_slide_count"]) == (len(SHOWN_1) + 1, 2)


def test_an_edit_finds_text_across_runs_and_breaks_and_changes_every_branch(sellbox, ws, deck):
    ops = [{"op": "replace_text", "old": "review", "text": "report"},
           {"op": "replace_text", "old": "9% on", "text": "14% over"},
           {"op": "replace_text", "old": "North\nSouth", "text": "North and South"},
           {"op": "replace_text", "old": "Boxed note", "text": "Framed note"}]
    data_of(docs(sellbox, ws, "apply", "--file", deck.name, "--plan", str(plan_file(ws, deck, ops)), "--out", "out.pptx"))
    out = ws / "out.pptx"
    want = ["Quarterly report", "Sales rose 14% over the quarter", "North and South\tEast", "Slide 1", "Framed note"]
    assert paragraphs(out, "Fallback") == want + ["Chart picture"]
    assert paragraphs(out, "Choice") == want + ["Chart title"]
    # What old and new share stays in its run ("re" bold); what changes goes to the run it starts in, in its
    # formatting; the break went whole.
    slide = zipfile.ZipFile(out).read("ppt/slides/slide1.xml").decode()
    assert '<a:rPr lang="en-US" b="1"/><a:t>14% over</a:t>' in slide and "a:br" not in slide
    assert '<a:rPr lang="en-US" b="1"/><a:t>re</a:t></a:r><a:r><a:rPr lang="en-US"/><a:t>port</a:t>' in slide
    assert "xml:space" not in slide
    markdown = data_of(docs(sellbox, ws, "read", "--file", "out.pptx"))["markdown"]
    assert markdown.startswith("## 幻灯片 1\n\n" + "\n".join(want) + "\nChart picture")
    assert data_of(docs(sellbox, ws, "validate", "--file", "out.pptx"))["valid"] is True


@pytest.mark.parametrize("old,message", [
    ("1", 'the text "1" in ppt/slides/slide1.xml lies in the slidenum field'),
    ("Slide 1", 'the text "Slide 1" in ppt/slides/slide1.xml crosses the slidenum field'),
    # Only the branch a presentation program passes over holds it.
    ("Chart title", "replace_text target text not found"),
])
def test_text_an_edit_cannot_change_is_refused(sellbox, ws, deck, old, message):
    ops = [{"op": "replace_text", "old": old, "text": "x"}]
    err = error_of(docs(sellbox, ws, "apply", "--file", deck.name, "--plan", str(plan_file(ws, deck, ops)),
                        "--out", "out.pptx"))
    assert message in err["message"], err
    assert not (ws / "out.pptx").exists()
