"""Text documents read in the encoding they are written in: UTF-8 or UTF-16,
the charset an HTML page declares, GB18030 where the system's code page is
Chinese, each named in a note; any other bytes refused, never read with
their letters replaced."""

import pytest

from docs_support import data_of, docs, error_of, plan_file

CHINESE = {"LC_ALL": "zh_CN.GB18030"}
PLAIN = {"LC_ALL": "C.UTF-8", "LC_CTYPE": "", "LANG": ""}

# One document of each text type, holding `word` where its text has letters.
SHAPES = {
    "csv": "name,city\n{w},Paris\n",
    "tsv": "name\tcity\n{w}\tParis\n",
    "md": "# Notes\n\nThe {w} entry.\n",
    "txt": "The {w} entry.\n",
    "html": "<html><body><p>The {w} entry.</p></body></html>",
    "yaml": "name: {w}\n",
    "xml": "<a><b>{w}</b></a>",
}
LATIN1 = "Caf\u00e9 cr\u00e8me"       # E9 followed by a blank: no GB18030 either
HANZI = "\u4e2d\u6587\u5317\u4eac"


def write(ws, ext, word, encoding):
    path = ws / f"doc.{ext}"
    path.write_bytes(SHAPES[ext].format(w=word).encode(encoding))
    return path.name


@pytest.mark.parametrize("ext", SHAPES)
def test_latin1_text_is_refused_by_every_view_not_read_as_replacement_characters(sellbox, ws, ext):
    name = write(ws, ext, LATIN1, "latin-1")
    for env in (PLAIN, CHINESE):
        for view in (["read"], ["inspect"], ["chunk"], ["digest"]):
            e = error_of(docs(sellbox, ws, *view, "--file", name, env=env))
            assert e["subreason"] == "invalid_text_encoding" and "neither UTF-8" in e["message"], (view, env, e)
    assert "offset" in error_of(docs(sellbox, ws, "read", "--file", name, env=PLAIN))["message"]
    d = data_of(docs(sellbox, ws, "validate", "--file", name, env=PLAIN))
    assert d["valid"] is False and [i["type"] for i in d["issues"]] == ["invalid_utf8"]


@pytest.mark.parametrize("ext", SHAPES)
def test_gb18030_text_reads_as_its_characters_with_a_note_where_the_code_page_is_chinese(sellbox, ws, ext):
    name = write(ws, ext, HANZI, "gb18030")
    d = data_of(docs(sellbox, ws, "read", "--file", name, env=CHINESE))
    assert HANZI in d["markdown"] and "\ufffd" not in d["markdown"]
    assert "GB18030" in d["encoding_note"]
    for view in ("inspect", "chunk", "digest", "validate"):
        assert "GB18030" in data_of(docs(sellbox, ws, view, "--file", name, env=CHINESE))["encoding_note"], view
    chunks = data_of(docs(sellbox, ws, "chunk", "--file", name, env=CHINESE))["chunks"]
    got = data_of(docs(sellbox, ws, "extract", "--file", name, "--target", chunks[0]["id"], env=CHINESE))
    assert "GB18030" in got["encoding_note"] and "\ufffd" not in got["content"]
    # Elsewhere the same bytes are no text this system writes: refused, not guessed.
    e = error_of(docs(sellbox, ws, "read", "--file", name, env=PLAIN))
    assert e["subreason"] == "invalid_text_encoding"


def test_utf8_text_carries_no_note(sellbox, ws):
    name = write(ws, "md", HANZI, "utf-8")
    d = data_of(docs(sellbox, ws, "read", "--file", name, env=CHINESE))
    assert HANZI in d["markdown"] and "encoding_note" not in d


def test_a_page_is_read_in_the_charset_it_declares_and_says_so(sellbox, ws):
    (ws / "p.html").write_bytes(b'<html><head><meta charset="iso-8859-1"></head><body><p>Caf\xe9 cr\xe8me</p>'
                                b"</body></html>")
    d = data_of(docs(sellbox, ws, "read", "--file", "p.html", env=PLAIN))
    assert LATIN1 in d["markdown"] and "windows-1252" in d["encoding_note"]


def test_an_edit_of_gb18030_text_is_refused_and_writes_nothing(sellbox, ws):
    name = write(ws, "md", HANZI, "gb18030")
    plan = plan_file(ws, ws / name, [{"op": "replace_text", "old": "entry", "text": "row"}])
    r = docs(sellbox, ws, "apply", "--file", name, "--plan", plan.name, "--out", "out.md", env=CHINESE)
    e = error_of(r)
    assert e["subreason"] == "invalid_text_encoding" and "GB18030" in e["message"]
    assert not (ws / "out.md").exists()
