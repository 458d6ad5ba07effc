"""Small files that expand without bound: Office packages whose parts inflate
to hundreds of megabytes each, PDFs of large Flate streams, a workbook whose
cells all point at one long shared string, nested JSON. Each is built in well
under a second from a compressed segment repeated (a full flush resets the
compressor, so copies of one flushed segment decode one after another)."""

import pathlib
import struct
import zlib

MIB = 1 << 20


def _segment(data, finish=False):
    c = zlib.compressobj(9, zlib.DEFLATED, -15)
    return c.compress(data) + c.flush(zlib.Z_FINISH if finish else zlib.Z_FULL_FLUSH)


def deflate_repeated(prefix, chunk, count, suffix):
    """Raw deflate of prefix + chunk * count + suffix."""
    return _segment(prefix) + _segment(chunk) * count + _segment(suffix, finish=True)


def _gf2_times(mat, vec):
    s, i = 0, 0
    while vec:
        if vec & 1:
            s ^= mat[i]
        vec >>= 1
        i += 1
    return s


def _gf2_square(mat):
    return [_gf2_times(mat, mat[n]) for n in range(32)]


def _crc32_combine(crc1, crc2, len2):
    """CRC-32 of A + B from those of A and B (zlib's method)."""
    if len2 == 0:
        return crc1
    odd = [0xEDB88320] + [1 << n for n in range(31)]
    even = _gf2_square(odd)
    odd = _gf2_square(even)
    while True:
        even = _gf2_square(odd)
        if len2 & 1:
            crc1 = _gf2_times(even, crc1)
        len2 >>= 1
        if not len2:
            break
        odd = _gf2_square(even)
        if len2 & 1:
            crc1 = _gf2_times(odd, crc1)
        len2 >>= 1
        if not len2:
            break
    return crc1 ^ crc2


def _adler32_combine(a1, a2, len2):
    base = 65521
    rem = len2 % base
    s1 = a1 & 0xFFFF
    s2 = (rem * s1) % base
    s1 = (s1 + (a2 & 0xFFFF) + base - 1) % base
    s2 = (s2 + ((a1 >> 16) & 0xFFFF) + ((a2 >> 16) & 0xFFFF) + base - rem) % base
    return s1 | (s2 << 16)


def _checksums(prefix, chunk, count, suffix):
    """CRC-32 and Adler-32 of prefix + chunk * count + suffix, by doubling."""
    crc, adler, size = 0, 1, 0  # of the copies so far
    unit_crc, unit_adler, unit = zlib.crc32(chunk), zlib.adler32(chunk), len(chunk)
    n = count
    while n:
        if n & 1:
            crc, adler, size = _crc32_combine(crc, unit_crc, unit), _adler32_combine(adler, unit_adler, unit), size + unit
        unit_crc, unit_adler = _crc32_combine(unit_crc, unit_crc, unit), _adler32_combine(unit_adler, unit_adler, unit)
        unit *= 2
        n >>= 1
    crc = _crc32_combine(zlib.crc32(prefix), crc, size)
    adler = _adler32_combine(zlib.adler32(prefix), adler, size)
    return _crc32_combine(crc, zlib.crc32(suffix), len(suffix)), _adler32_combine(adler, zlib.adler32(suffix), len(suffix))


def write_zip(path, parts):
    """A ZIP archive of (name, prefix, chunk, count, suffix) entries, each
    deflated; the sizes and checksums are the true ones."""
    out = bytearray()
    central = bytearray()
    for name, prefix, chunk, count, suffix in parts:
        data = deflate_repeated(prefix, chunk, count, suffix)
        crc, _ = _checksums(prefix, chunk, count, suffix)
        size = len(prefix) + len(chunk) * count + len(suffix)
        raw = name.encode()
        offset = len(out)
        out += struct.pack("<IHHHHHIIIHH", 0x04034B50, 20, 0, 8, 0, 0x21, crc, len(data), size & 0xFFFFFFFF,
                           len(raw), 0) + raw + data
        central += struct.pack("<IHHHHHHIIIHHHHHII", 0x02014B50, 20, 20, 0, 8, 0, 0x21, crc, len(data),
                               size & 0xFFFFFFFF, len(raw), 0, 0, 0, 0, 0, offset) + raw
    directory = len(out)
    out += central + struct.pack("<IHHHHIIH", 0x06054B50, 0, 0, len(parts), len(parts), len(central), directory, 0)
    pathlib.Path(path).write_bytes(bytes(out))
    return path


def _repeat_count(chunk, mib):
    return max(1, (mib * MIB) // len(chunk))


def pptx_bomb(path, slides=8, mib_per_slide=240):
    """Slides of many short text runs, each slide under the per-part cap."""
    chunk = b"<a:p><a:r><a:t>slide text run</a:t></a:r></a:p>" * 20000
    head = b'<?xml version="1.0" encoding="UTF-8"?><p:sld xmlns:p="p" xmlns:a="a"><p:cSld><p:spTree>'
    tail = b"</p:spTree></p:cSld></p:sld>"
    parts = [(f"ppt/slides/slide{i}.xml", head, chunk, _repeat_count(chunk, mib_per_slide), tail)
             for i in range(1, slides + 1)]
    return write_zip(path, parts)


def xlsx_bomb(path, sheets=8, mib_per_sheet=240):
    """Worksheets of many one-digit cells."""
    chunk = b"<row>" + b"<c><v>7</v></c>" * 64 + b"</row>"
    chunk *= 1000
    head = b'<?xml version="1.0" encoding="UTF-8"?><worksheet xmlns="m"><sheetData>'
    tail = b"</sheetData></worksheet>"
    parts = [(f"xl/worksheets/sheet{i}.xml", head, chunk, _repeat_count(chunk, mib_per_sheet), tail)
             for i in range(1, sheets + 1)]
    return write_zip(path, parts)


def xlsx_shared_string_bomb(path, string_kib=1024, cells=4096):
    """One long shared string that every cell of a small sheet shows."""
    shared = (b'<?xml version="1.0" encoding="UTF-8"?><sst xmlns="m"><si><t>', b"x" * 1024, string_kib,
              b"</t></si></sst>")
    chunk = b'<row><c t="s"><v>0</v></c></row>'
    sheet = (b'<?xml version="1.0" encoding="UTF-8"?><worksheet xmlns="m"><sheetData>', chunk, cells,
             b"</sheetData></worksheet>")
    return write_zip(path, [("xl/sharedStrings.xml", *shared), ("xl/worksheets/sheet1.xml", *sheet)])


def xlsx_empty_rows_bomb(path, rows=10_000_000):
    """Ten million rows without a cell: 60 MB of markup, each row a list and a line."""
    chunk = b"<row/>" * 100_000
    return write_zip(path, [("xl/worksheets/sheet1.xml", b"<worksheet><sheetData>", chunk, rows // 100_000,
                             b"</sheetData></worksheet>")])


def xlsx_wide_rows_bomb(path, rows=20_000):
    """Rows of one cell in the last column: each row holds 16,384 cells."""
    chunk = b'<row><c r="XFD1"/></row>' * 1000
    return write_zip(path, [("xl/worksheets/sheet1.xml", b"<worksheet><sheetData>", chunk, rows // 1000,
                             b"</sheetData></worksheet>")])


def docx_bomb(path, mib=250):
    """One document part of short paragraphs, just under the per-part cap."""
    chunk = b"<w:p><w:r><w:t>paragraph text</w:t></w:r></w:p>" * 20000
    head = b'<?xml version="1.0" encoding="UTF-8"?><w:document xmlns:w="w"><w:body>'
    tail = b"</w:body></w:document>"
    return write_zip(path, [("word/document.xml", head, chunk, _repeat_count(chunk, mib), tail)])


def docx_entity_bomb(path):
    """The classic nested entity definitions in the document part."""
    lines = [b'<?xml version="1.0" encoding="UTF-8"?>', b'<!DOCTYPE w:document [', b'<!ENTITY a0 "lol">']
    for i in range(1, 10):
        lines.append(b'<!ENTITY a%d "' % i + (b"&a%d;" % (i - 1)) * 10 + b'">')
    lines.append(b']><w:document xmlns:w="w"><w:body><w:p><w:r><w:t>&a9;</w:t></w:r></w:p></w:body></w:document>')
    return write_zip(path, [("word/document.xml", b"\n".join(lines), b"", 0, b"")])


def pdf_bomb(path, streams=20, mib_per_stream=60):
    """Flate content streams of text-showing operators, each under the
    per-stream cap, that no page draws, in a file whole enough to open."""
    chunk = b"BT (hostile text) Tj ET\n" * 40000
    out = bytearray(b"%PDF-1.4\n")
    offsets = []
    for i in range(1, streams + 1):
        count = _repeat_count(chunk, mib_per_stream)
        _, adler = _checksums(b"", chunk, count, b"")
        data = b"\x78\xda" + deflate_repeated(b"", chunk, count, b"") + struct.pack(">I", adler)
        offsets.append(len(out))
        out += b"%d 0 obj\n<< /Length %d /Filter /FlateDecode >>\nstream\n" % (i, len(data))
        out += data + b"\nendstream\nendobj\n"
    for body in (b"<< /Type /Catalog /Pages %d 0 R >>" % (streams + 2), b"<< /Type /Pages /Kids [] /Count 0 >>"):
        offsets.append(len(out))
        out += b"%d 0 obj\n%s\nendobj\n" % (len(offsets), body)
    xref = len(out)
    out += b"xref\n0 %d\n0000000000 65535 f \n" % (len(offsets) + 1) + b"".join(b"%010d 00000 n \n" % o for o in offsets)
    out += b"trailer\n<< /Size %d /Root %d 0 R >>\nstartxref\n%d\n%%%%EOF\n" % (len(offsets) + 1, streams + 1, xref)
    pathlib.Path(path).write_bytes(bytes(out))
    return path


def pdf_pages(path, pages=8, mib_per_page=60):
    """A well-formed PDF (catalog, pages, cross-reference table) whose every
    page draws one Flate stream of text, so the PDF library opens it."""
    chunk = b"BT /F1 12 Tf 72 712 Td (hostile text) Tj ET\n" * 20000
    count = max(1, (mib_per_page * MIB) // len(chunk))
    _, adler = _checksums(b"", chunk, count, b"")
    data = b"\x78\xda" + deflate_repeated(b"", chunk, count, b"") + struct.pack(">I", adler)
    font = 3 + 2 * pages
    objects = [b"<< /Type /Catalog /Pages 2 0 R >>",
               b"<< /Type /Pages /Kids [%s] /Count %d >>" % (b" ".join(b"%d 0 R" % (3 + 2 * i) for i in range(pages)),
                                                            pages)]
    for i in range(pages):
        objects.append(b"<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Resources << /Font << /F1 %d 0 R >> >> "
                       b"/Contents %d 0 R >>" % (font, 4 + 2 * i))
        objects.append(b"<< /Length %d /Filter /FlateDecode >>\nstream\n" % len(data) + data + b"\nendstream")
    objects.append(b"<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>")
    out = bytearray(b"%PDF-1.4\n")
    offsets = []
    for n, body in enumerate(objects, 1):
        offsets.append(len(out))
        out += b"%d 0 obj\n" % n + body + b"\nendobj\n"
    xref = len(out)
    out += b"xref\n0 %d\n0000000000 65535 f \n" % (len(objects) + 1)
    out += b"".join(b"%010d 00000 n \n" % o for o in offsets)
    out += b"trailer\n<< /Size %d /Root 1 0 R >>\nstartxref\n%d\n%%%%EOF\n" % (len(objects) + 1, xref)
    pathlib.Path(path).write_bytes(bytes(out))
    return path


def nested_json(path, depth=30000):
    pathlib.Path(path).write_text("[" * depth + "]" * depth)
    return path
