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


def pdf_of(objs):
    """A PDF of the object bodies given, numbered from 1, with its cross-reference."""
    out = b"%PDF-1.7\n"
    offsets = []
    for n, body in enumerate(objs, 1):
        offsets.append(len(out))
        out += b"%d 0 obj\n" % n + body.encode() + b"\nendobj\n"
    xref = len(out)
    out += b"xref\n0 %d\n0000000000 65535 f \n" % (len(objs) + 1) + b"".join(b"%010d 00000 n \n" % o for o in offsets)
    return out + b"trailer\n<< /Size %d /Root 1 0 R >>\nstartxref\n%d\n%%%%EOF\n" % (len(objs) + 1, xref)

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
    return pdf_of(objs)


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


def text(v):
    """A string as qpdf --json shows it, decoded."""
    # qpdf shows PDFDocEncoding beyond ASCII as bytes: Latin-1 but for the
    # marks it places at 0x80-0xA0.
    if isinstance(v, str) and v.startswith("b:"):
        marks = {0x84: "\u2014", 0x85: "\u2013", 0x8D: "\u201c", 0x8E: "\u201d", 0xA0: "\u20ac"}
        return "".join(marks.get(b, chr(b)) for b in bytes.fromhex(v[2:]))
    return v[2:] if isinstance(v, str) and v.startswith("u:") else v


def form_state(path):
    """What the peer sees of every field: its value and its widgets' /AS."""
    objs = objects(path)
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
    # JSON true checks a two-state box: its one state besides Off.
    ("Agree", True, {"Agree": ("/Yes", "/Yes")}, ["Agree"]),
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
    for n, off in enumerate(["Off", False]):
        plan(forms / "p.json", forms / "out.pdf", [{"op": "set_pdf_field", "field": "Agree", "value": off}])
        data_of(docs(sellbox, forms, "apply", "--file", "out.pdf", "--plan", "p.json", "--out", f"off{n}.pdf"))
        assert form_state(forms / f"off{n}.pdf")["Agree"] == ("/Off", "/Off")


REFUSALS = [
    ("Name", "x", 'pdf field name "Name" matches several fields (Bill.Name, Ship.Name): give one\'s fully qualified name'),
    ("bill.name", "x", "pdf field not found: bill.name"),
    ("ill.Name", "x", "pdf field not found: ill.Name"),
    ("Agree", "Maybe", 'pdf field Agree takes one of its states (Off, Yes), not "Maybe"'),
    ("Pay", "Yes", 'pdf field Pay takes one of its states (Card, Off, Wire), not "Yes"'),
    # Three states: true names none of them, and is named as the plan gave it.
    ("Pay", True, "pdf field Pay takes one of its states (Card, Off, Wire), not true"),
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
    # A file the page reader opens is parsed by it alone: the library that
    # names a refusal's cause is loaded only for the files refused (inspect
    # reads a form's fields through it).
    for name, loaded in [("form.pdf", view[0] == "inspect"), ("owner-only.pdf", view[0] == "inspect"),
                         ("locked.pdf", True)]:
        r = run_docs(sellbox, forms, *view, "--file", name, env={"LD_DEBUG": "files"}, timeout=120 * SLOWDOWN)
        assert ("file=libqpdf" in r.stderr) == loaded, (name, r.stderr[-2000:])


# Fields that declare how their value is drawn, on a 400x300 page.
STYLED = {
    "Notes": ("/FT /Tx /Ff 4096 /DA (/Helv 10 Tf 0 g)", (20, 200, 220, 260)),
    "Right": ("/FT /Tx /Q 2 /DA (/Helv 10 Tf 0 g)", (20, 170, 220, 190)),
    "Left": ("/FT /Tx /DA (/Helv 10 Tf 0 g)", (20, 140, 220, 160)),
    "Auto": ("/FT /Tx /DA (/Helv 0 Tf 0 g)", (20, 110, 80, 125)),
    "Bare": ("/FT /Tx", (20, 80, 220, 100)),
    "Colour": ("/FT /Ch /Ff 131072 /Opt [(Red) (Green)] /DA (/Helv 10 Tf 0 g)", (240, 200, 380, 220)),
    "Size": ("/FT /Ch /Opt [[(s) (Small)] [(m) (Medium)] [(l) (Large)]] /DA (/Helv 10 Tf 0 g)", (240, 120, 380, 180)),
    "Code": ("/FT /Tx /MaxLen 4 /DA (/Helv 10 Tf 0 g)", (240, 80, 380, 100)),
    "Locked": ("/FT /Tx /Ff 1 /V (kept) /DA (/Helv 10 Tf 0 g)", (240, 40, 380, 60)),
}


def styled_pdf():
    """A one-page form of one widget per field of STYLED (object 4 + i), with
    Helvetica in the form's resources but no form-wide /DA."""
    names = list(STYLED)
    widgets = [f"<< /Type /Annot /Subtype /Widget /T ({n}) {STYLED[n][0]} /Rect [{' '.join(map(str, STYLED[n][1]))}] "
               f"/P 3 0 R >>" for n in names]
    refs = " ".join(f"{i + 5} 0 R" for i in range(len(names)))
    objs = [f"<< /Type /Catalog /Pages 2 0 R /AcroForm << /Fields [{refs}] /DR << /Font << /Helv 4 0 R >> >> >> >>",
            "<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
            f"<< /Type /Page /Parent 2 0 R /MediaBox [0 0 400 300] /Annots [{refs}] >>",
            "<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica /Encoding /WinAnsiEncoding >>", *widgets]
    return pdf_of(objs)


def box(pixels, rect):
    x0, y0, x1, y1 = rect
    return [row[x0:x1] for row in pixels[len(pixels) - y1:len(pixels) - y0]]


def side_ink(pixels, rect):
    """The ink of a box's left and right halves."""
    rows = box(pixels, rect)
    half = len(rows[0]) // 2
    return sum(255 - b for r in rows for b in r[:half]), sum(255 - b for r in rows for b in r[half:])


def appearance(path, name):
    """The decoded appearance stream of the widget of field `name`."""
    r = subprocess.run(["qpdf", "--json", "--json-key=qpdf", "--decode-level=all", "--json-stream-data=inline",
                        str(path)], capture_output=True, text=True)
    assert r.returncode == 0, r.stderr
    objs = json.loads(r.stdout)["qpdf"][1]
    for o in objs.values():
        v = o.get("value")
        if isinstance(v, dict) and v.get("/T") == "u:" + name:
            ref = v["/AP"]["/N"]
            import base64
            return base64.b64decode(objs["obj:" + ref]["stream"]["data"]).decode("latin-1")
    raise AssertionError(name)


def reportlab_pdf(path):
    """The peer's own form of the fields STYLED also holds (multiline Notes, a
    Colour combo, a Size list box, Code of at most 4, a read-only Locked),
    each appearance drawn by the peer with a background and a border."""
    from reportlab.pdfgen import canvas
    c = canvas.Canvas(str(path), pagesize=(400, 300))
    f = c.acroForm
    f.textfield(name="Notes", x=20, y=200, width=200, height=60, fieldFlags="multiline", fontSize=10)
    f.textfield(name="Left", x=20, y=140, width=200, height=20, fontSize=10)
    f.textfield(name="Code", x=240, y=80, width=140, height=20, maxlen=4)
    f.textfield(name="Locked", x=240, y=40, width=140, height=20, fieldFlags="readOnly", value="kept")
    f.choice(name="Colour", x=240, y=200, width=140, height=20, options=["Red", "Green"], value="Red")
    f.listbox(name="Size", x=240, y=120, width=140, height=60, value="s",
              options=[("Small", "s"), ("Medium", "m"), ("Large", "l")])
    c.showPage()
    c.save()


def fields_by_name(path):
    return {o["/T"][2:]: o for o in objects(path).values() if isinstance(o.get("/T"), str)}


@pytest.fixture
def styled(ws):
    (ws / "styled.pdf").write_bytes(styled_pdf())
    reportlab_pdf(ws / "reportlab.pdf")
    return ws


def test_pdf_field_appearances_follow_what_the_field_declares(sellbox, styled):
    long = "0" * 30
    plan(styled / "p.json", styled / "styled.pdf", [
        {"op": "set_pdf_field", "field": "Notes", "value": "line one\nline two"},
        {"op": "set_pdf_field", "field": "Right", "value": "RIGHT"},
        {"op": "set_pdf_field", "field": "Left", "value": "LEFT"},
        {"op": "set_pdf_field", "field": "Auto", "value": long},
        {"op": "set_pdf_field", "field": "Bare", "value": "bare value"},
        {"op": "set_pdf_field", "field": "Colour", "value": "Green"},
        # A list box's shown name stands for its export value.
        {"op": "set_pdf_field", "field": "Size", "value": "Medium"},
        {"op": "set_pdf_field", "field": "Code", "value": "1234"}])
    data_of(docs(sellbox, styled, "apply", "--file", "styled.pdf", "--plan", "p.json", "--out", "out.pdf"))
    out = styled / "out.pdf"
    check = subprocess.run(["qpdf", "--check", str(out)], capture_output=True, text=True)
    assert check.returncode == 0 and "No syntax or stream encoding errors" in check.stdout, check.stdout
    objs = objects(out)
    assert objs[11]["/V"] == "u:m" and objs[11]["/I"] == [1], objs[11]
    assert objs[10]["/V"] == "u:Green"
    lines = subprocess.run(["pdftotext", "-layout", str(out), "-"], capture_output=True, text=True).stdout.splitlines()
    stripped = [l.strip() for l in lines]
    assert "line one" in stripped and "line two" in stripped, lines
    assert any("bare value" in l for l in lines) and any("Green" in l for l in lines), lines
    pixels = page_pixels(out)
    right, left = side_ink(pixels, STYLED["Right"][1]), side_ink(pixels, STYLED["Left"][1])
    assert right[1] > 0 and right[0] == 0, right
    assert left[0] > 0 and left[1] == 0, left
    assert sum(side_ink(pixels, STYLED["Bare"][1])) > 0
    # Size 0 fits the box: thirty digits of Helvetica (556 each) in 60 points less the padding.
    stream = appearance(out, "Auto")
    size = float(stream.split(" Tf")[0].split()[-1])
    assert 30 * 0.556 * size <= 60 - 4 and long in stream, stream


REFUSED_VALUES = [
    ("Colour", "Blue", 'pdf field Colour: the value "Blue" is none of its options (Red, Green)'),
    ("Size", "Huge", 'pdf field Size: the value "Huge" is none of its options (Small, Medium, Large)'),
    ("Code", "12345", "pdf field Code: the value is 5 characters long, past the field's /MaxLen of 4"),
    ("Locked", "new", "pdf field Locked: the field is read-only"),
]


@pytest.mark.parametrize("source", ["styled.pdf", "reportlab.pdf"])
@pytest.mark.parametrize("field,value,message", REFUSED_VALUES)
def test_values_a_field_cannot_hold_are_refused_by_name(sellbox, styled, source, field, value, message):
    before = (styled / source).read_bytes()
    # The refusal of the second operation leaves nothing of the first either.
    plan(styled / "p.json", styled / source, [{"op": "set_pdf_field", "field": "Left", "value": "x"},
                                              {"op": "set_pdf_field", "field": field, "value": value}])
    e = error_of(docs(sellbox, styled, "apply", "--file", source, "--plan", "p.json", "--out", "out.pdf"))
    assert e["message"].endswith(message) and e["subreason"] == "invalid_docs_apply_plan", e
    assert not (styled / "out.pdf").exists() and (styled / source).read_bytes() == before


def test_the_peers_own_form_reads_back_as_the_edit_reported(sellbox, styled):
    src, out = styled / "reportlab.pdf", styled / "out.pdf"
    plan(styled / "p.json", src, [
        {"op": "set_pdf_field", "field": "Notes", "value": "line one\nline two"},
        {"op": "set_pdf_field", "field": "Colour", "value": "Green"},
        {"op": "set_pdf_field", "field": "Size", "value": "Medium"},
        {"op": "set_pdf_field", "field": "Code", "value": "1234"},
        # The peer's font has an encoding of its own: text beyond ASCII still shows as given.
        {"op": "set_pdf_field", "field": "Left", "value": "Zo\u00eb \u2013 5\u20ac \u201cq\u201d"}])
    data_of(docs(sellbox, styled, "apply", "--file", "reportlab.pdf", "--plan", "p.json", "--out", "out.pdf"))
    assert out.read_bytes().startswith(src.read_bytes())
    check = subprocess.run(["qpdf", "--check", str(out)], capture_output=True, text=True)
    assert check.returncode == 0 and "No syntax or stream encoding errors" in check.stdout, check.stdout
    before, after = fields_by_name(src), fields_by_name(out)
    assert {n: text(after[n].get("/V")) for n in after} == {
        **{n: text(before[n].get("/V")) for n in before},
        "Notes": "line one\nline two", "Colour": "Green", "Size": "m", "Code": "1234",
        "Left": "Zo\u00eb \u2013 5\u20ac \u201cq\u201d"}
    assert after["Size"]["/I"] == [1] and after["Colour"]["/Opt"] == before["Colour"]["/Opt"]
    lines = [l.strip() for l in subprocess.run(["pdftotext", "-layout", str(out), "-"], capture_output=True,
                                               text=True).stdout.splitlines()]
    assert "line one" in lines and "line two" in lines and "line oneline two" not in " ".join(lines), lines
    assert any("Green" in l for l in lines) and any("1234" in l for l in lines), lines
    assert any("Zo\u00eb \u2013 5\u20ac \u201cq\u201d" in l for l in lines), lines
    # The peer's background and border stay around the value drawn anew.
    for name in ("Notes", "Code"):
        old, new = appearance(src, name), appearance(out, name)
        assert new.split("/Tx BMC")[0] == old.split("/Tx BMC")[0], (old, new)
    pixels_before, pixels_after = page_pixels(src), page_pixels(out)
    rect = (240, 40, 380, 60)  # Locked, untouched
    assert box(pixels_before, rect) == box(pixels_after, rect)


def test_a_missing_form_library_is_the_environments_fault(sellbox, styled):
    # Library files that do not load shadow the installed ones.
    hidden = styled / "hidden"
    hidden.mkdir()
    for name in ("libqpdf.so.29", "libqpdf.so"):
        (hidden / name).write_bytes(b"")
    plan(styled / "p.json", styled / "styled.pdf", [{"op": "set_pdf_field", "field": "Left", "value": "x"}])
    r = run_docs(sellbox, styled, "apply", "--file", "styled.pdf", "--plan", "p.json", "--out", "out.pdf",
                 env={"LD_LIBRARY_PATH": str(hidden)}, timeout=120 * SLOWDOWN)
    e = error_of(r, 50)
    assert e["reason"] == "environment_not_ready" and "PDF form edits is unavailable" in e["message"], e
    assert "libqpdf29" in e["hint"], e
    assert not (styled / "out.pdf").exists()


def eofs(path):
    return pathlib.Path(path).read_bytes().count(b"%%EOF")


def utf16(s):
    return "<FEFF" + s.encode("utf-16-be").hex().upper() + ">"


DATASETS = ('<xfa:datasets xmlns:xfa="http://www.xfa.org/schema/xfa-data/1.0/">\n<xfa:data>\n<form1>'
            '<Name>Old</Name><Ship><City>Here</City></Ship><Bill><City>There</City></Bill><Code/>'
            '<Colour>Red</Colour><Agree>0</Agree></form1>\n</xfa:data>\n</xfa:datasets>\n')
# Widgets of the fields form_with_fields holds, by their qualified names (objects 7 to 11).
FIELD_RECTS = {"form1[0].#subform[0].Name[0]": (20, 240, 380, 260), "City": (20, 200, 380, 220),
               "Code": (20, 160, 200, 180), "Colour": (20, 120, 200, 140), "Agree": (20, 80, 36, 96)}


def form_with_fields(xfa):
    """A form as an XFA designer exports it for AcroForm viewers: Name under
    the unnamed subform of form1, a City, a six-cell comb field Code, a
    Colour combo box whose options are UTF-16 strings, an Agree check box;
    with `xfa`, the XFA template and datasets packets beside them."""
    def rect(key):
        return "[%d %d %d %d]" % FIELD_RECTS[key]

    template = '<template xmlns="http://www.xfa.org/schema/xfa-template/3.3/"><subform name="form1"/></template>\n'
    stream = lambda text: f"<< /Length {len(text.encode())} >>\nstream\n{text}\nendstream"
    widget = "/Type /Annot /Subtype /Widget /P 3 0 R"
    xfa_entry = " /XFA [(template) 12 0 R (datasets) 13 0 R]" if xfa else ""
    objs = [
        "<< /Type /Catalog /Pages 2 0 R /AcroForm << /Fields [5 0 R 8 0 R 9 0 R 10 0 R 11 0 R] "
        f"/DA (/Helv 0 Tf 0 g) /DR << /Font << /Helv 4 0 R >> >>{xfa_entry} >> >>",
        "<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
        "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 400 300] /Annots [7 0 R 8 0 R 9 0 R 10 0 R 11 0 R] >>",
        "<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica /Encoding /WinAnsiEncoding >>",
        "<< /T (form1[0]) /Kids [6 0 R] >>",
        "<< /T (#subform[0]) /Parent 5 0 R /Kids [7 0 R] >>",
        f"<< {widget} /FT /Tx /T (Name[0]) /Parent 6 0 R /V (Old) /Rect {rect('form1[0].#subform[0].Name[0]')} >>",
        f"<< {widget} /FT /Tx /T (City) /Rect {rect('City')} >>",
        f"<< {widget} /FT /Tx /T (Code) /Ff 16777216 /MaxLen 6 /DA (/Helv 12 Tf 0 g) /Rect {rect('Code')} >>",
        f"<< {widget} /FT /Ch /Ff 131072 /T (Colour) /Opt [{utf16('Red')} {utf16('Blue')}] /V {utf16('Red')} "
        f"/Rect {rect('Colour')} >>",
        f"<< {widget} /FT /Btn /T (Agree) /V /Off /AS /Off /Rect {rect('Agree')} "
        "/AP << /N << /Yes 14 0 R /Off 14 0 R >> >> >>",
        stream(template), stream(DATASETS),
        "<< /Type /XObject /Subtype /Form /BBox [0 0 16 16] /Length 0 >>\nstream\n\nendstream",
    ]
    return pdf_of(objs)


def apply_plan(sellbox, ws, source, operations):
    """`docs apply` of the operations to `source`, into out.pdf: the answer's
    envelope, after qpdf checked the output."""
    plan(ws / "p.json", ws / source, operations)
    r = docs(sellbox, ws, "apply", "--file", source, "--plan", "p.json", "--out", "out.pdf")
    data_of(r)
    check = subprocess.run(["qpdf", "--check", str(ws / "out.pdf")], capture_output=True, text=True)
    assert check.returncode == 0 and "No syntax or stream encoding errors" in check.stdout, check.stdout
    assert (ws / "out.pdf").read_bytes().startswith((ws / source).read_bytes())
    assert eofs(ws / "out.pdf") == eofs(ws / source) + 1
    return json.loads(r.stdout)


def stream_text(path, number):
    r = subprocess.run(["qpdf", f"--show-object={number}", "--filtered-stream-data", str(path)], capture_output=True)
    assert r.returncode == 0, r.stderr
    return r.stdout.decode()


def catalog(path):
    return objects(path)[1]


def set_ops(**values):
    return [{"op": "set_pdf_field", "field": f, "value": v} for f, v in values.items()]


XFA_CASES = [
    # the fields set, then what becomes of the XFA data: the values it now holds, or the XFA removed for the reason
    ({"form1[0].#subform[0].Name[0]": "New"}, {"<Name>Old</Name>": "<Name>New</Name>"}),
    ({"Name[0]": "N2", "Colour": "Blue", "Code": "ABC"},
     {"<Name>Old</Name>": "<Name>N2</Name>", "<Colour>Red</Colour>": "<Colour>Blue</Colour>", "<Code/>": "<Code>ABC</Code>"}),
    ({"City": "Elsewhere"}, "field City has several places in its XFA data"),
    ({"Name[0]": "New", "Agree": "Yes"}, "field Agree is a button"),
]


@pytest.mark.parametrize("values,outcome", XFA_CASES)
def test_an_xfa_form_shows_the_values_set_in_every_viewer(sellbox, ws, values, outcome):
    (ws / "xfa.pdf").write_bytes(form_with_fields(xfa=True))
    answer = apply_plan(sellbox, ws, "xfa.pdf", set_ops(**values))
    warnings = answer["meta"]["warnings"]
    assert len(warnings) == 1, warnings
    form = catalog(ws / "out.pdf")["/AcroForm"]
    if isinstance(outcome, dict):
        assert "XFA data was updated" in warnings[0], warnings
        want = DATASETS
        for old, new in outcome.items():
            want = want.replace(old, new)
        assert form["/XFA"] == ["u:template", "12 0 R", "u:datasets", "13 0 R"]
        assert stream_text(ws / "out.pdf", 13) == want
    else:
        assert "XFA was removed" in warnings[0] and outcome in warnings[0], warnings
        assert "/XFA" not in form and form["/Fields"] == ["5 0 R", "8 0 R", "9 0 R", "10 0 R", "11 0 R"]
    text = subprocess.run(["pdftotext", str(ws / "out.pdf"), "-"], capture_output=True, text=True).stdout
    # The AcroForm fields show the values too (the comb field's characters stand apart).
    for field, value in values.items():
        if field not in ("Agree", "Code"):
            assert value in text, (value, text)


def words(path):
    """The words pdftotext finds on the first page: (text, xMin, yMin), in
    reading order, y from the top."""
    r = subprocess.run(["pdftotext", "-bbox", str(path), "-"], capture_output=True, text=True)
    assert r.returncode == 0, r.stderr
    import re
    return [(html_text, float(x), float(y)) for x, y, html_text in
            re.findall(r'<word xMin="([\d.]+)" yMin="([\d.]+)"[^>]*>([^<]*)</word>', r.stdout)]


def test_comb_choice_and_unshown_characters_read_back_as_the_edit_reported(sellbox, ws):
    (ws / "form.pdf").write_bytes(form_with_fields(xfa=False))
    answer = apply_plan(sellbox, ws, "form.pdf", set_ops(**{
        "Code": "ABC12", "Colour": "Blue", "Name[0]": "Zo\u00eb (\u4e2d\u6587)"}))
    # The comb field: one character a cell of the six its box is cut into, from the first cell.
    x0, y0, x1, y1 = FIELD_RECTS["Code"]
    cell = (x1 - x0) / 6
    drawn = [(t, x) for t, x, y in words(ws / "out.pdf") if 300 - y1 <= y <= 300 - y0]
    assert "".join(t for t, _ in drawn) == "ABC12", drawn
    for k, (_, x) in enumerate(drawn):
        assert x0 + k * cell < x < x0 + (k + 1) * cell, (k, drawn)
    # The choice holds the bytes of its option, and the peer shows it.
    shown = subprocess.run(["qpdf", "--show-object=10", str(ws / "out.pdf")], capture_output=True, text=True).stdout
    assert "/V <feff0042006c00750065>" in shown and "<feff0042006c00750065>" in shown.split("/Opt")[1], shown
    text = subprocess.run(["pdftotext", str(ws / "out.pdf"), "-"], capture_output=True, text=True).stdout
    assert "Blue" in text and "Red" not in text, text
    # The value is kept whole; the characters its font cannot draw are named.
    assert text_of_field(ws / "out.pdf", 7) == "Zo\u00eb (\u4e2d\u6587)"
    assert "Zo\u00eb" in text
    warnings = answer["meta"]["warnings"]
    assert len(warnings) == 1 and "operation 3 (form1[0].#subform[0].Name[0])" in warnings[0], warnings
    assert '"\u4e2d", "\u6587"' in warnings[0] and "cannot draw" in warnings[0], warnings


def text_of_field(path, number):
    return text(objects(path)[number].get("/V"))


def test_a_plan_is_one_update_whatever_its_length(sellbox, forms):
    # Each field set many times: the one update holds its last value only.
    ops = [op for k in range(50) for op in set_ops(**{"Bill.Name": f"bill {k}", "Ship.Name": f"ship {k}"})]
    for source in ("form.pdf", "streamed.pdf"):
        answer = apply_plan(sellbox, forms, source, ops + set_ops(Agree="Yes"))
        assert "warnings" not in answer["meta"], answer["meta"]
        assert form_state(forms / "out.pdf") == {**BEFORE, "Bill.Name": "bill 49", "Ship.Name": "ship 49",
                                                 "Agree": ("/Yes", "/Yes")}
        # Two appearance streams and one font are all the update adds.
        added = set(objects(forms / "out.pdf")) - set(objects(forms / source))
        assert len(added) <= 4, added
        (forms / "out.pdf").unlink()
