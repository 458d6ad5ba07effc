"""Damaged and lying packages through every docs command: each is refused
by name (the package's, never the plan's) or read as Python's zipfile reads
it; none reads as an empty or partial success, and nothing of it reaches an
output."""

import hashlib
import json
import struct
import zipfile
import zlib

import pytest

from docs_support import data_of, docs, error_of, refusal_of

CONTENT_TYPES = b'<?xml version="1.0" encoding="UTF-8"?><Types xmlns="http://schemas.openxmlformats.org/package/2006/content-types"/>'
DOCUMENT = (b'<?xml version="1.0" encoding="UTF-8"?><w:document xmlns:w="http://schemas.openxmlformats.org/'
            b'wordprocessingml/2006/main"><w:body><w:p><w:r><w:t>Sales rose</w:t></w:r></w:p></w:body></w:document>')
WORKBOOK = (b'<?xml version="1.0" encoding="UTF-8"?><workbook xmlns="http://schemas.openxmlformats.org/'
            b'spreadsheetml/2006/main" xmlns:r="http://schemas.openxmlformats.org/officeDocument/2006/relationships">'
            b'<sheets><sheet name="Data" sheetId="1" r:id="rId1"/></sheets></workbook>')
WORKBOOK_RELS = (b'<?xml version="1.0" encoding="UTF-8"?><Relationships xmlns="http://schemas.openxmlformats.org/'
                 b'package/2006/relationships"><Relationship Id="rId1" Type="http://schemas.openxmlformats.org/'
                 b'officeDocument/2006/relationships/worksheet" Target="worksheets/sheet1.xml"/></Relationships>')
SHEET = (b'<?xml version="1.0" encoding="UTF-8"?><worksheet xmlns="http://schemas.openxmlformats.org/'
         b'spreadsheetml/2006/main"><sheetData><row r="1"><c r="A1" t="s"><v>0</v></c><c r="B1"><v>42</v></c>'
         b'</row></sheetData></worksheet>')
SHARED = (b'<?xml version="1.0" encoding="UTF-8"?><sst xmlns="http://schemas.openxmlformats.org/spreadsheetml/'
          b'2006/main" count="1" uniqueCount="1"><si><t>Widget</t></si></sst>')


PRESENTATION = (b'<?xml version="1.0" encoding="UTF-8"?><p:presentation xmlns:p="http://schemas.openxmlformats.org/'
                b'presentationml/2006/main" xmlns:r="http://schemas.openxmlformats.org/officeDocument/2006/'
                b'relationships"><p:sldIdLst><p:sldId id="256" r:id="rId1"/><p:sldId id="257" r:id="rId2"/>'
                b'</p:sldIdLst></p:presentation>')
PRESENTATION_RELS = (b'<?xml version="1.0" encoding="UTF-8"?><Relationships xmlns="http://schemas.openxmlformats.org/'
                     b'package/2006/relationships"><Relationship Id="rId1" Type="slide" Target="slides/slide1.xml"/>'
                     b'<Relationship Id="rId2" Type="slide" Target="slides/slide2.xml"/></Relationships>')
SLIDE = (b'<?xml version="1.0" encoding="UTF-8"?><p:sld xmlns:p="http://schemas.openxmlformats.org/presentationml/'
         b'2006/main" xmlns:a="http://schemas.openxmlformats.org/drawingml/2006/main"><p:cSld><p:spTree><p:sp>'
         b'<p:txBody><a:p><a:r><a:t>Sales rose</a:t></a:r></a:p></p:txBody></p:sp></p:spTree></p:cSld></p:sld>')


def docx_parts():
    return [("[Content_Types].xml", CONTENT_TYPES), ("word/document.xml", DOCUMENT)]


def xlsx_parts(sheet=SHEET):
    return [("[Content_Types].xml", CONTENT_TYPES), ("xl/workbook.xml", WORKBOOK),
            ("xl/_rels/workbook.xml.rels", WORKBOOK_RELS), ("xl/worksheets/sheet1.xml", sheet),
            ("xl/sharedStrings.xml", SHARED)]


def raw_zip(entries, comment=b""):
    """A ZIP built by hand, so each entry can lie: an entry is (name, data)
    or (name, data, options) with options crc, size (declared uncompressed
    size), stored, encrypted, compressed (the bytes as written), extra (the
    extra field of both its headers)."""
    out, central = bytearray(), bytearray()
    for entry in entries:
        name, data = entry[0], entry[1]
        o = entry[2] if len(entry) > 2 else {}
        stored = o.get("stored", False)
        body = o.get("compressed")
        if body is None:
            if stored:
                body = data
            else:
                c = zlib.compressobj(6, zlib.DEFLATED, -15)
                body = c.compress(data) + c.flush()
        crc = o.get("crc", zlib.crc32(data))
        size = o.get("size", len(data))
        flags = 1 if o.get("encrypted") else 0
        method = 0 if stored else 8
        raw = name if isinstance(name, bytes) else name.encode()
        extra = o.get("extra", b"")
        offset = len(out)
        out += struct.pack("<IHHHHHIIIHH", 0x04034B50, 20, flags, method, 0, 0x21, crc, len(body), size,
                           len(raw), len(extra)) + raw + extra + body
        central += struct.pack("<IHHHHHHIIIHHHHHII", 0x02014B50, 20, 20, flags, method, 0, 0x21, crc, len(body),
                               size, len(raw), len(extra), 0, 0, 0, 0, offset) + raw + extra
    directory = len(out)
    out += central + struct.pack("<IHHHHIIH", 0x06054B50, 0, 0, len(entries), len(entries), len(central), directory,
                                 len(comment)) + comment
    return bytes(out)


def unicode_path(plain, unicode):
    """The Unicode-path extra field (0x7075) giving `unicode` for an entry named `plain`."""
    return unicode_path_raw(plain.encode(), unicode)


def unicode_path_raw(plain, unicode):
    body = b"\x01" + struct.pack("<I", zlib.crc32(plain)) + unicode.encode()
    return struct.pack("<HH", 0x7075, len(body)) + body


def good(parts):
    return raw_zip(parts)


def replaced(parts, name, options=None, data=None):
    return [(n, d if data is None or n != name else data, *([options] if n == name and options else []))
            for n, d in parts]


def deflated_blanks(mib):
    """The deflated bytes of a sheet that holds `mib` MiB of blanks inside
    <sheetData>, built a MiB at a time."""
    c = zlib.compressobj(9, zlib.DEFLATED, -15)
    head, tail = SHEET.split(b"<row")[0], b"</sheetData></worksheet>"
    body = c.compress(head)
    block = b" " * (1 << 20)
    for _ in range(mib):
        body += c.compress(block)
    body += c.compress(tail) + c.flush()
    return body


def bomb_sheet(mib, declared):
    body = deflated_blanks(mib)
    return replaced(xlsx_parts(), "xl/worksheets/sheet1.xml", {"compressed": body, "size": declared, "crc": 0})


# (file name, package bytes, how the refusal names the fault)
DAMAGED = [
    ("crc.docx", lambda: good(replaced(docx_parts(), "word/document.xml", {"crc": 12345})),
     "word/document.xml fails its CRC-32 check, so it cannot be read"),
    ("encrypted.docx", lambda: good(replaced(docx_parts(), "word/document.xml", {"encrypted": True})), "encrypted"),
    # A size its data does not have is named so, not taken for a checksum fault.
    ("stored_short.docx", lambda: good(replaced(docx_parts(), "word/document.xml",
                                                {"stored": True, "size": len(DOCUMENT) - 10})),
     "word/document.xml declares sizes"),
    ("stored_long.docx", lambda: good(replaced(docx_parts(), "word/document.xml",
                                               {"stored": True, "size": len(DOCUMENT) + 10})),
     "word/document.xml declares sizes"),
    ("shared_crc.xlsx", lambda: good(replaced(xlsx_parts(), "xl/sharedStrings.xml", {"crc": 1})), "CRC"),
    ("no_sheet.xlsx", lambda: good([p for p in xlsx_parts() if p[0] != "xl/worksheets/sheet1.xml"]),
     "xl/worksheets/sheet1.xml"),
    ("no_slide.pptx", lambda: good([("[Content_Types].xml", CONTENT_TYPES), ("ppt/presentation.xml", PRESENTATION),
                                    ("ppt/_rels/presentation.xml.rels", PRESENTATION_RELS),
                                    ("ppt/slides/slide1.xml", SLIDE)]), "ppt/slides/slide2.xml"),
    ("duplicate.xlsx", lambda: good(xlsx_parts() + [("xl/worksheets/sheet1.xml", SHEET.replace(b"42", b"43"))]),
     "twice"),
    ("joined.xlsx", lambda: good(xlsx_parts()) + good(xlsx_parts(SHEET.replace(b"42", b"99"))), "before its first"),
    # A second package's entries without an end record of their own.
    ("trailing.docx", lambda: good(docx_parts()) + good(docx_parts())[:-22], "after its end record"),
    ("climbing.docx", lambda: good(docx_parts() + [("../../escaped.txt", b"x")]), "climbs out"),
    # A Unicode-path field naming another part than the plain name: readers
    # that take the field find no document, or another part as it.
    ("unicode_path.docx", lambda: good(replaced(docx_parts(), "word/document.xml",
                                                {"extra": unicode_path("word/document.xml", "word/other.xml")})),
     "word/document.xml, which names itself word/other.xml in its Unicode-path field"),
    # What an office program saves under a password: a compound file whose
    # directory names the EncryptionInfo stream beside the encrypted package.
    ("password.docx", lambda: b"\xD0\xCF\x11\xE0\xA1\xB1\x1A\xE1" + b"\0" * 504
     + "EncryptionInfo".encode("utf-16-le") + b"\0" * 98 + "EncryptedPackage".encode("utf-16-le") + b"\0" * 512,
     "password-protected"),
    ("absolute.docx", lambda: good(docx_parts() + [("/abs.txt", b"x")]), "climbs out"),
]

# Parts past their bound, declared honestly or not.
BOUNDED = [
    ("blanks.xlsx", lambda: good(bomb_sheet(400, 400 << 20))),
    ("blanks_lying.xlsx", lambda: good(bomb_sheet(400, 1000))),
]

VIEWS = ["read", "inspect", "validate", "digest", "chunk", "extract"]


def view_args(view):
    return ["--target", "h1"] if view == "extract" else []


def zipfile_refuses(path):
    """Whether Python's zipfile cannot read every entry as it is named."""
    try:
        with zipfile.ZipFile(path) as z:
            names = z.namelist()
            if len(names) != len(set(names)):
                return True
            for n in names:
                z.read(n)
    except (zipfile.BadZipFile, RuntimeError, NotImplementedError):
        return True
    return False


def apply_plan(ws, source):
    digest = hashlib.sha256((ws / source).read_bytes()).hexdigest()
    op = ({"op": "replace_text", "old": "Sales", "text": "Revenue"} if source.endswith((".docx", ".pptx"))
          else {"op": "set_cell", "cell": "C1", "value": "7"})
    (ws / "plan.json").write_text(json.dumps({"version": "docs-plan/v1", "source_sha256": digest,
                                              "operations": [op]}))


@pytest.mark.parametrize("name, make, named", DAMAGED, ids=[d[0] for d in DAMAGED])
def test_a_damaged_or_lying_package_is_refused_by_every_command(sellbox, ws, name, make, named):
    (ws / name).write_bytes(make())
    code = "invalid_" + name[name.rfind(".") + 1:] + "_zip"
    for view in VIEWS:
        r = docs(sellbox, ws, view, "--file", name, *view_args(view), "--format", "json")
        if view == "validate":
            d = data_of(r)
            assert d["valid"] is False, (view, d)
            issue = next(i for i in d["issues"] if i["type"] == code)
            assert named in issue["message"], issue
            continue
        err = error_of(r, 30)
        assert err["subreason"] == code, (view, err)
        assert named in err["message"], (view, err["message"])
    apply_plan(ws, name)
    r = docs(sellbox, ws, "apply", "--file", name, "--plan", "plan.json", "--out", "out" + name[name.rfind("."):],
             "--format", "json")
    err = error_of(r, 30)
    assert err["subreason"] == code and "Use a docs-plan/v1" not in err.get("hint", ""), err
    assert not list(ws.glob("out*")) and not (ws.parent / "escaped.txt").exists()


def test_a_unicode_path_that_spells_the_old_code_page_name_is_read(sellbox, ws):
    """A writer that keeps a name in the old code page gives its Unicode
    form beside it: one name, read as the package it is."""
    plain = "word/media/caf\u00e9.png".encode("cp437")
    parts = docx_parts() + [(plain, b"png", {"extra": unicode_path_raw(plain, "word/media/caf\u00e9.png")})]
    (ws / "named.docx").write_bytes(good(parts))
    assert "Sales rose" in data_of(docs(sellbox, ws, "read", "--file", "named.docx"))["markdown"]


def test_the_peer_refuses_what_is_refused(ws):
    """The damaged packages are ones Python's zipfile cannot read as named
    either; the lies it reads its own way (a declared size it does not
    check, a part the workbook names but lacks, joined packages, names that
    climb, a name its Unicode-path field contradicts) are refused all the same."""
    lies = {"stored_long.docx", "no_sheet.xlsx", "no_slide.pptx", "joined.xlsx", "trailing.docx", "climbing.docx", "absolute.docx",
            "unicode_path.docx"}
    for name, make, _ in DAMAGED:
        (ws / name).write_bytes(make())
        if name not in lies:
            assert zipfile_refuses(ws / name), name


def deep_part(parts, name, levels):
    """The part with `levels` empty elements nested inside its root."""
    data = dict(parts)[name]
    close = data.rindex(b"</")
    return replaced(parts, name, data=data[:close] + b"<x>" * levels + b"</x>" * levels + data[close:])


BOUNDED += [
    ("deep.docx", lambda: good(deep_part(docx_parts(), "word/document.xml", 600))),
    ("deep.xlsx", lambda: good(deep_part(xlsx_parts(), "xl/worksheets/sheet1.xml", 600))),
]


@pytest.mark.parametrize("name, make", BOUNDED, ids=[d[0] for d in BOUNDED])
def test_a_part_past_its_bound_is_refused_never_read_as_empty(sellbox, ws, name, make):
    """Every command that reads the package refuses it with one bound and
    one wording."""
    (ws / name).write_bytes(make())
    messages = set()
    for view in VIEWS:
        r = docs(sellbox, ws, view, "--file", name, *view_args(view), "--format", "json")
        err = refusal_of(r, view, name)
        assert err["subreason"] == "document_budget_exceeded", (view, err)
        messages.add(err["message"])
    out = "out" + name[name.rfind("."):]
    apply_plan(ws, name)
    r = docs(sellbox, ws, "apply", "--file", name, "--plan", "plan.json", "--out", out, "--format", "json")
    err = error_of(r, 30)
    assert err["subreason"] == "document_budget_exceeded"
    assert not (ws / out).exists()
    if name.startswith("deep"):
        assert all("XML elements nest past 512 levels" in m for m in messages | {err["message"]}), messages
    else:
        # One bound in one wording, validate's issue said of the package.
        bounds = {m[m.index(" past "):].rstrip(".") for m in messages | {err["message"]}}
        assert len(bounds) == 1, bounds


def test_validate_answers_a_damaged_and_an_over_bound_package_alike(sellbox, ws):
    """Neither is a failure of validate: both are invalid workbooks with one
    issue that names what is wrong, and the same empty facts."""
    made = dict((n, m) for n, m, _ in DAMAGED)
    made.update(dict(BOUNDED))
    answers = {}
    for name in ["shared_crc.xlsx", "blanks.xlsx", "deep.xlsx"]:
        (ws / name).write_bytes(made[name]())
        answers[name] = data_of(docs(sellbox, ws, "validate", "--file", name, "--format", "json"))
    shapes = {(tuple(d), tuple(d["issues"][0]), d["valid"], d["issue_count"], json.dumps(d["xlsx"]),
               d["next_action"].split("`")[0]) for d in answers.values()}
    assert len(shapes) == 1, shapes
    assert answers["shared_crc.xlsx"]["valid"] is False
    assert answers["shared_crc.xlsx"]["issues"][0]["type"] == "invalid_xlsx_zip"
    assert answers["blanks.xlsx"]["issues"][0]["message"].endswith("past 256 MiB, the bound of one part.")
    assert answers["deep.xlsx"]["issues"][0] == {
        "type": "document_budget_exceeded", "severity": "error",
        "message": "XLSX package nests too deep to read: XML elements nest past 512 levels at line 1"}


@pytest.mark.parametrize("ext", ["docx", "xlsx"])
def test_every_reader_and_editor_counts_the_depth_bound_alike(sellbox, ws, ext):
    parts, part = (docx_parts(), "word/document.xml") if ext == "docx" else (xlsx_parts(), "xl/worksheets/sheet1.xml")
    # The root and 511 levels inside it: at the bound, read and edited, and the edit reads back.
    (ws / f"at.{ext}").write_bytes(good(deep_part(parts, part, 511)))
    data_of(docs(sellbox, ws, "read", "--file", f"at.{ext}", "--format", "json"))
    apply_plan(ws, f"at.{ext}")
    data_of(docs(sellbox, ws, "apply", "--file", f"at.{ext}", "--plan", "plan.json", "--out", f"out.{ext}",
                 "--format", "json"))
    data_of(docs(sellbox, ws, "read", "--file", f"out.{ext}", "--format", "json"))
    # One level more is refused by the reader and the editor alike.
    (ws / f"past.{ext}").write_bytes(good(deep_part(parts, part, 512)))
    assert error_of(docs(sellbox, ws, "read", "--file", f"past.{ext}", "--format", "json"))["subreason"] == \
        "document_budget_exceeded"
    apply_plan(ws, f"past.{ext}")
    err = error_of(docs(sellbox, ws, "apply", "--file", f"past.{ext}", "--plan", "plan.json", "--out",
                        f"out2.{ext}", "--format", "json"))
    assert "nest past 512 levels" in err["message"], err
    assert not (ws / f"out2.{ext}").exists()


def test_a_package_nested_within_its_bound_reads_and_edits(sellbox, ws):
    (ws / "deep.docx").write_bytes(good(deep_part(docx_parts(), "word/document.xml", 500)))
    assert data_of(docs(sellbox, ws, "validate", "--file", "deep.docx", "--format", "json"))["valid"] is True
    apply_plan(ws, "deep.docx")
    data_of(docs(sellbox, ws, "apply", "--file", "deep.docx", "--plan", "plan.json", "--out", "out.docx",
                 "--format", "json"))


@pytest.mark.parametrize("tail", [b"\n", b"\r\n", b"\0" * 21, b"no archive signature in these bytes at all"])
def test_trailing_bytes_that_hold_no_archive_are_read_as_the_package(sellbox, ws, tail):
    (ws / "t.docx").write_bytes(good(docx_parts()) + tail)
    assert not zipfile_refuses(ws / "t.docx")
    assert data_of(docs(sellbox, ws, "read", "--file", "t.docx", "--format", "json"))["markdown"].endswith("Sales rose")
    apply_plan(ws, "t.docx")
    data_of(docs(sellbox, ws, "apply", "--file", "t.docx", "--plan", "plan.json", "--out", "out.docx",
                 "--format", "json"))
    assert "Revenue rose" in zipfile.ZipFile(ws / "out.docx").read("word/document.xml").decode()


def test_a_sound_package_still_reads_and_edits(sellbox, ws):
    (ws / "ok.xlsx").write_bytes(good(xlsx_parts()))
    d = data_of(docs(sellbox, ws, "read", "--file", "ok.xlsx", "--format", "json"))
    assert "| Widget | 42 |" in d["markdown"]
    assert data_of(docs(sellbox, ws, "validate", "--file", "ok.xlsx", "--format", "json"))["valid"] is True
    apply_plan(ws, "ok.xlsx")
    d = data_of(docs(sellbox, ws, "apply", "--file", "ok.xlsx", "--plan", "plan.json", "--out", "out.xlsx",
                     "--format", "json"))
    assert d["out_exists"] is True
    with zipfile.ZipFile(ws / "out.xlsx") as z:
        assert z.testzip() is None


# Nesting that no reader follows past its bound: every structured reader
# gives a verdict or refuses by name, in time linear in the input (the bench
# script docs_depth.py measures it).
DEEP_MAKERS = {
    "yaml_flow": ("yaml", lambda n: "a: " + "[" * n + "]" * n + "\n"),
    "yaml_map": ("yaml", lambda n: "a: " + "{b: " * n + "1" + "}" * n + "\n"),
    "yaml_block": ("yaml", lambda n: "- " * n + "x\n"),
    "json": ("json", lambda n: "[" * n + "]" * n),
    "xml": ("xml", lambda n: "<a>" * n + "</a>" * n),
    "html": ("html", lambda n: "<div>" * n + "x" + "</div>" * n),
    "md": ("md", lambda n: ">" * n + " quoted\n"),
}
DEPTHS = [1_000, 50_000, 200_000]


@pytest.mark.parametrize("kind", sorted(DEEP_MAKERS))
def test_deep_nesting_gets_a_verdict_or_a_named_refusal(sellbox, ws, kind):
    ext, make = DEEP_MAKERS[kind]
    for depth in DEPTHS:
        name = f"deep{depth}.{ext}"
        (ws / name).write_text(make(depth))
        for view in ["validate", "read", "inspect"]:
            r = docs(sellbox, ws, view, "--file", name, "--format", "json")
            if r.returncode == 0:
                data_of(r)
                continue
            err = error_of(r, 30)
            assert err["subreason"] == "document_budget_exceeded", (kind, depth, view, err)
            assert "nest" in err["message"] and "levels" in err["message"], err["message"]
    # YAML's parser slows with depth; past its bound YAML is refused.
    if ext == "yaml":
        err = error_of(docs(sellbox, ws, "validate", "--file", "deep200000.yaml", "--format", "json"), 30)
        assert "nest past 256 levels" in err["message"]


def md_plan(ws, operations, **extra):
    (ws / "g.md").write_text("# Guide\n\nSales rose\n")
    digest = hashlib.sha256((ws / "g.md").read_bytes()).hexdigest()
    text = json.dumps({"version": "docs-plan/v1", "source_sha256": digest, **extra})
    return text[:-1] + ', "operations": [' + ", ".join(operations) + "]}"


def full_answer(r):
    assert r.returncode == 0, r.stdout + r.stderr
    return json.loads(r.stdout)


def test_plan_keys_that_lose_an_edit_are_named(sellbox, ws):
    # A repeated key keeps its last value, letter case aside; an unknown key is ignored: both are named.
    (ws / "p.json").write_text(md_plan(ws, ['{"op": "replace_text", "old": "Sales", "text": "R", "TEXT": "Revenue"}'],
                                       sourc_sha256="x"))
    body = full_answer(docs(sellbox, ws, "apply", "--file", "g.md", "--plan", "p.json", "--out", "o.md",
                            "--format", "json"))
    warnings = body["meta"]["warnings"]
    assert any('operation 1: key "TEXT" is given twice' in w for w in warnings), warnings
    assert any('unknown key "sourc_sha256"' in w and 'did you mean "source_sha256"' in w for w in warnings), warnings
    assert (ws / "o.md").read_text() == "# Guide\n\nRevenue rose\n" and body["data"]["out_exists"] is True
    # A misspelt operations key holds no operation: refused, naming it.
    plan = md_plan(ws, []).replace('"operations": []', '"operatons": [{"op": "replace_text", "old": "S", "text": "T"}]')
    (ws / "p.json").write_text(plan)
    err = error_of(docs(sellbox, ws, "apply", "--file", "g.md", "--plan", "p.json", "--out", "o2.md",
                        "--format", "json"), 30)
    assert "operations must not be empty" in err["message"] and '"operatons"' in err["message"], err
    assert not (ws / "o2.md").exists()


def test_every_refusal_names_its_operation(sellbox, ws):
    (ws / "p.json").write_text(md_plan(ws, ['{"op": "replace_text", "old": "Sales", "text": "R"}',
                                            '{"op": "replace_text", "old": "R", "text": "S"}',
                                            '{"op": "replace_text", "old": "nowhere", "text": "x"}']))
    err = error_of(docs(sellbox, ws, "apply", "--file", "g.md", "--plan", "p.json", "--out", "o.md",
                        "--format", "json"), 30)
    assert err["message"].endswith("operation 3 (replace_text): replace_text target text not found"), err
    (ws / "ok.xlsx").write_bytes(good(xlsx_parts()))
    digest = hashlib.sha256((ws / "ok.xlsx").read_bytes()).hexdigest()
    (ws / "p.json").write_text(json.dumps({"version": "docs-plan/v1", "source_sha256": digest, "operations": [
        {"op": "insert_rows", "row": 0, "rows": [["a"]]}]}))
    err = error_of(docs(sellbox, ws, "apply", "--file", "ok.xlsx", "--plan", "p.json", "--out", "o.xlsx",
                        "--format", "json"), 30)
    assert "operation 1 (insert_rows)" in err["message"], err


def test_validate_resolves_structured_references(sellbox, ws):
    import openpyxl
    from openpyxl.worksheet.table import Table
    wb = openpyxl.Workbook()
    sheet = wb.active
    sheet.title = "Data"
    sheet.append(["k", "v"])
    sheet.append(["a", 1])
    sheet.append(["b", 2])
    sheet.add_table(Table(displayName="Tbl", ref="A1:B3"))
    sheet["D1"] = "=SUM(Tbl[v])"
    sheet["D2"] = "=SUM(Tbl[w])"
    wb.save(ws / "t.xlsx")
    d = data_of(docs(sellbox, ws, "validate", "--file", "t.xlsx", "--format", "json"))
    unknown = [w for w in d["warnings"] if w["type"] == "unknown_name_ref"]
    assert [(w["cell"], w["value"]) for w in unknown] == [("D2", "Tbl[w]")], unknown
