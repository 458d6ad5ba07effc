"""An edit laid over the runs it spans: what the old and new text share stays
in its run, so a link, a bookmark's range, a smart tag, a content control, a
field's result and a slide's link keep their words (or the edit is refused
naming the element), formatting stays on the words that had it, and line
breaks and tabs stay elements. Documents are built here with python-docx and
read back with it and with LibreOffice's text export; decks are read back
from their XML."""

import os
import pathlib
import subprocess
import zipfile

import docx
import pytest
from docx.opc.constants import RELATIONSHIP_TYPE as RT
from docx.oxml import parse_xml
from lxml import etree

from docs_support import data_of, docs, error_of, plan_file, write_deck
from e2e_support import SLOWDOWN, office

W_NS = "http://schemas.openxmlformats.org/wordprocessingml/2006/main"
R_NS = "http://schemas.openxmlformats.org/officeDocument/2006/relationships"
A_NS = "http://schemas.openxmlformats.org/drawingml/2006/main"
P_NS = "http://schemas.openxmlformats.org/presentationml/2006/main"
W = f'xmlns:w="{W_NS}"'
CORE = "{6C3C8BC8-F283-45AE-878A-BAB7291924A1}"
PREFIXES = ("xmlns:ns0='http://purl.org/dc/elements/1.1/' "
            "xmlns:ns1='http://schemas.openxmlformats.org/package/2006/metadata/core-properties'")


def w(tag):
    return f"{{{W_NS}}}{tag}"


def a(tag):
    return f"{{{A_NS}}}{tag}"


def run(text, bold=False):
    return f'<w:r {W}>{"<w:rPr><w:b/></w:rPr>" if bold else ""}<w:t xml:space="preserve">{text}</w:t></w:r>'


def bound(prop, content):
    return (f'<w:sdt {W}><w:sdtPr><w:dataBinding w:prefixMappings="{PREFIXES}" '
            f'w:xpath="/ns1:coreProperties[1]/ns0:{prop}[1]" w:storeItemID="{CORE}"/><w:text/></w:sdtPr>'
            f'<w:sdtContent>{content}</w:sdtContent></w:sdt>')


# Each container around the words it holds, as the paragraph's children, and how a refusal names it.
DOCX_CONTAINERS = {
    "hyperlink": (lambda d, words: [
        f'<w:hyperlink {W} xmlns:r="{R_NS}" r:id="{d.part.relate_to("https://example.com/", RT.HYPERLINK, True)}">'
        f'{run(words)}</w:hyperlink>'], "a hyperlink (w:hyperlink)"),
    "bookmark": (lambda d, words: [f'<w:bookmarkStart {W} w:id="7" w:name="Site"/>', run(words),
                                   f'<w:bookmarkEnd {W} w:id="7"/>'], 'a bookmark (w:bookmarkStart) "Site"'),
    "smart tag": (lambda d, words: [
        f'<w:smartTag {W} w:uri="urn:schemas-microsoft-com:office:smarttags" w:element="place">{run(words)}'
        '</w:smartTag>'], 'a smart tag (w:smartTag) "place"'),
    "content control": (lambda d, words: [
        f'<w:sdt {W}><w:sdtPr><w:alias w:val="Client"/></w:sdtPr><w:sdtContent>{run(words)}</w:sdtContent></w:sdt>'],
        'a content control (w:sdt) "Client"'),
    "bound control": (lambda d, words: [bound("subject", run(words))],
                      "a content control bound to the document property dc:subject in docProps/core.xml"),
    "field": (lambda d, words: [
        f'<w:r {W}><w:fldChar w:fldCharType="begin"/></w:r>',
        f'<w:r {W}><w:instrText xml:space="preserve"> DOCPROPERTY Client </w:instrText></w:r>',
        f'<w:r {W}><w:fldChar w:fldCharType="separate"/></w:r>', run(words),
        f'<w:r {W}><w:fldChar w:fldCharType="end"/></w:r>'], "the DOCPROPERTY field"),
}
SENTENCE = "Visit our site today."
# (position, old, new, the container's words after the edit, None where it is refused)
POSITIONS = [
    ("first word", "our", "my", "my site"),
    ("last word", "site", "page", "our page"),
    ("across the start, its words kept", "Visit our", "See our", "our site"),
    ("across the start", "Visit our", "See my", None),
    ("across the end, its words kept", "site today", "site now", "our site"),
    ("across the end", "site today", "page now", None),
    ("all of it", "our site", "the shop", "the shop"),
    ("all of it removed", "our site", "", None),
    ("whole sentence, its words kept", SENTENCE, "Visit our site now.", "our site"),
    ("whole sentence", SENTENCE, "See the shop now!", None),
]


def build_docx(path, children, core_subject=None):
    """A document of one paragraph made of `children` (XML), then "After"."""
    d = docx.Document()
    p = d.add_paragraph()
    for child in children(d) if callable(children) else children:
        p._p.append(parse_xml(child))
    d.add_paragraph("After")
    if core_subject is not None:
        d.core_properties.subject = core_subject
    d.save(path)


def shown(el):
    """The text a run-holding element shows: its run texts, a break as a line feed, a tab as a tab."""
    out = ""
    for e in el.iter(w("t"), w("br"), w("tab")):
        out += e.text or "" if e.tag == w("t") else "\n" if e.tag == w("br") else "\t"
    return out


def docx_container_words(p, kind):
    """The words of each container of `kind` in the paragraph element `p`."""
    tag = {"hyperlink": "hyperlink", "smart tag": "smartTag", "content control": "sdtContent",
           "bound control": "sdtContent"}.get(kind)
    if tag:
        return [shown(e) for e in p.iter(w(tag))]
    words, inside = "", False
    for e in p.iter():
        if e.tag in (w("bookmarkStart"), w("bookmarkEnd")):
            inside = e.tag == w("bookmarkStart")
        elif e.tag == w("fldChar"):
            inside = e.get(w("fldCharType")) == "separate"
        elif inside and e.tag == w("t"):
            words += e.text or ""
    return [words]


def office_texts(paths, scratch):
    """Each document's text as LibreOffice's text export shows it, all in one conversion."""
    assert office(), "LibreOffice is a test peer: scripts/install-deps.sh installs its headless packages"
    scratch = pathlib.Path(scratch)
    out, tmp, profile = scratch / "office-out", scratch / "office-tmp", scratch / "office-profile"
    tmp.mkdir(parents=True, exist_ok=True)
    r = subprocess.run([office(), "-env:UserInstallation=" + profile.as_uri(), "--headless", "--norestore",
                        "--convert-to", "txt", "--outdir", str(out), *map(str, paths)], cwd=scratch,
                       env={**os.environ, "HOME": str(scratch), "TMPDIR": str(tmp)}, capture_output=True, text=True,
                       timeout=180 * SLOWDOWN)
    assert r.returncode == 0, r.stderr
    return {p: (out / (p.stem + ".txt")).read_text(encoding="utf-8-sig") for p in paths}


def apply(sellbox, ws, source, out, old, new, replace_all=False):
    op = {"op": "replace_text", "old": old, "text": new, **({"replace_all": True} if replace_all else {})}
    return docs(sellbox, ws, "apply", "--file", source.name, "--plan", str(plan_file(ws, source, [op])),
                "--out", out.name)


def read_paragraphs(sellbox, ws, path):
    return data_of(docs(sellbox, ws, "read", "--file", path.name))["markdown"].split("\n\n")[1:]


@pytest.mark.parametrize("kind", DOCX_CONTAINERS)
def test_a_documents_container_keeps_its_words_or_the_edit_is_refused_by_name(sellbox, ws, kind):
    make, name = DOCX_CONTAINERS[kind]
    source = ws / "source.docx"
    build_docx(source, lambda d: [run("Visit "), *make(d, "our site"), run(" today.")],
               core_subject="our site" if kind == "bound control" else None)
    before = source.read_bytes()
    assert read_paragraphs(sellbox, ws, source) == [SENTENCE, "After"]
    written = []
    for i, (position, old, new, words) in enumerate(POSITIONS):
        # A field's result is computed again by the word processor: its words never change.
        if kind == "field" and words != "our site":
            words = None
        out = ws / f"out-{i}.docx"
        r = apply(sellbox, ws, source, out, old, new)
        if words is None:
            assert name in error_of(r)["message"], (position, r.stdout)
            assert not out.exists() and source.read_bytes() == before, position
            continue
        data_of(r)
        sentence = SENTENCE.replace(old, new, 1)
        p = docx.Document(str(out)).paragraphs[0]._p
        assert (shown(p), docx_container_words(p, kind)) == (sentence, [words]), position
        assert read_paragraphs(sellbox, ws, out) == [sentence, "After"], position
        if kind == "bound control":
            assert docx.Document(str(out)).core_properties.subject == words, position
        written.append((out, sentence))
    # LibreOffice shows what read shows (a field it computes again aside).
    if kind != "field":
        texts = office_texts([out for out, _ in written], ws / "office")
        for out, sentence in written:
            assert [line for line in texts[out].splitlines() if line.strip()] == [sentence, "After"], out.name


def deck_slide(*paragraphs):
    body = "".join("<a:p>" + "".join(p) + "</a:p>" for p in paragraphs)
    return (f'<?xml version="1.0" encoding="UTF-8" standalone="yes"?>\n<p:sld xmlns:a="{A_NS}" xmlns:p="{P_NS}" '
            f'xmlns:r="{R_NS}"><p:cSld><p:spTree><p:nvGrpSpPr><p:cNvPr id="1" name=""/><p:cNvGrpSpPr/><p:nvPr/>'
            '</p:nvGrpSpPr><p:grpSpPr/><p:sp><p:nvSpPr><p:cNvPr id="2" name="Text 2"/><p:cNvSpPr txBox="1"/>'
            f'<p:nvPr/></p:nvSpPr><p:spPr/><p:txBody><a:bodyPr/><a:lstStyle/>{body}</p:txBody></p:sp>'
            '</p:spTree></p:cSld></p:sld>')


def deck_run(text, bold=False, link=False):
    props = ' b="1"' if bold else ""
    inner = '<a:hlinkClick r:id="rId2"/>' if link else ""
    return f'<a:r><a:rPr lang="en-US"{props}>{inner}</a:rPr><a:t>{text}</a:t></a:r>'


DECK_BREAK = '<a:br><a:rPr lang="en-US"/></a:br>'


def build_deck(path, *paragraphs):
    rels = (f'<?xml version="1.0" encoding="UTF-8"?><Relationships xmlns="http://schemas.openxmlformats.org/package/'
            f'2006/relationships"><Relationship Id="rId2" Type="{R_NS}/hyperlink" Target="https://example.com/" '
            'TargetMode="External"/></Relationships>')
    return write_deck(path, [("rId1", "slides/slide1.xml")], {"ppt/slides/slide1.xml": deck_slide(*paragraphs),
                                                              "ppt/slides/_rels/slide1.xml.rels": rels})


def deck_paragraphs(path):
    """Each paragraph of slide 1: its text (a break as a line feed) and its runs as (text, bold, linked)."""
    root = etree.fromstring(zipfile.ZipFile(path).read("ppt/slides/slide1.xml"))
    out = []
    for p in root.iter(a("p")):
        text, runs = "", []
        for child in p:
            if child.tag == a("br"):
                text += "\n"
            elif child.tag == a("r"):
                t = "".join(e.text or "" for e in child.iter(a("t")))
                assert "\n" not in t, etree.tostring(child)
                props = child.find(a("rPr"))
                linked = props is not None and props.find(a("hlinkClick")) is not None
                text += t
                runs.append((t, props is not None and props.get("b") == "1", linked))
        out.append((text, runs))
    return out


def linked_words(runs):
    """The words of each link: neighbouring linked runs (all to one target here) make one."""
    words, last = [], False
    for t, _, linked in runs:
        if linked:
            if not last:
                words.append("")
            words[-1] += t
        last = linked
    return words


@pytest.mark.parametrize("runs", [[deck_run("our site", link=True)],
                                  [deck_run("our ", bold=True, link=True), deck_run("site", link=True)]],
                         ids=["one run", "two runs"])
def test_a_slides_link_keeps_its_words_or_the_edit_is_refused_by_name(sellbox, ws, runs):
    source = build_deck(ws / "source.pptx", [deck_run("Visit "), *runs, deck_run(" today.")])
    before = source.read_bytes()
    for i, (position, old, new, words) in enumerate(POSITIONS):
        out = ws / f"out-{i}.pptx"
        r = apply(sellbox, ws, source, out, old, new)
        if words is None:
            assert "a link (a:hlinkClick)" in error_of(r)["message"], (position, r.stdout)
            assert not out.exists() and source.read_bytes() == before, position
            continue
        data_of(r)
        [(text, after)] = deck_paragraphs(out)
        assert (text, linked_words(after)) == (SENTENCE.replace(old, new, 1), [words]), position


# (old, new, the paragraph's runs after the edit as (text, bold), empty runs left out)
FORMATTING = [
    ("Normal bold", "Normal bolder", [("Normal ", False), ("bolder", True), (" tail", False)]),
    ("bold tail", "bolder tail", [("Normal ", False), ("bolder", True), (" tail", False)]),
    ("Normal bold", "Plain bold", [("Plain ", False), ("bold", True), (" tail", False)]),
    ("bold tail", "bold end", [("Normal ", False), ("bold", True), (" end", False)]),
    ("Normal bold tail", "Normal big tail", [("Normal ", False), ("big", True), (" tail", False)]),
]


@pytest.mark.parametrize("road", ["docx", "pptx"])
@pytest.mark.parametrize("old,new,runs", FORMATTING, ids=[f"{o} to {n}" for o, n, _ in FORMATTING])
def test_words_an_edit_keeps_keep_their_formatting(sellbox, ws, road, old, new, runs):
    if road == "docx":
        source = ws / "source.docx"
        build_docx(source, [run("Normal "), run("bold", bold=True), run(" tail")])
    else:
        source = build_deck(ws / "source.pptx", [deck_run("Normal "), deck_run("bold", bold=True), deck_run(" tail")])
    out = ws / ("out." + road)
    data_of(apply(sellbox, ws, source, out, old, new))
    if road == "docx":
        after = [(r.text, bool(r.bold)) for r in docx.Document(str(out)).paragraphs[0].runs]
    else:
        after = [(t, b) for t, b, _ in deck_paragraphs(out)[0][1]]
    assert [r for r in after if r[0]] == runs


# (case, old, new, the paragraph after the edit) over "First line<break>Second line" and "Col B"
BREAKS = [
    ("a break in both", "line\nSecond", "row\nSecond", "First row\nSecond line"),
    ("a break in both, changed around it", "First line\nSecond line", "First row\nSecond row",
     "First row\nSecond row"),
    ("a break in old", "line\nSecond", "line Second", "First line Second line"),
    ("another break in text", "line\nSecond", "line\tSecond", "First line\tSecond line"),
    ("a break in text", "Col B", "Col\nB", "Col\nB"),
    ("a tab in text", "Col B", "Col\tB", "Col\tB"),
    ("breaks and tabs in text", "Col B", "A\tB\nC\tD", "A\tB\nC\tD"),
]


@pytest.mark.parametrize("road", ["docx", "pptx"])
@pytest.mark.parametrize("case,old,new,after", BREAKS, ids=[b[0] for b in BREAKS])
def test_a_break_or_tab_is_an_element_of_the_document(sellbox, ws, road, case, old, new, after):
    if road == "docx":
        source = ws / "source.docx"
        d = docx.Document()
        p = d.add_paragraph("First line")
        p.runs[0].add_break()
        p.runs[0].add_text("Second line")
        d.add_paragraph("Col B")
        d.save(source)
    else:
        source = build_deck(ws / "source.pptx", [deck_run("First line"), DECK_BREAK, deck_run("Second line")],
                            [deck_run("Col B")])
    out = ws / ("out." + road)
    data_of(apply(sellbox, ws, source, out, old, new))
    want = ["First line\nSecond line", "Col B"]
    want[0 if "line" in old else 1] = after
    if road == "docx":
        body = docx.Document(str(out))
        # A line feed or tab is a w:br or w:tab, never a character of a run's text.
        for t in body.element.body.iter(w("t")):
            assert not {"\n", "\t"} & set(t.text or ""), etree.tostring(t)
        assert [shown(p._p) for p in body.paragraphs] == want
        assert read_paragraphs(sellbox, ws, out) == want
        text = office_texts([out], ws / "office")[out]
        assert [line for line in text.splitlines() if line.strip()] == "\n".join(want).split("\n")
    else:
        # A slide has no tab element: its tab stays a character of the run's text.
        assert [text for text, _ in deck_paragraphs(out)] == want
        assert data_of(docs(sellbox, ws, "read", "--file", out.name))["markdown"].split("\n\n")[1] == "\n".join(want)
    assert data_of(docs(sellbox, ws, "validate", "--file", out.name))["valid"] is True


def test_a_value_bound_to_several_controls_is_edited_in_all_or_refused_naming_the_others(sellbox, ws):
    source = ws / "source.docx"
    d = docx.Document()
    d.core_properties.title = "Q3 plan"
    p = d.add_paragraph("Title: ")
    p._p.append(parse_xml(bound("title", run("Q3 plan"))))
    header = d.sections[0].header.paragraphs[0]
    header._p.append(parse_xml(bound("title", run("Q3 plan"))))
    d.save(source)
    before = source.read_bytes()
    out = ws / "out.docx"
    message = error_of(apply(sellbox, ws, source, out, "Q3 plan", "Q4 budget"))["message"]
    assert "word/header1.xml showing \"Q3 plan\"" in message and "dc:title" in message, message
    assert not out.exists() and source.read_bytes() == before
    data_of(apply(sellbox, ws, source, out, "Q3 plan", "Q4 budget", replace_all=True))
    edited = docx.Document(str(out))
    assert edited.core_properties.title == "Q4 budget"
    assert [shown(p._p) for p in edited.paragraphs] == ["Title: Q4 budget"]
    assert shown(edited.sections[0].header.paragraphs[0]._p) == "Q4 budget"


def test_a_tracked_move_is_refused_as_itself(sellbox, ws):
    source = ws / "source.docx"
    build_docx(source, [run("Kept "), f'<w:moveTo {W} w:id="3" w:author="Ann" w:date="2024-01-01T00:00:00Z">'
                                      f'{run("moved words")}</w:moveTo>'])
    message = error_of(apply(sellbox, ws, source, ws / "out.docx", "moved", "x"))["message"]
    assert "(w:moveTo)" in message and "w:ins" not in message, message
