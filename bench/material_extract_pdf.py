#!/usr/bin/python3
"""`publishflow material-extract` of a work directory holding one 20-page
catalogue PDF, against `pdftoppm -r 200 -jpeg -jpegopt quality=85 -l 20` on
the same file in the same run. A benchmark, not a test.

Aim: within 1.5x of pdftoppm's time. Each A4 page carries a photo-like
picture, coloured panels and lines of text, so rasterising and JPEG encoding
both count.

Environment: RUNS (default 3; medians are printed)."""

import os
import pathlib
import shutil
import statistics
import subprocess
import sys
import tempfile
import time
import zlib


def photo(width, height, seed):
    """A smooth RGB picture that differs per page (Flate-compressed rows)."""
    rows = bytearray()
    for y in range(height):
        rows.append(0)
        for x in range(width):
            rows += bytes(((x * 255 // width + seed * 37) % 256, (y * 255 // height + seed * 11) % 256,
                           ((x + y) * 255 // (width + height) + seed * 53) % 256))
    return zlib.compress(bytes(rows), 6)


def catalogue(pages):
    objects = [b"<< /Type /Catalog /Pages 2 0 R >>", None,
               b"<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>"]
    kids = []
    for n in range(pages):
        img = photo(600, 450, n)
        objects.append(b"<< /Type /XObject /Subtype /Image /Width 600 /Height 450 /ColorSpace /DeviceRGB "
                       b"/BitsPerComponent 8 /Filter /FlateDecode /DecodeParms << /Predictor 15 /Colors 3 "
                       b"/Columns 600 /BitsPerComponent 8 >> /Length %d >>\nstream\n" % len(img) + img
                       + b"\nendstream")
        img_ref = len(objects)
        ops = [b"q 480 0 0 360 57 420 cm /Im0 Do Q"]
        for i in range(12):
            ops.append(b"%.2f %.2f %.2f rg %d %d 80 40 re f" % ((i * 0.07) % 1, (n * 0.05) % 1, 0.5, 57 + (i % 6) * 82,
                                                               300 + (i // 6) * 50))
        ops.append(b"0 0 0 rg BT /F1 11 Tf 57 260 Td 14 TL")
        for line in range(16):
            ops.append(b"(Model SX-%03d  stainless steel body, 500 ml, vacuum insulated, line %d) '" % (n, line))
        ops.append(b"ET")
        content = b"\n".join(ops)
        objects.append(b"<< /Length %d >>\nstream\n" % len(content) + content + b"\nendstream")
        objects.append(b"<< /Type /Page /Parent 2 0 R /MediaBox [0 0 595 842] /Contents %d 0 R "
                       b"/Resources << /Font << /F1 3 0 R >> /XObject << /Im0 %d 0 R >> >> >>"
                       % (len(objects), img_ref))
        kids.append(len(objects))
    objects[1] = b"<< /Type /Pages /Kids [%s] /Count %d >>" % (b" ".join(b"%d 0 R" % k for k in kids), pages)
    out = bytearray(b"%PDF-1.4\n")
    offsets = []
    for i, body in enumerate(objects):
        offsets.append(len(out))
        out += b"%d 0 obj\n" % (i + 1) + body + b"\nendobj\n"
    xref = len(out)
    out += b"xref\n0 %d\n0000000000 65535 f \n" % (len(objects) + 1)
    out += b"".join(b"%010d 00000 n \n" % o for o in offsets)
    out += b"trailer\n<< /Size %d /Root 1 0 R >>\nstartxref\n%d\n%%%%EOF\n" % (len(objects) + 1, xref)
    return bytes(out)


def timed(argv, env=None):
    """(wall seconds, CPU seconds) of one child; CPU time is the steadier
    figure on a shared machine."""
    start = time.monotonic()
    child = subprocess.Popen(argv, env=env, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    _, status, usage = os.wait4(child.pid, 0)
    elapsed = time.monotonic() - start
    err = child.stderr.read().decode(errors="replace")
    child.stderr.close()
    if os.waitstatus_to_exitcode(status) != 0:
        sys.exit("%s failed: %s" % (argv[0], err))
    return elapsed, usage.ru_utime + usage.ru_stime


def main():
    if len(sys.argv) != 2:
        sys.exit("usage: material_extract_pdf.py SELLBOX")
    sellbox = sys.argv[1]
    if shutil.which("pdftoppm") is None:
        sys.exit("pdftoppm not found: install poppler-utils")
    runs = int(os.environ.get("RUNS", "3"))
    with tempfile.TemporaryDirectory(prefix="bench-extract-") as tmp:
        tmp = pathlib.Path(tmp)
        work = tmp / "work"
        work.mkdir()
        pdf = work / "catalogue.pdf"
        pdf.write_bytes(catalogue(20))
        env = dict(os.environ, HOME=str(tmp), SELLBOX_CONFIG_DIR=str(tmp / "config"))
        ours, theirs = [], []
        for _ in range(runs):
            ours.append(timed([sellbox, "--format", "json", "publishflow", "material-extract", "--work_dir",
                               str(work)], env))
            out = tmp / "ppm"
            shutil.rmtree(out, ignore_errors=True)
            out.mkdir()
            theirs.append(timed(["pdftoppm", "-r", "200", "-jpeg", "-jpegopt", "quality=85", "-l", "20", str(pdf),
                                 str(out / "page")]))
        pages = len(list((work / "result" / "pdf_pages").iterdir()))
        if pages != 20:
            sys.exit("material-extract wrote %d pages, want 20" % pages)
        a, b = statistics.median(w for w, _ in ours), statistics.median(w for w, _ in theirs)
        ca, cb = statistics.median(c for _, c in ours), statistics.median(c for _, c in theirs)
        size_ours = sum(p.stat().st_size for p in (work / "result" / "pdf_pages").iterdir())
        size_theirs = sum(p.stat().st_size for p in (tmp / "ppm").iterdir())
        print("material-extract, 20-page PDF at 200 DPI, quality 85 (median of %d runs)" % runs)
        print("  sellbox material-extract  %7.3f s wall  %7.3f s CPU  %6.1f MiB of pages" % (a, ca, size_ours / 2**20))
        print("  pdftoppm                  %7.3f s wall  %7.3f s CPU  %6.1f MiB of pages" % (b, cb, size_theirs / 2**20))
        print("  ratio %.2fx wall, %.2fx CPU (aim: within 1.5x)" % (a / b, ca / cb))


if __name__ == "__main__":
    main()
