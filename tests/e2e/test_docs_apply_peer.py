"""Edits of docs apply on Word documents, presentations and plain-text tables
and files, read back by the format's own reader: python-docx for a Word
document, a ZIP reader and a strict XML parser for a presentation, the csv
module for tables and the bytes themselves for text. The peer must see what
the edit reported and every other part, paragraph, cell and line as it was.
Edits a format cannot take are refused and write nothing."""

import copy
import csv
import hashlib
import io
import json
import struct
import subprocess
import zipfile

import docx
import pytest
import yaml
from docx.oxml import OxmlElement
from docx.oxml.ns import qn
from lxml import etree

from docs_support import data_of, docs, error_of
from e2e_support import SLOWDOWN

W_T = qn("w:t")
A_NS = "http://schemas.openxmlformats.org/drawingml/2006/main"
XML_SPACE = "{http://www.w3.org/XML/1998/namespace}space"


def sha(path):
    return hashlib.sha256(path.read_bytes()).hexdigest()


def write_plan(path, source, operations):
    path.write_text(json.dumps({"version": "docs-plan/v1", "source_sha256": sha(source), "operations": operations}))
    return path


def apply(sellbox, ws, source, operations, out):
    write_plan(ws / "plan.json", ws / source, operations)
    return docs(sellbox, ws, "apply", "--file", source, "--plan", "plan.json", "--out", out)


def applied(sellbox, ws, source, operations, out):
    d = data_of(apply(sellbox, ws, source, operations, out))
    assert d["operation_count"] == d["applied_count"] == len(operations)
    assert d["generated_sha256"] == sha(ws / out) and d["source_sha256"] == sha(ws / source)
    return d


# --- Word documents ----------------------------------------------------------

def peer_docx(path):
    """Body, table, header and footer, all holding "draft", as python-docx writes them."""
    d = docx.Document()
    d.add_heading("Quarterly draft", level=1)
    d.add_paragraph("Ship the order to Bob & Co. by Friday, draft 2.")
    p = d.add_paragraph("Half ")
    p.add_run("bold").bold = True
    d.add_paragraph('Price < 5 and "quoted" it\'s 报告 draft.')
    # An empty run text, written as one self-closed element, before a run with text.
    p = d.add_paragraph()
    empty = OxmlElement("w:t")
    empty.set(qn("xml:space"), "preserve")
    p.add_run()._r.append(empty)
    p.add_run("Regards")
    t = d.add_table(rows=2, cols=2)
    for r, row in enumerate([["Cup", "2 draft"], ["Bowl", "4"]]):
        for c, text in enumerate(row):
            t.cell(r, c).text = text
    section = d.sections[0]
    section.header.paragraphs[0].text = "Header draft"
    section.footer.paragraphs[0].text = "Footer draft"
    d.save(path)
    return path


def docx_view(path):
    """What python-docx shows: body paragraphs, table cells, header and footer paragraphs."""
    d = docx.Document(path)
    section = d.sections[0]
    return {"body": [p.text for p in d.paragraphs],
            "table": [[c.text for c in row.cells] for t in d.tables for row in t.rows],
            "header": [p.text for p in section.header.paragraphs],
            "footer": [p.text for p in section.footer.paragraphs]}


def markup(data, breaks=False):
    """A part's markup with the text of its text runs left out: every element,
    attribute and tail but that, in order. With `breaks`, the text runs and
    the break and tab elements an edit may cut them at are left out too."""
    root = etree.fromstring(data)
    out = []
    for el in root.iter():
        if breaks and el.tag in (W_T, qn("w:br"), qn("w:tab")):
            continue
        attrs = {k: v for k, v in el.attrib.items() if k != XML_SPACE}
        text = None if el.tag in (W_T, f"{{{A_NS}}}t") else el.text
        out.append((el.tag, attrs, text, el.tail))
    return out


def runs_keep_their_spaces(data):
    """A run text with leading or trailing white space says so, or readers drop
    it; a line feed or tab in a document's run text is none of a word
    processor's (it is a break or tab element)."""
    for el in etree.fromstring(data).iter(W_T, f"{{{A_NS}}}t"):
        text = el.text or ""
        assert el.tag != W_T or not {"\n", "\t"} & set(text), etree.tostring(el)
        if el.tag == W_T and text != text.strip():
            assert el.get(XML_SPACE) == "preserve", etree.tostring(el)


def package(path):
    with zipfile.ZipFile(path) as z:
        assert z.testzip() is None
        return [i.filename for i in z.infolist()], {n: z.read(n) for n in z.namelist()}


def text_parts_of(kind):
    if kind == "docx":
        return lambda n: n == "word/document.xml" or n.startswith(("word/header", "word/footer"))
    return lambda n: n.startswith("ppt/slides/slide") and n.endswith(".xml")


def stored(path):
    """Each entry's data as the package stores it: method, CRC-32 and compressed bytes."""
    out = {}
    with zipfile.ZipFile(path) as z, open(path, "rb") as f:
        for info in z.infolist():
            f.seek(info.header_offset)
            name_len, extra_len = struct.unpack("<HH", f.read(30)[26:30])
            f.seek(info.header_offset + 30 + name_len + extra_len)
            out[info.filename] = (info.compress_type, info.CRC, f.read(info.compress_size))
    return out


def check_package(source, out, kind, edited, breaks=False):
    """Every part but the text parts is byte for byte the source's; every text
    part parses, keeps its markup (but for the breaks and tabs an edit wrote,
    with `breaks`), and only the parts in `edited` differ. Every part not
    edited is copied as stored: the same compressed bytes."""
    names, before = package(source)
    out_names, after = package(out)
    assert out_names == names
    raw_before, raw_after = stored(source), stored(out)
    for name in names:
        if name not in edited:
            assert raw_after[name] == raw_before[name], name
    is_text = text_parts_of(kind)
    for name in names:
        if not is_text(name):
            assert after[name] == before[name], name
            continue
        assert markup(after[name], breaks) == markup(before[name], breaks), name
        runs_keep_their_spaces(after[name])
        assert (after[name] != before[name]) == (name in edited), name


def replace_in(view, key, old, new, count=None):
    """The view with `old` replaced in the texts under `key` (count: the first n in order)."""
    left = [count if count is not None else 10**6]

    def sub(text):
        out = text
        while left[0] > 0 and old in out:
            head, _, tail = out.partition(old)
            left[0] -= 1
            return head + new + sub(tail)
        return out

    items = view[key]
    view[key] = [[sub(c) for c in row] if isinstance(row, list) else sub(row) for row in items]
    return view


BODY = {"word/document.xml"}
DOCX_EDITS = [
    # (id, op, the parts it edits, the views' keys whose texts change)
    ("first_in_archive_order", {"old": "draft", "text": "final"}, BODY, ["body"]),
    ("replace_all_every_part", {"old": "draft", "text": "final", "replace_all": True},
     {"word/document.xml", "word/header1.xml", "word/footer1.xml"}, ["body", "table", "header", "footer"]),
    ("markup_characters", {"old": "Bob & Co.", "text": '<Bob> & "Co"'}, BODY, ["body"]),
    ("quotes_and_apostrophes", {"old": '"quoted" it\'s', "text": "'q' \"it\""}, BODY, ["body"]),
    ("table_cell", {"old": "Cup", "text": "Mug"}, BODY, ["table"]),
    ("wide_characters", {"old": "报告", "text": "报表 ✓ 😀"}, BODY, ["body"]),
    ("edge_spaces_kept", {"old": "Ship the order", "text": "  Ship the order"}, BODY, ["body"]),
    ("trailing_space_kept", {"old": "Half ", "text": "Half  "}, BODY, ["body"]),
    ("delete_text", {"old": " draft 2", "text": ""}, BODY, ["body"]),
    ("tab_and_line_break", {"old": "Friday", "text": "Fri\tday\nnext"}, BODY, ["body"]),
    ("after_an_empty_run", {"old": "Regards", "text": "Thanks"}, BODY, ["body"]),
    # Shown as one text, written in two runs: what changes goes to the run it starts in.
    ("across_two_runs", {"old": "Half bold", "text": "Whole"}, BODY, ["body"]),
    ("header_only", {"old": "Header draft", "text": "Header final"}, {"word/header1.xml"}, ["header"]),
]


@pytest.mark.parametrize("op,edited,keys", [e[1:] for e in DOCX_EDITS], ids=[e[0] for e in DOCX_EDITS])
def test_docx_edit_reads_back_in_python_docx(sellbox, ws, op, edited, keys):
    source = peer_docx(ws / "report.docx")
    applied(sellbox, ws, "report.docx", [{"op": "replace_text", **op}], "out.docx")
    want = docx_view(source)
    for key in keys:
        replace_in(want, key, op["old"], op["text"], None if op.get("replace_all") else 1)
    assert docx_view(ws / "out.docx") == want
    check_package(source, ws / "out.docx", "docx", edited, breaks="\t" in op["text"] or "\n" in op["text"])
    assert data_of(docs(sellbox, ws, "validate", "--file", "out.docx"))["valid"] is True


def test_docx_edits_run_in_order_on_what_the_last_one_left(sellbox, ws):
    source = peer_docx(ws / "report.docx")
    applied(sellbox, ws, "report.docx", [{"op": "replace_text", "old": "Cup", "text": "Mug"},
                                         {"op": "replace_text", "old": "Mug", "text": "Jug & Mug"}], "out.docx")
    assert docx_view(ws / "out.docx") == replace_in(docx_view(source), "table", "Cup", "Jug & Mug")


def test_docx_edit_keeps_stored_entries_stored(sellbox, ws):
    """Parts the package stores uncompressed, beside deflated ones, come out as they were stored."""
    source = peer_docx(ws / "peer.docx")
    with zipfile.ZipFile(source) as z:
        parts = [(i, z.read(i)) for i in z.infolist()]
    with zipfile.ZipFile(ws / "report.docx", "w") as z:
        for info, data in parts:
            kept = info.filename in ("[Content_Types].xml", "docProps/core.xml", "word/header1.xml")
            z.writestr(info, data, zipfile.ZIP_STORED if kept else zipfile.ZIP_DEFLATED)
    applied(sellbox, ws, "report.docx", [{"op": "replace_text", "old": "Header draft", "text": "Header final"}],
            "out.docx")
    check_package(ws / "report.docx", ws / "out.docx", "docx", {"word/header1.xml"})
    assert [stored(ws / "out.docx")[n][0] for n in ("[Content_Types].xml", "docProps/core.xml")] == [
        zipfile.ZIP_STORED] * 2


def fields_docx(path):
    """A document whose title shows through a complex TITLE field (its result
    "Old Title" between the separate and end marks), whose author shows
    through a simple AUTHOR field, and whose text outside them holds the same
    words."""
    d = docx.Document()
    d.add_paragraph("Old news first.")

    def run(p, child, **attrs):
        r = OxmlElement("w:r")
        el = OxmlElement(child)
        for k, v in attrs.items():
            el.set(qn(k), v)
        r.append(el)
        p._p.append(r)
        return el

    p = d.add_paragraph("Title: ")
    run(p, "w:fldChar", **{"w:fldCharType": "begin"})
    run(p, "w:instrText").text = " TITLE \\* MERGEFORMAT "
    run(p, "w:fldChar", **{"w:fldCharType": "separate"})
    p.add_run("Old Title")
    run(p, "w:fldChar", **{"w:fldCharType": "end"})
    p.add_run(" (Old Title, said the clerk)")
    p = d.add_paragraph("By ")
    simple = OxmlElement("w:fldSimple")
    simple.set(qn("w:instr"), " AUTHOR ")
    r = OxmlElement("w:r")
    t = OxmlElement("w:t")
    t.text = "Ann Author"
    r.append(t)
    simple.append(r)
    p._p.append(simple)
    d.save(path)
    return path


FIELD_EDITS = [
    # op (after a first edit that stands), then the field named in the refusal, or the paragraphs after it
    # (python-docx leaves a simple field's text out of its paragraph)
    # The instruction is quoted as the message quotes texts, its backslash escaped.
    ({"old": "Old Title", "text": "New Title"}, ("TITLE", r'"TITLE \\* MERGEFORMAT"')),
    ({"old": "Ann Author", "text": "Bo"}, ("AUTHOR", '"AUTHOR"')),
    ({"old": "Old", "text": "New", "replace_all": True}, ("TITLE", r'"TITLE \\* MERGEFORMAT"')),
    ({"old": "Title: ", "text": "Heading: "}, ["Fresh news first.", "Heading: Old Title (Old Title, said the clerk)", "By "]),
    ({"old": "said the clerk", "text": "said Bo"}, ["Fresh news first.", "Title: Old Title (Old Title, said Bo)", "By "]),
]


@pytest.mark.parametrize("op,outcome", FIELD_EDITS)
def test_docx_text_a_field_computes_is_refused(sellbox, ws, op, outcome):
    source = fields_docx(ws / "fields.docx")
    before = source.read_bytes()
    ops = [{"op": "replace_text", "old": "Old news", "text": "Fresh news"}, {"op": "replace_text", **op}]
    r = apply(sellbox, ws, "fields.docx", ops, "out.docx")
    if isinstance(outcome, list):
        data_of(r)
        assert [p.text for p in docx.Document(ws / "out.docx").paragraphs] == outcome
        return
    keyword, instruction = outcome
    e = error_of(r)
    assert "replace_text operation 2: " in e["message"] and e["subreason"] == "invalid_docs_apply_plan", e
    assert f"the result of the {keyword} field (instruction {instruction})" in e["message"], e
    assert not (ws / "out.docx").exists() and source.read_bytes() == before


# --- Presentations -------------------------------------------------------------

P_NS = "http://schemas.openxmlformats.org/presentationml/2006/main"
R_NS = "http://schemas.openxmlformats.org/officeDocument/2006/relationships"
PKG = "http://schemas.openxmlformats.org/package/2006"


def slide_xml(*texts, root="p:sld"):
    shapes = "".join(
        f'<p:sp><p:nvSpPr><p:cNvPr id="{i + 2}" name="Text {i}"/><p:cNvSpPr/><p:nvPr/></p:nvSpPr><p:spPr/>'
        f'<p:txBody><a:bodyPr/><a:p><a:r><a:rPr lang="en-US"/>{"<a:t/>" if t is None else f"<a:t>{t}</a:t>"}'
        '</a:r></a:p></p:txBody></p:sp>' for i, t in enumerate(texts))
    return (f'<?xml version="1.0" encoding="UTF-8" standalone="yes"?>\n<{root} xmlns:a="{A_NS}" xmlns:p="{P_NS}" '
            f'xmlns:r="{R_NS}"><p:cSld><p:spTree><p:nvGrpSpPr><p:cNvPr id="1" name=""/><p:cNvGrpSpPr/><p:nvPr/>'
            f'</p:nvGrpSpPr><p:grpSpPr/>{shapes}</p:spTree></p:cSld></{root}>')


def peer_pptx(path):
    """Two slides holding "Budget", and a notes page and a master that hold it
    too but carry no slide text."""
    parts = {
        "[Content_Types].xml": f'<?xml version="1.0" encoding="UTF-8"?><Types xmlns="{PKG}/content-types">'
                               '<Default Extension="xml" ContentType="application/xml"/>'
                               '<Default Extension="rels" ContentType="application/vnd.openxmlformats-package.'
                               'relationships+xml"/></Types>',
        "_rels/.rels": f'<?xml version="1.0" encoding="UTF-8"?><Relationships xmlns="{PKG}/relationships">'
                       f'<Relationship Id="rId1" Type="{R_NS}/officeDocument" Target="ppt/presentation.xml"/>'
                       '</Relationships>',
        "ppt/presentation.xml": f'<?xml version="1.0" encoding="UTF-8"?><p:presentation xmlns:p="{P_NS}" '
                                f'xmlns:r="{R_NS}"><p:sldIdLst><p:sldId id="256" r:id="rId2"/>'
                                '<p:sldId id="257" r:id="rId3"/></p:sldIdLst></p:presentation>',
        "ppt/_rels/presentation.xml.rels": f'<?xml version="1.0" encoding="UTF-8"?><Relationships '
                                           f'xmlns="{PKG}/relationships"><Relationship Id="rId2" '
                                           f'Type="{R_NS}/slide" Target="slides/slide1.xml"/><Relationship '
                                           f'Id="rId3" Type="{R_NS}/slide" Target="slides/slide2.xml"/>'
                                           '</Relationships>',
        "ppt/slideMasters/slideMaster1.xml": slide_xml("Budget master", root="p:sldMaster"),
        "ppt/slides/slide1.xml": slide_xml("Budget review", "Ten &amp; more"),
        "ppt/slides/_rels/slide1.xml.rels": f'<?xml version="1.0" encoding="UTF-8"?><Relationships '
                                            f'xmlns="{PKG}/relationships"/>',
        "ppt/slides/slide2.xml": slide_xml("Budget", None, "Costs &lt; Budget"),
        "ppt/notesSlides/notesSlide1.xml": slide_xml("Budget notes", root="p:notes"),
    }
    with zipfile.ZipFile(path, "w", zipfile.ZIP_DEFLATED) as z:
        for name, text in parts.items():
            z.writestr(name, text)
    return path


def pptx_view(path):
    """The text of every text run, per part that holds any."""
    _, parts = package(path)
    view = {}
    for name, data in parts.items():
        if name.endswith(".xml"):
            texts = [el.text or "" for el in etree.fromstring(data).iter(f"{{{A_NS}}}t")]
            if texts:
                view[name] = texts
    return view


def slides_replaced(old, new, first_only=False):
    def expect(view):
        for name in sorted(view):
            if not name.startswith("ppt/slides/"):
                continue
            for i, t in enumerate(view[name]):
                if old in t:
                    view[name][i] = t.replace(old, new, 1 if first_only else -1)
                    if first_only:
                        return view
        return view
    return expect


PPTX_EDITS = [
    ("first_in_archive_order", {"old": "Budget", "text": "Costs"}, {"ppt/slides/slide1.xml"},
     slides_replaced("Budget", "Costs", first_only=True)),
    ("replace_all_slides_only", {"old": "Budget", "text": "Costs", "replace_all": True},
     {"ppt/slides/slide1.xml", "ppt/slides/slide2.xml"}, slides_replaced("Budget", "Costs")),
    ("escaped_text", {"old": "Costs < Budget", "text": "A & <B>"}, {"ppt/slides/slide2.xml"},
     slides_replaced("Costs < Budget", "A & <B>")),
    ("ampersand_source", {"old": "Ten & more", "text": "Ten \"or\" 'so'"}, {"ppt/slides/slide1.xml"},
     slides_replaced("Ten & more", "Ten \"or\" 'so'")),
]


@pytest.mark.parametrize("op,edited,expect", [e[1:] for e in PPTX_EDITS], ids=[e[0] for e in PPTX_EDITS])
def test_pptx_edit_reads_back_from_its_parts(sellbox, ws, op, edited, expect):
    source = peer_pptx(ws / "deck.pptx")
    applied(sellbox, ws, "deck.pptx", [{"op": "replace_text", **op}], "out.pptx")
    assert pptx_view(ws / "out.pptx") == expect(copy.deepcopy(pptx_view(source)))
    check_package(source, ws / "out.pptx", "pptx", edited)
    assert data_of(docs(sellbox, ws, "validate", "--file", "out.pptx"))["valid"] is True


# --- Text and tables -------------------------------------------------------------

MD = "# Intro\nHello draft.\n\n## Plan\nstep one\nstep two\n\n## Costs\nten\n"
TXT = "Dear Bob,\nthe draft is ready.\nRegards\n"


def resolved(sellbox, ws, name, op):
    """`op` with a target "@Title" turned into the id of the chunk of that
    title ("@" alone: the first chunk), as docs chunk lists them."""
    if not op.get("target", "").startswith("@"):
        return op
    chunks = data_of(docs(sellbox, ws, "chunk", "--file", name))["chunks"]
    title = op["target"][1:]
    return {**op, "target": next(c["id"] for c in chunks if not title or c["title"] == title)}


# Markdown with headings edits by lines; a text without headings by content.
MD_EDITS = [
    ("replace_text", {"op": "replace_text", "old": "draft", "text": "final"}, MD.replace("draft", "final")),
    ("replace_block", {"op": "replace_block", "target": "@Plan", "text": "## Plan\nonly step"},
     MD.replace("## Plan\nstep one\nstep two\n", "## Plan\nonly step")),
    ("insert_before", {"op": "insert_before", "target": "@Costs", "text": "## Risks\nnone\n"},
     MD.replace("## Costs", "## Risks\nnone\n## Costs")),
    ("insert_after", {"op": "insert_after", "target": "@Intro", "text": "more\nlines"},
     MD.replace("Hello draft.\n\n", "Hello draft.\n\nmore\nlines\n")),
    ("delete_block", {"op": "delete_block", "target": "@Plan"}, MD.replace("## Plan\nstep one\nstep two\n\n", "")),
]
PLAIN_EDITS = [
    ("replace_text", {"op": "replace_text", "old": "Bob", "text": "Ann ✓"}, TXT.replace("Bob", "Ann ✓")),
    ("replace_all", {"op": "replace_text", "old": "e", "text": "E", "replace_all": True}, TXT.replace("e", "E")),
    ("insert_before", {"op": "insert_before", "target": "@", "text": "Hi\n"}, "Hi\n" + TXT),
    ("insert_after", {"op": "insert_after", "target": "@", "text": "PS"}, TXT + "PS"),
    ("replace_block", {"op": "replace_block", "target": "@", "text": "gone"}, "gone"),
    ("delete_block", {"op": "delete_block", "target": "@"}, ""),
]
TEXT_EDITS = [(f"md_{i}", "g.md", MD, op, want) for i, op, want in MD_EDITS] + [
    ("md_replace_text_keeps_crlf", "g.md", MD.replace("\n", "\r\n"),
     {"op": "replace_text", "old": "step one", "text": "step 1", "replace_all": True},
     MD.replace("\n", "\r\n").replace("step one", "step 1"))] + [
    (f"{ext}_{i}", f"n.{ext}", TXT, op, want) for ext in ("txt", "log") for i, op, want in PLAIN_EDITS] + [
    # Line ends stay as the text has them: CR LF throughout, or LF where they are mixed.
    (f"md_{i}_keeps_crlf", "g.md", MD.replace("\n", "\r\n"), op, want.replace("\n", "\r\n"))
    for i, op, want in MD_EDITS[1:]] + [
    ("md_mixed_ends_become_lf", "g.md", MD.replace("step one\n", "step one\r\n"),
     {"op": "delete_block", "target": "@Costs"}, MD.replace("\n## Costs\nten\n", "\n"))]


@pytest.mark.parametrize("name,source,op,want", [e[1:] for e in TEXT_EDITS], ids=[e[0] for e in TEXT_EDITS])
def test_text_edit_leaves_exactly_the_expected_bytes(sellbox, ws, name, source, op, want):
    (ws / name).write_bytes(source.encode())
    out = "out" + name[name.rindex("."):]
    applied(sellbox, ws, name, [resolved(sellbox, ws, name, op)], out)
    assert (ws / out).read_bytes().decode() == want
    if want:
        assert data_of(docs(sellbox, ws, "validate", "--file", out))["valid"] is True


ROWS = [["sku", "name", "note"], ["007", "Cup, large", 'say "hi"'], ["8", " lead", "two\nlines"], ["9", "报告", ""]]


def table_bytes(rows, delimiter, lineterminator="\r\n"):
    out = io.StringIO()
    csv.writer(out, delimiter=delimiter, lineterminator=lineterminator).writerows(rows)
    return out.getvalue().encode()


def peer_rows(path, delimiter):
    return list(csv.reader(io.StringIO(path.read_bytes().decode(), newline=""), delimiter=delimiter))


def with_cell(row, col, value):
    def expect(rows):
        while len(rows) <= row:
            rows.append([])
        rows[row] += [""] * (col + 1 - len(rows[row]))
        rows[row][col] = value
        return rows
    return expect


TABLE_EDITS = [
    ("set_cell", {"op": "set_cell", "cell": "B2", "value": "Mug, small"}, with_cell(1, 1, "Mug, small")),
    ("set_cell_quotes_lines", {"op": "set_cell", "cell": "c3", "value": ' "x"\r\ny\t'},
     with_cell(2, 2, ' "x"\r\ny\t')),
    ("set_cell_leading_zeros", {"op": "set_cell", "cell": "A4", "value": "0012"}, with_cell(3, 0, "0012")),
    ("set_cell_backslash_dot", {"op": "set_cell", "cell": "D1", "value": "\\."}, with_cell(0, 3, "\\.")),
    ("set_cell_pads_rows", {"op": "set_cell", "cell": "E6", "value": "far"}, with_cell(5, 4, "far")),
    ("append_rows", {"op": "append_rows", "rows": [["10", "Pan", "a\tb"], ["11"]]},
     lambda rows: rows + [["10", "Pan", "a\tb"], ["11"]]),
]


@pytest.mark.parametrize("ext,delimiter", [("csv", ","), ("tsv", "\t")])
@pytest.mark.parametrize("op,expect", [e[1:] for e in TABLE_EDITS], ids=[e[0] for e in TABLE_EDITS])
def test_table_edit_reads_back_in_the_csv_reader(sellbox, ws, ext, delimiter, op, expect):
    (ws / f"t.{ext}").write_bytes(table_bytes(ROWS, delimiter))
    applied(sellbox, ws, f"t.{ext}", [op], f"out.{ext}")
    want = expect(copy.deepcopy(ROWS))
    assert peer_rows(ws / f"out.{ext}", delimiter) == want
    # validate calls a table with rows of other widths than the header's
    # invalid, and says no more than that.
    issues = {i["type"] for i in data_of(docs(sellbox, ws, "validate", "--file", f"out.{ext}"))["issues"]}
    assert issues == ({"inconsistent_column_count"} if {len(r) for r in want if r} != {3} or [] in want else set())


def inspected_sha(sellbox, ws, name):
    return data_of(docs(sellbox, ws, "inspect", "--file", name))["file"]["sha256"]


# A spreadsheet's "CSV UTF-8" carries a mark, its "Unicode text" is UTF-16.
ENCODINGS = ["utf-8-sig", "utf-16", "utf-16-be-mark", "utf-16-le"]


def encoded(text, encoding):
    return b"\xfe\xff" + text.encode("utf-16-be") if encoding == "utf-16-be-mark" else text.encode(encoding)


def decoded(data, encoding):
    if encoding == "utf-16-be-mark":
        assert data.startswith(b"\xfe\xff")
        return data[2:].decode("utf-16-be")
    if encoding in ("utf-8-sig", "utf-16"):
        assert data.startswith((b"\xef\xbb\xbf", b"\xff\xfe", b"\xfe\xff")), data[:4]
    return data.decode(encoding)


@pytest.mark.parametrize("encoding", ENCODINGS)
@pytest.mark.parametrize("name,source,op,want", [
    ("n.txt", TXT, {"op": "replace_text", "old": "Bob", "text": "安 😀"}, TXT.replace("Bob", "安 😀")),
    ("t.tsv", "sku\tname\n007\t报告\n", {"op": "set_cell", "cell": "B2", "value": "报表"}, "sku\tname\n007\t报表\n"),
    ("g.md", MD, {"op": "delete_block", "target": "@Costs"}, MD.replace("\n## Costs\nten\n", "\n")),
], ids=["txt", "tsv", "md"])
def test_text_edit_is_written_back_in_the_source_encoding(sellbox, ws, encoding, name, source, op, want):
    (ws / name).write_bytes(encoded(source, encoding))
    plan = {"version": "docs-plan/v1", "source_sha256": inspected_sha(sellbox, ws, name),
            "operations": [resolved(sellbox, ws, name, op)]}
    (ws / "plan.json").write_text(json.dumps(plan))
    out = "out" + name[name.rindex("."):]
    d = data_of(docs(sellbox, ws, "apply", "--file", name, "--plan", "plan.json", "--out", out))
    assert decoded((ws / out).read_bytes(), encoding) == want
    # The checksum is the text's, so the output's own plan binds to it.
    assert d["generated_sha256"] == inspected_sha(sellbox, ws, out)


@pytest.mark.parametrize("source,want", [
    (b"a,b\r\n1,2\r\n", b"a,b\r\n1,x\r\n"),
    (b'a,"b\r\nc"\r\n1,2\r\n', b'a,"b\r\nc"\r\n1,x\r\n'),
    (b"a,b\n1,2\n", b"a,b\n1,x\n"),
    (b"a,b\r\n1,2\n", b"a,b\n1,x\n"),
    # An empty line is a row, as the padding of an earlier edit wrote it.
    (b"a,b\n\n1,2\n", b"a,b\n,x\n1,2\n"),
    (b"a\r\n\r\n\r\nb\r\n", b"a\r\n,x\r\n\r\nb\r\n"),
], ids=["crlf", "crlf_inside_a_field", "lf", "mixed", "empty_line", "empty_lines_crlf"])
def test_table_edit_leaves_the_lines_it_does_not_touch(sellbox, ws, source, want):
    (ws / "t.csv").write_bytes(source)
    applied(sellbox, ws, "t.csv", [{"op": "set_cell", "cell": "B2", "value": "x"}], "out.csv")
    assert (ws / "out.csv").read_bytes() == want


# --- The table above walks what the program offers -----------------------------------

WALKED = {("docx", "replace_text"), ("pptx", "replace_text")} | {
    (e[1][e[1].rindex(".") + 1:], e[3]["op"]) for e in TEXT_EDITS} | {
    (ext, e[1]["op"]) for ext in ("csv", "tsv") for e in TABLE_EDITS}
# Workbooks and PDF forms are walked by their own peer tests.
ELSEWHERE = {"xlsx", "xlsm", "pdf"}


def test_every_operation_the_program_offers_is_walked(sellbox, ws):
    r = subprocess.run([str(sellbox.binary.resolve()), "schema", "docs", "apply", "--format", "json"], cwd=ws,
                       env={**sellbox.env, "SELLBOX_AGENT_MODE": "off"}, capture_output=True, text=True, timeout=60 * SLOWDOWN)
    offered = {(f, op) for group in data_of(r)["output"]["supported_operations"] for f in group["formats"]
               for op in group["operations"] if f not in ELSEWHERE}
    assert offered - WALKED == set()


# --- Edits that cannot stand -------------------------------------------------------

def made_by(name, data):
    def make(path):
        path.write_bytes(data if isinstance(data, bytes) else data.encode())
    return make


MAKERS = {"docx": peer_docx, "pptx": peer_pptx, "md": made_by("g.md", MD), "txt": made_by("n.txt", TXT),
          "csv": made_by("t.csv", table_bytes(ROWS, ",")), "tsv": made_by("t.tsv", table_bytes(ROWS, "\t")),
          "json": made_by("d.json", json.dumps({"sku": "007", "tags": ["a", "b"]})),
          "yaml": made_by("d.yaml", yaml.safe_dump({"sku": "007", "tags": ["a", "b"]})),
          "yml": made_by("d.yml", yaml.safe_dump({"sku": "007"})),
          "gb.txt": made_by("gb.txt", "你好 world\n".encode("gb18030"))}
NOT_FOUND = "replace_text target text not found"
REFUSALS = [
    ("docx", {"op": "replace_text", "old": "nowhere", "text": "x"}, NOT_FOUND),
    ("docx", {"op": "replace_text", "old": "Heading1", "text": "x"}, NOT_FOUND),  # a style name: markup only
    ("docx", {"op": "replace_text", "old": "", "text": "x"}, "replace_text requires old"),
    ("docx", {"op": "replace_text", "old": "Cup", "text": "a\x01b"}, "text holds U+0001, which a docx part cannot hold"),
    ("docx", {"op": "replace_text", "old": "Cup", "text": "a\uffffb"}, "text holds U+FFFF, which a docx part cannot hold"),
    ("docx", {"op": "set_cell", "cell": "A1", "value": "x"}, 'unsupported docx operation "set_cell"'),
    # Speaker notes read shows but apply does not rewrite: refused naming their part.
    ("pptx", {"op": "replace_text", "old": "Budget notes", "text": "x"},
     "lies in a slide's speaker notes (ppt/notesSlides/notesSlide1.xml)"),
    ("pptx", {"op": "replace_text", "old": "Budget master", "text": "x"}, NOT_FOUND),
    ("pptx", {"op": "replace_text", "old": "Budget", "text": "\x0b"}, "text holds U+000B, which a pptx part cannot hold"),
    ("pptx", {"op": "rename_sheet", "sheet": "a", "name": "b"}, 'unsupported pptx operation "rename_sheet"'),
    ("md", {"op": "replace_block", "target": "nope", "text": "x"}, "replace_block target not found: nope"),
    ("md", {"op": "replace_text", "old": "nowhere", "text": "x"}, NOT_FOUND),
    ("md", {"op": "set_cell", "cell": "A1", "value": "x"}, 'unsupported text operation "set_cell"'),
    ("txt", {"op": "delete_block", "target": "fixed_99"}, "delete_block target not found: fixed_99"),
    ("txt", {"op": "replace_text", "old": "", "text": "x"}, "replace_text requires old"),
    # Text the views would then refuse as no text, and the csv reader as holding a NUL.
    ("txt", {"op": "replace_text", "old": "Bob", "text": "\x00"}, "would not read back as text: the file holds "
                                                                   "binary data, not text; it is not a readable txt document."),
    ("txt", {"op": "replace_text", "old": "Dear", "text": "%PDF-1.7"}, "would not read back as text: the file holds "
                                                                       "a PDF document, not text; it is not a readable txt document."),
    ("md", {"op": "insert_after", "target": "@Plan", "text": "\x01\x02" * 20}, "the edited md would not read back as text"),
    ("csv", {"op": "set_cell", "cell": "A2", "value": "\x02\x03" * 5}, "the edited csv would not read back as text: the file "
                                                               "holds binary data, not text; it is not a readable csv document."),
    ("tsv", {"op": "append_rows", "rows": [["a\x00b"]]}, "the edited tsv would not read back as text"),
    ("gb.txt", {"op": "replace_text", "old": "world", "text": "世界"}, "text is neither UTF-8 nor UTF-16"),
    ("csv", {"op": "set_cell", "cell": "B0", "value": "x"}, "set_cell requires A1 cell"),
    ("csv", {"op": "set_cell", "cell": "7", "value": "x"}, "set_cell requires A1 cell"),
    ("csv", {"op": "set_cell", "cell": "XFE1", "value": "x"}, "is beyond row 1048576 or column 16384"),
    ("tsv", {"op": "set_cell", "cell": "A1048577", "value": "x"}, "is beyond row 1048576 or column 16384"),
    ("csv", {"op": "append_rows", "rows": []}, "append_rows requires rows"),
    ("tsv", {"op": "replace_text", "old": "Cup", "text": "x"}, 'unsupported delimited operation "replace_text"'),
    ("json", {"op": "replace_text", "old": "007", "text": "8"}, 'docs apply does not support file type "json" yet'),
    ("yaml", {"op": "replace_text", "old": "007", "text": "8"}, 'docs apply does not support file type "yaml" yet'),
    ("yml", {"op": "set_cell", "cell": "A1", "value": "8"}, 'docs apply does not support file type "yml" yet'),
]


@pytest.mark.parametrize("ext,op,message", REFUSALS, ids=[f"{x}-{o['op']}-{i}" for i, (x, o, _) in enumerate(REFUSALS)])
def test_an_edit_that_cannot_stand_is_refused_and_writes_nothing(sellbox, ws, ext, op, message):
    MAKERS[ext](ws / f"src.{ext}")
    e = error_of(apply(sellbox, ws, f"src.{ext}", [resolved(sellbox, ws, f"src.{ext}", op)], f"out.{ext}"))
    assert e["reason"] == "invalid_parameter_value" and message in e["message"], e
    assert not (ws / f"out.{ext}").exists()
