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

from docs_support import data_of, docs, error_of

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


def docx_parts():
    return [("[Content_Types].xml", CONTENT_TYPES), ("word/document.xml", DOCUMENT)]


def xlsx_parts(sheet=SHEET):
    return [("[Content_Types].xml", CONTENT_TYPES), ("xl/workbook.xml", WORKBOOK),
            ("xl/_rels/workbook.xml.rels", WORKBOOK_RELS), ("xl/worksheets/sheet1.xml", sheet),
            ("xl/sharedStrings.xml", SHARED)]


def raw_zip(entries, comment=b""):
    """A ZIP built by hand, so each entry can lie: an entry is (name, data)
    or (name, data, options) with options crc, size (declared uncompressed
    size), stored, encrypted, compressed (the bytes as written)."""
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
        raw = name.encode()
        offset = len(out)
        out += struct.pack("<IHHHHHIIIHH", 0x04034B50, 20, flags, method, 0, 0x21, crc, len(body), size,
                           len(raw), 0) + raw + body
        central += struct.pack("<IHHHHHHIIIHHHHHII", 0x02014B50, 20, 20, flags, method, 0, 0x21, crc, len(body),
                               size, len(raw), 0, 0, 0, 0, 0, offset) + raw
    directory = len(out)
    out += central + struct.pack("<IHHHHIIH", 0x06054B50, 0, 0, len(entries), len(entries), len(central), directory,
                                 len(comment)) + comment
    return bytes(out)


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
    ("crc.docx", lambda: good(replaced(docx_parts(), "word/document.xml", {"crc": 12345})), "CRC"),
    ("encrypted.docx", lambda: good(replaced(docx_parts(), "word/document.xml", {"encrypted": True})), "encrypted"),
    ("stored_short.docx", lambda: good(replaced(docx_parts(), "word/document.xml",
                                                {"stored": True, "size": len(DOCUMENT) - 10})), "word/document.xml"),
    ("stored_long.docx", lambda: good(replaced(docx_parts(), "word/document.xml",
                                               {"stored": True, "size": len(DOCUMENT) + 10})), "word/document.xml"),
    ("shared_crc.xlsx", lambda: good(replaced(xlsx_parts(), "xl/sharedStrings.xml", {"crc": 1})), "CRC"),
    ("no_sheet.xlsx", lambda: good([p for p in xlsx_parts() if p[0] != "xl/worksheets/sheet1.xml"]),
     "xl/worksheets/sheet1.xml"),
    ("duplicate.xlsx", lambda: good(xlsx_parts() + [("xl/worksheets/sheet1.xml", SHEET.replace(b"42", b"43"))]),
     "twice"),
    ("joined.xlsx", lambda: good(xlsx_parts()) + good(xlsx_parts(SHEET.replace(b"42", b"99"))), "before its first"),
    ("trailing.docx", lambda: good(docx_parts()) + b"trailing bytes", "after its end record"),
    ("climbing.docx", lambda: good(docx_parts() + [("../../escaped.txt", b"x")]), "climbs out"),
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
    op = ({"op": "replace_text", "old": "Sales", "text": "Revenue"} if source.endswith(".docx")
          else {"op": "set_cell", "cell": "C1", "value": "7"})
    (ws / "plan.json").write_text(json.dumps({"version": "docs-plan/v1", "source_sha256": digest,
                                              "operations": [op]}))


@pytest.mark.parametrize("name, make, named", DAMAGED, ids=[d[0] for d in DAMAGED])
def test_a_damaged_or_lying_package_is_refused_by_every_command(sellbox, ws, name, make, named):
    (ws / name).write_bytes(make())
    code = "invalid_docx_zip" if name.endswith(".docx") else "invalid_xlsx_zip"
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


def test_the_peer_refuses_what_is_refused(ws):
    """The damaged packages are ones Python's zipfile cannot read as named
    either; the lies it reads its own way (a declared size it does not
    check, a part the workbook names but lacks, joined packages, names that
    climb) are refused all the same."""
    lies = {"stored_long.docx", "no_sheet.xlsx", "joined.xlsx", "trailing.docx", "climbing.docx", "absolute.docx"}
    for name, make, _ in DAMAGED:
        (ws / name).write_bytes(make())
        if name not in lies:
            assert zipfile_refuses(ws / name), name


@pytest.mark.parametrize("name, make", BOUNDED, ids=[d[0] for d in BOUNDED])
def test_a_part_past_its_bound_is_refused_never_read_as_empty(sellbox, ws, name, make):
    (ws / name).write_bytes(make())
    for view in VIEWS:
        r = docs(sellbox, ws, view, "--file", name, *view_args(view), "--format", "json")
        err = error_of(r, 30)
        assert err["subreason"] == "document_budget_exceeded", (view, err)
    apply_plan(ws, name)
    r = docs(sellbox, ws, "apply", "--file", name, "--plan", "plan.json", "--out", "out.xlsx", "--format", "json")
    assert error_of(r, 30)["subreason"] == "document_budget_exceeded"
    assert not (ws / "out.xlsx").exists()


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
