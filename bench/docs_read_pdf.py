#!/usr/bin/python3
"""`docs read` of a 100-page text PDF printed by headless Chromium, against
`pdftotext` on the same file in the same run. A benchmark, not a test.

Aim: within 2x of pdftotext's time. Chromium writes its text with subset
composite fonts and Unicode maps, as most PDFs seen in practice are.

Environment: RUNS (default 5; medians are printed), CHROMIUM (default
/usr/bin/chromium)."""

import json
import os
import pathlib
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

PAGES = 100


def page_html():
    body = []
    for n in range(1, PAGES + 1):
        paragraphs = "".join(
            "<p>Order %d-%d: ergonomic mesh office chair, adjustable lumbar support, shipped from the Ningbo "
            "warehouse within three working days; unit price 42.50, minimum order 20 pieces.</p>" % (n, i)
            for i in range(14))
        body.append('<section style="page-break-after: always"><h2>Catalogue page %d</h2>%s</section>'
                    % (n, paragraphs))
    return "<html><body style='font: 11pt serif'>%s</body></html>" % "".join(body)


def timed(argv, env=None, cwd=None):
    """(wall seconds, standard output) of one child."""
    start = time.monotonic()
    child = subprocess.Popen(argv, env=env, cwd=cwd, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    out, err = child.communicate()
    elapsed = time.monotonic() - start
    if child.returncode != 0:
        sys.exit("%s failed: %s" % (argv[0], err.decode(errors="replace")))
    return elapsed, out


def main():
    if len(sys.argv) != 2:
        sys.exit("usage: docs_read_pdf.py SELLBOX")
    sellbox = sys.argv[1]
    chromium = os.environ.get("CHROMIUM", "/usr/bin/chromium")
    if shutil.which("pdftotext") is None or not os.access(chromium, os.X_OK):
        sys.exit("needs pdftotext (poppler-utils) and chromium")
    runs = int(os.environ.get("RUNS", "5"))
    with tempfile.TemporaryDirectory(prefix="bench-docs-read-") as tmp:
        tmp = pathlib.Path(tmp)
        (tmp / "catalogue.html").write_text(page_html())
        pdf = tmp / "catalogue.pdf"
        flags = ["--headless", "--disable-gpu", "--no-pdf-header-footer", "--user-data-dir=" + str(tmp / "profile")]
        if os.geteuid() == 0:
            flags.append("--no-sandbox")
        subprocess.run([chromium, *flags, "--print-to-pdf=" + str(pdf), (tmp / "catalogue.html").as_uri()],
                       check=True, capture_output=True, timeout=120)
        env = dict(os.environ, HOME=str(tmp), SELLBOX_CONFIG_DIR=str(tmp / "config"), SELLBOX_AGENT_MODE="off")
        argv = [os.path.abspath(sellbox), "docs", "read", "--file", pdf.name, "--format", "json"]
        ours, theirs = [], []
        for _ in range(runs):
            ours.append(timed(argv, env, tmp))
            theirs.append(timed(["pdftotext", str(pdf), "-"]))
        # The Markdown goes to an artifact; its size and preview show the text was read.
        data = json.loads(ours[-1][1])["data"]
        plain = theirs[-1][1].decode()
        if not data["markdown_preview"].startswith("## \u7b2c 1 \u9875\n\nCatalogue page 1\n") or \
                data["char_count"] < len(plain.split()) * 5:
            sys.exit("docs read did not give the pages' text: %r" % data["markdown_preview"][:200])
        a = statistics.median(w for w, _ in ours)
        b = statistics.median(w for w, _ in theirs)
        print("docs read, %d-page Chromium PDF, %d KiB (median of %d runs)" % (PAGES, pdf.stat().st_size >> 10, runs))
        print("  sellbox docs read  %7.3f s wall" % a)
        print("  pdftotext          %7.3f s wall" % b)
        print("  ratio %.2fx (aim: within 2x)" % (a / b))


if __name__ == "__main__":
    main()
