"""What a slide draws besides its shapes: a SmartArt diagram's text (from
its drawing part, else its data part) and a chart's titles are read after
the slide's own text; a diagram or chart whose part the package lacks is
named as passed over, never read as complete; a hidden slide is marked.
The deck is built here from minimal parts."""

import hashlib
import json
import zipfile

import pytest

from docs_support import data_of, docs, write_deck

A = "http://schemas.openxmlformats.org/drawingml/2006/main"
P = "http://schemas.openxmlformats.org/presentationml/2006/main"
R = "http://schemas.openxmlformats.org/officeDocument/2006/relationships"
DGM = "http://schemas.openxmlformats.org/drawingml/2006/diagram"
DSP = "http://schemas.microsoft.com/office/drawing/2008/diagram"
C = "http://schemas.openxmlformats.org/drawingml/2006/chart"
PKG = "http://schemas.openxmlformats.org/package/2006/relationships"
DRAWING_TYPE = "http://schemas.microsoft.com/office/2007/relationships/diagramDrawing"


def text_shape(text):
    return (f'<p:sp><p:nvSpPr><p:cNvPr id="2" name="T"/><p:cNvSpPr/><p:nvPr/></p:nvSpPr><p:spPr/>'
            f'<p:txBody><a:bodyPr/><a:p><a:r><a:t>{text}</a:t></a:r></a:p></p:txBody></p:sp>')


def diagram_frame(rid):
    return (f'<p:graphicFrame><p:nvGraphicFramePr><p:cNvPr id="3" name="Diagram"/><p:cNvGraphicFramePr/><p:nvPr/>'
            f'</p:nvGraphicFramePr><p:xfrm/><a:graphic><a:graphicData uri="{DGM}"><dgm:relIds xmlns:dgm="{DGM}" '
            f'r:dm="{rid}" r:lo="{rid}lo" r:qs="{rid}qs" r:cs="{rid}cs"/></a:graphicData></a:graphic></p:graphicFrame>')


def chart_frame(rid):
    return (f'<p:graphicFrame><p:nvGraphicFramePr><p:cNvPr id="4" name="Chart"/><p:cNvGraphicFramePr/><p:nvPr/>'
            f'</p:nvGraphicFramePr><p:xfrm/><a:graphic><a:graphicData uri="{C}"><c:chart xmlns:c="{C}" '
            f'r:id="{rid}"/></a:graphicData></a:graphic></p:graphicFrame>')


def slide(frames, hidden=False):
    show = ' show="0"' if hidden else ""
    return (f'<?xml version="1.0" encoding="UTF-8"?><p:sld xmlns:a="{A}" xmlns:p="{P}" xmlns:r="{R}"{show}>'
            f'<p:cSld><p:spTree><p:nvGrpSpPr><p:cNvPr id="1" name=""/><p:cNvGrpSpPr/><p:nvPr/></p:nvGrpSpPr>'
            f'<p:grpSpPr/>{"".join(frames)}</p:spTree></p:cSld></p:sld>')


def rels(*entries):
    body = "".join(f'<Relationship Id="{rid}" Type="{kind}" Target="{target}"/>' for rid, kind, target in entries)
    return f'<?xml version="1.0" encoding="UTF-8"?><Relationships xmlns="{PKG}">{body}</Relationships>'


def data_part(points, drawing_rid=None):
    """A diagram's data model: a document point, then one point per text."""
    pts = f'<dgm:pt modelId="0" type="doc"><dgm:prSet/><dgm:spPr/><dgm:t><a:bodyPr/><a:p><a:endParaRPr/></a:p></dgm:t></dgm:pt>'
    for i, text in enumerate(points, 1):
        pts += (f'<dgm:pt modelId="{i}"><dgm:prSet/><dgm:spPr/><dgm:t><a:bodyPr/><a:lstStyle/>'
                f'<a:p><a:r><a:rPr lang="en-US"/><a:t>{text}</a:t></a:r></a:p></dgm:t></dgm:pt>')
    ext = (f'<dgm:extLst><a:ext uri="http://schemas.microsoft.com/office/drawing/2008/diagram"><dsp:dataModelExt '
           f'xmlns:dsp="{DSP}" relId="{drawing_rid}" minVer="http://schemas.openxmlformats.org/drawingml/2006/diagram"/>'
           f'</a:ext></dgm:extLst>') if drawing_rid else ""
    return (f'<?xml version="1.0" encoding="UTF-8"?><dgm:dataModel xmlns:dgm="{DGM}" xmlns:a="{A}">'
            f'<dgm:ptLst>{pts}</dgm:ptLst><dgm:cxnLst/><dgm:bg/><dgm:whole/>{ext}</dgm:dataModel>')


def drawing_part(texts):
    shapes = "".join(f'<dsp:sp modelId="{{{i}}}"><dsp:nvSpPr><dsp:cNvPr id="0" name=""/><dsp:cNvSpPr/></dsp:nvSpPr>'
                     f'<dsp:spPr/><dsp:txBody><a:bodyPr/><a:lstStyle/><a:p><a:r><a:t>{t}</a:t></a:r></a:p>'
                     f'</dsp:txBody></dsp:sp>' for i, t in enumerate(texts))
    return (f'<?xml version="1.0" encoding="UTF-8"?><dsp:drawing xmlns:dsp="{DSP}" xmlns:a="{A}">'
            f'<dsp:spTree><dsp:nvGrpSpPr><dsp:cNvPr id="0" name=""/><dsp:cNvGrpSpPr/></dsp:nvGrpSpPr><dsp:grpSpPr/>'
            f'{shapes}</dsp:spTree></dsp:drawing>')


def chart_part(title, axis):
    def rich(text):
        return (f'<c:title><c:tx><c:rich><a:bodyPr/><a:p><a:r><a:t>{text}</a:t></a:r></a:p></c:rich></c:tx>'
                f'<c:overlay val="0"/></c:title>')
    cached = (f'<c:title><c:tx><c:strRef><c:f>Sheet1!$A$1</c:f><c:strCache><c:ptCount val="1"/><c:pt idx="0">'
              f'<c:v>{axis}</c:v></c:pt></c:strCache></c:strRef></c:tx></c:title>')
    return (f'<?xml version="1.0" encoding="UTF-8"?><c:chartSpace xmlns:c="{C}" xmlns:a="{A}"><c:chart>{rich(title)}'
            f'<c:plotArea><c:barChart><c:ser><c:tx><c:v>Series not a title</c:v></c:tx></c:ser></c:barChart>'
            f'<c:valAx>{cached}</c:valAx></c:plotArea></c:chart></c:chartSpace>')


def deck(path, missing_diagram=False):
    slide_rels = "ppt/slides/_rels/"
    parts = {
        # Own text, then a diagram whose drawing part holds the drawn text (the data part's words differ,
        # as a program's own drawing may).
        "ppt/slides/slide1.xml": slide([text_shape("Plan"), diagram_frame("rId2")]),
        slide_rels + "slide1.xml.rels": rels(("rId2", f"{R}/diagramData", "../diagrams/data1.xml"),
                                             ("rId6", DRAWING_TYPE, "../diagrams/drawing1.xml")),
        "ppt/diagrams/data1.xml": data_part(["Research (data)", "Launch (data)"], drawing_rid="rId6"),
        "ppt/diagrams/drawing1.xml": drawing_part(["Research", "Launch"]),
        # Hidden; a diagram saved without a drawing part: its data's text.
        "ppt/slides/slide2.xml": slide([text_shape("Backup"), diagram_frame("rId2")], hidden=True),
        slide_rels + "slide2.xml.rels": rels(("rId2", f"{R}/diagramData", "../diagrams/data2.xml")),
        "ppt/diagrams/data2.xml": data_part(["Ship", "Review"]),
        # A chart: its title and its axis title taken from a cell; the series name is no title.
        "ppt/slides/slide3.xml": slide([text_shape("Results"), chart_frame("rId3")]),
        slide_rels + "slide3.xml.rels": rels(("rId3", f"{R}/chart", "../charts/chart1.xml")),
        "ppt/charts/chart1.xml": chart_part("Sales by region", "Units"),
    }
    if missing_diagram:
        parts["ppt/slides/slide4.xml"] = slide([text_shape("Org"), diagram_frame("rId2")])
        parts[slide_rels + "slide4.xml.rels"] = rels(("rId2", f"{R}/diagramData", "../diagrams/data9.xml"))
    listed = [(f"rId{i}", f"slides/slide{i}.xml") for i in range(1, 5 if missing_diagram else 4)]
    return write_deck(path, listed, parts)


READ = ["Plan", "Research", "Launch", "Backup", "Ship", "Review", "Results", "Sales by region", "Units"]


def test_diagram_text_and_chart_titles_follow_the_slide_text(sellbox, tmp_path):
    deck(tmp_path / "d.pptx")
    md = data_of(docs(sellbox, tmp_path, "read", "--file", "d.pptx", "--format", "json"))["markdown"]
    assert md.split("\n\n") == ["## 幻灯片 1", "Plan\nResearch\nLaunch", "## 幻灯片 2（隐藏）", "Backup\nShip\nReview",
                                "## 幻灯片 3", "Results\nSales by region\nUnits"], md
    assert "(data)" not in md and "Series not a title" not in md
    inspect = data_of(docs(sellbox, tmp_path, "inspect", "--file", "d.pptx", "--format", "json"))
    pptx = inspect["pptx"]
    assert (pptx["diagram_count"], pptx["chart_count"], pptx["hidden_slides"], pptx["passed_over"]) == (2, 1, [2], [])
    assert pptx["text_line_count"] == len(READ) and pptx["needs_ocr"] is False
    assert "needs_ocr" not in inspect["summary"]
    slide = data_of(docs(sellbox, tmp_path, "extract", "--file", "d.pptx", "--slide", "1", "--format", "json"))
    assert slide["content"].split("\n") == ["Plan", "Research", "Launch"]


def test_a_diagram_whose_part_is_missing_is_named_as_passed_over(sellbox, tmp_path):
    deck(tmp_path / "d.pptx", missing_diagram=True)
    named = "slide 4: diagram ppt/diagrams/data9.xml (its part is not in the package)"
    inspect = data_of(docs(sellbox, tmp_path, "inspect", "--file", "d.pptx", "--format", "json"))
    assert inspect["pptx"]["passed_over"] == [named]
    # Not complete: what was passed over needs a visual reading.
    assert inspect["pptx"]["needs_ocr"] is True and inspect["summary"]["needs_ocr"] is True
    md = data_of(docs(sellbox, tmp_path, "read", "--file", "d.pptx", "--format", "json"))["markdown"]
    assert md.endswith("## 未读取的内容\n\n- " + named), md
    validated = data_of(docs(sellbox, tmp_path, "validate", "--file", "d.pptx", "--format", "json"))
    assert validated["valid"] is True
    assert [(w["type"], w["value"]) for w in validated["warnings"]] == [("pptx_content_passed_over", "1")]
    assert named in validated["warnings"][0]["message"]


def table_frame(cells):
    row = "".join(f"<a:tc><a:txBody><a:bodyPr/><a:p><a:r><a:t>{c}</a:t></a:r></a:p></a:txBody></a:tc>" for c in cells)
    grid = '<a:gridCol w="100"/>' * len(cells)
    return (f'<p:graphicFrame><p:nvGraphicFramePr><p:cNvPr id="4" name="Table"/><p:cNvGraphicFramePr/><p:nvPr/>'
            f'</p:nvGraphicFramePr><p:xfrm/><a:graphic><a:graphicData uri="{A}/table"><a:tbl><a:tblGrid>'
            f'{grid}</a:tblGrid><a:tr h="10">{row}</a:tr></a:tbl></a:graphicData>'
            f'</a:graphic></p:graphicFrame>')


@pytest.mark.parametrize("old,words", [
    ("Research", "lies in a diagram (SmartArt) (ppt/diagrams/"),
    ("Ship", "lies in a diagram (SmartArt) (ppt/diagrams/data2.xml), which read shows but apply does not edit"),
    ("Sales by region", "lies in a chart (ppt/charts/chart1.xml)"),
    ("Units", "lies in a chart (ppt/charts/chart1.xml)"),
    ("Alpha\nBeta", "in ppt/slides/slide4.xml runs across the end of a paragraph or of a table's cell"),
    ("North\nSouth", "in ppt/slides/slide4.xml runs across the end of a paragraph or of a table's cell"),
    ("Nowhere", "replace_text target text not found"),
])
def test_an_edit_of_text_read_shows_but_no_edit_rewrites_is_refused_by_its_reason(sellbox, tmp_path, old, words):
    deck(tmp_path / "d.pptx", missing_diagram=True)
    # Slide 4 instead: two paragraphs in one shape and a row of two cells.
    with zipfile.ZipFile(tmp_path / "d.pptx") as z:
        parts = {n: z.read(n) for n in z.namelist()}
    parts["ppt/slides/slide4.xml"] = slide([text_shape("Alpha</a:t></a:r></a:p><a:p><a:r><a:t>Beta"),
                                            table_frame(["North", "South"])]).encode()
    parts.pop("ppt/slides/_rels/slide4.xml.rels")
    with zipfile.ZipFile(tmp_path / "d.pptx", "w") as z:
        for n, b in parts.items():
            z.writestr(n, b)
    md = data_of(docs(sellbox, tmp_path, "read", "--file", "d.pptx"))["markdown"]
    assert "Alpha\nBeta\nNorth\nSouth" in md, md
    digest = hashlib.sha256((tmp_path / "d.pptx").read_bytes()).hexdigest()
    (tmp_path / "p.json").write_text(json.dumps({"version": "docs-plan/v1", "source_sha256": digest, "operations": [
        {"op": "replace_text", "old": old, "text": "x"}]}))
    r = docs(sellbox, tmp_path, "apply", "--file", "d.pptx", "--plan", "p.json", "--out", "out.pptx")
    assert r.returncode != 0 and words in json.loads(r.stdout)["error"]["message"], r.stdout
    assert not (tmp_path / "out.pptx").exists()
