"""docs inspect, read, digest, validate and apply over real files: payload caps
and artifacts, next actions, the validation codes, and edit plans on every
supported format, read back by openpyxl, python-docx, qpdf and docs validate."""

import hashlib
import json
import os
import pathlib
import re
import shutil
import subprocess
import zipfile

import pytest

from docs_support import FIXTURES, FULL, artifact_body, data_of, error_of
from docs_support import docs as run_docs
from e2e_support import SLOWDOWN, office, office_csv

PY = "/usr/bin/python3"


def docs(sellbox, cwd, *args, env=None):
    return run_docs(sellbox, cwd, *args, env=env, timeout=120 * SLOWDOWN)


def artifact(sellbox, cwd, artifact_id):
    body = artifact_body(sellbox, cwd, artifact_id)
    return body.get("data", body)


def sha(path):
    return hashlib.sha256(pathlib.Path(path).read_bytes()).hexdigest()


def write_plan(path, source, operations, **over):
    plan = {"version": "docs-plan/v1", "source_sha256": sha(source), "operations": operations}
    plan.update(over)
    pathlib.Path(path).write_text(json.dumps(plan))
    return path


def readback(code):
    r = subprocess.run([PY, "-c", code], capture_output=True, text=True, timeout=60 * SLOWDOWN)
    assert r.returncode == 0, r.stderr
    return json.loads(r.stdout)


@pytest.fixture
def work(ws):
    for f in FIXTURES.iterdir():
        if f.suffix != ".py" and f.name != "bomb.xlsx":
            shutil.copy(f, ws / f.name)
    return ws


# --- inspect -------------------------------------------------------------------


def test_inspect_stores_an_artifact_and_caps_the_outline(sellbox, work):
    (work / "many.md").write_text("".join(f"# H{i}\n\ntext {i}\n\n" for i in range(60)))
    d = data_of(docs(sellbox, work, "inspect", "--file", "many.md"))
    assert len(d["outline"]) == 50 and d["outline_count"] == 60 and d["outline_truncated"] is True
    full = artifact(sellbox, work, d["artifact_id"])
    assert len(full["outline"]) == 60 and full["summary"]["outline_count"] == 60
    d = data_of(docs(sellbox, work, "inspect", "--file", "many.md", "--max-outline", "0"))
    assert len(d["outline"]) == 60 and d["outline_truncated"] is False

    (work / "small.md").write_text("# One\n\nbody\n")
    d = data_of(docs(sellbox, work, "inspect", "--file", "small.md"))
    assert d["artifact_id"] and d["pdf"] is None and d["tables"] == []
    r = docs(sellbox, work, "inspect", "--file", "small.md", "--output", "inspect.json")
    assert r.returncode == 0, r.stderr
    plain = json.loads((work / "inspect.json").read_text())["data"]
    assert set(plain) == {"file", "summary", "outline"}
    assert plain["file"]["sha256"] == sha(work / "small.md")


def test_inspect_sample_rows_and_next_actions(sellbox, work):
    d = data_of(docs(sellbox, work, "inspect", "--file", "book.xlsx"))
    summary = d["tables"][0]
    assert summary["sample_rows"] == [["GMV", "1000", "June"], ["Orders", "42"]] and "truncated" not in summary
    for rows, truncated in ((4, None), (5, True)):
        (work / "rows.html").write_text("<table>" + "".join(f"<tr><td>{i}</td></tr>" for i in range(rows)) +
                                        "</table><table><tr><td>only</td></tr></table>")
        tables = data_of(docs(sellbox, work, "inspect", "--file", "rows.html"))["tables"]
        assert tables[0]["sample_rows"] == [["1"], ["2"], ["3"]] and tables[0].get("truncated") is truncated
        assert "sample_rows" not in tables[1] and "truncated" not in tables[1]
    assert "--limit-chunks 12" in data_of(docs(sellbox, work, "inspect", "--file", "report.pdf"))["next_action"]
    scanned = data_of(docs(sellbox, work, "inspect", "--file", "scanned.pdf"))
    assert scanned["summary"]["needs_ocr"] is True
    assert scanned["next_action"].startswith("Use an OCR or visual document workflow for 'scanned.pdf'")
    assert "sellbox docs chunk --file 'report.docx'" in data_of(
        docs(sellbox, work, "inspect", "--file", "report.docx"))["next_action"]


# --- read ----------------------------------------------------------------------


def test_read_inline_threshold_and_artifacts(sellbox, work):
    (work / "exact.txt").write_text("a" * 12000)
    (work / "over.txt").write_text("é" * 12001)
    d = data_of(docs(sellbox, work, "read", "--file", "exact.txt"))
    assert d["char_count"] == 12000 and len(d["markdown"]) == 12000 and "artifact_id" not in d
    d = data_of(docs(sellbox, work, "read", "--file", "over.txt"))
    assert d["markdown_truncated"] is True and d["char_count"] == 12001
    assert d["markdown_preview"] == "é" * 1200 + "…"
    assert artifact(sellbox, work, d["artifact_id"])["markdown"] == "é" * 12001
    d = data_of(docs(sellbox, work, "read", "--file", "over.txt", "--inline-threshold", "0"))
    assert len(d["markdown"]) == 12001 and "artifact_id" not in d
    d = data_of(docs(sellbox, work, "read", "--file", "exact.txt", "--artifact-only", "--preview-chars", "0"))
    assert d["markdown_preview"] == "a" * 12000 and d["artifact_id"]
    r = docs(sellbox, work, "read", "--file", "over.txt", "--artifact-only", "--output", "read.json")
    assert r.returncode == 0 and json.loads((work / "read.json").read_text())["data"]["markdown"] == "é" * 12001
    e = error_of(docs(sellbox, work, "read", "--file", "missing.txt", "--preview-chars", "-1"))
    assert e["message"].endswith("--preview-chars must be non-negative")


def test_read_renders_each_format(sellbox, work):
    (work / "t.csv").write_text('a,b\n1,"x\ny|z"\n2\n')
    (work / "bad.csv").write_text('a,b"c\n')
    (work / "o.json").write_text('{"b":1,"a":[1.50,{},"\\u0041"]}')
    (work / "c.yml").write_text("k: v\n")
    cases = {
        "t.csv": "| a | b |\n| --- | --- |\n| 1 | x<br>y\\|z |\n| 2 |  |",
        "bad.csv": 'a,b"c\n',
        "o.json": '```json\n{\n  "b": 1,\n  "a": [\n    1.50,\n    {},\n    "\\u0041"\n  ]\n}\n```',
        "c.yml": "```yaml\nk: v\n\n```",
    }
    for name, want in cases.items():
        assert data_of(docs(sellbox, work, "read", "--file", name))["markdown"] == want, name
    md = data_of(docs(sellbox, work, "read", "--file", "book.xlsx"))["markdown"]
    assert md.startswith("## Sheet: Summary\n\n| Metric | Value | Note |")
    pdf = data_of(docs(sellbox, work, "read", "--file", "report.pdf"))["markdown"]
    assert pdf.startswith("## 第 ") and " 页\n\n" in pdf
    docx = data_of(docs(sellbox, work, "read", "--file", "report.docx"))["markdown"]
    assert docx.startswith("## 文档内容\n\n")
    pics = data_of(docs(sellbox, work, "read", "--file", "pictures.pptx"))["markdown"]
    assert pics.startswith("## PPTX\n\n(no extractable text; needs_ocr=true; slide_count=")


def test_read_html_is_whole_and_in_document_order(sellbox, work):
    (work / "fit.html").write_text("<title>Manual</title><h1>Fit</h1><p>Tighten the bolt.</p><h2>Check</h2>"
                                   "<p>Tighten the bolt.</p><p>Done.</p>")
    md = data_of(docs(sellbox, work, "read", "--file", "fit.html"))["markdown"]
    assert md == "# Manual\n\n# Fit\n\nTighten the bolt.\n\n## Check\n\nTighten the bolt.\n\nDone."
    # Past the inline size the whole text takes the artifact route.
    sections = [(f"Step {n}", f"Turn valve {n} a quarter.") for n in range(1, 301)]
    (work / "long.html").write_text("".join(f"<h2>{h}</h2><p>{t}</p><p>Tighten the bolt.</p>" for h, t in sections))
    d = data_of(docs(sellbox, work, "read", "--file", "long.html"))
    assert d["markdown_truncated"] is True
    full = artifact(sellbox, work, d["artifact_id"])["markdown"]
    assert full == "\n\n".join(f"## {h}\n\n{t}\n\nTighten the bolt." for h, t in sections)
    assert d["char_count"] == len(full)


# --- digest --------------------------------------------------------------------


def test_digest_logs_pdfs_and_next_actions(sellbox, work):
    (work / "app.log").write_text("INFO start\nWARNING slow\nerror: disk " + "x" * 200 + "\nERROR again WARN\n")
    d = data_of(docs(sellbox, work, "digest", "--file", "app.log"))
    assert d["signals"] == {"error": 2, "warn": 1, "info": 1}
    assert d["extractive_summary"][:3] == ["ERROR lines: 2", "WARN lines: 1", "INFO lines: 1"]
    assert d["extractive_summary"][3] == "First error: " + ("error: disk " + "x" * 200)[:180]
    d = data_of(docs(sellbox, work, "digest", "--file", "report.pdf"))
    assert d["sampled"] is True and 0 < d["sample_line_count"] <= 12 and d["file"]["line_count"] <= 12
    assert "--limit-chunks 12" in d["next_action"]
    d = data_of(docs(sellbox, work, "digest", "--file", "scanned.pdf"))
    assert d["needs_ocr"] is True and d["needs_llm"] is False and d["sample_line_count"] == 0
    assert d["extractive_summary"][-1].startswith("Needs OCR: no extractable text; page_count=3")
    (work / "g.md").write_text("# Guide\n\nGuide\n\none,two\n\n" + "long " * 50 + "\n\nthree\n\nfour\n\n|a|b|\n|-|-|\n")
    d = data_of(docs(sellbox, work, "digest", "--file", "g.md"))
    assert d["extractive_summary"][:4] == ["Title: Guide", "Headings: 1", "Tables: 1", "First text: one, two"]
    assert len(d["extractive_summary"][4]) == len("Text: ") + 160 and d["extractive_summary"][5] == "Text: three"
    assert d["next_action"] == ("Run `sellbox docs extract --file 'g.md' --target 'h1' --format json` when this "
                                "section needs closer reading.")


# --- validate ------------------------------------------------------------------


def xlsx(path, sheets, styles=None, extra=None, defined=""):
    with zipfile.ZipFile(path, "w") as z:
        z.writestr("[Content_Types].xml", "<Types/>")
        tags = "".join(f'<sheet name="{n}" sheetId="{i}" r:id="rId{i}"/>' for i, n in enumerate(sheets, 1))
        z.writestr("xl/workbook.xml", '<workbook xmlns:r="urn:r"><sheets>' + tags + "</sheets>" + defined +
                   "</workbook>")
        rels = "".join(f'<Relationship Id="rId{i}" Target="worksheets/sheet{i}.xml"/>' for i in range(1, len(sheets) + 1))
        z.writestr("xl/_rels/workbook.xml.rels", "<Relationships>" + rels + "</Relationships>")
        for i, body in enumerate(sheets.values(), 1):
            z.writestr(f"xl/worksheets/sheet{i}.xml", "<worksheet><sheetData>" + body + "</sheetData></worksheet>")
        if styles:
            z.writestr("xl/styles.xml", styles)
        for name, data in (extra or {}).items():
            z.writestr(name, data)


VALIDATE_CASES = [
    ("empty.md", " \n\n", "empty_document", None),
    ("latin.txt", b"caf\xe9", "invalid_utf8", None),
    ("bad.json", '{"a":1}{"b":2}', "invalid_json", None),
    ("bad.jsonl", '{"a":1}\n\n{"a":\n', "invalid_jsonl_line", 3),
    ("tab.yaml", "a:\n\tb: 1\n# \tcomment\n", "yaml_tab_indentation", 2),
    ("dup.yaml", "name: a\nitems:\n  name: b\nname: c\n", "yaml_duplicate_top_level_key", 4),
    ("flow.yaml", "price: [12, 13\n", "invalid_yaml", 1),
    ("colon.yaml", "nested: : bad\n", "invalid_yaml", 1),
    ("stray.yaml", "name: shop\n- item\n", "invalid_yaml", 2),
    ("bad.xml", "<a>\n<b></a>", "invalid_xml", None),
    ("quote.csv", 'a,"b\n', "delimited_parse_error", None),
    ("cols.csv", "a,b\n1,2,3\n", "inconsistent_column_count", 2),
    ("none.csv", "\n\n", "empty_document", None),
]


@pytest.mark.parametrize("name,content,code,line", VALIDATE_CASES)
def test_validate_text_issue_codes(sellbox, work, name, content, code, line):
    p = work / name
    p.write_bytes(content if isinstance(content, bytes) else content.encode())
    d = data_of(docs(sellbox, work, "validate", "--file", name))
    assert d["valid"] is False and [i["type"] for i in d["issues"]] == [code], d["issues"]
    if line:
        assert d["issues"][0]["line"] == line
    assert d["next_action"].startswith("Fix the reported issues")


# What CommonMark reads as text where a heading was meant is a warning; a
# "#" it reads as a heading, as code or as a wrapped line is no finding.
@pytest.mark.parametrize("content,warnings", [
    ("####### seven\n", [("invalid_markdown_heading_level", 1)]),
    ("```\n####### fenced\n~~~\n```\n#Title\n", [("malformed_markdown_heading", 5)]),
    ("See the fix for\n#123 which landed.\n\n    #[derive(Debug)]\n\n```\n#[derive]\n```\n", []),
])
def test_validate_judges_markdown_headings_as_commonmark_reads_them(sellbox, work, content, warnings):
    (work / "h.md").write_text(content)
    d = data_of(docs(sellbox, work, "validate", "--file", "h.md"))
    assert d["valid"] is True and d["issues"] == [], d
    assert [(w["type"], w["line"]) for w in d["warnings"]] == warnings


def test_validate_messages_of_parsers(sellbox, work):
    (work / "v.xml").write_text('<?xml version="1.1"?><a/>')
    (work / "e.xml").write_text('<?xml version="1.0" encoding="ISO-8859-1"?><a/>')
    (work / "l.xml").write_text('<?xml version="1.0"?>\n<a>\n\n<b></a>\n')
    (work / "q.csv").write_text('a,b\nc,d"e\n')
    (work / "dup.yaml").write_text("name: a\nx: 1\n\n\nname: b\n")
    msg = lambda n: data_of(docs(sellbox, work, "validate", "--file", n))["issues"][0]
    assert msg("v.xml")["message"] == 'xml: unsupported version "1.1"; only version 1.0 is supported'
    assert "ISO-8859-1" in msg("e.xml")["message"]
    assert msg("l.xml")["message"].startswith("XML syntax error on line 4: ")
    assert msg("q.csv")["message"] == 'parse error on line 2, column 4: bare " in non-quoted-field'
    assert msg("dup.yaml")["value"] == "name first_seen_line=1"
    (work / "flow.yaml").write_text("a: 1\nprice: [12, 13\n")
    assert msg("flow.yaml")["message"] == ("YAML syntax error on line 2, column 15: did not find expected ',' or ']' "
                                           "(while parsing a flow sequence started on line 2, column 8)")


YAML_PEER = """
import json, sys, yaml
out = []
for path in sys.argv[1:]:
    try:
        docs = list(yaml.compose_all(open(path).read(), Loader=yaml.SafeLoader))
    except yaml.YAMLError as e:
        out.append({"ok": False, "line": e.problem_mark.line + 1})
        continue
    # Keys repeated within one top-level mapping: a document's root mapping
    # or a record of its root sequence (PyYAML itself keeps the last one).
    dups = []
    for doc in docs:
        maps = [doc] if isinstance(doc, yaml.MappingNode) else [
            n for n in getattr(doc, "value", []) if isinstance(doc, yaml.SequenceNode) and isinstance(n, yaml.MappingNode)]
        for m in maps:
            seen = set()
            for key, _ in m.value:
                if isinstance(key, yaml.ScalarNode) and key.value in seen:
                    dups.append(key.start_mark.line + 1)
                seen.add(getattr(key, "value", None))
    out.append({"ok": True, "dups": dups})
print(json.dumps(out))
"""

YAML_CASES = {
    "docs.yaml": "name: shop\nitems: [pen]\n---\nname: other\n",
    "records.yaml": "- name: a\n  qty: 1\n- name: b\n  qty: 2\n",
    "quoted.yaml": "note: \"tab\there\"\nsku: 'a\tb'\n",
    "block.yaml": "text: |\n  one\n  \ttwo\nfolded: >\n  a\tb\n",
    "alias.yaml": "base: &b {qty: 1}\nitem: *b\n",
    "nope.yaml": "x: *nope\n",
    "later.yaml": "a: &b 1\n---\nx: *b\n",
    "indent.yaml": "a:\n  b: 1\n\tc: 2\n",
    "dup.yaml": "name: a\nitems:\n  name: b\nname: c\n",
    "recdup.yaml": "- name: a\n  name: b\n",
}


def test_validate_yaml_agrees_with_pyyaml(sellbox, work):
    for name, text in YAML_CASES.items():
        (work / name).write_text(text)
    r = subprocess.run([PY, "-c", YAML_PEER, *(str(work / n) for n in YAML_CASES)], capture_output=True, text=True,
                       timeout=60 * SLOWDOWN)
    assert r.returncode == 0, r.stderr
    for name, peer in zip(YAML_CASES, json.loads(r.stdout)):
        d = data_of(docs(sellbox, work, "validate", "--file", name))
        issues = [(i["type"], i["line"]) for i in d["issues"]]
        if not peer["ok"]:
            assert len(issues) == 1 and issues[0][0] in ("invalid_yaml", "yaml_tab_indentation"), (name, issues)
            assert issues[0][1] == peer["line"], (name, issues, peer)
        else:
            assert issues == [("yaml_duplicate_top_level_key", line) for line in peer["dups"]], (name, issues, peer)
    assert data_of(docs(sellbox, work, "validate", "--file", "indent.yaml"))["issues"][0]["type"] == "yaml_tab_indentation"


def test_validate_packages_and_warnings(sellbox, work):
    xlsx(work / "wb.xlsx", {"Data": '<row r="1"><c r="A1"><v>1</v></c></row>',
                            "Summary": '<row r="1"><c r="C1"><f>SUM(Data!A1:A3)+Report!B2</f><v>1</v></c>'
                                       '<c r="D1"><f>Rate*2</f></c><c r="E1" t="e"><v>#DIV/0!</v></c>'
                                       '<c r="F1" s="3"><v>1</v></c><c r="G1" s="2"><v>1</v></c>'
                                       '<c r="H1"><f>\'Sales Plan\'!B2</f></c></row>'},
         styles='<styleSheet><fills count="1"/><cellXfs count="3"/></styleSheet>',
         extra={"xl/vbaProject.bin": "x", "xl/charts/chart1.xml": "<c/>"})
    d = data_of(docs(sellbox, work, "validate", "--file", "wb.xlsx"))
    assert [(i["type"], i.get("cell")) for i in d["issues"]] == [
        ("fills_missing_required_defaults", None), ("broken_sheet_ref", "C1"),
        ("style_index_out_of_range", "F1"), ("broken_sheet_ref", "H1")]
    # An error value a formula computed is content, not damage.
    assert [(w["type"], w.get("value")) for w in d["warnings"]] == [
        ("xlsx_advanced_feature_present", "chart"), ("xlsx_advanced_feature_present", "vba_macro"),
        ("unknown_name_ref", "Rate"), ("formula_error_value", "#DIV/0!")]
    assert d["xlsx"] == {"sheets": ["Data", "Summary"], "formula_count": 3, "error_count": 1, "style_issue_count": 2,
                         "unknown_name_count": 1, "features": ["chart", "vba_macro"]}
    (work / "junk.xlsx").write_bytes(b"not a zip")
    d = data_of(docs(sellbox, work, "validate", "--file", "junk.xlsx"))
    assert [i["type"] for i in d["issues"]] == ["invalid_xlsx_zip"] and d["xlsx"]["sheets"] is None
    d = data_of(docs(sellbox, work, "validate", "--file", "pictures.pptx"))
    assert d["valid"] is True and [w["type"] for w in d["warnings"]] == ["pptx_needs_ocr"]
    d = data_of(docs(sellbox, work, "validate", "--file", "scanned.pdf"))
    assert [w["type"] for w in d["warnings"]] == ["pdf_needs_ocr"] and d["warnings"][0]["value"] == "3"
    d = data_of(docs(sellbox, work, "validate", "--file", "report.pdf"))
    assert d["pdf"]["fields"] == [{"name": "buyerName", "qualified_name": "buyerName", "type": "Tx", "value": "Alice"}]
    assert d["next_action"] == ("Run `sellbox docs inspect --file 'report.pdf' --format json` to inspect the document "
                                "structure.")
    (work / "x.rtf").write_text("{\\rtf1}")
    d = data_of(docs(sellbox, work, "validate", "--file", "x.rtf"))
    assert d["valid"] is True and d["warnings"][0]["type"] == "validation_not_available"


def test_validate_docx_review_warnings(sellbox, work):
    r = subprocess.run([PY, "-c", """
import sys, zipfile
src, dst = sys.argv[1], sys.argv[2]
with zipfile.ZipFile(src) as a, zipfile.ZipFile(dst, "w") as b:
    for i in a.infolist():
        data = a.read(i.filename)
        if i.filename == "word/document.xml":
            data = data.replace(b"Closing remarks.", b"Closing</w:t></w:r><w:ins w:id='1' w:author='A'><w:r><w:t>x</w:t></w:r></w:ins><w:r><w:t>.")
        b.writestr(i, data)
    b.writestr("word/comments.xml", '<w:comments xmlns:w="http://schemas.openxmlformats.org/wordprocessingml/2006/main"><w:comment w:id="0"><w:p><w:r><w:t>c1</w:t></w:r></w:p></w:comment><w:comment w:id="1" w:author="B"><w:p><w:r><w:t>c2</w:t></w:r></w:p></w:comment></w:comments>')
""", str(work / "report.docx"), str(work / "review.docx")], capture_output=True, text=True)
    assert r.returncode == 0, r.stderr
    d = data_of(docs(sellbox, work, "validate", "--file", "review.docx"))
    assert d["valid"] is True
    assert [(w["type"], w["value"]) for w in d["warnings"]] == [("docx_comments_present", "2"),
                                                               ("docx_tracked_changes_present", "1")]
    md = data_of(docs(sellbox, work, "read", "--file", "review.docx"))["markdown"]
    assert "## 批注\n\n- c1\n- B: c2\n" in md and "## 修订\n\n- insert by A: x" in md


def test_validate_caps_issues_into_an_artifact(sellbox, work):
    (work / "many.csv").write_text("a,b\n" + "1\n" * 51)
    d = data_of(docs(sellbox, work, "validate", "--file", "many.csv"))
    assert len(d["issues"]) == 50 and d["issue_count"] == 51 and d["issues_truncated"] is True
    assert len(artifact(sellbox, work, d["artifact_id"])["issues"]) == 51
    assert d["next_action"].startswith(f"Run `sellbox artifact get {d['artifact_id']} --format json --jq '.issues'`")
    d = data_of(docs(sellbox, work, "validate", "--file", "many.csv", "--max-issues", "0"))
    assert len(d["issues"]) == 51 and "artifact_id" not in d
    r = docs(sellbox, work, "validate", "--file", "many.csv", "--output", "v.json")
    assert r.returncode == 0
    written = json.loads((work / "v.json").read_text())["data"]
    assert len(written["issues"]) == 51 and "artifact_id" not in written
    cells = "".join(f'<c r="A{i}"><f>Rate_{i}*2</f></c>' for i in range(1, 81))
    xlsx(work / "warn.xlsx", {"S": f'<row r="1">{cells}<c r="B1" t="e"><v>#N/A</v></c><c r="C1"><v>#ref!</v></c>'
                                   '<c r="D1"><f>X!A1</f></c></row>'})
    d = data_of(docs(sellbox, work, "validate", "--file", "warn.xlsx"))
    # The two error values are warnings: content, not damage.
    assert d["issue_count"] == 1 and d["warning_count"] == 82 and len(d["warnings"]) == 50
    assert d["issues_truncated"] is True and d["artifact_id"]


# --- apply ---------------------------------------------------------------------


def test_apply_flag_and_path_refusals(sellbox, work):
    e = error_of(docs(sellbox, work, "apply"), code=33)
    assert e["message"].endswith("docs apply requires --file, --plan, --out")
    assert "sellbox docs apply --file <file> --plan <plan.json> --out <output> --format json" in e["hint"]
    e = error_of(docs(sellbox, work, "apply", "--file", "a b.md", "--out", "o.md"), code=33)
    assert e["message"].endswith("docs apply requires --plan")
    assert "--file 'a b.md' --plan <plan.json> --out 'o.md'" in e["hint"]
    (work / "g.md").write_text("hello\n")
    write_plan(work / "p.json", work / "g.md", [{"op": "replace_text", "old": "hello", "text": "bye"}])
    os.symlink(work / "g.md", work / "link.md")
    for out, why in (("./g.md", "output_same_as_input"), ("link.md", "symlink_output_path")):
        e = error_of(docs(sellbox, work, "apply", "--file", "g.md", "--plan", "p.json", "--out", out))
        assert e["subreason"] == why
    (work / "taken.md").write_text("old")
    e = error_of(docs(sellbox, work, "apply", "--file", "g.md", "--plan", "p.json", "--out", "taken.md"))
    assert e["subreason"] == "output_exists" and e["message"].endswith("output file already exists: taken.md")
    d = data_of(docs(sellbox, work, "apply", "--file", "g.md", "--plan", "p.json", "--out", "taken.md", "--dry-run"))
    assert d["out_exists"] is True and d["dry_run"] is True and (work / "taken.md").read_text() == "old"
    assert "--out already exists. Run `sellbox docs apply --file 'g.md' --plan 'p.json' --out 'taken.md' " \
           "--format json --overwrite`" in d["next_action"]
    d = data_of(docs(sellbox, work, "apply", "--file", "g.md", "--plan", "p.json", "--out", "taken.md", "--dry-run",
                     "--overwrite"))
    assert d["next_action"].startswith("Plan is valid. Run `sellbox docs apply --file 'g.md' --plan 'p.json' --out "
                                       "'taken.md' --format json --overwrite`")
    d = data_of(docs(sellbox, work, "apply", "--file", "g.md", "--plan", "p.json", "--out", "new/dir/g.md"))
    assert d["would_write"] is True and d["dry_run"] is False and (work / "new/dir/g.md").read_text() == "bye\n"
    assert d["generated_sha256"] == sha(work / "new/dir/g.md") and d["source_sha256"] == sha(work / "g.md")
    e = error_of(docs(sellbox, work, "apply", "--file", "g.md", "--plan", "p.json", "--out", "CON"))
    assert "--out" in e["message"]
    (work / "p16.json").write_bytes(b"\xff\xfe" + (work / "p.json").read_text().encode("utf-16-le"))
    assert data_of(docs(sellbox, work, "apply", "--file", "g.md", "--plan", "p16.json", "--out", "u.md"))
    r = docs(sellbox, work, "apply", "--file", "g.md", "--plan", "nope.json", "--out", "n.md")
    assert r.returncode != 0 and not (work / "n.md").exists()


HINTS = {
    "sha": "Run `sellbox docs inspect --file 'g.md' --format json --jq '.data.file.sha256'`",
    "text": "Run `sellbox docs read --file 'g.md' --format json --jq '.data.markdown // .data.markdown_preview'`",
    "target": "Run `sellbox docs chunk --file 'g.md' --format json --jq '.data.chunks[] | {id,title,kind,preview}'`",
    "ops": "Run `sellbox schema docs apply --format json --jq '.data.output.supported_operations'`",
    "plan": "Use a docs-plan/v1 JSON plan with source_sha256 and supported operations for this file type.",
}


@pytest.mark.parametrize("name,plan,message,hint", [
    ("stale", {"source_sha256": "0" * 64}, "source_sha256 mismatch", "sha"),
    ("prefixed", {"source_sha256": "sha256:{sha}"}, "source_sha256 mismatch", "sha"),
    ("blank", {"source_sha256": " "}, "source_sha256 is required", "sha"),
    ("version", {"version": " docs-plan/v1"}, 'unsupported plan version " docs-plan/v1"', "plan"),
    ("empty", {"operations": []}, "operations must not be empty", "plan"),
    ("text", {"operations": [{"op": "replace_text", "old": "zzz", "text": "y"}]},
     "replace_text target text not found", "text"),
    ("target", {"operations": [{"op": "delete_block", "target": "h9"}]}, "delete_block target not found: h9", "target"),
    ("op", {"operations": [{"op": "set_cell"}]}, 'unsupported text operation "set_cell"', "ops"),
    ("type", {"operations": [{"op": "replace_text", "old": "x", "row": "1"}]},
     "decode docs apply plan: operation 1: cannot decode string into field row", "ops"),
])
def test_apply_plan_errors_and_hints(sellbox, work, name, plan, message, hint):
    (work / "g.md").write_text("# Guide\n\nhello\n")
    p = {"version": "docs-plan/v1", "source_sha256": sha(work / "g.md"),
         "operations": [{"op": "replace_text", "old": "hello", "text": "x"}]}
    p.update(plan)
    p["source_sha256"] = p["source_sha256"].replace("{sha}", sha(work / "g.md"))
    (work / "p.json").write_text(json.dumps(p))
    e = error_of(docs(sellbox, work, "apply", "--file", "g.md", "--plan", "p.json", "--out", "o.md"))
    assert e["subreason"] == "invalid_docs_apply_plan" and message in e["message"]
    assert e["hint"].startswith(HINTS[hint]) if hint != "plan" else e["hint"] == HINTS[hint]
    assert not (work / "o.md").exists()


def test_apply_plan_decoding_is_lenient(sellbox, work):
    (work / "g.md").write_text("one two one\r\n")
    raw = ('{"VERSION":"docs-plan/v1","Source_SHA256":"%s","extra":1,'
           '"operations":[{"Op":"replace_text","old":"one","text":"1","OLD":"one","replace_all":true}]}'
           % sha(work / "g.md").upper())
    (work / "p.json").write_text(raw)
    data_of(docs(sellbox, work, "apply", "--file", "g.md", "--plan", "p.json", "--out", "o.md"))
    assert (work / "o.md").read_bytes() == b"1 two 1\r\n"


def test_apply_text_block_operations(sellbox, work):
    (work / "g.md").write_text("# A\r\n\r\nalpha\r\n\r\n# B\r\n\r\nbeta\r\n")
    write_plan(work / "p.json", work / "g.md", [
        {"op": "insert_after", "target": "h1", "text": "x\ny"},
        {"op": "replace_block", "target": "h2", "text": "# B2\nnew"},
        {"op": "insert_before", "target": "h1", "text": "top"},
    ])
    data_of(docs(sellbox, work, "apply", "--file", "g.md", "--plan", "p.json", "--out", "o.md"))
    # A text whose every line ends in CR LF keeps them, the inserted lines' too.
    assert (work / "o.md").read_bytes() == b"top\r\n# A\r\n\r\nalpha\r\n\r\nx\r\ny\r\n# B2\r\nnew\r\n"
    (work / "plain.txt").write_text("abc")
    write_plan(work / "p2.json", work / "plain.txt", [{"op": "insert_after", "target": "chunk_1", "text": "\nZ"}])
    data_of(docs(sellbox, work, "apply", "--file", "plain.txt", "--plan", "p2.json", "--out", "o.txt"))
    assert (work / "o.txt").read_text() == "abc\nZ"
    (work / "one.md").write_text("# Only\n\nbody\n")
    write_plan(work / "p3.json", work / "one.md", [{"op": "delete_block", "target": "h1"}])
    data_of(docs(sellbox, work, "apply", "--file", "one.md", "--plan", "p3.json", "--out", "o3.md"))
    assert (work / "o3.md").read_bytes() == b""


def test_apply_csv_cells_rows_and_quoting(sellbox, work):
    (work / "s.csv").write_bytes(b"a,b\r\n1,2\r\n")
    write_plan(work / "p.json", work / "s.csv", [
        {"op": "set_cell", "cell": " c5 ", "value": " lead"},
        {"op": "append_rows", "rows": [["x,y", 'q"', "\\.", ""]]},
    ])
    data_of(docs(sellbox, work, "apply", "--file", "s.csv", "--plan", "p.json", "--out", "o.csv"))
    # CR LF throughout the source stays CR LF.
    assert (work / "o.csv").read_bytes() == b'a,b\r\n1,2\r\n\r\n\r\n,," lead"\r\n"x,y","q""","\\.",\r\n'
    write_plan(work / "p2.json", work / "s.csv", [{"op": "set_cell", "cell": "A1048577", "value": "x"}])
    e = error_of(docs(sellbox, work, "apply", "--file", "s.csv", "--plan", "p2.json", "--out", "o2.csv"))
    assert "beyond row 1048576" in e["message"]
    (work / "s.tsv").write_text("a\tb\n")
    write_plan(work / "pt.json", work / "s.tsv", [{"op": "set_cell", "cell": "B2", "value": "x\ty"}])
    data_of(docs(sellbox, work, "apply", "--file", "s.tsv", "--plan", "pt.json", "--out", "o.tsv"))
    assert (work / "o.tsv").read_text() == 'a\tb\n\t"x\ty"\n'
    assert data_of(docs(sellbox, work, "validate", "--file", "o.tsv"))["valid"] is True
    (work / "page.html").write_text("<p>x</p>")
    write_plan(work / "p3.json", work / "page.html", [{"op": "replace_text", "old": "x"}])
    e = error_of(docs(sellbox, work, "apply", "--file", "page.html", "--plan", "p3.json", "--out", "o.html"))
    assert e["message"].endswith('docs apply does not support file type "html" yet')


XLSX_READ = """
import json, sys, openpyxl
wb = openpyxl.load_workbook(sys.argv[1])
print(json.dumps({ws.title: [[c.value for c in r] for r in ws.iter_rows()] for ws in wb.worksheets}))
"""


def read_xlsx(path):
    r = subprocess.run([PY, "-c", XLSX_READ, str(path)], capture_output=True, text=True, timeout=60 * SLOWDOWN)
    assert r.returncode == 0, r.stderr
    return json.loads(r.stdout)


def test_apply_workbook_operations_read_back(sellbox, work):
    write_plan(work / "p.json", work / "book.xlsx", [
        {"op": "set_cell", "cell": "b2", "value": "0042"},
        {"op": "set_cell", "cell": "C3", "value": "12 kg"},
        {"op": "append_rows", "rows": [["Refunds", "3"]]},
        {"op": "insert_rows", "row": 2, "rows": [["New", "1"]]},
        {"op": "add_column", "column": "B", "name": "Region", "values": ["East"]},
        {"op": "set_formula", "cell": "E1", "formula": "=SUM($C$2:$C$3)", "value": "84"},
        {"op": "rename_sheet", "sheet": "Raw Data", "name": "Raw & Old"},
        {"op": "set_cell", "sheet": "Raw & Old", "cell": "A1", "value": "renamed"},
    ])
    d = data_of(docs(sellbox, work, "apply", "--file", "book.xlsx", "--plan", "p.json", "--out", "o.xlsx"))
    assert d["operation_count"] == d["applied_count"] == 8
    got = read_xlsx(work / "o.xlsx")
    assert list(got) == ["Summary", "Raw & Old", "Empty"]
    assert got["Summary"][0] == ["Metric", "Region", "Value", "Note", "=SUM($C$2:$C$3)"]
    assert got["Summary"][1][:3] == ["New", "East", 1]
    assert got["Summary"][2][:3] == ["GMV", None, "0042"]
    assert got["Summary"][3][:4] == ["Orders", None, 42, "12 kg"]
    assert got["Summary"][4][:3] == ["Refunds", None, 3]
    assert got["Raw & Old"][0][0] == "renamed"
    v = data_of(docs(sellbox, work, "validate", "--file", "o.xlsx"))
    assert v["valid"] is True and v["xlsx"]["formula_count"] == 1, v["issues"]
    # A row inserted above the formula's range moves the range with its cells.
    write_plan(work / "p2.json", work / "o.xlsx", [{"op": "insert_row", "row": 1, "rows": [["x"]]}])
    data_of(docs(sellbox, work, "apply", "--file", "o.xlsx", "--plan", "p2.json", "--out", "o2.xlsx"))
    assert read_xlsx(work / "o2.xlsx")["Summary"][1][4] == "=SUM($C$3:$C$4)"


def formula_workbook(path):
    """A sheet whose formulas, merged range, conditional format, validation and
    defined name all point into it, and a second sheet that points at it."""
    import openpyxl
    from openpyxl.formatting.rule import FormulaRule
    from openpyxl.workbook.defined_name import DefinedName
    from openpyxl.worksheet.datavalidation import DataValidation
    wb = openpyxl.Workbook()
    ws = wb.active
    ws.title = "Data"
    ws.append(["Item", "Qty", "Price", "Total"])
    for i, (item, qty, price) in enumerate([("Cup", 2, 3), ("Bowl", 4, 5), ("Dish", 1, 7)], 2):
        ws.append([item, qty, price, f"=B{i}*C{i}"])
    ws.append(["Sum", "=SUM(B2:B4)", None, "=SUM($D$2:$D$4)"])
    ws["A7"] = "note"
    ws.merge_cells("A7:B7")
    ws["F1"], ws["F2"], ws["F3"] = 1, 2, 4
    ws.conditional_formatting.add("D2:D4", FormulaRule(formula=["$B2>C$1"]))
    dv = DataValidation(type="list", formula1="$F$1:$F$3")
    dv.add("B2:B4")
    ws.add_data_validation(dv)
    wb.defined_names.append(DefinedName("Qtys", attr_text="Data!$B$2:$B$4"))
    rep = wb.create_sheet("Report")
    rep["A1"], rep["A2"], rep["A3"], rep["A4"] = "=Data!B5", "=SUM(Data!D2:D4)", "=SUM(Qtys)", "='Data'!$C$3&\"B9\""
    wb.save(path)


WORKBOOK_SHAPE = """
import json, sys, openpyxl
wb = openpyxl.load_workbook(sys.argv[1])
d = wb["Data"]
print(json.dumps({
    "data": [[c.value for c in r] for r in d.iter_rows(max_col=4)],
    "report": [c.value for c in wb["Report"]["A"]],
    "merged": sorted(str(m) for m in d.merged_cells.ranges),
    "cf": [(str(c.sqref), [r.formula for r in c.rules]) for c in d.conditional_formatting],
    "dv": [(str(v.sqref), v.formula1) for v in d.data_validations.dataValidation],
    "names": {n.name: n.attr_text for n in wb.defined_names.definedName},
}))
"""


def test_structural_edits_move_every_reference(sellbox, work):
    formula_workbook(work / "f.xlsx")
    write_plan(work / "p.json", work / "f.xlsx", [{"op": "insert_rows", "row": 3, "rows": [["Pen", "5", "2"]]}])
    data_of(docs(sellbox, work, "apply", "--file", "f.xlsx", "--plan", "p.json", "--out", "r.xlsx"))
    got = readback(WORKBOOK_SHAPE.replace("sys.argv[1]", repr(str(work / "r.xlsx"))))
    assert got["data"][1:7] == [["Cup", 2, 3, "=B2*C2"], ["Pen", 5, 2, None], ["Bowl", 4, 5, "=B4*C4"],
                                ["Dish", 1, 7, "=B5*C5"], ["Sum", "=SUM(B2:B5)", None, "=SUM($D$2:$D$5)"],
                                [None, None, None, None]]
    assert got["report"] == ["=Data!B6", "=SUM(Data!D2:D5)", "=SUM(Qtys)", "='Data'!$C$4&\"B9\""]
    assert got["merged"] == ["A8:B8"]
    assert got["cf"] == [["D2:D5", [["$B2>C$1"]]]]
    assert got["dv"] == [["B2:B5", "$F$1:$F$4"]]
    assert got["names"] == {"Qtys": "Data!$B$2:$B$5"}

    write_plan(work / "p.json", work / "r.xlsx", [{"op": "add_column", "column": "B", "name": "Colour",
                                                   "values": ["red"]}])
    data_of(docs(sellbox, work, "apply", "--file", "r.xlsx", "--plan", "p.json", "--out", "c.xlsx"))
    got = readback(WORKBOOK_SHAPE.replace("sys.argv[1]", repr(str(work / "c.xlsx"))))
    assert got["data"][0] == ["Item", "Colour", "Qty", "Price"]
    assert got["data"][5] == ["Sum", None, "=SUM(C2:C5)", None]
    assert got["report"] == ["=Data!C6", "=SUM(Data!E2:E5)", "=SUM(Qtys)", "='Data'!$D$4&\"B9\""]
    assert got["merged"] == ["A8:C8"]
    assert got["cf"] == [["E2:E5", [["$C2>D$1"]]]]
    assert got["dv"] == [["C2:C5", "$G$1:$G$4"]]
    assert got["names"] == {"Qtys": "Data!$C$2:$C$5"}
    v = data_of(docs(sellbox, work, "validate", "--file", "c.xlsx"))
    assert v["valid"] is True, v["issues"]
    if office() is None:
        pytest.skip("LibreOffice is not installed (scripts/install-deps.sh installs libreoffice-calc-nogui)")
    # A spreadsheet program computes the moved formulas as written: the
    # inserted Pen row has no total of its own, so the totals are 6, 20 and 7.
    sheets = office_csv(work / "c.xlsx", work / "office", every_sheet=True)
    assert [row[:5] for row in sheets["Data"][1:6]] == [["Cup", "red", "2", "3", "6"], ["Pen", "", "5", "2", ""],
                                                       ["Bowl", "", "4", "5", "20"], ["Dish", "", "1", "7", "7"],
                                                       ["Sum", "", "12", "", "33"]], sheets["Data"]
    assert [row[0] for row in sheets["Report"][:4]] == ["12", "33", "12", "5B9"], sheets["Report"]


NOTES_SHAPE = """
import json, sys, zipfile, openpyxl
import xml.etree.ElementTree as ET
path = sys.argv[1]
ws = openpyxl.load_workbook(path)["Data"]
drawn = []
with zipfile.ZipFile(path) as z:
    for name in z.namelist():
        if name.endswith(".vml"):
            for el in ET.fromstring(z.read(name)).iter():
                if el.tag.endswith("ClientData"):
                    at = {c.tag.split("}")[-1]: int(c.text) for c in el if c.tag.split("}")[-1] in ("Row", "Column")}
                    drawn.append([at["Row"], at["Column"]])
print(json.dumps({"notes": {c.coordinate: [c.value, c.comment.text] for r in ws.iter_rows() for c in r if c.comment},
                  "drawn": sorted(drawn)}))
"""


def test_structural_edits_move_notes_and_their_drawings(sellbox, work):
    import openpyxl
    from openpyxl.comments import Comment
    wb = openpyxl.Workbook()
    ws = wb.active
    ws.title = "Data"
    for r in range(1, 6):
        ws.append([f"a{r}", f"b{r}"])
    for ref in ("A1", "A3", "B5"):
        ws[ref].comment = Comment(f"on {ref}", "Ann")
    wb.save(work / "n.xlsx")
    shape = lambda name: readback(NOTES_SHAPE.replace("sys.argv[1]", repr(str(work / name))))
    write_plan(work / "p.json", work / "n.xlsx", [{"op": "insert_rows", "row": 3, "rows": [["new"]]}])
    data_of(docs(sellbox, work, "apply", "--file", "n.xlsx", "--plan", "p.json", "--out", "r.xlsx"))
    # Each note stays on the value it was written for, in the drawing too (rows and columns from 0).
    assert shape("r.xlsx") == {"notes": {"A1": ["a1", "on A1"], "A4": ["a3", "on A3"], "B6": ["b5", "on B5"]},
                               "drawn": [[0, 0], [3, 0], [5, 1]]}
    write_plan(work / "p.json", work / "r.xlsx", [{"op": "add_column", "column": "B", "name": "x"}])
    data_of(docs(sellbox, work, "apply", "--file", "r.xlsx", "--plan", "p.json", "--out", "c.xlsx"))
    assert shape("c.xlsx") == {"notes": {"A1": ["a1", "on A1"], "A4": ["a3", "on A3"], "C6": ["b5", "on B5"]},
                               "drawn": [[0, 0], [3, 0], [5, 2]]}


def test_validate_reads_quoted_sheet_names_and_reference_errors(sellbox, work):
    import openpyxl
    wb = openpyxl.Workbook()
    ws = wb.active
    ws.title = "Data"
    wb.create_sheet("Bob's")["A2"] = 1
    wb.create_sheet("My Sheet")["B3"] = 2
    ws["A1"], ws["A2"], ws["A3"] = "='Bob''s'!A2", "='My Sheet'!B3*2", "=A1048576+1"
    wb.save(work / "q.xlsx")
    d = data_of(docs(sellbox, work, "validate", "--file", "q.xlsx"))
    assert (d["valid"], d["issues"], d["warnings"]) == (True, [], []), d
    # A row inserted above it pushes A1048576 off the sheet: the formula holds #REF!, and no sheet is missing.
    write_plan(work / "p.json", work / "q.xlsx", [{"op": "insert_rows", "row": 2, "rows": [["x"]]}])
    data_of(docs(sellbox, work, "apply", "--file", "q.xlsx", "--plan", "p.json", "--out", "r.xlsx"))
    assert readback(XLSX_READ.replace("sys.argv[1]", repr(str(work / "r.xlsx"))))["Data"][3][0] == "=#REF!+1"
    # The workbook still opens and the cell computes #REF!: a warning, not damage.
    d = data_of(docs(sellbox, work, "validate", "--file", "r.xlsx"))
    assert d["valid"] is True and d["issues"] == []
    assert [(i["type"], i["cell"], i["value"]) for i in d["warnings"]] == [("formula_ref_error", "A4", "#REF!")]


def test_apply_workbook_refusals_and_style(sellbox, work):
    xlsx(work / "f.xlsx", {"S": '<row r="1"><c r="A1" s="1"><v>1</v></c><c r="B1"><f>A1*2</f></c></row>',
                           "M": '<row r="1"><c r="A1"><v>1</v></c></row></sheetData><mergeCells count="1">'
                                '<mergeCell ref="A1:B1"/></mergeCells><sheetData>'},
         styles='<styleSheet><fills count="2"/><cellXfs count="2"/></styleSheet>')
    for op, sheet, word in [({"op": "set_cell", "sheet": "Nope", "cell": "A1", "value": "x"}, "", "worksheet not found: Nope"),
                            ({"op": "set_cell", "cell": "11", "value": "x"}, "S", "set_cell requires A1 cell"),
                            ({"op": "merge", "sheet": "S"}, "", 'unsupported xlsx operation "merge"')]:
        if sheet:
            op = {**op, "sheet": sheet}
        write_plan(work / "p.json", work / "f.xlsx", [op])
        e = error_of(docs(sellbox, work, "apply", "--file", "f.xlsx", "--plan", "p.json", "--out", "o.xlsx"))
        assert word in e["message"], e
    write_plan(work / "p.json", work / "f.xlsx", [{"op": "set_cell", "sheet": "S", "cell": "A1", "value": "x"}])
    data_of(docs(sellbox, work, "apply", "--file", "f.xlsx", "--plan", "p.json", "--out", "s.xlsx"))
    with zipfile.ZipFile(work / "s.xlsx") as z:
        sheet = z.read("xl/worksheets/sheet1.xml").decode()
        assert '<c r="A1" s="1" t="inlineStr"><is><t>x</t></is></c>' in sheet
        assert all(i.compress_type == zipfile.ZIP_DEFLATED for i in z.infolist())
        with zipfile.ZipFile(work / "f.xlsx") as src:
            assert z.namelist() == src.namelist()


def test_apply_docx_and_pptx_text(sellbox, work):
    write_plan(work / "p.json", work / "report.docx",
               [{"op": "replace_text", "old": "North led", "text": "South & <co> led"}])
    data_of(docs(sellbox, work, "apply", "--file", "report.docx", "--plan", "p.json", "--out", "o.docx"))
    got = readback(f"import docx, json; print(json.dumps([p.text for p in docx.Document({str(work / 'o.docx')!r}).paragraphs]))")
    assert "South & <co> led the growth." in got
    assert data_of(docs(sellbox, work, "validate", "--file", "o.docx"))["valid"] is True
    write_plan(work / "p.json", work / "o.docx", [{"op": "replace_text", "old": "& <co>", "text": "&"}])
    data_of(docs(sellbox, work, "apply", "--file", "o.docx", "--plan", "p.json", "--out", "o2.docx"))
    # Markup is never a match: element names and attribute values stay.
    for old in ("w:body", "w:t", "xmlns"):
        write_plan(work / "p.json", work / "report.docx", [{"op": "replace_text", "old": old, "text": "X"}])
        e = error_of(docs(sellbox, work, "apply", "--file", "report.docx", "--plan", "p.json", "--out", "x.docx"))
        assert e["message"].endswith("replace_text target text not found")
    write_plan(work / "p.json", work / "report.docx", [{"op": "set_cell", "cell": "A1"}])
    e = error_of(docs(sellbox, work, "apply", "--file", "report.docx", "--plan", "p.json", "--out", "x.docx"))
    assert e["message"].endswith('unsupported docx operation "set_cell"')
    write_plan(work / "p.json", work / "deck.pptx", [{"op": "replace_text", "old": "Budget", "text": "Costs",
                                                      "replace_all": True}])
    data_of(docs(sellbox, work, "apply", "--file", "deck.pptx", "--plan", "p.json", "--out", "o.pptx"))
    md = data_of(docs(sellbox, work, "read", "--file", "o.pptx"))["markdown"]
    assert "Costs" in md and "Budget" not in md
    assert data_of(docs(sellbox, work, "validate", "--file", "o.pptx"))["valid"] is True


def test_apply_pdf_field_is_an_incremental_update(sellbox, work):
    value = "Bob (B) \\ x\n2"
    write_plan(work / "p.json", work / "report.pdf", [{"op": "set_pdf_field", "field": " buyerName ", "value": value}])
    d = data_of(docs(sellbox, work, "apply", "--file", "report.pdf", "--plan", "p.json", "--out", "o.pdf"))
    out = (work / "o.pdf").read_bytes()
    assert out.startswith((work / "report.pdf").read_bytes()) and d["generated_sha256"] == sha(work / "o.pdf")
    check = subprocess.run(["qpdf", "--check", str(work / "o.pdf")], capture_output=True, text=True)
    assert check.returncode == 0, check.stdout + check.stderr
    shown = subprocess.run(["qpdf", "--show-object=9", str(work / "o.pdf")], capture_output=True, text=True)
    assert "/V (Bob \\(B\\) \\\\ x\\n2)" in shown.stdout
    v = data_of(docs(sellbox, work, "validate", "--file", "o.pdf"))
    assert v["valid"] is True and v["pdf"]["field_count"] == 1 and v["pdf"]["fields"][0]["value"].startswith("Bob")
    # A second edit builds on the first update.
    write_plan(work / "p2.json", work / "o.pdf", [{"op": "set_pdf_field", "target": "buyerName", "value": "Carol"}])
    data_of(docs(sellbox, work, "apply", "--file", "o.pdf", "--plan", "p2.json", "--out", "o2.pdf"))
    assert subprocess.run(["qpdf", "--check", str(work / "o2.pdf")], capture_output=True).returncode == 0
    v = data_of(docs(sellbox, work, "validate", "--file", "o2.pdf"))
    assert v["pdf"]["fields"] == [{"name": "buyerName", "qualified_name": "buyerName", "type": "Tx", "value": "Carol"}]
    for plan, message in [({"op": "set_pdf_field", "field": "buyername", "value": "x"}, "pdf field not found: buyername"),
                          ({"op": "set_pdf_field", "value": "x"}, 'set_pdf_field) requires field "field" (or "target")'),
                          ({"op": "replace_text", "old": "x"}, 'unsupported pdf operation "replace_text"')]:
        write_plan(work / "p.json", work / "report.pdf", [plan])
        e = error_of(docs(sellbox, work, "apply", "--file", "report.pdf", "--plan", "p.json", "--out", "x.pdf"))
        assert e["message"].endswith(message)


def form_values(path):
    """Field names and values of the file's current objects as qpdf decodes them."""
    r = subprocess.run(["qpdf", "--json", "--json-key=qpdf", str(path)], capture_output=True, text=True)
    assert r.returncode == 0, r.stderr
    text = lambda v: v[2:] if isinstance(v, str) and v.startswith("u:") else v
    return {text(o["value"]["/T"]): text(o["value"].get("/V")) for o in json.loads(r.stdout)["qpdf"][1].values()
            if isinstance(o.get("value"), dict) and "/T" in o["value"]}


def hybrid_pdf(streamed):
    """A hybrid file: a classic table whose trailer also points at the
    cross-reference stream that lists the compressed objects."""
    data = streamed.read_bytes()
    offset = int(data[data.rindex(b"startxref") + 9:].split()[0])
    info = subprocess.run(["qpdf", "--show-object=trailer", str(streamed)], capture_output=True, text=True).stdout
    root = re.search(r"/Root (\d+ \d+ R)", info).group(1)
    size = re.search(r"/Size (\d+)", info).group(1)
    table = len(data)
    return data + (f"xref\n0 1\n0000000000 65535 f \ntrailer\n<< /Size {size} /Root {root} /XRefStm {offset} >>\n"
                   f"startxref\n{table}\n%%EOF\n").encode()


def test_pdf_fields_in_object_streams_and_hybrid_files_are_updated(sellbox, work):
    """objstream.pdf is report.pdf rewritten by qpdf with object streams and a
    cross-reference stream; the update must chain onto what the file has."""
    (work / "hybrid.pdf").write_bytes(hybrid_pdf(work / "objstream.pdf"))
    assert subprocess.run(["qpdf", "--check", str(work / "hybrid.pdf")], capture_output=True).returncode == 0
    for name in ("objstream.pdf", "hybrid.pdf"):
        src = work / name
        out = work / ("o-" + name)
        write_plan(work / "p.json", src, [{"op": "set_pdf_field", "field": "buyerName", "value": "Zoë (Z) 北京"}])
        data_of(docs(sellbox, work, "apply", "--file", name, "--plan", "p.json", "--out", out.name))
        assert out.read_bytes().startswith(src.read_bytes()), name
        check = subprocess.run(["qpdf", "--check", str(out)], capture_output=True, text=True)
        assert check.returncode == 0 and "No syntax or stream encoding errors" in check.stdout, check.stdout
        assert form_values(out) == {"buyerName": "Zoë (Z) 北京"}, name
        # Another update chains onto this one.
        write_plan(work / "p.json", out, [{"op": "set_pdf_field", "field": "buyerName", "value": "Carol"}])
        data_of(docs(sellbox, work, "apply", "--file", out.name, "--plan", "p.json", "--out", "again-" + name))
        assert subprocess.run(["qpdf", "--check", str(work / ("again-" + name))], capture_output=True).returncode == 0
        assert form_values(work / ("again-" + name)) == {"buyerName": "Carol"}, name
    write_plan(work / "p.json", work / "objstream.pdf", [{"op": "set_pdf_field", "field": "nobody", "value": "x"}])
    e = error_of(docs(sellbox, work, "apply", "--file", "objstream.pdf", "--plan", "p.json", "--out", "x.pdf"))
    assert e["message"].endswith("pdf field not found: nobody")


def qpdf(*args):
    r = subprocess.run(["qpdf", *map(str, args)], capture_output=True, text=True)
    assert r.returncode in (0, 3), r.stdout + r.stderr  # 3: written, with warnings
    return r


def pdf_forms(work):
    """Classic and object-stream copies of the form, with the field named by
    a literal and by a UTF-16 hexadecimal string."""
    hexed = "<FEFF" + "".join(f"{ord(c):04X}" for c in "buyerName") + ">"
    data = (work / "report.pdf").read_bytes().replace(b"/T (buyerName)", b"/T " + hexed.encode())
    # The table again, for the objects the longer name moved.
    body = data[:data.rindex(b"xref\n")]
    offsets = [m.start() for m in re.finditer(rb"(?m)^\d+ 0 obj", body)]
    table = b"xref\n0 %d\n0000000000 65535 f \n" % (len(offsets) + 1) + b"".join(b"%010d 00000 n \n" % o for o in offsets)
    trailer = data[data.rindex(b"trailer"):data.rindex(b"startxref")]
    (work / "hex.pdf").write_bytes(body + table + trailer + b"startxref\n%d\n%%%%EOF\n" % len(body))
    assert subprocess.run(["qpdf", "--check", str(work / "hex.pdf")], capture_output=True).returncode == 0
    qpdf("--object-streams=generate", work / "hex.pdf", work / "hex-objstream.pdf")
    return ["report.pdf", "objstream.pdf", "hex.pdf", "hex-objstream.pdf"]


def test_pdf_field_values_read_back_as_written_on_every_path(sellbox, work):
    for name in pdf_forms(work):
        for value in ("\u00dcn\u00efcode \u4e2d\u6587", "Caf\u00e9 \u2013 5\u20ac (net)"):
            out = "o-" + name
            write_plan(work / "p.json", work / name, [{"op": "set_pdf_field", "field": "buyerName", "value": value}])
            data_of(docs(sellbox, work, "apply", "--file", name, "--plan", "p.json", "--out", out, "--overwrite"))
            assert (work / out).read_bytes().startswith((work / name).read_bytes()), name
            check = subprocess.run(["qpdf", "--check", str(work / out)], capture_output=True, text=True)
            assert check.returncode == 0, check.stdout
            assert form_values(work / out) == {"buyerName": value}, (name, value)


def test_pdf_form_fields_are_listed_wherever_the_edit_finds_them(sellbox, work):
    for name in pdf_forms(work):
        want = [{"name": n, "qualified_name": n, "type": "Tx", "value": v} for n, v in form_values(work / name).items()]
        assert want == [{"name": "buyerName", "qualified_name": "buyerName", "type": "Tx", "value": "Alice"}], name
        v = data_of(docs(sellbox, work, "validate", "--file", name))["pdf"]
        assert (v["has_fields"], v["field_count"], v["fields"]) == (True, 1, want), name
        # inspect shows the form's shape without its values.
        i = data_of(docs(sellbox, work, "inspect", "--file", name))["pdf"]
        assert (i["has_fields"], i["field_count"], i["fields"]) == (
            True, 1, [{"name": "buyerName", "qualified_name": "buyerName", "type": "Tx"}])


def test_pdf_edits_refuse_encrypted_and_damaged_files_by_name(sellbox, work):
    # A file readable without a password is still no file an update can
    # chain onto; one that needs a password does not open at all.
    for password, name, refusal in [
            ("", "open.pdf", "set_pdf_field cannot edit an encrypted PDF: {}"),
            ("secret", "locked.pdf", "document {} does not open as PDF: PDF file is encrypted with a user password")]:
        qpdf("--encrypt", password, "owner", "256", "--", work / "report.pdf", work / name)
        write_plan(work / "p.json", work / name, [{"op": "set_pdf_field", "field": "buyerName", "value": "x"}])
        e = error_of(docs(sellbox, work, "apply", "--file", name, "--plan", "p.json", "--out", "x.pdf"))
        assert e["subreason"] == "pdf_encrypted", e
        assert refusal.format(work / name) in e["message"], e
        assert name in e["hint"] and "decrypted copy" in e["hint"]
    report = (work / "report.pdf").read_bytes()
    (work / "torn.pdf").write_bytes(b"%PDF-1.4\n1 0 obj << >> endobj\nstartxref\n5\n%%EOF\n")
    (work / "bent.pdf").write_bytes(report[:report.rindex(b"startxref")] + b"startxref\n9\n%%EOF\n")
    # A file that does not open is refused as every view refuses it; one the
    # reader has to repair opens, but an update cannot chain onto it.
    for name, refusal in [("torn.pdf", "document {} does not open as PDF: PDF file does not open: "),
                          ("bent.pdf", "set_pdf_field cannot update a damaged PDF: {}: ")]:
        write_plan(work / "p.json", work / name, [{"op": "set_pdf_field", "field": "buyerName", "value": "x"}])
        e = error_of(docs(sellbox, work, "apply", "--file", name, "--plan", "p.json", "--out", "x.pdf"))
        assert e["subreason"] == "pdf_damaged", e
        assert refusal.format(work / name) in e["message"] and "input.pdf" not in e["message"], e
        assert not (work / "x.pdf").exists()


def test_apply_schema_lists_plan_metadata(sellbox, work):
    r = subprocess.run([str(sellbox.binary.resolve()), "schema", "docs", "apply", "--format", "json"], cwd=work,
                       env={**sellbox.env, **FULL}, capture_output=True, text=True, timeout=60 * SLOWDOWN)
    assert r.returncode == 0, r.stderr
    out = json.loads(r.stdout)["data"]
    assert out["mutating"] is True and out["supports_dry_run"] is True
    meta = out["output"]
    assert meta["plan_version"] == "docs-plan/v1"
    assert [g["formats"] for g in meta["supported_operations"]] == [
        ["md", "txt", "log"], ["csv", "tsv"], ["xlsx", "xlsm"], ["docx", "pptx"], ["pdf"]]
    assert sorted(meta["plan_examples"]) == ["csv_append_rows", "md_replace_text", "pdf_set_pdf_field",
                                             "xlsx_set_cell"]
