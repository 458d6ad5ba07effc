#!/usr/bin/python3
"""`docs apply` time and output size of one PDF form plan against its
operation count: 100, 400 and 1,600 `set_pdf_field` over the text fields of
a form reportlab writes. A benchmark, not a test.

Aim: the time per operation does not grow with the count, the plan adds
exactly one incremental update (one `%%EOF`) holding each field's last
value (so its size follows the fields set, not the operations), and
`qpdf --check` passes the result.

Environment: COUNTS (default "100,400,1600"), FIELDS (text fields of the
form, default 8), RUNS (default 3; medians are printed)."""

import hashlib
import json
import os
import pathlib
import statistics
import subprocess
import sys
import tempfile
import time


def make_form(path, fields):
    from reportlab.pdfgen import canvas
    c = canvas.Canvas(str(path), pagesize=(400, 60 + 30 * fields))
    for i in range(fields):
        c.acroForm.textfield(name=f"field{i}", x=20, y=20 + 30 * i, width=300, height=20, fontSize=10)
    c.showPage()
    c.save()


def operations(count, fields):
    return [{"op": "set_pdf_field", "field": f"field{i % fields}", "value": f"value {i}"} for i in range(count)]


def timed(fn):
    start = time.monotonic()
    fn()
    return time.monotonic() - start


def main():
    if len(sys.argv) != 2:
        sys.exit("usage: docs_apply_pdf.py SELLBOX")
    sellbox = os.path.abspath(sys.argv[1])
    counts = [int(c) for c in os.environ.get("COUNTS", "100,400,1600").split(",")]
    fields = int(os.environ.get("FIELDS", "8"))
    runs = int(os.environ.get("RUNS", "3"))
    with tempfile.TemporaryDirectory(prefix="bench-docs-apply-pdf-") as tmp:
        tmp = pathlib.Path(tmp)
        form = tmp / "form.pdf"
        make_form(form, fields)
        source = form.read_bytes()
        digest = hashlib.sha256(source).hexdigest()
        env = dict(os.environ, HOME=str(tmp), SELLBOX_CONFIG_DIR=str(tmp / "config"), SELLBOX_AGENT_MODE="off")

        def apply(plan):
            r = subprocess.run([sellbox, "docs", "apply", "--file", form.name, "--plan", plan.name,
                                "--out", "out.pdf", "--overwrite", "--format", "json"],
                               cwd=tmp, env=env, capture_output=True, text=True)
            if r.returncode != 0:
                sys.exit("docs apply failed (%d): %s" % (r.returncode, (r.stdout + r.stderr)[-2000:]))

        print("docs apply of one set_pdf_field plan, %d-field reportlab form of %d bytes (median of %d runs)"
              % (fields, len(source), runs))
        print("  %7s %9s %9s %12s %12s %12s" % ("count", "seconds", "us/op", "bytes added", "%%EOF added",
                                               "qpdf --check"))
        for i, n in enumerate(counts):
            plan = tmp / f"plan-{n}.json"
            plan.write_text(json.dumps({"version": "docs-plan/v1", "source_sha256": digest,
                                        "operations": operations(n, fields)}))
            if i == 0:
                apply(plan)  # the program and the form in the page cache
            seconds = statistics.median(timed(lambda: apply(plan)) for _ in range(runs))
            out = (tmp / "out.pdf").read_bytes()
            if not out.startswith(source):
                sys.exit("the output does not keep the source's bytes in front")
            updates = out.count(b"%%EOF") - source.count(b"%%EOF")
            check = subprocess.run(["qpdf", "--check", str(tmp / "out.pdf")], capture_output=True, text=True)
            print("  %7d %9.3f %9.1f %12d %12d %12s" % (
                n, seconds, seconds / n * 1e6, len(out) - len(source), updates,
                "ok" if check.returncode == 0 else "FAILED"))


if __name__ == "__main__":
    main()
