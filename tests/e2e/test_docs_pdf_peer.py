"""PDF form edits read back by the peers (qpdf --check and --json, pdftotext,
a page rendered by pdftoppm) and by docs itself; and PDFs that cannot be read
refused by name in every view."""

import hashlib
import json
import pathlib
import subprocess

import pytest

from docs_support import data_of, error_of
from docs_support import docs as run_docs
from e2e_support import SLOWDOWN

# Widget rectangles on the 400x300 page, in PDF units (origin bottom left).
RECTS = {"Ship.Name": (20, 200, 220, 220), "Bill.Name": (20, 160, 220, 180), "Agree": (20, 120, 36, 136),
         "Pay.Card": (20, 80, 36, 96), "Pay.Wire": (60, 80, 76, 96)}


def form_pdf():
    """A one-page form: Name under Ship and under Bill (text fields whose
    appearances show their values), an Agree check box, a Sign push button
    and a Pay radio group of two buttons."""
    def rect(key):
        return "[%d %d %d %d]" % RECTS[key]

    def shown(text):
        body = f"/Tx BMC\nBT /Helv 10 Tf 0 g 2 6 Td ({text}) Tj ET\nEMC\n"
        return (f"<< /Type /XObject /Subtype /Form /BBox [0 0 200 20] /Resources << /Font << /Helv 5 0 R >> >> "
                f"/Length {len(body)} >>\nstream\n{body}\nendstream")

    def box(fill):
        body = "q 0 g 2 2 12 12 re f Q\n" if fill else "\n"
        return f"<< /Type /XObject /Subtype /Form /BBox [0 0 16 16] /Length {len(body)} >>\nstream\n{body}\nendstream"

    page = "BT /F1 12 Tf 20 270 Td (Order form) Tj ET\n"
    objs = [
        "<< /Type /Catalog /Pages 2 0 R /AcroForm << /Fields [6 0 R 8 0 R 10 0 R 11 0 R 12 0 R] "
        "/DA (/Helv 10 Tf 0 g) /DR << /Font << /Helv 5 0 R >> >> >> >>",
        "<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
        "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 400 300] /Contents 4 0 R "
        "/Resources << /Font << /F1 5 0 R >> >> /Annots [7 0 R 9 0 R 10 0 R 11 0 R 13 0 R 14 0 R] >>",
        f"<< /Length {len(page)} >>\nstream\n{page}\nendstream",
        "<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica /Encoding /WinAnsiEncoding >>",
        "<< /T (Ship) /Kids [7 0 R] >>",
        f"<< /Type /Annot /Subtype /Widget /FT /Tx /T (Name) /Parent 6 0 R /V (Old ship) /Rect {rect('Ship.Name')} "
        "/P 3 0 R /AP << /N 15 0 R >> >>",
        "<< /T (Bill) /Kids [9 0 R] >>",
        f"<< /Type /Annot /Subtype /Widget /FT /Tx /T (Name) /Parent 8 0 R /V (Old bill) /Rect {rect('Bill.Name')} "
        "/P 3 0 R /AP << /N 16 0 R >> >>",
        f"<< /Type /Annot /Subtype /Widget /FT /Btn /T (Agree) /V /Off /AS /Off /Rect {rect('Agree')} /P 3 0 R "
        "/AP << /N << /Yes 17 0 R /Off 18 0 R >> >> >>",
        "<< /Type /Annot /Subtype /Widget /FT /Btn /T (Sign) /Ff 65536 /Rect [100 120 160 136] /P 3 0 R >>",
        "<< /FT /Btn /T (Pay) /Ff 49152 /V /Off /Kids [13 0 R 14 0 R] >>",
        f"<< /Type /Annot /Subtype /Widget /Parent 12 0 R /AS /Off /Rect {rect('Pay.Card')} /P 3 0 R "
        "/AP << /N << /Card 17 0 R /Off 18 0 R >> >> >>",
        f"<< /Type /Annot /Subtype /Widget /Parent 12 0 R /AS /Off /Rect {rect('Pay.Wire')} /P 3 0 R "
        "/AP << /N << /Wire 17 0 R /Off 18 0 R >> >> >>",
        shown("Old ship"), shown("Old bill"), box(True), box(False),
    ]
    out = b"%PDF-1.7\n"
    offsets = []
    for n, body in enumerate(objs, 1):
        offsets.append(len(out))
        out += b"%d 0 obj\n" % n + body.encode() + b"\nendobj\n"
    xref = len(out)
    out += b"xref\n0 %d\n0000000000 65535 f \n" % (len(objs) + 1) + b"".join(b"%010d 00000 n \n" % o for o in offsets)
    return out + b"trailer\n<< /Size %d /Root 1 0 R >>\nstartxref\n%d\n%%%%EOF\n" % (len(objs) + 1, xref)


def sha(path):
    return hashlib.sha256(pathlib.Path(path).read_bytes()).hexdigest()


def plan(path, source, operations):
    path.write_text(json.dumps({"version": "docs-plan/v1", "source_sha256": sha(source), "operations": operations}))


def docs(sellbox, cwd, *args):
    return run_docs(sellbox, cwd, *args, timeout=120 * SLOWDOWN)


@pytest.fixture
def forms(ws):
    """The form as written, and rewritten by qpdf into object streams with a
    cross-reference stream."""
    (ws / "form.pdf").write_bytes(form_pdf())
    r = subprocess.run(["qpdf", "--object-streams=generate", "form.pdf", "streamed.pdf"], cwd=ws, capture_output=True)
    assert r.returncode == 0, r.stderr
    return ws


def objects(path):
    """Each current object's dictionary, by number, as qpdf decodes it."""
    r = subprocess.run(["qpdf", "--json", "--json-key=qpdf", str(path)], capture_output=True, text=True)
    assert r.returncode == 0, r.stderr
    out = {}
    for key, o in json.loads(r.stdout)["qpdf"][1].items():
        value = o.get("value", o.get("stream", {}).get("dict"))
        if key.startswith("obj:") and isinstance(value, dict):
            out[int(key[4:].split()[0])] = value
    return out


def form_state(path):
    """What the peer sees of every field: its value and its widgets' /AS."""
    objs = objects(path)
    def text(v):
        # qpdf shows PDFDocEncoding beyond ASCII as bytes: Latin-1 but for
        # the marks it places at 0x80-0xA0.
        if isinstance(v, str) and v.startswith("b:"):
            marks = {0x84: "\u2014", 0x85: "\u2013", 0xA0: "\u20ac"}
            return "".join(marks.get(b, chr(b)) for b in bytes.fromhex(v[2:]))
        return v[2:] if isinstance(v, str) and v.startswith("u:") else v
    return {"Ship.Name": text(objs[7].get("/V")), "Bill.Name": text(objs[9].get("/V")),
            "Agree": (objs[10].get("/V"), objs[10].get("/AS")),
            "Pay": (objs[12].get("/V"), objs[13].get("/AS"), objs[14].get("/AS"))}


def page_pixels(path):
    """The page rendered at 72 dpi in grey: rows of bytes."""
    r = subprocess.run(["pdftoppm", "-gray", "-r", "72", "-singlefile", str(path)], capture_output=True)
    assert r.returncode == 0, r.stderr
    header, data = r.stdout.split(b"\n", 3)[:3], r.stdout.split(b"\n", 3)[3]
    assert header[0] == b"P5", header
    width, height = map(int, header[1].split())
    return [data[y * width:(y + 1) * width] for y in range(height)]


def region(pixels, key):
    x0, y0, x1, y1 = RECTS[key]
    height = len(pixels)
    return [row[x0:x1] for row in pixels[height - y1:height - y0]]


def ink(pixels, key):
    return sum(255 - b for row in region(pixels, key) for b in row)


BEFORE = {"Ship.Name": "Old ship", "Bill.Name": "Old bill", "Agree": ("/Off", "/Off"), "Pay": ("/Off", "/Off", "/Off")}

EDITS = [
    # field as given, value, what the peer then sees changed, the regions drawn anew
    ("Bill.Name", "New bill (B) \\ 7", {"Bill.Name": "New bill (B) \\ 7"}, ["Bill.Name"]),
    ("Ship.Name", "Zo\u00eb \u2013 5\u20ac", {"Ship.Name": "Zo\u00eb \u2013 5\u20ac"}, ["Ship.Name"]),
    ("Agree", "Yes", {"Agree": ("/Yes", "/Yes")}, ["Agree"]),
    ("Pay", "/Wire", {"Pay": ("/Wire", "/Off", "/Wire")}, ["Pay.Wire"]),
    # A partial name that ends one field's qualified name stands.
    ("Pay", "Card", {"Pay": ("/Card", "/Card", "/Off")}, ["Pay.Card"]),
]


@pytest.mark.parametrize("source", ["form.pdf", "streamed.pdf"])
@pytest.mark.parametrize("field,value,changed,drawn", EDITS)
def test_pdf_field_edits_read_back_by_the_peers(sellbox, forms, source, field, value, changed, drawn):
    src, out = forms / source, forms / "out.pdf"
    plan(forms / "p.json", src, [{"op": "set_pdf_field", "field": field, "value": value}])
    data_of(docs(sellbox, forms, "apply", "--file", source, "--plan", "p.json", "--out", "out.pdf"))
    assert out.read_bytes().startswith(src.read_bytes())
    check = subprocess.run(["qpdf", "--check", str(out)], capture_output=True, text=True)
    assert check.returncode == 0 and "No syntax or stream encoding errors" in check.stdout, check.stdout
    assert form_state(out) == {**BEFORE, **changed}
    # The page shows the new value and nothing else moved.
    before, after = page_pixels(src), page_pixels(out)
    for key in RECTS:
        assert (region(before, key) != region(after, key)) == (key in drawn), key
    if field in ("Agree", "Pay"):
        assert ink(after, drawn[0]) > ink(before, drawn[0])
    text = subprocess.run(["pdftotext", str(out), "-"], capture_output=True, text=True).stdout
    markdown = data_of(docs(sellbox, forms, "read", "--file", "out.pdf"))["markdown"]
    for key in ("Ship.Name", "Bill.Name"):
        want = changed.get(key, BEFORE[key])
        assert want in text and want in markdown, (text, markdown)
        if key in changed:
            assert BEFORE[key] not in text and BEFORE[key] not in markdown
    fields = {f["qualified_name"]: f.get("value") for f in data_of(docs(sellbox, forms, "validate", "--file", "out.pdf"))["pdf"]["fields"]}
    assert fields["Bill.Name"] == form_state(out)["Bill.Name"] and fields["Agree"] == form_state(out)["Agree"][0][1:]


def test_pdf_field_edits_chain_and_keep_every_other_field(sellbox, forms):
    plan(forms / "p.json", forms / "form.pdf", [{"op": "set_pdf_field", "field": "Bill.Name", "value": "One"},
                                                {"op": "set_pdf_field", "field": "Agree", "value": "Yes"},
                                                {"op": "set_pdf_field", "field": "Bill.Name", "value": "Two"}])
    data_of(docs(sellbox, forms, "apply", "--file", "form.pdf", "--plan", "p.json", "--out", "out.pdf"))
    assert subprocess.run(["qpdf", "--check", str(forms / "out.pdf")], capture_output=True).returncode == 0
    assert form_state(forms / "out.pdf") == {**BEFORE, "Bill.Name": "Two", "Agree": ("/Yes", "/Yes")}
    text = subprocess.run(["pdftotext", str(forms / "out.pdf"), "-"], capture_output=True, text=True).stdout
    assert "Two" in text and "One" not in text and "Old bill" not in text
    # Unchecking goes back to the off state on the same widget.
    plan(forms / "p.json", forms / "out.pdf", [{"op": "set_pdf_field", "field": "Agree", "value": "Off"}])
    data_of(docs(sellbox, forms, "apply", "--file", "out.pdf", "--plan", "p.json", "--out", "off.pdf"))
    assert form_state(forms / "off.pdf")["Agree"] == ("/Off", "/Off")


REFUSALS = [
    ("Name", "x", 'pdf field name "Name" matches several fields (Bill.Name, Ship.Name): give one\'s fully qualified name'),
    ("bill.name", "x", "pdf field not found: bill.name"),
    ("ill.Name", "x", "pdf field not found: ill.Name"),
    ("Agree", "Maybe", 'pdf field Agree takes one of its states (Off, Yes), not "Maybe"'),
    ("Pay", "Yes", 'pdf field Pay takes one of its states (Card, Off, Wire), not "Yes"'),
    ("Sign", "x", "pdf field Sign: a push button holds no value"),
    ("Bill.Name", "a\u0000b", "set_pdf_field value holds a NUL character"),
]


@pytest.mark.parametrize("field,value,message", REFUSALS)
def test_pdf_field_edits_that_cannot_stand_are_refused(sellbox, forms, field, value, message):
    plan(forms / "p.json", forms / "form.pdf", [{"op": "set_pdf_field", "field": field, "value": value}])
    e = error_of(docs(sellbox, forms, "apply", "--file", "form.pdf", "--plan", "p.json", "--out", "out.pdf"))
    assert e["message"].endswith(message) and e["subreason"] == "invalid_docs_apply_plan", e
    if message.startswith("pdf field"):
        assert "sellbox docs inspect --file 'form.pdf'" in e["hint"] and ".pdf.fields[]" in e["hint"], e
    assert not (forms / "out.pdf").exists()


def test_inspect_lists_fields_by_qualified_name(sellbox, forms):
    for name in ("form.pdf", "streamed.pdf"):
        fields = data_of(docs(sellbox, forms, "inspect", "--file", name))["pdf"]["fields"]
        assert [(f["name"], f["qualified_name"], f["type"]) for f in fields] == [
            ("Name", "Ship.Name", "Tx"), ("Name", "Bill.Name", "Tx"), ("Agree", "Agree", "Btn"),
            ("Sign", "Sign", "Btn"), ("Pay", "Pay", "Btn")], name


VIEWS = [["inspect"], ["read"], ["digest"], ["chunk"], ["extract", "--page", "1"]]


@pytest.mark.parametrize("view", VIEWS, ids=lambda v: v[0])
def test_pdfs_that_cannot_be_read_are_refused_by_every_view(sellbox, forms, view):
    form = (forms / "form.pdf").read_bytes()
    subprocess.run(["qpdf", "--encrypt", "secret", "owner", "256", "--", "form.pdf", "locked.pdf"], cwd=forms,
                   check=True)
    subprocess.run(["qpdf", "--encrypt", "", "owner", "256", "--", "form.pdf", "owner-only.pdf"], cwd=forms,
                   check=True)
    (forms / "torn.pdf").write_bytes(form[:len(form) * 2 // 3])
    (forms / "torn-streamed.pdf").write_bytes((forms / "streamed.pdf").read_bytes()[:-200])
    cases = [("locked.pdf", "pdf_encrypted", "PDF file is encrypted with a user password", "decrypted copy"),
             ("torn.pdf", "pdf_damaged", "PDF file is truncated", "cut short"),
             ("torn-streamed.pdf", "pdf_damaged", "PDF file is truncated", "cut short")]
    for name, subreason, message, hint in cases:
        e = error_of(docs(sellbox, forms, *view, "--file", name))
        assert (e["subreason"], e["reason"]) == (subreason, "invalid_parameter_value"), (name, e)
        assert f"does not open as PDF: {message}" in e["message"] and hint in e["hint"], (name, e)
        v = data_of(docs(sellbox, forms, "validate", "--file", name))
        assert v["valid"] is False and v["issues"][0]["type"] == subreason, (name, v)
    # A file that needs no password to read reads as its text says.
    data_of(docs(sellbox, forms, *view, "--file", "owner-only.pdf"))
    assert data_of(docs(sellbox, forms, "validate", "--file", "owner-only.pdf"))["valid"] is True
