"""Flag repairs end to end through the binary: long flags typed in another
letter case, misspelt or glued to their value, and values written with
separators or boolean words, each as the command line typed and the call the
gateway receives. A confirmation is never produced by any of these repairs."""

import copy
import json
import pathlib

import pytest

BASE = json.loads((pathlib.Path(__file__).parent / "fixtures" / "tool_commands_catalog.json").read_text())
LIST = ("ulvo", "trade", "list-order-pages")
WRITE = ("ulvo", "trade", "update-order-note")
DEFAULT_PAGE_SIZE = 100


def _catalog():
    catalog = copy.deepcopy(BASE)
    tool = copy.deepcopy(next(t for t in catalog["tools"] if t["name"] == "get_order_detail"))
    tool["name"] = "list_order_pages"
    tool["description"] = "List orders page by page."
    tool["_meta"]["aggregator_original_tool_name"] = "list_order_pages"
    tool["inputSchema"] = {"type": "object", "properties": {
        "pageNo": {"type": "integer", "description": "Page number."},
        "pageSize": {"type": "integer", "description": "Orders per page."},
        "ratio": {"type": "number", "description": "Sampling ratio."},
        "includeClosed": {"type": "boolean", "description": "Also closed orders."},
        "keyword": {"type": "string", "description": "Search text."},
    }}
    catalog["tools"].append(tool)
    catalog["total"] = len(catalog["tools"])
    return catalog


@pytest.fixture
def gw(gateway):
    gateway.reply("GET", "/mcp/proxy/tools", 200, {"success": True, "data": _catalog()})
    return gateway


@pytest.mark.parametrize("args, sent", [
    # Letter case of a long flag.
    (["--Page-Size", "20"], {"pageSize": 20}),
    (["--Page-Size=20"], {"pageSize": 20}),
    (["--KEYWORD", "shoes"], {"keyword": "shoes"}),
    # Values written the way people write them.
    (["--pageSize", "1,000"], {"pageSize": 1000}),
    (["--pageSize=2_000"], {"pageSize": 2000}),
    (["--ratio", "1,234.5"], {"ratio": 1234.5}),
    (["--includeClosed", "yes"], {"includeClosed": True}),
    (["--includeClosed", "OFF"], {"includeClosed": False}),
    (["--keyword", "1,000"], {"keyword": "1,000"}),
], ids=["case", "case-inline", "case-upper", "thousands", "underscores", "float-separators", "bool-word",
        "bool-word-off", "string-kept"])
def test_repaired_flags_reach_the_gateway(sellbox, gw, args, sent):
    r = sellbox.run(*LIST, *args, env=gw.env())
    assert r.returncode == 0, r.stdout + r.stderr
    # pageSize is the tool's page limit, sent with its default when not given.
    assert gw.tool_calls() == [{"name": "list_order_pages", "arguments": {"pageSize": DEFAULT_PAGE_SIZE, **sent}}]


def test_a_glued_value_that_is_no_flag_name_is_refused(sellbox, gw):
    # "ratio0.5" is not a name that letter-case matching may touch.
    r = sellbox.run(*LIST, "--ratio0.5", env=gw.env())
    assert r.returncode == 31, r.stdout + r.stderr
    error = json.loads(r.stdout)["error"]
    assert (error["reason"], error["subreason"]) == ("unknown_flag", "compatibility_flag_confusable")
    assert gw.tool_calls() == []


@pytest.fixture
def paged(gw):
    gw.reply("POST", "/mcp/proxy", 200, {"success": True, "data": {"items": [{"id": 1}, {"id": 2}], "total": 100}})
    return gw


# collect is a static command: its flags go through the whole correction
# pipeline, so a misspelt or glued --max-pages still limits the pages fetched.
@pytest.mark.parametrize("flags", [
    ["--max-pages", "1"],
    ["--max-pags", "1"],
    ["--max-pagess", "1"],
    ["--max-pages1"],
    ["--maxPages", "1"],
    ["--max_pages=1"],
    ["--Max-Pages", "1"],
    ["--maxPages1"],
    ["--max-pages", "1,"],
], ids=["exact", "misspelt", "extra-letter", "sticky", "camel-case", "snake-case", "letter-case", "camel-sticky",
        "separator"])
def test_static_command_flags_are_repaired(sellbox, paged, flags):
    r = sellbox.run("collect", "ulvo.trade.list-order-pages", *flags, "--params", '{"keyword":"x"}', env=paged.env())
    assert r.returncode == 0, r.stdout + r.stderr
    assert json.loads(r.stdout)["pages"] == 1
    assert [c["arguments"].get("pageNo") for c in paged.tool_calls()] == [1]


def test_tokens_after_the_delimiter_are_never_repaired(sellbox, gw):
    r = sellbox.run(*LIST, "--pageSize", "1", "--", "--pagSize", env=gw.env())
    assert r.returncode != 0, r.stdout + r.stderr
    assert gw.tool_calls() == []


@pytest.mark.parametrize("confirm", ["--ye", "--yess", "--Yes", "--y_es", "--yes1", "--ye=true", "\u2013y"])
def test_a_near_miss_of_the_confirmation_never_confirms(sellbox, gw, confirm):
    r = sellbox.run(*WRITE, "--orderId", "1", "--note", "hi", confirm, env=gw.env())
    assert r.returncode != 0, r.stdout + r.stderr
    assert gw.tool_calls() == []


def test_the_confirmation_typed_exactly_still_confirms(sellbox, gw):
    r = sellbox.run(*WRITE, "--orderId", "1,000", "--note", "hi", "--yes", env=gw.env())
    assert r.returncode == 0, r.stdout + r.stderr
    assert gw.tool_calls() == [{"name": "update_order_note", "arguments": {"orderId": 1000, "note": "hi"}}]
