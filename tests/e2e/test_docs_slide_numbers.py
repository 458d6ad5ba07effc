"""Every slide of a deck under one number in every view: read's headings,
chunk ids, extract --slide, inspect's count and hidden marks. Decks are built
here with slides that hold no text, or are hidden, first, in the middle and
last."""

import hashlib
import json

import pytest

from docs_support import data_of, docs, error_of, write_deck

A_NS = "http://schemas.openxmlformats.org/drawingml/2006/main"
P_NS = "http://schemas.openxmlformats.org/presentationml/2006/main"
R_NS = "http://schemas.openxmlformats.org/officeDocument/2006/relationships"


def slide_xml(text, hidden=False):
    show = ' show="0"' if hidden else ""
    body = (f'<p:sp><p:txBody><a:bodyPr/><a:p><a:r><a:t>{text}</a:t></a:r></a:p></p:txBody></p:sp>'
            if text else '<p:pic><p:nvPicPr><p:cNvPr id="2" name="Picture"/></p:nvPicPr></p:pic>')
    return (f'<?xml version="1.0" encoding="UTF-8"?><p:sld xmlns:a="{A_NS}" xmlns:p="{P_NS}" xmlns:r="{R_NS}"'
            f'{show}><p:cSld><p:spTree>{body}</p:spTree></p:cSld></p:sld>')


# T: a slide with text; P: a picture only; H: hidden, with text.
@pytest.mark.parametrize("layout", ["PTT", "TPT", "TTP", "HTP", "THT", "TPH", "PPTHP"])
def test_views_agree_on_every_slide_number(sellbox, ws, layout):
    listed, parts = [], {}
    for n, kind in enumerate(layout, 1):
        listed.append((f"rId{n + 1}", f"slides/slide{n}.xml"))
        parts[f"ppt/slides/slide{n}.xml"] = slide_xml("" if kind == "P" else f"Slide {n} words", kind == "H")
    write_deck(ws / "d.pptx", listed, parts)
    inspected = data_of(docs(sellbox, ws, "inspect", "--file", "d.pptx"))["pptx"]
    assert inspected["slide_count"] == len(layout)
    assert inspected["hidden_slides"] == [n for n, k in enumerate(layout, 1) if k == "H"]
    md = data_of(docs(sellbox, ws, "read", "--file", "d.pptx"))["markdown"]
    want = []
    for n, kind in enumerate(layout, 1):
        want += [f"## 幻灯片 {n}" + ("（隐藏）" if kind == "H" else ""),
                 "（无文本）" if kind == "P" else f"Slide {n} words"]
    assert md.split("\n\n") == want
    chunks = data_of(docs(sellbox, ws, "chunk", "--file", "d.pptx"))["chunks"]
    texted = [n for n, k in enumerate(layout, 1) if k != "P"]
    assert [(c["id"], c["line_start"]) for c in chunks] == [(f"slide_{n}", n) for n in texted]
    # A hidden slide's chunk and extract say so; a shown one's carry no mark.
    assert [c.get("hidden", False) for c in chunks] == [layout[n - 1] == "H" for n in texted]
    for n, kind in enumerate(layout, 1):
        args = ("extract", "--file", "d.pptx", "--slide", str(n))
        if kind == "P":
            err = error_of(docs(sellbox, ws, *args))
            assert err["subreason"] == "pptx_needs_ocr"
            assert err["message"].endswith(f"pptx slide has no extractable text: {n}")
            continue
        got = data_of(docs(sellbox, ws, *args))
        assert (got["target"], got["content"]) == (f"slide_{n}", f"Slide {n} words")
        assert got.get("hidden", False) == (kind == "H")
        assert data_of(docs(sellbox, ws, "extract", "--file", "d.pptx", "--target", f"slide_{n}"))["content"] == \
            f"Slide {n} words"
    err = error_of(docs(sellbox, ws, "extract", "--file", "d.pptx", "--slide", str(len(layout) + 1)))
    assert err["subreason"] == "extract_slide_not_found"


def test_a_deck_with_macros_reads_and_edits_as_a_deck(sellbox, ws):
    write_deck(ws / "m.pptm", [("rId2", "slides/slide1.xml")], {"ppt/slides/slide1.xml": slide_xml("Macro deck")})
    assert data_of(docs(sellbox, ws, "read", "--file", "m.pptm"))["markdown"] == "## 幻灯片 1\n\nMacro deck"
    assert data_of(docs(sellbox, ws, "extract", "--file", "m.pptm", "--slide", "1"))["content"] == "Macro deck"
    assert data_of(docs(sellbox, ws, "inspect", "--file", "m.pptm"))["pptx"]["slide_count"] == 1
    plan = {"version": "docs-plan/v1", "source_sha256": hashlib.sha256((ws / "m.pptm").read_bytes()).hexdigest(),
            "operations": [{"op": "replace_text", "old": "Macro", "text": "Edited"}]}
    (ws / "plan.json").write_text(json.dumps(plan))
    data_of(docs(sellbox, ws, "apply", "--file", "m.pptm", "--plan", "plan.json", "--out", "out.pptm"))
    assert data_of(docs(sellbox, ws, "read", "--file", "out.pptm"))["markdown"] == "## 幻灯片 1\n\nEdited deck"
