"""A DOCX read as a word processor shows it and edited where the read found
the text: a text box once, after the paragraph that anchors it, with both of
its stored alternatives edited alike; breaks and tabs kept, so no words run
together; a field's result refused by name when the text crosses it. Each
document is built here with python-docx and read back by it and, where it is
installed, by LibreOffice."""

import copy
import zipfile

import docx
import pytest
from docx.oxml import parse_xml

from docs_support import data_of, docs, error_of, plan_file
from e2e_support import office, office_convert

NS = ('xmlns:w="http://schemas.openxmlformats.org/wordprocessingml/2006/main" '
      'xmlns:mc="http://schemas.openxmlformats.org/markup-compatibility/2006" '
      'xmlns:wps="http://schemas.microsoft.com/office/word/2010/wordprocessingShape" '
      'xmlns:wp="http://schemas.openxmlformats.org/drawingml/2006/wordprocessingDrawing" '
      'xmlns:a="http://schemas.openxmlformats.org/drawingml/2006/main" '
      'xmlns:v="urn:schemas-microsoft-com:vml"')


def box_run(text):
    """A run anchoring a text box as current writers save it: the box in the
    Choice (a shape) and again in the Fallback (a VML picture)."""
    content = f'<w:txbxContent><w:p><w:r><w:t>{text}</w:t></w:r></w:p></w:txbxContent>'
    return parse_xml(
        f'<w:r {NS}><mc:AlternateContent><mc:Choice Requires="wps"><w:drawing><wp:anchor distT="0" distB="0" '
        'distL="0" distR="0" simplePos="0" relativeHeight="1" behindDoc="0" locked="0" layoutInCell="1" '
        'allowOverlap="1"><wp:simplePos x="0" y="0"/><wp:positionH relativeFrom="column"><wp:posOffset>0'
        '</wp:posOffset></wp:positionH><wp:positionV relativeFrom="paragraph"><wp:posOffset>0</wp:posOffset>'
        '</wp:positionV><wp:extent cx="1828800" cy="457200"/><wp:wrapSquare wrapText="bothSides"/>'
        '<wp:docPr id="1" name="Box 1"/><a:graphic><a:graphicData '
        'uri="http://schemas.microsoft.com/office/word/2010/wordprocessingShape"><wps:wsp><wps:spPr><a:xfrm>'
        '<a:off x="0" y="0"/><a:ext cx="1828800" cy="457200"/></a:xfrm><a:prstGeom prst="rect"><a:avLst/>'
        f'</a:prstGeom></wps:spPr><wps:txbx>{content}</wps:txbx><wps:bodyPr/></wps:wsp></a:graphicData>'
        '</a:graphic></wp:anchor></w:drawing></mc:Choice><mc:Fallback><w:pict><v:shape style="width:144pt;'
        f'height:36pt"><v:textbox>{content}</v:textbox></v:shape></w:pict></mc:Fallback></mc:AlternateContent></w:r>')


def field_runs(instruction, result):
    runs = [f'<w:r {NS}><w:fldChar w:fldCharType="begin"/></w:r>',
            f'<w:r {NS}><w:instrText xml:space="preserve"> {instruction} </w:instrText></w:r>',
            f'<w:r {NS}><w:fldChar w:fldCharType="separate"/></w:r>', f'<w:r {NS}><w:t>{result}</w:t></w:r>',
            f'<w:r {NS}><w:fldChar w:fldCharType="end"/></w:r>']
    return [parse_xml(r) for r in runs]


@pytest.fixture
def letter(ws):
    """Outer text anchoring a box; breaks, a tab and a carriage return; a
    PAGE field inside a sentence; a merge field after a greeting."""
    d = docx.Document()
    p = d.add_paragraph("Outer ")
    p._p.append(box_run("Box text"))
    p.add_run("text")
    p = d.add_paragraph("Line A")
    run = p.runs[0]
    run.add_break()
    run.add_text("Line B")
    run.add_tab()
    run.add_text("Tabbed")
    run._r.append(parse_xml(f'<w:cr {NS}/>'))
    run.add_text("After CR")
    p = d.add_paragraph("Page number: ")
    for r in field_runs("PAGE", "7"):
        p._p.append(r)
    p.add_run(" of the report")
    p = d.add_paragraph("Dear ")
    for r in field_runs("MERGEFIELD FirstName", "«FirstName»"):
        p._p.append(r)
    d.add_paragraph("Next para")
    path = ws / "letter.docx"
    d.save(path)
    return path


SHOWN = ["Outer text", "Box text", "Line A\nLine B\tTabbed\nAfter CR", "Page number: 7 of the report",
         "Dear «FirstName»", "Next para"]


def test_every_view_shows_the_body_as_a_word_processor_does(sellbox, ws, letter):
    markdown = data_of(docs(sellbox, ws, "read", "--file", letter.name))["markdown"]
    assert markdown == "## 文档内容\n\n" + "\n\n".join(SHOWN)
    chunk = data_of(docs(sellbox, ws, "chunk", "--file", letter.name))["chunks"][0]
    content = data_of(docs(sellbox, ws, "extract", "--file", letter.name, "--target", chunk["id"]))["content"]
    assert content.count("Box text") == 1 and "Outer text" in content and "Line A\nLine B\tTabbed" in content
    # python-docx shows the paragraphs' own text (boxes aside) with the same breaks and tabs.
    peer = [p.text for p in docx.Document(letter).paragraphs]
    assert peer == [s for s in SHOWN if s != "Box text"]
    if office():
        text = (office_convert(letter, "txt", ws / "office") / "letter.txt").read_text(encoding="utf-8-sig")
        assert "Outer text" in text.splitlines() and "Line B\tTabbed" in text


def test_an_edit_changes_every_alternative_and_finds_text_across_breaks(sellbox, ws, letter):
    ops = [{"op": "replace_text", "old": "Box text", "text": "New box"},
           {"op": "replace_text", "old": "Line B\tTabbed\nAfter", "text": "Joined"}]
    data_of(docs(sellbox, ws, "apply", "--file", letter.name, "--plan", str(plan_file(ws, letter, ops)),
                 "--out", "out.docx"))
    body = zipfile.ZipFile(ws / "out.docx").read("word/document.xml").decode()
    assert body.count("New box") == 2 and "Box text" not in body
    assert [p.text for p in docx.Document(ws / "out.docx").paragraphs][1] == "Line A\nJoined CR"
    markdown = data_of(docs(sellbox, ws, "read", "--file", "out.docx"))["markdown"]
    assert "Outer text\n\nNew box\n\nLine A\nJoined CR" in markdown
    assert data_of(docs(sellbox, ws, "validate", "--file", "out.docx"))["valid"] is True


def test_alternatives_that_differ_are_not_edited_apart(sellbox, ws, letter):
    d = docx.Document(letter)
    run = d.paragraphs[0]._p.findall(".//{http://schemas.openxmlformats.org/markup-compatibility/2006}Fallback")[0]
    texts = run.findall(".//{http://schemas.openxmlformats.org/wordprocessingml/2006/main}t")
    texts[0].text = "Box text and Box text"
    d.save(ws / "odd.docx")
    before = (ws / "odd.docx").read_bytes()
    ops = [{"op": "replace_text", "old": "Box text", "text": "x"}]
    err = error_of(docs(sellbox, ws, "apply", "--file", "odd.docx", "--plan", str(plan_file(ws, ws / "odd.docx", ops)),
                        "--out", "out.docx"))
    assert "several alternatives" in err["message"] and "replace_all" in err["message"], err
    assert not (ws / "out.docx").exists() and (ws / "odd.docx").read_bytes() == before
    ops[0]["replace_all"] = True
    data_of(docs(sellbox, ws, "apply", "--file", "odd.docx", "--plan", str(plan_file(ws, ws / "odd.docx", ops)),
                 "--out", "out.docx"))
    assert "Box text" not in zipfile.ZipFile(ws / "out.docx").read("word/document.xml").decode()


@pytest.mark.parametrize("old,field", [("number: 7", "PAGE"), ("7 of", "PAGE"), ("Dear «FirstName»", "MERGEFIELD")])
def test_text_that_crosses_a_fields_result_is_refused_by_the_field(sellbox, ws, letter, old, field):
    ops = [{"op": "replace_text", "old": old, "text": "x"}]
    err = error_of(docs(sellbox, ws, "apply", "--file", letter.name, "--plan", str(plan_file(ws, letter, ops)),
                        "--out", "out.docx"))
    assert f"crosses the result of the {field} field" in err["message"], err
    assert not (ws / "out.docx").exists()


def test_a_field_in_a_fields_instruction_shows_only_the_outer_result(sellbox, ws):
    d = docx.Document()
    p = d.add_paragraph()
    runs = field_runs("IF", "RESULT")
    inner = field_runs("MERGEFIELD X", "xx")
    # The inner field stands in the outer one's instruction, before its comparison.
    for r in runs[:2] + inner + [parse_xml(f'<w:r {NS}><w:instrText xml:space="preserve"> = "y" "a" "b" '
                                           '</w:instrText></w:r>')] + runs[2:]:
        p._p.append(copy.deepcopy(r))
    d.save(ws / "nested.docx")
    markdown = data_of(docs(sellbox, ws, "read", "--file", "nested.docx"))["markdown"]
    assert markdown == "## 文档内容\n\nRESULT"
    if office():
        text = (office_convert(ws / "nested.docx", "txt", ws / "office") / "nested.txt").read_text(encoding="utf-8-sig")
        assert "xx" not in text, text
