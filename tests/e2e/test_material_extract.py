"""`publishflow material-extract` on real material: archives with GBK names
and clashing pictures, Word, PowerPoint and Excel files, PDFs rendered to
page pictures, and a mixed folder."""

import io
import json
import struct
import zipfile
import zlib

import docx
import openpyxl

from e2e_support import ok_data

CAP_WARNING = ("PDF Warnings: catalog.pdf has 25 pages, only first 20 pages will be processed "
               "(>20 pages truncated)")


def png(width, height, rgb):
    """A real PNG (Office writers read its header): a pattern on the colour,
    large enough not to pass for an icon when it is 16 pixels or more."""
    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data))
    rows = b"".join(b"\x00" + b"".join(bytes(((rgb[0] + x * y) % 256, (rgb[1] + 7 * x) % 256, (rgb[2] + 13 * y) % 256))
                                       for x in range(width)) for y in range(height))
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 8, 2, 0, 0, 0))
            + chunk(b"IDAT", zlib.compress(rows)) + chunk(b"IEND", b""))


def pdf(pages):
    """A PDF of 200-point pages; a page given as "" is blank."""
    objects = ["<< /Type /Catalog /Pages 2 0 R >>",
               "<< /Type /Pages /Kids [%s] /Count %d >>" % (" ".join("%d 0 R" % (3 + 2 * i)
                                                                      for i in range(len(pages))), len(pages))]
    for i, content in enumerate(pages):
        objects.append("<< /Type /Page /Parent 2 0 R /MediaBox [0 0 200 200] /Contents %d 0 R >>" % (4 + 2 * i))
        objects.append("<< /Length %d >>\nstream\n%s\nendstream" % (len(content), content))
    out = "%PDF-1.4\n"
    offsets = []
    for i, body in enumerate(objects):
        offsets.append(len(out))
        out += "%d 0 obj\n%s\nendobj\n" % (i + 1, body)
    xref = len(out)
    out += "xref\n0 %d\n0000000000 65535 f \n" % (len(objects) + 1)
    out += "".join("%010d 00000 n \n" % o for o in offsets)
    out += "trailer\n<< /Size %d /Root 1 0 R >>\nstartxref\n%d\n%%%%EOF\n" % (len(objects) + 1, xref)
    return out.encode()


def square(k):
    return "0 0 1 rg %d %d 30 30 re f" % (10 + (k % 5) * 30, 10 + (k // 5) * 30)


def zip_bytes(entries, raw_names=None):
    """A ZIP of (name, bytes); `raw_names` maps a placeholder name to the
    stored bytes that replace it (a legacy tool's GBK name, no UTF-8 flag)."""
    buf = io.BytesIO()
    with zipfile.ZipFile(buf, "w", zipfile.ZIP_DEFLATED) as z:
        for name, data in entries:
            z.writestr(name, data)
    data = buf.getvalue()
    for placeholder, raw in (raw_names or {}).items():
        assert len(placeholder.encode()) == len(raw)
        data = data.replace(placeholder.encode(), raw)
    return data


def write_docx(path, text, picture):
    d = docx.Document()
    d.add_paragraph(text)
    d.add_picture(io.BytesIO(picture))
    d.save(str(path))


def write_pptx(path, text, picture):
    slide = ('<p:sld xmlns:p="http://schemas.openxmlformats.org/presentationml/2006/main" '
             'xmlns:a="http://schemas.openxmlformats.org/drawingml/2006/main"><p:cSld><p:spTree><p:sp><p:txBody>'
             '<a:p><a:r><a:t>%s</a:t></a:r></a:p></p:txBody></p:sp></p:spTree></p:cSld></p:sld>' % text)
    path.write_bytes(zip_bytes([("[Content_Types].xml", "<Types/>"), ("ppt/slides/slide1.xml", slide),
                                ("ppt/media/image1.png", picture)]))


def write_xlsx(path):
    wb = openpyxl.Workbook()
    ws = wb.active
    ws.title = "规格"
    ws.append(["型号", "重量"])
    ws.append(["A-1", "2kg"])
    wb.save(str(path))


def extract(sellbox, work):
    r = sellbox.run("--format", "json", "publishflow", "material-extract", "--work_dir", str(work))
    return r, ok_data(r)


def result_json(work, name):
    return json.loads((work / "result" / name).read_text(encoding="utf-8"))


def test_archive_with_gbk_names_and_a_clashing_picture(sellbox, tmp_path):
    work = tmp_path / "w"
    work.mkdir()
    (work / "1.png").write_bytes(png(4, 4, (255, 0, 0)))
    (work / "pics.zip").write_bytes(zip_bytes(
        [("imgs/1.png", png(4, 4, (0, 255, 0))), ("1.png", png(4, 4, (0, 0, 255))),
         ("QQQQ.png", png(5, 5, (9, 9, 9))), ("__MACOSX/._QQQQ.png", b"resource fork"),
         ("inner.zip", b"PK\x05\x06" + b"\x00" * 18)],
        raw_names={"QQQQ.png": "产品.png".encode("gbk")}))
    (work / "damaged.zip").write_bytes(b"PK\x03\x04 cut short")

    r, data = extract(sellbox, work)
    assert "WARN: extract zip damaged.zip: " in r.stderr
    assert sorted(p.name for p in work.iterdir()) == ["1.png", "1_1.png", "1_2.png", "damaged.zip", "result",
                                                      "产品.png"]
    assert (work / "1_1.png").read_bytes() == png(4, 4, (0, 255, 0))
    assert result_json(work, "image_list.json") == ["1.png", "1_1.png", "1_2.png", "产品.png"]
    assert data == {"workDir": str(work), "resultDir": str(work / "result"), "imageCount": 4, "textCount": 0,
                    "pdfPagesCount": 0}

    # A second run sees the unpacked pictures as plain files and rebuilds result/.
    (work / "result" / "stale.txt").write_text("old")
    _, again = extract(sellbox, work)
    assert again == data
    assert not (work / "result" / "stale.txt").exists()


def test_office_documents_give_texts_and_embedded_pictures(sellbox, tmp_path):
    work = tmp_path / "w"
    work.mkdir()
    shared = png(20, 20, (10, 20, 30))
    write_docx(work / "a.docx", "不锈钢保温杯 500ml", shared)
    write_docx(work / "b.docx", "第二份说明", shared)
    write_pptx(work / "deck.pptx", "产品亮点", png(30, 30, (1, 2, 3)))
    write_xlsx(work / "spec.xlsx")

    _, data = extract(sellbox, work)
    images = result_json(work, "image_list.json")
    # The picture both Word files embed is written once.
    assert images == ["docx_image1.png", "pptx_image1.png"]
    assert (work / "result" / "docx_image1.png").read_bytes() == shared
    texts = {t["filename"]: t["content"] for t in result_json(work, "extracted_texts.json")}
    assert texts == {"a.docx": "不锈钢保温杯 500ml", "b.docx": "第二份说明", "deck.pptx": "[Slide 1]\n产品亮点",
                     "spec.xlsx": "[Sheet: 规格]\n型号 | 重量\nA-1 | 2kg"}
    assert (data["imageCount"], data["textCount"], data["pdfPagesCount"]) == (2, 4, 0)


def test_long_pdf_is_capped_and_blank_pages_are_written_once(sellbox, tmp_path):
    work = tmp_path / "w"
    work.mkdir()
    (work / "catalog.pdf").write_bytes(pdf(["" if n in (2, 5) else square(n) for n in range(1, 26)]))

    r, data = extract(sellbox, work)
    assert CAP_WARNING in r.stderr.splitlines()
    want = ["pdf_pages/catalog_page_%03d.jpg" % n for n in range(1, 21) if n != 5]
    assert result_json(work, "pdf_pages_local.json") == want
    assert sorted(p.name for p in (work / "result" / "pdf_pages").iterdir()) == [w.split("/")[1] for w in want]
    page = (work / "result" / want[0]).read_bytes()
    assert page[:3] == b"\xff\xd8\xff"
    # 200 points at 200 DPI.
    sof = page.index(b"\xff\xc0")
    assert struct.unpack(">HH", page[sof + 5:sof + 9]) == (556, 556)
    assert data["pdfPagesCount"] == 19 and data["imageCount"] == 0


def test_mixed_folder_fills_result(sellbox, tmp_path):
    work = tmp_path / "w"
    work.mkdir()
    (work / "main.jpg").write_bytes(b"\xff\xd8\xff" + b"j" * 200 + b"\xff\xd9")
    (work / "side.PNG").write_bytes(png(3, 3, (7, 7, 7)))
    (work / "more.zip").write_bytes(zip_bytes([("detail.png", png(6, 6, (5, 5, 5))),
                                               ("notes.txt", "卖点: 保温 12 小时".encode())]))
    write_docx(work / "intro.docx", "产品介绍", png(24, 24, (200, 1, 1)))
    write_pptx(work / "deck.pptx", "卖点", png(26, 26, (1, 200, 1)))
    (work / "sheet.pdf").write_bytes(pdf([square(0), square(1)]))
    (work / "broken.pdf").write_bytes(b"%PDF-1.4 nothing")
    (work / "links.json").write_text(json.dumps({"image_list": ["https://cdn.example/a.jpg", "ftp://x"]}))
    (work / "old.doc").write_bytes(b"ignored")
    (work / "sub").mkdir()
    (work / "sub" / "hidden.png").write_bytes(png(2, 2, (0, 0, 0)))

    r, data = extract(sellbox, work)
    assert "WARN: render PDF broken.pdf: open pdf: " in r.stderr
    assert not (work / "more.zip").exists()
    assert result_json(work, "image_list.json") == [
        "detail.png", "main.jpg", "side.PNG", "pptx_image1.png", "docx_image1.png", "https://cdn.example/a.jpg"]
    assert result_json(work, "pdf_pages_local.json") == ["pdf_pages/sheet_page_001.jpg",
                                                         "pdf_pages/sheet_page_002.jpg"]
    assert [t["filename"] for t in result_json(work, "extracted_texts.json")] == [
        "deck.pptx", "intro.docx", "links.json", "notes.txt"]
    for name in ("detail.png", "main.jpg", "side.PNG", "docx_image1.png", "pptx_image1.png",
                 "pdf_pages/sheet_page_002.jpg"):
        assert (work / "result" / name).is_file(), name
    assert (work / "result" / "main.jpg").stat().st_mode & 0o777 == 0o644
    assert data == {"workDir": str(work), "resultDir": str(work / "result"), "imageCount": 6, "textCount": 4,
                    "pdfPagesCount": 2}
