"""docs chunk and docs extract: the --file intake, chunk manifests and their
artifacts, extraction by every selector and its refusals, over real DOCX,
XLSX, PPTX, PDF, Markdown, CSV, YAML, XML and HTML files."""

import hashlib
import html
import json
import os
import pathlib
import shutil
import subprocess

import zipfile

import pytest

from docs_support import FIXTURES, FULL, artifact_body, data_of, error_of
from docs_support import docs
from e2e_support import SLOWDOWN


def artifact(sellbox, cwd, artifact_id):
    return artifact_body(sellbox, cwd, artifact_id)


@pytest.fixture
def work(ws):
    for f in FIXTURES.iterdir():
        if f.suffix != ".py" and f.name != "bomb.xlsx":
            shutil.copy(f, ws / f.name)
    (ws / "guide.md").write_text("intro line\n\n# Guide\n\nwelcome\n\n## Install\n\nrun it\n\n## Use\n\nenjoy\n")
    (ws / "notes.txt").write_text("x" * 9000)
    (ws / "shop.yaml").write_text("name: shop\nitems:\n  - name: pen\n  - name: ink\n")
    (ws / "feed.xml").write_text("<?xml version=\"1.0\"?><feed xmlns=\"urn:f\"><item><t>First</t></item>"
                                 "<item><t>Second</t></item></feed>")
    (ws / "page.html").write_text("<html><head><title>Shop</title></head><body><h1>Welcome</h1><p>Fine pens</p>"
                                  "<table><tr><th>Item</th><th>Cost</th></tr><tr><td>Pen</td><td>2</td></tr></table>"
                                  "<a href=\"https://x.test\">More</a></body></html>")
    (ws / "data.csv").write_text("date,metric,value\n2026-06-01,GMV,1000\n")
    return ws


# --- intake ---------------------------------------------------------------

def test_group_help_and_unknown_words(sellbox, work):
    r = docs(sellbox, work)
    assert r.returncode == 0
    assert "chunk" in r.stdout and "extract" in r.stdout
    assert docs(sellbox, work, "bogus").returncode != 0


@pytest.mark.parametrize("args,subreason,message,hint", [
    (["chunk", "--file", "missing.md"], "input_file_unreadable", "document file not found: missing.md",
     "Run `sellbox doctor path --path 'missing.md' --format json` to inspect path resolution, then retry with an "
     "existing local path."),
    (["chunk", "--file", "missing.doc"], "input_file_unreadable", "document file not found: missing.doc", None),
    (["chunk", "--file", "old.DOC"], "unsupported_legacy_format",
     "legacy Office format .doc is not supported by sellbox docs: old.DOC",
     "Convert 'old.DOC' to .docx, then rerun the docs command."),
    (["extract", "--file", "sheet.xls", "--target", "h1"], "unsupported_legacy_format",
     "legacy Office format .xls is not supported by sellbox docs: sheet.xls",
     "Convert 'sheet.xls' to .xlsx, then rerun the docs command."),
    (["read", "--file", "notes.odt"], "unsupported_format",
     "OpenDocument format .odt is not supported by sellbox docs: notes.odt",
     "Convert 'notes.odt' to .docx, then rerun the docs command."),
    (["validate", "--file", "notes.odt"], "unsupported_format",
     "OpenDocument format .odt is not supported by sellbox docs: notes.odt", None),
    (["chunk", "--file", "guide.md", "--max-chars", "-1"], "negative_limit_value", "--max-chars must be non-negative",
     "Use --max-chars 0 for the command default/all behavior, or pass a positive integer limit."),
    (["chunk", "--file", "guide.md", "--limit-chunks", "-3"], "negative_limit_value",
     "--limit-chunks must be non-negative", None),
])
def test_intake_refusals(sellbox, work, args, subreason, message, hint):
    (work / "old.DOC").write_bytes(b"\xd0\xcf\x11\xe0")
    (work / "sheet.xls").write_bytes(b"\xd0\xcf\x11\xe0")
    with zipfile.ZipFile(work / "notes.odt", "w") as z:
        z.writestr("mimetype", "application/vnd.oasis.opendocument.text")
    err = error_of(docs(sellbox, work, *args))
    assert err["reason"] == "invalid_parameter_value"
    assert err["subreason"] == subreason
    assert err["message"].endswith(message)
    if hint:
        assert err["hint"] == hint
        if subreason != "negative_limit_value":
            assert err["actions"] == [hint]


def test_paths_outside_the_working_directory_are_refused(sellbox, work, tmp_path):
    outside = tmp_path / "outside.md"
    outside.write_text("# secret\n")
    sub = work / "sub"
    sub.mkdir()
    for value in ["../outside.md", str(outside)]:
        err = error_of(docs(sellbox, work, "chunk", "--file", value))
        assert err["reason"] == "invalid_parameter_value"
    err = error_of(docs(sellbox, sub, "chunk", "--file", "../guide.md"))
    assert err["reason"] == "invalid_parameter_value"
    assert error_of(docs(sellbox, work, "chunk"), 33)["reason"] == "missing_required_parameter"
    assert data_of(docs(sellbox, work, "chunk", "--file", str(work / "guide.md")))["chunk_count"] == 4


def test_utf16_csv_is_decoded_before_reading(sellbox, work):
    text = "日期,指标\n2026-06-01,GMV\n"
    (work / "wide.csv").write_bytes(b"\xff\xfe" + text.encode("utf-16-le"))
    r = docs(sellbox, work, "chunk", "--file", "wide.csv", "--output", "out.json")
    assert r.returncode == 0, r.stdout + r.stderr
    body = json.loads((work / "out.json").read_text())["data"]
    assert body["file"]["size"] == len(text.encode("utf-8"))
    assert body["file"]["sha256"] == hashlib.sha256(text.encode("utf-8")).hexdigest()
    assert body["chunks"][0]["content"] == text


# --- chunk ----------------------------------------------------------------

@pytest.mark.parametrize("name,args,ids,kind", [
    ("guide.md", [], ["preamble", "h1", "h2", "h3"], {"preamble", "heading"}),
    # Pieces of another size than 4,000 characters name their size.
    ("guide.md", ["--strategy", "fixed", "--max-chars", "20"],
     ["chunk_1_max20", "chunk_2_max20", "chunk_3_max20", "chunk_4_max20"], "fixed"),
    ("notes.txt", [], ["chunk_1", "chunk_2", "chunk_3"], "fixed"),
    ("report.docx", [], ["h1", "h2", "table_1"], {"heading", "table"}),
    ("book.xlsx", [], ["sheet_1", "sheet_2"], "sheet"),
    ("book.xlsx", ["--strategy", "heading"], ["h1", "h2"], "heading"),
    ("deck.pptx", [], ["slide_1", "slide_3"], "slide"),
    ("report.pdf", [], ["page_1", "page_2", "page_3"], "page"),
    ("objstream.pdf", [], ["page_1", "page_2", "page_3"], "page"),
    ("shop.yaml", [], ["h1", "h2", "h3", "h4"], "heading"),
    # XML's sections are cut where each path's first element opens, the declaration before them.
    ("feed.xml", [], ["preamble", "h1", "h2", "h3"], {"preamble", "heading"}),
    # The page's title stands above its first heading.
    ("page.html", [], ["preamble", "h1"], {"preamble", "heading"}),
    ("data.csv", [], ["chunk_1"], "fixed"),
])
def test_chunk_strategies(sellbox, work, name, args, ids, kind):
    data = data_of(docs(sellbox, work, "chunk", "--file", name, *args))
    assert [c["id"] for c in data["chunks"]] == ids
    assert {c["kind"] for c in data["chunks"]} == (kind if isinstance(kind, set) else {kind})
    assert all("content" not in c for c in data["chunks"])
    assert data["chunk_count"] == len(ids)
    assert data["chunks_truncated"] is False
    assert data["line_count_scope"] == data["chunk_count_scope"] == "full"
    stored = artifact(sellbox, work, data["artifact_id"])
    assert [c["id"] for c in stored["chunks"]] == ids
    assert all(c.get("content") for c in stored["chunks"])
    # The printed selectors read this (full) envelope; the stored result's
    # read the artifact, which holds the chunk bodies.
    assert data["jq"] == [".data.chunks[].id", ".data.chunks[] | {id,title,preview}"]
    assert stored["jq"] == [".chunks[].id", ".chunks[] | {id,title,preview}", ".chunks[0].content"]


def test_chunk_next_actions_name_the_first_chunk(sellbox, work):
    shutil.copy(work / "book.xlsx", work / "my book.xlsx")
    data = data_of(docs(sellbox, work, "chunk", "--file", "my book.xlsx"))
    assert data["next_action"].startswith(
        "Run `sellbox docs extract --file 'my book.xlsx' --sheet 'Summary' --format json` to read the first chunk")
    assert data["artifact_id"] in data["next_action"]
    pdf = data_of(docs(sellbox, work, "chunk", "--file", "report.pdf", "--limit-chunks", "1"))
    assert pdf["line_count_scope"] == pdf["chunk_count_scope"] == "limited"
    assert pdf["chunks_limited"] is True and pdf["chunk_limit"] == 1
    assert pdf["next_action"].endswith(
        " This chunk list stopped at --limit-chunks=1; increase --limit-chunks when later chunks/pages are needed.")
    assert "--page 1" in pdf["next_action"]
    empty = data_of(docs(sellbox, work, "chunk", "--file", "scanned.pdf"))
    assert empty["chunks"] == []
    assert empty["next_action"] == ("Use `sellbox artifact get %s --jq '.chunks[0].content' --format json` to read "
                                    "the first chunk body." % empty["artifact_id"])


def test_chunk_caps_manifest_only_and_output(sellbox, work):
    capped = data_of(docs(sellbox, work, "chunk", "--file", "notes.txt", "--max-chunks", "2"))
    assert len(capped["chunks"]) == 2 and capped["chunk_count"] == 3 and capped["chunks_truncated"] is True
    assert len(data_of(docs(sellbox, work, "chunk", "--file", "notes.txt", "--max-chunks", "0"))["chunks"]) == 3

    manifest = data_of(docs(sellbox, work, "chunk", "--file", "guide.md", "--manifest-only"))
    assert manifest["manifest_only"] is True
    assert manifest["jq"] == [".data.chunks[].id", ".data.chunks[] | {id,title,preview}"]
    assert manifest["next_action"] == ("Run `sellbox docs extract --file 'guide.md' --target 'preamble' --format json` "
                                       "to read the first chunk body.")
    assert all("content" not in c for c in artifact(sellbox, work, manifest["artifact_id"])["chunks"])

    def stored_files():
        root = pathlib.Path(sellbox.config_dir) / "artifacts"
        return sorted(p.name for p in root.rglob("*") if p.is_file()) if root.exists() else []
    before = stored_files()
    r = docs(sellbox, work, "chunk", "--file", "guide.md", "--output", "chunks.json")
    assert r.returncode == 0, r.stderr
    assert stored_files() == before
    full = json.loads((work / "chunks.json").read_text())["data"]
    for key in ("artifact_id", "chunks_truncated", "next_action"):
        assert key not in full
    assert full["chunks"][0]["content"] == "intro line\n"
    assert full["chunks"][2]["content"] == "## Install\n\nrun it\n"
    assert full["file"]["line_count"] == 13


def test_unwritable_artifact_store_fails_without_a_success_envelope(sellbox, work, tmp_path):
    if os.geteuid() == 0:
        blocker = tmp_path / "not-a-dir"
        blocker.write_text("x")
        env = {"SELLBOX_CONFIG_DIR": str(blocker)}
    else:
        ro = tmp_path / "ro"
        ro.mkdir(mode=0o500)
        env = {"SELLBOX_CONFIG_DIR": str(ro)}
    r = docs(sellbox, work, "chunk", "--file", "guide.md", env=env)
    err = error_of(r, 70)
    assert err["reason"] == "artifact_write_failed"
    assert err["subreason"] == "artifact_store_unavailable"
    assert err["message"].endswith("docs chunk could not write its artifact")
    assert r.stdout.count('"success"') == 1
    err = error_of(docs(sellbox, work, "extract", "--file", "guide.md", "--target", "h1", "--artifact-only",
                        env=env), 70)
    assert err["message"].endswith("docs extract could not write its artifact")


# --- extract --------------------------------------------------------------

@pytest.mark.parametrize("name,args,target,kind,content", [
    ("guide.md", ["--target", " h2 "], "h2", "heading", "## Install\n\nrun it\n"),
    ("guide.md", ["--page", "0", "--slide", "0", "--target", "h3"], "h3", "heading", "## Use\n\nenjoy"),
    ("book.xlsx", ["--sheet", "raw data"], "sheet_2", "sheet", "Date\tVisitors\n2026-06-01\t7"),
    ("book.xlsx", ["--sheet", "Summary", "--range", "B1:A2"], "range_a1_b2", "range", "Metric\tValue\nGMV\t1000"),
    # Past the cells the sheet holds: the cells it holds.
    ("book.xlsx", ["--range", "A1:A1048576"], "range_a1_a3", "range", "Metric\nGMV\nOrders"),
    ("book.xlsx", ["--range", "'Raw Data'!A:B"], "range_a1_b2", "range", "Date\tVisitors\n2026-06-01\t7"),
    # A sheet without rows is there, and empty.
    ("book.xlsx", ["--sheet", "empty"], "", "sheet", ""),
    ("book.xlsx", ["--target", "nothing", "--sheet", "Summary"], "sheet_1", "sheet", None),
    ("report.pdf", ["--page", "2"], "page_2", "page", "Second page text\nCaf\u00e9 open"),
    ("deck.pptx", ["--slide", "3"], "slide_3", "slide", "Budget\nTen thousand"),
    ("report.docx", ["--target", "h2"], "h2", "heading", "Details\nNorth led the growth.\nClosing remarks."),
    ("page.html", ["--target", "h1"], "h1", "heading", None),
    ("feed.xml", ["--target", "h3"], "h3", "heading", "<t>First</t></item><item><t>Second</t></item></feed>"),
])
def test_extract_selectors(sellbox, work, name, args, target, kind, content):
    data = data_of(docs(sellbox, work, "extract", "--file", name, *args))
    assert data["target"] == target
    assert data["kind"] == kind
    assert data["line_count_scope"] == "selected"
    assert data["source_range"] == [data["line_start"], data["line_end"]]
    if content is not None:
        assert data["content"] == content
        assert data["char_count"] == len(content)
    assert data["jq"] == [".data.content", ".data.target", ".data.char_count"]
    assert data["next_action"].startswith("Use the extracted content directly")


def test_extract_line_counts_and_range_title(sellbox, work):
    data = data_of(docs(sellbox, work, "extract", "--file", "guide.md", "--target", "h2"))
    assert (data["line_start"], data["line_end"], data["file"]["line_count"]) == (7, 10, 4)
    rng = data_of(docs(sellbox, work, "extract", "--file", "book.xlsx", "--range", "c3"))
    assert rng["title"] == "Summary!C3" and rng["content"] == ""


def test_extract_stores_long_content(sellbox, work):
    (work / "long.md").write_text("# Long\n" + "y" * 4001)
    (work / "edge.md").write_text("# E\n" + "z" * (4000 - 4))
    data = data_of(docs(sellbox, work, "extract", "--file", "long.md", "--target", "h1"))
    assert data["content_truncated"] is True
    assert "content" not in data
    assert data["content_preview"] == ("# Long\n" + "y" * 4001)[:1200] + "\u2026"
    assert data["next_action"].startswith("Run `sellbox artifact get %s --format json --jq '.content'`"
                                          % data["artifact_id"])
    assert artifact(sellbox, work, data["artifact_id"])["content"] == "# Long\n" + "y" * 4001
    inline = data_of(docs(sellbox, work, "extract", "--file", "edge.md", "--target", "h1"))
    assert inline["char_count"] == 4000 and "artifact_id" not in inline
    forced = data_of(docs(sellbox, work, "extract", "--file", "edge.md", "--target", "h1", "--artifact-only",
                          "--preview-chars", "3"))
    assert forced["content_preview"] == "# E\u2026"
    off = data_of(docs(sellbox, work, "extract", "--file", "long.md", "--target", "h1", "--inline-threshold", "0"))
    assert "artifact_id" not in off


@pytest.mark.parametrize("name,args,subreason,message,hint", [
    ("guide.md", ["--preview-chars", "-1", "--target", "h1"], "negative_limit_value",
     "--preview-chars must be non-negative", None),
    ("guide.md", ["--page", "-2"], "negative_selector_value", "--page must be a positive integer when set",
     "Omit --page to choose another selector, or pass a positive integer."),
    (None, [], "missing_extract_target", "docs extract requires --target, --sheet, --range, --page, or --slide",
     "Run `sellbox docs chunk --file <file> --format json` first, pass one chunk id such as h2 or slide_2, or use "
     "--sheet/--range/--page/--slide for structured files."),
    # Two selectors are refused by name, never one of them dropped.
    ("report.pdf", ["--range", "A1", "--page", "1"], "extract_selector_conflict",
     "docs extract takes one selector, but --range and --page were given together", None),
    ("deck.pptx", ["--target", "slide_1", "--slide", "2"], "extract_selector_conflict",
     "docs extract takes one selector, but --slide and --target were given together", None),
    ("report.pdf", ["--range", "A1"], "extract_range_not_supported",
     "extract range is only supported for spreadsheet files: A1", None),
    ("book.xlsx", ["--range", "A1:A2000000"], "extract_range_too_large",
     "extract range too large: A1:A2000000 (it reaches past the sheet's last row 1048576 or column XFD)",
     "Extract a smaller range, such as --range A1:F20, or run `sellbox docs inspect --file 'book.xlsx' --format json "
     "--jq '.data.tables'` to see each sheet's rows."),
    ("book.xlsx", ["--range", "Nope!A1"], "extract_range_not_found", "extract range not found: Nope!A1",
     "Run `sellbox docs inspect --file 'book.xlsx' --format json --jq '.data.tables'` to inspect available sheets "
     "and ranges, then retry with an A1 range such as --range A1:F20."),
    ("book.xlsx", ["--sheet", "Summary", "--range", "'Raw Data'!A1"], "extract_range_sheet_conflict",
     "extract range 'Raw Data'!A1 names another sheet than --sheet Summary", None),
    ("scanned.pdf", ["--page", "1"], "pdf_needs_ocr", "pdf page has no extractable text: 1", None),
    ("report.pdf", ["--page", "9"], "extract_page_not_found", "extract page not found: 9",
     "Use a positive page number within the parsed page count, or run "
     "`sellbox docs chunk --file 'report.pdf' --format json`."),
    ("guide.md", ["--page", "1"], "extract_page_not_supported", "extract page is only supported for PDF files: 1",
     None),
    ("pictures.pptx", ["--slide", "1"], "pptx_needs_ocr", "pptx slide has no extractable text: 1", None),
    ("pictures.pptx", ["--slide", "99"], "extract_slide_not_found", "extract slide not found: 99", None),
    ("deck.pptx", ["--slide", "2"], "pptx_needs_ocr", "pptx slide has no extractable text: 2", None),
    ("deck.pptx", ["--slide", "4"], "extract_slide_not_found", "extract slide not found: 4", None),
    ("report.pdf", ["--slide", "1"], "extract_slide_not_supported",
     "extract slide is only supported for PPTX files: 1", None),
    ("book.xlsx", ["--sheet", "Nope"], "extract_sheet_not_found",
     'extract sheet not found: Nope (the workbook\'s sheets are "Summary", "Raw Data", "Empty")',
     "Run `sellbox docs chunk --file 'book.xlsx' --strategy sheet --format json --jq '.data.chunks[] | {id,title}'` "
     "to list valid sheet names and ids, then retry with one returned title or id."),
    ("book.xlsx", ["--target", "zz", "--sheet", "Nope"], "extract_target_not_found", "extract target not found: zz",
     "Run `sellbox docs chunk --file 'book.xlsx' --format json` to list valid chunk ids."),
    ("guide.md", ["--target", "H2"], "extract_target_not_found", "extract target not found: H2", None),
])
def test_extract_refusals_in_order(sellbox, work, name, args, subreason, message, hint):
    argv = ["extract"] + (["--file", name] if name else []) + args
    err = error_of(docs(sellbox, work, *argv))
    assert err["reason"] == "invalid_parameter_value"
    assert err["subreason"] == subreason
    assert err["message"].endswith(message)
    if hint:
        assert err["hint"] == hint


def test_pdf_pages_keep_their_own_numbers_in_every_view(sellbox, work):
    """A scanned first page: the text of the document's pages 2 and 3 is
    named page 2 and 3 by read, chunk and extract, as pdftotext names it."""
    subprocess.run(["qpdf", "--empty", "--pages", "scanned.pdf", "1", "report.pdf", "1-2", "--", "mixed.pdf"],
                   cwd=work, check=True)
    pages = [subprocess.run(["pdftotext", "-f", str(n), "-l", str(n), "mixed.pdf", "-"], cwd=work, check=True,
                            capture_output=True, text=True).stdout.split() for n in (1, 2, 3)]
    assert pages == [[], ["Hello", "World"], ["Second", "page", "text", "Caf\u00e9", "open"]]
    md = data_of(docs(sellbox, work, "read", "--file", "mixed.pdf"))["markdown"]
    assert md == "## \u7b2c 2 \u9875\n\nHello World\n\n## \u7b2c 3 \u9875\n\nSecond page text\nCaf\u00e9 open"
    for args in ([], ["--manifest-only"]):
        chunks = data_of(docs(sellbox, work, "chunk", "--file", "mixed.pdf", *args))["chunks"]
        assert [(c["id"], c["title"], c["line_start"], c["line_end"]) for c in chunks] == [
            ("page_2", "Page 2", 2, 2), ("page_3", "Page 3", 3, 3)], args
    for n in (2, 3):
        got = data_of(docs(sellbox, work, "extract", "--file", "mixed.pdf", "--page", str(n)))
        assert (got["target"], got["content"].split()) == (f"page_{n}", pages[n - 1])
        assert data_of(docs(sellbox, work, "extract", "--file", "mixed.pdf", "--target", f"page_{n}"))["target"] == \
            f"page_{n}"
    e = error_of(docs(sellbox, work, "extract", "--file", "mixed.pdf", "--page", "1"))
    assert (e["subreason"], e["message"].split("\uff1a")[-1]) == ("pdf_needs_ocr", "pdf page has no extractable text: 1")
    e = error_of(docs(sellbox, work, "extract", "--file", "mixed.pdf", "--page", "4"))
    assert e["subreason"] == "extract_page_not_found"


# --- readers end to end ---------------------------------------------------

def test_html_character_references_match_the_html5_table(sellbox, work):
    names = ["amp;", "lt;", "eacute;", "notin;", "NotNestedGreaterGreater;", "copy", "nbsp;", "hearts;", "frac12;"]
    text = " ".join("&" + n for n in names) + " &#x1F600; &#128512 &bogus;"
    (work / "ent.html").write_text("<html><body><p>" + text + "</p></body></html>")
    data = data_of(docs(sellbox, work, "extract", "--file", "ent.html", "--target", "chunk_1"))
    assert data["content"] == " ".join(html.unescape(text).split())


def test_bomb_package_is_refused_never_read_as_empty(sellbox, work):
    shutil.copy(FIXTURES / "bomb.xlsx", work / "bomb.xlsx")
    err = error_of(docs(sellbox, work, "chunk", "--file", "bomb.xlsx"), 30)
    assert err["subreason"] == "document_budget_exceeded" and "xl/worksheets/sheet1.xml" in err["message"]


CORRUPT = [
    ("short.pdf", b"not a pdf\n", "invalid_pdf"),
    ("short.docx", b"not a zip\n", "invalid_docx_zip"),
    ("cut.docx", b"PK\x03\x04 not really", "invalid_docx_zip"),
    ("short.pptx", b"not a zip\n", "invalid_pptx_zip"),
    ("short.xlsx", b"not a zip\n", "invalid_xlsx_zip"),
    ("short.xlsm", b"not a zip\n", "invalid_xlsx_zip"),
]
VIEWS = [["inspect"], ["read"], ["digest"], ["chunk"], ["extract", "--target", "h1"],
         ["apply", "--plan", "plan.json", "--out", "out"]]


@pytest.mark.parametrize("name,content,code", CORRUPT, ids=[c[0] for c in CORRUPT])
def test_a_file_that_does_not_open_as_its_type_is_refused_by_every_view(sellbox, work, name, content, code):
    (work / name).write_bytes(content)
    (work / "plan.json").write_text(json.dumps({"version": 1, "source_sha256": hashlib.sha256(content).hexdigest(),
                                                "operations": [{"op": "replace_text", "old": "a", "text": "b"}]}))
    for view in VIEWS:
        argv = [view[0], "--file", name, *view[1:]]
        if view[0] == "apply":
            argv[-1] = "out" + pathlib.Path(name).suffix
        err = error_of(docs(sellbox, work, *argv))
        assert err["subreason"] == code, (view, err)
        assert name in err["message"] and "does not open as" in err["message"], err["message"]
    d = data_of(docs(sellbox, work, "validate", "--file", name))
    assert d["valid"] is False and [i["type"] for i in d["issues"]] == [code], d
    assert d["next_action"].startswith("Fix the reported issues")


# --- schema ---------------------------------------------------------------

def test_schema_shows_the_start_up_tables(sellbox, work):
    def schema(*path):
        r = subprocess.run([str(sellbox.binary.resolve()), "schema", *path, "--format", "json"], cwd=work,
                           env={**sellbox.env, **FULL}, capture_output=True, text=True, timeout=60 * SLOWDOWN)
        assert r.returncode == 0, r.stdout + r.stderr
        body = json.loads(r.stdout)
        return body.get("data", body)
    chunk = schema("docs", "chunk")
    assert chunk["exit_codes"] == [
        {"code": 0, "description": "Document inspected successfully", "reason": "success"},
        {"code": 30, "description": "Input file path or parameters are invalid", "reason": "invalid_parameter_value"},
        {"code": 33, "description": "A required flag or positional argument is missing",
         "reason": "missing_required_parameter"},
        {"code": 30, "description": "The --output file or its folder cannot be written as it is (no permission, a "
         "file or link in its place, a full or read-only disk); the message names it", "reason": "write_output_failed"},
        {"code": 70, "description": "The answer could not be written to --output for another cause (an I/O fault); "
         "the message names the file", "reason": "write_output_failed"},
        {"code": 130, "description": "Interrupted (SIGINT) before it finished: run the command again",
         "reason": "cli_wait_cancelled"},
        {"code": 143, "description": "Stopped (SIGTERM) before it finished: run the command again",
         "reason": "cli_wait_cancelled"},
        {"code": 31, "description": "A flag the command does not take; the message names it", "reason": "unknown_flag"},
        {"code": 32, "description": "A word the command does not take: it takes no positional arguments; the hint "
                                    "names the flag it may be meant for", "reason": "unknown_command"}]
    required = {p["name"] for p in chunk["params"] if p.get("required")}
    assert required == {"file"}
    extract = schema("docs", "extract")
    assert extract["jq_example"] == ".data.content // .data.content_preview"
    assert extract["constraints"][0]["params"] == ["target", "page", "slide", "sheet", "range"]
    finalize = schema("recovery", "finalize")
    assert {p["name"] for p in finalize["params"] if p.get("required")} == {"event-id", "outcome"}
