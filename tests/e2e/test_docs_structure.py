"""Document structure as a reader of the format sees it: a presentation's
slides in the order its slide list gives (read here with a ZIP reader and a
strict XML parser, following the presentation's relationships), and Markdown
whose code fences hold lines that look like headings, through every docs view
and block edit."""

import hashlib
import json
import posixpath
import zipfile

import pytest
from lxml import etree

from docs_support import data_of, docs, write_deck

P_NS = "http://schemas.openxmlformats.org/presentationml/2006/main"
A_NS = "http://schemas.openxmlformats.org/drawingml/2006/main"
R_NS = "http://schemas.openxmlformats.org/officeDocument/2006/relationships"


def sha(path):
    return hashlib.sha256(path.read_bytes()).hexdigest()


def applied(sellbox, ws, source, operations, out):
    (ws / "plan.json").write_text(json.dumps({"version": "docs-plan/v1", "source_sha256": sha(ws / source),
                                              "operations": operations}))
    d = data_of(docs(sellbox, ws, "apply", "--file", source, "--plan", "plan.json", "--out", out))
    assert d["applied_count"] == len(operations)
    return (ws / out)


# --- Presentations ---------------------------------------------------------

def slide_xml(*texts):
    shapes = "".join(
        f'<p:sp><p:nvSpPr><p:cNvPr id="{i + 2}" name="Text {i}"/><p:cNvSpPr/><p:nvPr/></p:nvSpPr><p:spPr/>'
        f'<p:txBody><a:bodyPr/><a:p><a:r><a:t>{t}</a:t></a:r></a:p></p:txBody></p:sp>' for i, t in enumerate(texts))
    return (f'<?xml version="1.0" encoding="UTF-8" standalone="yes"?>\n<p:sld xmlns:a="{A_NS}" xmlns:p="{P_NS}" '
            f'xmlns:r="{R_NS}"><p:cSld><p:spTree><p:nvGrpSpPr><p:cNvPr id="1" name=""/><p:cNvGrpSpPr/><p:nvPr/>'
            f'</p:nvGrpSpPr><p:grpSpPr/>{shapes}</p:spTree></p:cSld></p:sld>')


# Part name -> texts. The deck shows slide3, slide1, slide2 (its slides were
# moved after they were made); slide4 is a part the deck does not list.
SLIDES = {
    "ppt/slides/slide1.xml": ["Agenda", "Budget review"],
    "ppt/slides/slide2.xml": ["Costs", "Budget cuts"],
    "ppt/slides/slide3.xml": ["Welcome", "Budget year"],
    "ppt/slides/slide4.xml": ["Leftover", "Budget draft"],
}
SHOWN = [("rId7", "slides/slide3.xml"), ("rId2", "slides/slide1.xml"), ("rId3", "/ppt/slides/slide2.xml")]


def reordered_deck(path):
    return write_deck(path, SHOWN, {name: slide_xml(*texts) for name, texts in SLIDES.items()})


def deck_slides(path):
    """The texts of each slide in the order the presentation lists them."""
    with zipfile.ZipFile(path) as z:
        pres = etree.fromstring(z.read("ppt/presentation.xml"))
        rels = etree.fromstring(z.read("ppt/_rels/presentation.xml.rels"))
        targets = {r.get("Id"): r.get("Target") for r in rels}
        out = []
        for sld in pres.iter(f"{{{P_NS}}}sldId"):
            target = targets[sld.get(f"{{{R_NS}}}id")]
            part = target.lstrip("/") if target.startswith("/") else posixpath.normpath(posixpath.join("ppt", target))
            out.append([t.text for t in etree.fromstring(z.read(part)).iter(f"{{{A_NS}}}t")])
        return out


def test_a_reordered_deck_is_read_in_the_order_it_is_shown(sellbox, ws):
    deck = reordered_deck(ws / "deck.pptx")
    shown = deck_slides(deck)
    assert shown[0] == SLIDES["ppt/slides/slide3.xml"]  # part order is not deck order

    md = data_of(docs(sellbox, ws, "read", "--file", "deck.pptx"))["markdown"]
    assert md == "\n\n".join(f"## 幻灯片 {i + 1}\n\n" + "\n".join(texts) for i, texts in enumerate(shown))

    first = data_of(docs(sellbox, ws, "extract", "--file", "deck.pptx", "--slide", "1"))
    assert (first["title"], first["content"]) == (shown[0][0], "\n".join(shown[0]))

    chunks = data_of(docs(sellbox, ws, "chunk", "--file", "deck.pptx"))["chunks"]
    assert [(c["id"], c["title"]) for c in chunks] == [(f"slide_{i + 1}", t[0]) for i, t in enumerate(shown)]

    inspected = data_of(docs(sellbox, ws, "inspect", "--file", "deck.pptx"))
    assert inspected["summary"]["title"] == shown[0][0]
    assert [h["text"] for h in inspected["outline"]] == [t[0] for t in shown]
    assert inspected["pptx"]["slide_count"] == len(shown)
    assert data_of(docs(sellbox, ws, "digest", "--file", "deck.pptx"))["title_guess"]["title"] == shown[0][0]


def test_a_first_only_replacement_edits_the_first_slide_shown(sellbox, ws):
    deck = reordered_deck(ws / "deck.pptx")
    out = applied(sellbox, ws, "deck.pptx", [{"op": "replace_text", "old": "Budget", "text": "Plan"}], "out.pptx")
    want = deck_slides(deck)
    want[0] = [t.replace("Budget", "Plan") for t in want[0]]
    assert deck_slides(out) == want
    # The deck's slide 1 is what the views show first after the edit too.
    assert data_of(docs(sellbox, ws, "extract", "--file", "out.pptx", "--slide", "1"))["content"] == "\n".join(want[0])


# --- Markdown code fences ----------------------------------------------------

GUIDE = """# Guide
intro

## Install
````sh
# fetch it
| not | a table |
|-----|---------|
```
# still code: a shorter run does not close
````
~~~yaml
# a comment
   ~~~~
## Use
run it
   ```
## not a heading
```
## End
| step | done |
|------|------|
| one  | yes  |
bye
"""
OUTLINE = [("h1", 1, "Guide", 1), ("h2", 2, "Install", 4), ("h3", 2, "Use", 15), ("h4", 2, "End", 20)]


def test_headings_inside_code_fences_are_code(sellbox, ws):
    (ws / "guide.md").write_text(GUIDE)
    inspected = data_of(docs(sellbox, ws, "inspect", "--file", "guide.md"))
    assert [(h["id"], h["level"], h["text"], h["line"]) for h in inspected["outline"]] == OUTLINE
    assert inspected["summary"]["chunk_count"] == len(OUTLINE)
    # Only the table outside the fence is a table.
    assert [(t["line"], t["columns"], t["row_count"]) for t in inspected["tables"]] == [(21, ["step", "done"], 1)]
    chunks = data_of(docs(sellbox, ws, "chunk", "--file", "guide.md"))["chunks"]
    assert [(c["id"], c["line_start"], c["line_end"]) for c in chunks] == [
        ("h1", 1, 3), ("h2", 4, 14), ("h3", 15, 19), ("h4", 20, 24)]
    digest = data_of(docs(sellbox, ws, "digest", "--file", "guide.md"))
    assert [h["text"] for h in digest["outline"]] == [h[2] for h in OUTLINE]
    code = data_of(docs(sellbox, ws, "extract", "--file", "guide.md", "--target", "h3"))["content"]
    assert code == "## Use\nrun it\n   ```\n## not a heading\n```"


def fences_balanced(text):
    """Every fence in `text` closes: a run of three or more backticks or
    tildes behind at most three blanks, closed by a run of the same character
    at least as long with nothing after it."""
    open_fence = None
    for line in text.splitlines():
        s = line.lstrip(" ")
        if len(line) - len(s) > 3:
            continue
        for ch in "`~":
            run = len(s) - len(s.lstrip(ch))
            if open_fence is None and run >= 3:
                open_fence = (ch, run)
            elif open_fence is not None and ch == open_fence[0] and run >= open_fence[1] and not s[run:].strip():
                open_fence = None
    return open_fence is None


SECTION_EDITS = [
    ("delete_install", {"op": "delete_block", "target": "h2"}, GUIDE.replace(GUIDE[GUIDE.index("## Install"):
                                                                                  GUIDE.index("## Use")], "")),
    ("replace_use", {"op": "replace_block", "target": "h3", "text": "## Use\nnothing to run"},
     GUIDE.replace(GUIDE[GUIDE.index("## Use"):GUIDE.index("## End")], "## Use\nnothing to run\n")),
    ("insert_after_install", {"op": "insert_after", "target": "h2", "text": "added"},
     GUIDE.replace("## Use", "added\n## Use")),
    ("insert_before_end", {"op": "insert_before", "target": "h4", "text": "added"},
     GUIDE.replace("## End", "added\n## End")),
]


@pytest.mark.parametrize("op,want", [e[1:] for e in SECTION_EDITS], ids=[e[0] for e in SECTION_EDITS])
def test_block_edits_take_code_fences_whole(sellbox, ws, op, want):
    (ws / "guide.md").write_text(GUIDE)
    out = applied(sellbox, ws, "guide.md", [op], "out.md")
    assert out.read_text() == want
    assert fences_balanced(want)
