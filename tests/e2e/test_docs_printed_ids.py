"""Every id the program prints leads to the text it was printed for: each
chunk of every strategy and size, read back through the step chunk prints,
is that chunk; each id inspect lists (outline, tables) is extracted as its
section or table; an id read under another chunking than the one that
listed it is refused, never answered with another piece."""

import json
import re
import shlex
import shutil
import subprocess

import pytest

from docs_support import FIXTURES, artifact_body, data_of, docs, error_of
from test_docs_chunk_coverage import docx as rich_docx

WORDS = " ".join(f"word{i}" for i in range(60))
MARKDOWN = (
    "Opening lines before any heading.\n\n# Guide\n\n" + WORDS + "\n\n## Prices\n\n| Item | Cost |\n| --- | --- |\n"
    "| Pen | 2 |\n| Ink | 3 |\n\n```\n# not a heading\n```\n\n## Notes\n\n" + WORDS + "\n\n| A | B |\n|---|---|\n"
    "| 1 | 2 |\n")
HTML = (
    "<html><head><title>Shop</title></head><body><p>Before the headings.</p><h1>Welcome</h1><p>" + WORDS +
    "</p><h2>Sec<small>ond</small></h2><p>Second text</p><table><tr><th>Item</th><th>Cost</th></tr><tr><td>Pen"
    "</td><td>2</td></tr></table><h2>Third</h2><p>" + WORDS + "</p><h3>Fourth</h3><p>last</p></body></html>")
# Several elements open on one line: sections are cut inside lines.
XML = ('<?xml version="1.0"?>\n<feed xmlns="urn:f">\n  <item><t>First</t><n>1</n></item>\n'
       '  <item><t>Second</t></item>\n  <meta>\n    <note>' + WORDS + '</note>\n  </meta>\n</feed>\n')
YAML = "# shop\nname: shop\nitems:\n  - name: pen\n    cost: 2\n  - name: ink\nnotes: |\n  " + WORDS + "\n"
CSV = "date,metric,value\n" + "".join(f"2026-06-{d:02d},GMV,{d * 100}\n" for d in range(1, 28))

TEXTS = {"guide.md": MARKDOWN, "page.html": HTML, "feed.xml": XML, "shop.yaml": YAML, "data.csv": CSV}
BINARY = ["report.docx", "deck.pptx", "book.xlsx", "report.pdf"]
FILES = list(TEXTS) + BINARY + ["rich.docx"]
STRATEGIES = ["auto", "heading", "sheet", "page", "slide", "fixed"]
SIZES = ["200", "1000", "4000"]


@pytest.fixture
def corpus(ws):
    for name, text in TEXTS.items():
        (ws / name).write_text(text)
    for name in BINARY:
        shutil.copy(FIXTURES / name, ws / name)
    rich_docx(ws / "rich.docx")
    return ws


def quoted(word):
    """A shell word as the program quotes it: always in single quotes."""
    return "'" + word.replace("'", "'\\''") + "'"


def printed_step(next_action):
    m = re.search(r"Run `(sellbox docs extract [^`]*)`", next_action)
    assert m, next_action
    return m.group(1)


def step_for(name, chunk, strategy, size):
    """The step chunk prints for this chunk (it prints the first one's)."""
    if chunk["kind"] == "page":
        return f"sellbox docs extract --file '{name}' --page {chunk['line_start']} --format json"
    if chunk["kind"] == "sheet":
        return f"sellbox docs extract --file '{name}' --sheet {quoted(chunk['title'])} --format json"
    if chunk["kind"] == "slide":
        return f"sellbox docs extract --file '{name}' --slide {chunk['line_start']} --format json"
    flags = (f" --strategy {strategy}" if strategy != "auto" else "") + (f" --max-chars {size}" if size != "4000"
                                                                          else "")
    return f"sellbox docs extract --file '{name}' --target {quoted(chunk['id'])}{flags} --format json"


def run_step(sellbox, cwd, step):
    argv = shlex.split(step)
    assert argv[:3] == ["sellbox", "docs", "extract"], step
    return data_of(docs(sellbox, cwd, *argv[2:], "--inline-threshold", "0"))


@pytest.mark.parametrize("name", FILES)
def test_every_chunk_id_reads_back_as_its_chunk(sellbox, corpus, name):
    seen = {}
    for strategy in STRATEGIES:
        for size in SIZES:
            listed = data_of(docs(sellbox, corpus, "chunk", "--file", name, "--strategy", strategy, "--max-chars",
                                  size))
            chunks = artifact_body(sellbox, corpus, listed["artifact_id"])["chunks"]
            assert chunks, (name, strategy, size)
            assert printed_step(listed["next_action"]) == step_for(name, chunks[0], strategy, size)
            ids = [c["id"] for c in chunks]
            assert len(set(ids)) == len(ids), ids
            for c in chunks:
                step = step_for(name, c, strategy, size)
                if step not in seen:
                    seen[step] = run_step(sellbox, corpus, step)
                got = seen[step]
                where = (name, strategy, size, c["id"])
                assert (got["target"], got["content"]) == (c["id"], c["content"]), where
                assert got["char_count"] == c["char_count"], where
                if c["kind"] == "heading":
                    assert_begins_with_heading(name, c)


def assert_begins_with_heading(name, chunk):
    """A heading's section begins with the heading, as the text read prints
    holds it."""
    first = chunk["content"].split("\n", 1)[0]
    if name.endswith(".xlsx"):
        return  # a sheet's section is its rows, the heading its name
    if name.endswith(".xml"):
        assert first.startswith("<" + chunk["title"].rsplit("/", 1)[-1]), chunk
    elif name.endswith((".md", ".html")):
        assert first == "#" * chunk["level"] + " " + chunk["title"], chunk
    elif name.endswith(".yaml"):
        assert first.strip().lstrip("- ").startswith(chunk["title"] + ":"), chunk
    else:
        assert first.strip().startswith(chunk["title"].strip()), chunk


def full_chunks(sellbox, cwd, name, *args):
    data_of(docs(sellbox, cwd, "chunk", "--file", name, *args, "--output", "chunks.json"))
    return {c["id"]: c for c in json.loads((cwd / "chunks.json").read_text())["data"]["chunks"]}


@pytest.mark.parametrize("name", FILES)
def test_every_inspect_id_is_extracted_as_its_section_or_table(sellbox, corpus, name):
    info = data_of(docs(sellbox, corpus, "inspect", "--file", name))
    sections = full_chunks(sellbox, corpus, name, "--strategy", "heading")
    auto = full_chunks(sellbox, corpus, name)
    lines = (corpus / name).read_text(errors="replace").splitlines() if name in TEXTS else []
    markdown = data_of(docs(sellbox, corpus, "read", "--file", name))["markdown"]
    for h in info.get("outline") or []:
        got = run_step(sellbox, corpus, f"sellbox docs extract --file '{name}' --target {quoted(h['id'])} "
                                        "--format json")
        assert got["target"] == h["id"], (name, h)
        assert got["content"] == sections[h["id"]]["content"], (name, h)
        if name.endswith(".pptx"):
            # A deck's outline id is its slide's number, textless slides counted.
            slide = data_of(docs(sellbox, corpus, "extract", "--file", name, "--slide", h["id"][1:]))
            assert got["content"] == slide["content"], h
        else:
            assert_begins_with_heading(name, sections[h["id"]])
    for t in info.get("tables") or []:
        got = run_step(sellbox, corpus, f"sellbox docs extract --file '{name}' --target {quoted(t['id'])} "
                                        "--format json")
        assert got["target"] == t["id"], (name, t)
        if t["id"] in auto:
            assert got["content"] == auto[t["id"]]["content"], (name, t)
        elif name.endswith(".md"):
            table_lines = lines[t["line"] - 1:t["line"] + 1 + t["row_count"]]
            assert got["content"] == "\n".join(table_lines), (name, t)
        elif name.endswith(".csv"):
            assert got["content"] == CSV.rstrip("\n"), t
        else:
            assert got["content"] in markdown and got["content"].startswith("| " + t["columns"][0]), (name, t)


@pytest.mark.parametrize("name,listed,given,hint", [
    # Listed in 1,000-character pieces, read as 4,000: refused, and told how.
    ("long.txt", ["--max-chars", "1000"], [], "--target 'chunk_2_max1000' --max-chars 1000 --format json"),
    ("long.txt", [], ["--max-chars", "1000"], "--target 'chunk_2' --format json"),
    # Fixed pieces of a document that has headings are not its sections.
    ("long.md", ["--strategy", "fixed"], [], "--target 'chunk_2' --strategy fixed --format json"),
])
def test_an_id_read_under_another_chunking_is_refused(sellbox, corpus, name, listed, given, hint):
    (corpus / "long.txt").write_text(WORDS * 30)
    (corpus / "long.md").write_text("# Top\n\n" + WORDS * 30 + "\n\n## Next\n\n" + WORDS * 30 + "\n")
    target = data_of(docs(sellbox, corpus, "chunk", "--file", name, *listed))["chunks"][1]["id"]
    err = error_of(docs(sellbox, corpus, "extract", "--file", name, "--target", target, *given))
    assert err["subreason"] == "extract_target_not_found"
    assert target in err["message"] and "lists it" in err["message"], err
    assert hint in err["hint"], err
