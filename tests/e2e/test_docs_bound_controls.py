"""Content controls bound to a store (w:dataBinding): a word processor shows
the value the binding selects, so an edit of the control's text writes that
value as well, or is refused naming it. Documents are built here with
python-docx; LibreOffice's text export shows what a word processor shows."""

import zipfile

import docx
import pytest
from docx.oxml import parse_xml

from docs_support import data_of, docs, error_of, plan_file
from e2e_support import office_convert

W = 'xmlns:w="http://schemas.openxmlformats.org/wordprocessingml/2006/main"'
CORE = "{6C3C8BC8-F283-45AE-878A-BAB7291924A1}"
PREFIXES = ("xmlns:ns0='http://purl.org/dc/elements/1.1/' "
            "xmlns:ns1='http://schemas.openxmlformats.org/package/2006/metadata/core-properties'")


def bound(content, prop="subject", store=CORE):
    return (f'<w:sdt {W}><w:sdtPr><w:dataBinding w:prefixMappings="{PREFIXES}" '
            f'w:xpath="/ns1:coreProperties[1]/ns0:{prop}[1]" w:storeItemID="{store}"/><w:text/></w:sdtPr>'
            f'<w:sdtContent>{content}</w:sdtContent></w:sdt>')


def build(path, stored):
    """Before / a block control bound to the subject / "Title: " and a run
    control bound to the title / After. The controls hold "Old subtitle" and
    "Q3 plan"; the store holds them when `stored`, else no subject and an
    empty title (<dc:title/>), as a document whose store was never filled."""
    d = docx.Document()
    d.add_paragraph("Before")
    if stored:
        d.core_properties.subject, d.core_properties.title = "Old subtitle", "Q3 plan"
    d.paragraphs[-1]._p.addnext(parse_xml(bound("<w:p><w:r><w:t>Old subtitle</w:t></w:r></w:p>")))
    p = d.add_paragraph("Title: ")
    p._p.append(parse_xml(bound(f"<w:r {W}><w:t>Q3 plan</w:t></w:r>", prop="title")))
    d.add_paragraph("After")
    d.save(path)
    core = zipfile.ZipFile(path).read("docProps/core.xml").decode()
    assert ("<dc:subject>" in core) == stored and ("<dc:title/>" in core) != stored, core


def office_lines(ws, path):
    text = (office_convert(path, "txt", ws / ("office-" + path.stem)) / (path.stem + ".txt")).read_text(
        encoding="utf-8-sig")
    return [line for line in text.splitlines() if line.strip()]


def apply(sellbox, ws, source, old, new):
    out = ws / "out.docx"
    r = docs(sellbox, ws, "apply", "--file", source.name, "--plan",
             str(plan_file(ws, source, [{"op": "replace_text", "old": old, "text": new}])), "--out", out.name)
    return r, out


@pytest.mark.parametrize("stored", [True, False], ids=["store filled", "store empty"])
@pytest.mark.parametrize("old,new,subject,title", [
    ("Old", "New", "New subtitle", "Q3 plan"),
    ("Q3 plan", "Q4 budget", "Old subtitle", "Q4 budget"),
], ids=["block control", "run control"])
def test_an_edit_of_a_bound_control_writes_the_property_it_shows(sellbox, ws, stored, old, new, subject, title):
    source = ws / "source.docx"
    build(source, stored)
    r, out = apply(sellbox, ws, source, old, new)
    data_of(r)
    props = docx.Document(str(out)).core_properties
    block = old == "Old"
    # An empty store gains only the property the edit wrote.
    assert (props.subject, props.title) == ((subject, title) if stored else
                                            (subject if block else "", "" if block else title))
    shows = office_lines(ws, out)
    assert shows[0] == "Before" and shows[-1] == "After"
    # The control a word processor fills from the edited property shows the edit.
    assert (subject if block else "Title: " + title) in shows


@pytest.mark.parametrize("store,old,words", [
    ("{11111111-2222-3333-4444-555555555555}", "Old",
     'lies in a content control bound to the value dc:subject in the custom XML part with store item ID'),
    (CORE, "eOld", "crosses the edge of a content control bound to the document property dc:subject in "
                   "docProps/core.xml"),
], ids=["a custom store", "across its edge"])
def test_an_edit_a_bound_control_cannot_show_is_refused_naming_its_property(sellbox, ws, store, old, words):
    source = ws / "source.docx"
    d = docx.Document()
    d.add_paragraph("Before")
    d.paragraphs[-1]._p.append(parse_xml(bound(f"<w:r {W}><w:t>Old subtitle</w:t></w:r>", store=store)))
    d.save(source)
    before = source.read_bytes()
    r, out = apply(sellbox, ws, source, old, "x")
    assert words in error_of(r)["message"]
    assert not out.exists() and source.read_bytes() == before
