"""What an agent reads is one document, in agent mode (the payload lifted
beside `success` and a short `meta`) and without it (the full envelope): the
printed answer, what --jq and --fields read, and every selector the program
prints (schema's examples and selector lists, the docs answers' `jq` lists
and next actions, contract_fields) select a value of it."""

import json
import re
import shlex
import subprocess

import pytest

from fake_gateway import ORDER_SERVER_META
from e2e_support import SLOWDOWN

MODES = {"agent": {"SELLBOX_AGENT_MODE": "1"}, "full": {"SELLBOX_AGENT_MODE": "0"}}


def tool(name, output=None, params=None, **meta):
    t = {"name": name, "description": name,
         "inputSchema": {"type": "object", "properties": params or {"pageNo": {"type": "integer"}}},
         "_meta": dict(ORDER_SERVER_META, aggregator_original_tool_name=name, **meta)}
    if output is not None:
        t["outputSchema"] = {"type": "object", "properties": output}
    return t


ROWS = {"type": "array", "items": {"type": "object", "properties": {"id": {"type": "integer"}}}}
CATALOG = [
    tool("list_orders", {"items": ROWS, "total": {"type": "integer"}}),
    tool("get_order", {"data": {"type": "object", "properties": {"id": {"type": "integer"}}}}),
    tool("get_status", {"success": {"type": "string"}, "errorMsg": {"type": "string"}}),
    tool("get_summary", {"meta": {"type": "object"}, "total": {"type": "integer"}}),
    tool("get_total", {"total": {"type": "integer"}}),
    tool("query_order_ids", {"orderIds": {"type": "array", "items": {"type": "integer"}}},
         selectors={"version": 1, "entries": [{"name": "ids", "jq": ".data.orderIds", "description": "ids"}]}),
]


# A reply whose own success is text, as upstream services send it.
REPLIES = {"get-status": {"success": "0", "errorMsg": "upstream refused"}}


def sample(schema):
    """A value shaped as the schema says, with no empty or null member."""
    kind = schema.get("type")
    if kind == "array":
        return [sample(schema.get("items", {"type": "object"}))]
    if kind == "object":
        return {k: sample(v) for k, v in schema.get("properties", {"id": {"type": "integer"}}).items()}
    return {"integer": 7, "number": 1.5, "boolean": True}.get(kind, "x")


@pytest.fixture
def gw(gateway):
    gateway.reply("GET", "/mcp/proxy/tools", 200, {"success": True, "data": {"tools": CATALOG, "total": len(CATALOG)}})
    return gateway


def run(sellbox, gw, mode, *args):
    return sellbox.run(*args, env={**gw.env(), **MODES[mode]})


def answer(r):
    assert r.returncode == 0, r.stdout + r.stderr
    return json.loads(r.stdout)


def selects_a_value(r, selector):
    assert r.returncode == 0, (selector, r.stdout + r.stderr)
    values = [json.loads(line) for line in r.stdout.splitlines() if line.strip()]
    assert values and all(v is not None for v in values), (selector, r.stdout)


def selectors_in(doc):
    """Every selector a schema answer prints: jq_example and each `jq`."""
    found = []
    if isinstance(doc, dict):
        for key, value in doc.items():
            if key in ("jq", "jq_example") and isinstance(value, str):
                found.append(value)
            elif key == "jq" and isinstance(value, list):
                found += [v for v in value if isinstance(v, str)]
            else:
                found += selectors_in(value)
    elif isinstance(doc, list):
        for item in doc:
            found += selectors_in(item)
    return found


def body(doc):
    return doc["data"] if "data" in doc and "success" in doc and "children" not in doc else doc


@pytest.mark.parametrize("mode", MODES)
def test_schema_selectors_select_a_value_of_the_leaf_answer(sellbox, gw, mode):
    group = body(answer(run(sellbox, gw, mode, "schema", "ulvo.trade", "--format", "json")))
    leaves = [c["name"] for c in group["children"]]
    assert len(leaves) == len(CATALOG), group
    schemas = {t["name"].replace("_", "-"): t for t in CATALOG}
    for leaf in leaves:
        doc = answer(run(sellbox, gw, mode, "schema", f"ulvo.trade.{leaf}", "--format", "json"))
        selectors = selectors_in(body(doc))
        assert selectors, (leaf, doc)
        reply = REPLIES.get(leaf) or sample(schemas[leaf]["outputSchema"])
        gw.reply("POST", "/mcp/proxy", 200, {"success": True, "data": reply})
        for selector in selectors:
            selects_a_value(run(sellbox, gw, mode, "ulvo", "trade", leaf, "--pageNo", "1", "--jq", selector), selector)
        # The declared output views read the same answer.
        for view in body(doc).get("selectors", {}).get("entries", []):
            selects_a_value(run(sellbox, gw, mode, "ulvo", "trade", leaf, "--pageNo", "1", "--select", view["name"]),
                            view["name"])


@pytest.mark.parametrize("mode", MODES)
def test_contract_fields_name_members_of_the_answer(sellbox, gw, mode):
    leaf = body(answer(run(sellbox, gw, mode, "schema", "ulvo.trade.get-total", "--format", "json")))
    # A leaf names the command that prints the fields; they are listed once.
    assert "contract_fields" not in leaf
    fields = answer(run(sellbox, gw, mode, *shlex.split(leaf["contract_fields_ref"])[1:]))
    gw.reply("POST", "/mcp/proxy", 200, {"success": True, "data": {"total": 3}})
    printed = answer(run(sellbox, gw, mode, "ulvo", "trade", "get-total", "--pageNo", "1"))
    for field in fields["v1"]["success"]:
        assert field in printed, (field, printed)
    assert set(printed) - set(fields["v1"]["success"]) == ({"total"} if mode == "agent" else set()), printed


DOCS = [
    # command, flags, the document its `jq` list reads
    ("inspect", [], "answer"),
    ("read", [], "answer"),
    ("read", ["--artifact-only"], "artifact"),
    ("digest", [], "answer"),
    ("validate", [], "answer"),
    ("chunk", [], "answer"),
    ("extract", ["--target", "h2"], "answer"),
    ("extract", ["--target", "h2", "--artifact-only"], "artifact"),
]
GUIDE = "# Guide\n\nIntro text.\n\n## Install\n\nRun it.\n\n| a | b |\n|---|---|\n| 1 | 2 |\n"
COMMAND = re.compile(r"`(sellbox [^`]*--jq[^`]*)`")
BARE_SELECTOR = re.compile(r"`(\.[A-Za-z_][^` ]*)`")


@pytest.mark.parametrize("mode", MODES)
@pytest.mark.parametrize("command, flags, reads", DOCS, ids=[" ".join([c, *f]) for c, f, _ in DOCS])
def test_docs_selectors_and_next_actions_select_a_value(sellbox, tmp_path, mode, command, flags, reads):
    (tmp_path / "guide.md").write_text(GUIDE, encoding="utf-8")
    env = {**sellbox.env, **MODES[mode]}

    def docs(*args):
        return subprocess.run([str(sellbox.binary), *args], cwd=tmp_path, env=env, capture_output=True, text=True,
                              timeout=60 * SLOWDOWN)

    argv = ["docs", command, "--file", "guide.md", *flags, "--format", "json"]
    printed = answer(docs(*argv))
    data = body(printed)
    for selector in data["jq"]:
        target = ["artifact", "get", data["artifact_id"], "--format", "json"] if reads == "artifact" else argv
        selects_a_value(docs(*target, "--jq", selector), selector)
    next_action = data.get("next_action", "")
    for line in COMMAND.findall(next_action):
        words = shlex.split(line)
        selects_a_value(docs(*words[1:]), line)
    for selector in BARE_SELECTOR.findall(next_action):
        selects_a_value(docs(*argv, "--jq", selector), selector)
    # The filter reads exactly the printed answer (each run stores an
    # artifact of its own).
    assert steady(answer(docs(*argv, "--jq", "."))) == steady(printed)


def steady(doc):
    """The answer without the members that name this run's artifact."""
    doc = json.loads(json.dumps(doc))
    for part in (doc, doc.get("data") if isinstance(doc.get("data"), dict) else {}):
        part.pop("artifact_id", None)
        part.pop("next_action", None)
    return doc


STATIC = [
    ("version",),
    ("file", "inspect", "--path", "guide.md"),
    ("time", "resolve"),
    ("docs", "read", "--file", "guide.md"),
    ("docs", "extract", "--file", "guide.md", "--target", "h2"),
]


@pytest.mark.parametrize("mode", MODES)
@pytest.mark.parametrize("argv", STATIC, ids=[" ".join(a[:2]) for a in STATIC])
def test_static_jq_examples_select_a_value(sellbox, tmp_path, mode, argv):
    (tmp_path / "guide.md").write_text(GUIDE, encoding="utf-8")
    env = {**sellbox.env, **MODES[mode]}

    def sb(*args):
        return subprocess.run([str(sellbox.binary), *args], cwd=tmp_path, env=env, capture_output=True, text=True,
                              timeout=60 * SLOWDOWN)

    path = ".".join(a for a in argv if not a.startswith("-") and a not in ("guide.md", "h2"))
    doc = body(answer(sb("schema", path, "--format", "json")))
    selects_a_value(sb(*argv, "--format", "json", "--jq", doc["jq_example"]), doc["jq_example"])


# A payload, and whether the agent reads it lifted: never when one of its keys
# would stand for an envelope key with another meaning.
PAYLOADS = [
    ({"success": "0", "errorMsg": "upstream refused"}, False),
    ({"error": {"code": 3}, "status": "failed", "x": 1}, True),
    ({"meta": 5, "x": 1}, False),
    ({"meta": {"agent_output_contract": "v1"}, "x": 1}, False),
    ({"success": True, "x": 1}, True),
    ({"meta": {"page": 2}, "x": 1}, True),
    ({"error": None, "status": "ready", "x": 1}, True),
    ({"x": 1}, True),
]


@pytest.mark.parametrize("payload, lifted", PAYLOADS, ids=[json.dumps(p) for p, _ in PAYLOADS])
def test_payload_keys_never_replace_the_verdict(sellbox, gw, payload, lifted):
    gw.reply("POST", "/mcp/proxy", 200, {"success": True, "data": payload})
    args = ("ulvo", "trade", "get-total", "--pageNo", "1")
    printed = answer(run(sellbox, gw, "agent", *args))
    assert printed["success"] is True, printed
    if lifted:
        assert printed["x"] == 1 and "data" not in printed, printed
        assert printed["meta"]["agent_output_contract"] == "v2", printed
    else:
        assert printed["data"] == payload, printed
    # Every reading of the answer agrees with the printed one.
    assert json.loads(run(sellbox, gw, "agent", *args, "--jq", ".").stdout) == printed
    assert json.loads(run(sellbox, gw, "agent", *args, "--jq", ".success").stdout) is True
    assert json.loads(run(sellbox, gw, "agent", *args, "--fields", "success").stdout) == {"success": True}


@pytest.mark.parametrize("mode", MODES)
def test_filters_read_the_printed_answer(sellbox, gw, mode):
    gw.reply("POST", "/mcp/proxy", 200, {"success": True, "data": {"items": [{"id": 1}], "total": 1}})
    args = ("ulvo", "trade", "list-orders", "--pageNo", "1")
    printed = answer(run(sellbox, gw, mode, *args))
    assert json.loads(run(sellbox, gw, mode, *args, "--jq", ".").stdout) == printed
    total = ".total" if mode == "agent" else ".data.total"
    assert run(sellbox, gw, mode, *args, "--jq", total).stdout == "1\n"
    # Asked for the whole envelope, the filter reads the whole envelope.
    for whole in (["--compact-output", "off"], ["--debug"]):
        full = answer(run(sellbox, gw, mode, *args, *whole))
        assert full["data"]["total"] == 1, full
        assert run(sellbox, gw, mode, *args, *whole, "--jq", ".data.total").stdout == "1\n", whole


def test_jq_keeps_the_key_order_a_filter_builds(sellbox, gw):
    gw.reply("POST", "/mcp/proxy", 200, {"success": True, "data": {"items": [{"id": 1, "name": "cup"}], "total": 1}})
    args = ("ulvo", "trade", "list-orders", "--pageNo", "1")
    assert run(sellbox, gw, "agent", *args, "--jq", "{z: 1, a: 2}").stdout == '{"z":1,"a":2}\n'
    assert run(sellbox, gw, "agent", *args, "--jq", ".items[0]").stdout == '{"id":1,"name":"cup"}\n'
    assert run(sellbox, gw, "agent", *args, "--jq", ".items[0] | {name, id}").stdout == '{"name":"cup","id":1}\n'
    table = run(sellbox, gw, "agent", *args, "--format", "table", "--jq", "[.data.items[] | {name, id}]")
    assert table.stdout.splitlines()[0].split() == ["NAME", "ID"], table.stdout


@pytest.mark.parametrize("mode", MODES)
def test_a_dropped_unknown_flag_is_named_in_the_answer(sellbox, gw, mode):
    gw.reply("POST", "/mcp/proxy", 200, {"success": True, "data": {"total": 3}})
    args = ("ulvo", "trade", "get-total", "--pageNo", "1", "--keywrd", "cup")
    warning = "ignored unknown flag --keywrd because it is not defined in the command schema"
    r = run(sellbox, gw, mode, *args)
    assert answer(r)["meta"]["warnings"] == [warning]
    assert f"warning: {warning}\n" in r.stderr
    assert json.loads(run(sellbox, gw, mode, *args, "--jq", ".meta.warnings").stdout) == [warning]
    assert "keywrd" not in json.dumps(gw.tool_calls())


@pytest.mark.parametrize("mode", MODES)
@pytest.mark.parametrize("typed, warning", [
    (["--pagNo", "1"], "corrected unknown flag --pagNo to --pageNo"),
    (["--pageNo1"], "read --pageNo1 as --pageNo 1"),
])
def test_a_repaired_flag_is_named_in_the_answer(sellbox, gw, mode, typed, warning):
    gw.reply("POST", "/mcp/proxy", 200, {"success": True, "data": {"total": 3}})
    r = run(sellbox, gw, mode, "ulvo", "trade", "get-total", *typed)
    assert answer(r)["meta"]["warnings"] == [warning]
    assert f"warning: {warning}\n" in r.stderr
    assert gw.tool_calls()[-1]["arguments"] == {"pageNo": 1}


def test_verbose_error_detail_shows_more_in_agent_mode(sellbox, gw):
    gw.reply("POST", "/mcp/proxy", 500, {"success": False, "message": "boom"})
    args = ("ulvo", "trade", "get-total", "--pageNo", "1")
    compact = run(sellbox, gw, "agent", *args)
    verbose = sellbox.run(*args, env={**gw.env(), **MODES["agent"], "SELLBOX_AGENT_ERROR_DETAIL": "verbose"})
    assert verbose.returncode == compact.returncode != 0
    small, full = json.loads(compact.stdout)["error"], json.loads(verbose.stdout)["error"]
    assert set(small) < set(full), (small, full)
    for key in ("category", "error_layer", "error_phase"):
        assert key in full and key not in small, full
    assert {k: full[k] for k in small} == small


REJECTIONS = [{"success": False, "x": 1}, {"success": False, "errorCode": "SYSTEM_ERROR", "errorMsg": "internal"}]


@pytest.mark.parametrize("mode", MODES)
@pytest.mark.parametrize("payload", REJECTIONS, ids=[json.dumps(p) for p in REJECTIONS])
def test_error_next_actions_name_what_the_error_holds(sellbox, gw, mode, payload):
    gw.reply("POST", "/mcp/proxy", 200, {"success": True, "data": payload})
    r = run(sellbox, gw, mode, "ulvo", "trade", "get-total", "--pageNo", "1")
    assert r.returncode != 0
    err = json.loads(r.stdout)["error"]
    named = re.findall(r"error\.([a-z_]+)", err["next_action"])
    assert named and all(key in err for key in named), err
    not_retryable = err.get("retryable") is False or err.get("retry_policy", {}).get("retryable") is False
    assert not (not_retryable and "Retry once" in err["next_action"]), err


@pytest.mark.parametrize("mode", MODES)
def test_a_list_answer_prints_as_rows_in_a_table(sellbox, gw, mode):
    gw.reply("POST", "/mcp/proxy", 200, {"success": True, "data": {
        "items": [{"id": 1, "name": "茶杯"}, {"id": 22, "name": "cup"}], "total": 2}})
    r = run(sellbox, gw, mode, "ulvo", "trade", "list-orders", "--pageNo", "1", "--format", "table")
    assert r.returncode == 0, r.stdout + r.stderr
    lines = r.stdout.splitlines()
    header = next((i for i, line in enumerate(lines) if line.split() == ["ID", "NAME"]), None)
    assert header is not None, r.stdout
    assert [line.split() for line in lines[header + 1:header + 3]] == [["1", "茶杯"], ["22", "cup"]], r.stdout
    assert "total" in r.stdout and '{"' not in r.stdout, r.stdout


ROWS = [{"id": i, "name": f"n{i}", "text": "x" * 20} for i in range(3000)]
# Each filter and what it gives on the whole answer, as the agent-mode output
# prints it uncompacted: the payload's members beside success.
FILTERS = [
    (("--jq", ".items | length"), 3000),
    (("--jq", ".items[0].id"), 0),
    (("--jq", ".items[2].name"), "n2"),
    (("--jq", "[.items[].id][:3]"), [0, 1, 2]),
    (("--jq", ".total, .items[1].id"), [3000, 1]),
    (("--fields", "total,success"), {"total": 3000, "success": True}),
]


@pytest.mark.parametrize("flags,expected", FILTERS, ids=[" ".join(f) for f, _ in FILTERS])
def test_filters_on_a_compacted_answer_read_the_whole_answer(sellbox, gw, flags, expected):
    gw.reply("POST", "/mcp/proxy", 200, {"success": True, "data": {"items": ROWS, "total": len(ROWS)}})
    args = ("ulvo", "trade", "list-orders", "--pageNo", "1")
    assert answer(run(sellbox, gw, "agent", *args))["truncated"] is True
    assert answer(run(sellbox, gw, "agent", *args, *flags)) == expected
    # Agent mode off: the same filter on the envelope.
    enveloped = (flags[0], flags[1].replace(".items", ".data.items").replace(".total", ".data.total"))
    if flags[0] == "--fields":
        enveloped = ("--fields", "success")
        expected = {"success": True}
    assert answer(run(sellbox, gw, "full", *args, *enveloped)) == expected


def holds_a_value(doc):
    """A --fields result names something: not only empty records."""
    if isinstance(doc, dict):
        return any(holds_a_value(v) for v in doc.values())
    if isinstance(doc, list):
        return any(holds_a_value(v) for v in doc)
    return doc is not None


def follow_receipt(sellbox, gw, receipt, args):
    """Each `jq` selector with --jq and each `fields` selector with --fields,
    on the command (when it printed the receipt) and on `artifact get`."""
    env = {**gw.env(), **MODES["agent"]}
    for flag, selectors in (("--jq", receipt["jq"]), ("--fields", receipt["fields"])):
        for selector in selectors:
            runs = [sellbox.run("artifact", "get", receipt["artifact_id"], flag, selector, env=env)]
            if args:
                runs.append(run(sellbox, gw, "agent", *args, flag, selector))
            for r in runs:
                if flag == "--jq":
                    selects_a_value(r, selector)
                else:
                    assert holds_a_value(answer(r)), (selector, r.stdout[:300])


ROOT_LIST = [{"productId": i, "title": "x" * 30} for i in range(2000)]


def test_a_receipts_selectors_read_the_command_and_the_artifact_alike(sellbox, gw):
    gw.reply("POST", "/mcp/proxy", 200, {"success": True, "data": {"items": ROWS, "total": len(ROWS)}})
    args = ("ulvo", "trade", "list-orders", "--pageNo", "1")
    receipt = answer(run(sellbox, gw, "agent", *args))
    assert receipt["truncated"] is True and "data" not in receipt, receipt
    assert "not this receipt" in receipt["filters_read"], receipt
    assert ".items[].id" in receipt["fields"], receipt
    follow_receipt(sellbox, gw, receipt, args)
    by_fields = answer(sellbox.run("artifact", "get", receipt["artifact_id"], "--fields", ".items[].id,.total",
                                   env={**gw.env(), **MODES["agent"]}))
    assert by_fields == {"items": [{"id": r["id"]} for r in ROWS], "total": len(ROWS)}
    # A filtered result still over the budget is kept as an artifact in turn:
    # a root list, whose elements its receipt names `.[]`.
    kept = answer(run(sellbox, gw, "agent", *args, "--jq", ".items"))
    assert kept["truncated"] is True and ".[].id" in kept["fields"], kept
    follow_receipt(sellbox, gw, kept, None)
    got = sellbox.run("artifact", "get", kept["artifact_id"], "--jq", "length", env={**gw.env(), **MODES["agent"]})
    assert answer(got) == 3000


def test_a_list_answers_receipt_names_what_it_holds(sellbox, gw):
    gw.reply("POST", "/mcp/proxy", 200, {"success": True, "data": ROOT_LIST})
    args = ("ulvo", "trade", "list-orders", "--pageNo", "1")
    receipt = answer(run(sellbox, gw, "agent", *args))
    assert receipt["truncated"] is True, receipt
    follow_receipt(sellbox, gw, receipt, args)
