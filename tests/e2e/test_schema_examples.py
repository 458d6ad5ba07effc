"""Every example `schema` prints runs as written: from an empty folder that
holds only the input files its schema gives, against the stand-in gateway,
no example is refused for its own words (an unknown or misspelt flag, a
missing required flag or positional, a path schema does not know). What an
empty folder lacks (a run, a batch, a project) is the state's answer, not the
example's fault.

An example whose node, or an earlier step of its chain, says in
`example_needs` what it needs beyond that (the desktop's working folder or
session, a key, a browser) is counted apart: with the gateway alone it must
not run, and given what the stand-in can supply in the desktop's place it is
judged as every other."""

import contextlib
import functools
import json
import os
import pathlib
import re
import shlex
import shutil
import signal
import subprocess
import tempfile
import threading
import time
from concurrent.futures import ThreadPoolExecutor

import pytest

from chromium_fixture import free_port, write_wrapper
from conftest import Sellbox, _binary
from competitor_site import CompetitorSite
from e2e_support import SLOWDOWN, TREE_WALK_RUNS
from fake_gateway import FakeGateway
from local_data_host import LocalDataHost
from test_business_data_roads import days, fixture_row
from test_schema_tree import _example_content, _example_inputs, _example_words, _run_example, _schema_nodes, _write_input, leaves, listed, walker  # noqa: F401
from test_wexo_finder import AK, Recorder, WexoAPI

PROFILE_ROWS = {"country": {"country": "US", "visitorRate": 0.5},
                "byr_identity": {"byrIdentity": "wholesale", "visitorRate": 0.4},
                "source": {"source": "search", "visitorRate": 0.3}, "shop_keyword": {"query": "yoga mat", "pv": 5}}

def _request(args):
    """A download's tool arguments, inside their request envelope."""
    return args["request"] if isinstance(args.get("request"), dict) else args


def _download_activity(args):
    cursor = _request(args).get("limitTimeStamp")
    return {"lastMessageTime": int(cursor) - 60_001} if cursor else {}


# The service's part of a chain, by tool: small answers in the shape the
# reading step takes (by the call's arguments where a function). Any other
# tool answers an empty success.
TOOL_ANSWERS = {
    # The task attach example polls this one: its task is done.
    "tw_get_task_status": {"success": True, "data": {"result": {"status": "success", "task_id": "1"}}},
    # A category's supplier ranking: three stores for select-suppliers' three;
    # asked for one store (domainId), that store's metrics.
    "data_compass_supplier_selection": lambda args: {"success": True, "data": [
        {"companyName": f"{args['domainId']} Co.", "domainId": str(args["domainId"]),
         "url": f"https://{args['domainId']}.en.veltrix.com/", "uvDetailIndex": [{"ds": "20260101", "tagValue": 2}]}]}
    if "domainId" in args else {"success": True, "data": {"suppliers": [
        {"companyName": f"{name} Co.", "url": f"https://{name}.en.veltrix.com/", "mainProducts": "yoga mat"}
        for name in ("acme", "brightco", "lumen")]}},
    # A store's ranked products and its buyers by each profile dimension.
    "data_compass_shop_product": lambda args: {"success": True, "data": {
        "recordCount": 1, "domainId": str((query := args.get("shopProductQueryParam", args)).get("domain", query.get(
            "domainId", ""))), "data": [{"id": "p-1", "prodName": "Yoga mat", "crtOrd": 3}]}},
    "data_compass_shop_customer_profile": lambda args: {"success": True, "data": [
        {(dimension := args.get("shopProductQueryParam", args).get("dimensionType")): [PROFILE_ROWS[dimension]]}]},
    # The store's own main account: the shop reports read under its id.
    "subaccount_query": {"success": True, "data": [
        {"self": True, "admin": True, "zelId": 2201234567, "loginId": "shop-login", "shopName": "Shop A"}]},
    # One conversation of yesterday: a split of one part, whose messages
    # (none) fetch-messages fetches and merge-messages merges. A download
    # pages back from its window's end (limitTimeStamp): the conversation
    # was last active a minute before it, an unread one from Germany as
    # select-buyers' example asks.
    "query_recent_conversation": lambda args: {"success": True, "data": {"hasMore": False, "conversations": [
        {"conversationId": "c1", "contactName": "Ann", "contactZelId": 9001, "country": "DE", "unreadCount": 1,
         "latestMessageTimestamp": int(time.time() * 1000) - 86_400_000,
         **_download_activity(args)}]}},
    # A download's message slice: the buyer wrote once at its start.
    "query_active_conversation_msg": lambda args: {"success": True, "data": {"conversations": [
        {"conversationId": "c1", "messages": [
            {"messageId": f"m-{_request(args)['activeStartTime']}", "senderZelId": "9001",
             "timestamp": _request(args)["activeStartTime"], "content": "Do you ship to Germany?"}]}]}},
    # The material package's upload: where it was stored.
    "obx_upload_file": {"success": True, "url": "https://obx.invalid/product-publish/material_upload.zip"},
    # The publish of a product: the draft it made.
    "new_publish_product": {"success": True, "data": {"productId": "1600000001", "publishType": "draft"}},
    # One buying request for the RFQ search's one keyword.
    "rfq-tw-search": {"success": True, "data": {"result": {"rfqList": [
        {"rfqId": "80001", "rfqName": "LED strip lights 5m", "rfqDetailUrl": "https://rfq.veltrix.com/detail/80001",
         "countryCode": "US", "quantity": "500 Pieces", "gmtCreateText": "2026-01-01"}], "totalCount": 1}}},
    # The buyer's chat token and the send of the reply the send example's
    # --yes line approves: sent, with its receipts.
    "get_communication_chatToken": {"success": True, "data": {"chatToken": "tok-9001",
                                                              "chatLink": "https://chat.example/x"}},
    "send_msg": {"success": True, "data": {"success": True, "messageId": "m-1", "businessId": "b-1"}},
    # The category a competitor run's description names.
    "data_compass_category_infer": {"success": True, "data": {"cateId": 127726, "cateLevel": 3, "catePath": "a/b/c"}},
}


# The agent host's part of a chain, by the file its tool writes: what the
# host's own tool answers to the request an earlier step left (no sellbox
# command writes these files). The coverage check finds every dataset of
# the request covered over the whole window it asks for.
def _host_coverage(ws):
    for request_file in ws.glob(".sellbox_tmp/**/coverage-request.json"):
        request = json.loads(request_file.read_text())
        datasets = [{"dataset": r["dataset"], "ready": True, "snapshot_id": f"snap-{r['dataset']}",
                     "covered": [{"start": r["start"], "end_exclusive": r["end_exclusive"]}],
                     "missing": [], "stale": [], "incomplete": []} for r in request["requirements"]]
        (ws / request["output_path"]).write_text(json.dumps({
            "schema": "local-data-coverage-check/v1", "request_id": request["request_id"],
            "namespace": request["namespace"], "ready": True, "datasets": datasets}))


HOST_ANSWERS = {"coverage-result": _host_coverage}

# The desktop's session trace: the connector account whose storage the
# stand-in's /space/current and /connectors replies describe.
SESSION_TRACE = json.dumps({"connectId": "veltrix:12345"})


def _host_local_query(ws, rel, printed):
    """The host's local_data_query on the call the earlier step printed, run
    unchanged and saved at rel: over a store that holds, for each dataset of
    the coverage request the call names, a row a day of the window asked for."""
    action = printed.get("next") or (printed.get("data") or {}).get("next")
    request = json.loads((ws / action["arguments"]["request_path"]).read_text())
    plans = (json.loads(p.read_text()) for p in ws.glob(".sellbox_tmp/**/plan.json"))
    plan = next(p for p in plans if p.get("plan_hash") == request["request_id"])
    catalogs = {d["catalog"]["id"]: d["catalog"] for d in plan["datasets"]}
    seed = ws / ".host" / "seed"
    seed.mkdir(parents=True, exist_ok=True)
    entries = []
    for need in request["requirements"]:
        catalog, span = catalogs[need["dataset"]], (need["start"], need["end_exclusive"])
        rows = [fixture_row(catalog["columns"], n, date) for n, date in enumerate(days(*span))]
        (seed / f"{need['dataset']}.rows.json").write_text(json.dumps(rows))
        entries.append({
            "id": catalog["id"], "view": catalog["view"], "applyMode": catalog["apply_mode"],
            "businessKeys": catalog["business_keys"], "partitionField": catalog.get("partition_field") or "",
            "coverage": {"segments": [{"start": span[0], "endExclusive": span[1], "complete": True,
                                       "fetchedAt": need.get("fresh_after", ""), "rowCount": len(rows)}]},
            "columns": catalog["columns"], "rowsPath": f".host/seed/{need['dataset']}.rows.json"})
    (seed / "bundle.json").write_text(json.dumps({"version": 2, "namespace": request["namespace"],
                                                  "datasets": entries}))
    host = LocalDataHost(ws)
    host.import_bundle(".host/seed/bundle.json")
    host.call(action, save_as=rel)


# The agent host's part of a chain that runs the call its made_by step
# printed, by the input whose file it writes: given the folder, the file's
# path in the example and what that step printed.
HOST_CALLS = {"query-result": _host_local_query}


def _answer_as_host(node, argv, ws):
    """The host's answers an earlier step reads, as the example itself gets
    them."""
    for name, _ in _example_words(node, argv):
        entry = (node.get("input_files") or {}).get(name)
        if name in HOST_ANSWERS and isinstance(entry, dict) and not entry.get("made_by"):
            HOST_ANSWERS[name](ws)


@pytest.fixture(scope="module")
def product_api():
    """The product finder's API, answering its searches with two products,
    and the access key the desktop gives the finder."""
    api = Recorder(WexoAPI)
    try:
        yield {"ZEL_WEXO_AK": AK, "SELLBOX_WEXO_API_BASE_URL": api.url}
    finally:
        api.shutdown()


@contextlib.contextmanager
def _stand_in(answers, product_api):
    """A stand-in gateway answering the tools of `answers` (a body, a
    function of the call's arguments, or a (status, body) pair), beside the
    finder's product API; any other tool answers an empty success."""
    def answer(request):
        call = json.loads(request.body or b"{}")
        name = str(call.get("name", ""))
        for tool, body in answers.items():
            if name == tool or name.endswith("__" + tool):
                body = body(call.get("arguments") or {}) if callable(body) else body
                return body if isinstance(body, tuple) else (200, body)
        return 200, {"success": True, "data": {}}

    gateway = FakeGateway()
    gateway.serve_tools([])
    gateway.reply("POST", "/mcp/proxy", 200, answer)
    gateway.start()
    try:
        yield {**gateway.env(), **product_api}
    finally:
        gateway.stop()


@pytest.fixture(scope="module")
def loopback(product_api):
    """The stand-in gateway, answering the tools of TOOL_ANSWERS."""
    with _stand_in(TOOL_ANSWERS, product_api) as env:
        yield env


@pytest.fixture(scope="module")
def send_unanswered(product_api):
    """The same stand-in, but a buyer message's send fails with the gateway's
    500: whether it went out is not known."""
    with _stand_in(dict(TOOL_ANSWERS, send_msg=(500, {"error": "upstream timeout"})), product_api) as env:
        yield env


# Exit codes that say the command line itself is wrong.
OWN_WORDS = {31: "unknown_flag", 32: "unknown_command", 33: "missing_required_parameter", 35: "unknown_parameter",
             37: "invalid_schema_path", 38: "schema_path_not_found", 39: "conflicting_flags"}

# Refusals of a value the example itself wrote (a status path its poll
# tool's answer does not hold, a poll parameter the tool does not take, a
# placeholder where a number or an id belongs, a plan its own template made).
OWN_VALUES = {"invalid_status_path", "unknown_poll_id_param", "invalid_number", "invalid_task_id",
              "invalid_docs_apply_plan", "extract_target_not_found"}

# Refusals that say a file or folder is not there: the example, its
# input_files or the earlier step its made_by names should have made it.
MISSING = {"missing_required_file", "file_not_found", "site_project_not_found"}
MISSING_SUBREASONS = {"input_file_unreadable", "params_file_read_failed"}
# Refusals that say saved state is not there (a batch, a captured failure,
# an artifact, an outcome record): the made_by step leaves it, and an id it
# printed stands for the example's own.
MISSING_STATE = {"batch_not_found", "recovery_history_empty", "recovery_event_not_found", "artifact_not_found",
                 "not_found", "workflow_step_pending", "workflow_not_delivered"}

# Examples that cannot end here as written, each with why: by example line,
# or by the commands whose every example reads the same missing state.
CANNOT_RUN_HERE = {
}
# Examples given their input files that are refused before they are read,
# for something else the example cannot hold, each with why.
REFUSED_BEFORE_READING = {
}
# A competitor run's collect reads its stores' pages in a browser.
if not any(shutil.which(name) for name in ("chromium", "chromium-browser", "google-chrome")):
    CANNOT_RUN_HERE[("workflow.competitor-analysis.finish", "workflow.competitor-analysis.monitor.init-from-report")] = \
        "a run's analysis and delivery come after collect's pages, which need the Chromium this machine has none of"
NOT_READ = {path for paths in REFUSED_BEFORE_READING for path in paths}
SKIPPED = {key for keys in CANNOT_RUN_HERE for key in ((keys,) if isinstance(keys, str) else keys)}


def _node_of(by_path, line):
    """The leaf an example line runs: the longest path its words spell."""
    words = shlex.split(line.split(" | ", 1)[-1])[1:]
    for n in range(len(words), 0, -1):
        if ".".join(words[:n]) in by_path:
            return by_path[".".join(words[:n])]
    return None


def _write_inputs(node, argv, ws, stands=None):
    """Writes the input files the example line shows (a "$PWD/" path in the
    folder, as the shell makes it), each with the ids it shows that earlier
    steps printed (`stands`: the example's value, by the printed one it
    stands for) replaced by those: a request naming the token the line
    passes names the printed token."""
    written = []
    made = _made_earlier(node, argv)
    for rel, text in _example_inputs(node, argv):
        if rel in made:
            continue
        for shown, printed in (stands or {}).items():
            if isinstance(text, str):
                text = text.replace(shown, printed)
        _write_input(ws / rel.removeprefix("$PWD/"), text)
        written.append(rel)
    return written


def _stands_for(node, argv, values):
    """The ids an example line shows that earlier steps printed, by the
    value printed: the example's token or checksum (long enough not to be a
    word of a text) stands for that step's."""
    shown = dict(_example_words(node, argv))
    return {shown[name]: value for name, value in values.items()
            if len(shown.get(name, "")) >= 16 and not shown[name].startswith(("/", "$PWD/", "./"))}


def _printed(doc, member):
    """A member of an answer, at its top or under data; a dotted member is
    one inside an object (message_artifact.sha256)."""
    for where in (doc, doc.get("data") if isinstance(doc, dict) else None):
        for key in member.split("."):
            where = where.get(key) if isinstance(where, dict) else None
        if where not in (None, ""):
            return str(where)
    return None


def _agent_writes_at(entry, path, ws):
    """The file the agent writes where an earlier step said (path_from):
    the example its schema gives, at the path that step printed."""
    example = entry["example"] if "example" in entry else (entry.get("schema") or {}).get("example")
    target = ws / path
    target.parent.mkdir(parents=True, exist_ok=True)
    target.write_text(example if isinstance(example, str) else json.dumps(example), encoding="utf-8")


def _with_values(node, argv, values):
    """The example's words with the value of each named input replaced by
    the one an earlier step printed (its example value stands for it)."""
    if not values:
        return argv
    kinds = {p["name"]: p.get("type") for p in node.get("params") or []}
    names = iter(p["name"] for p in node.get("positionals") or [])
    out, i = list(argv), len(node["path"].split("."))
    while i < len(out):
        word = out[i]
        if word.startswith("--"):
            name, eq, _ = word[2:].partition("=")
            if eq:
                out[i] = f"--{name}={values[name]}" if name in values else word
            elif kinds.get(name) not in ("bool", "boolean") and i + 1 < len(out) and not out[i + 1].startswith("-"):
                out[i + 1] = values.get(name, out[i + 1])
                i += 1
        elif not word.startswith("-"):
            name = next(names, None)
            out[i] = values.get(name, word)
        i += 1
    return out


def _made_earlier(node, argv):
    """The input paths an example names that an earlier step makes
    (made_by without an example of its own): that step's file is the one
    read, not the one its schema shows."""
    described = node.get("input_files") or {}
    return {value for name, value in _example_words(node, argv)
            if isinstance(described.get(name), dict) and described[name].get("made_by")
            and "example" not in described[name]}


# The browser a competitor run's collect reads its stores' pages in: the
# collect tests' loopback site of those pages, and a Chromium wrapper the
# handed-out collect launches (given as the whole-road tests give it),
# started once for the module.
_BROWSER = {"lock": threading.Lock()}


@pytest.fixture(scope="module", autouse=True)
def _stand_in_site_closed():
    yield
    if site := _BROWSER.pop("site", None):
        site.close()


def _stand_in_browser(folder):
    """The flags that point a collect at the stand-in's browser."""
    with _BROWSER["lock"]:
        if "site" not in _BROWSER:
            folder.mkdir(exist_ok=True)
            _BROWSER["site"] = CompetitorSite(folder)
            _BROWSER["wrapper"] = write_wrapper(folder, _BROWSER["site"].resolver_rules())
    # Free ports of its own: on the default one it would attach to a browser
    # another test keeps there.
    return ["--chrome-path", str(_BROWSER["wrapper"]), "--cdp-url", f"http://127.0.0.1:{free_port()}",
            "--cdp-base-port", str(free_port())]


SLOT = re.compile(r"(<!-- workflow-slot:(\w+):start -->\n).*?(\n<!-- workflow-slot:\2:end -->)", re.S)
ANALYSIS = "三家店铺的主图卖点清晰，首页装修楼层完整，价格区间与起订量对比同类更具竞争力，详情页的认证与物流信息完整。" * 4


def _agent_writes_analysis(action):
    """The agent's analysis: every slot of the notes the run names filled;
    then the command its description says to run."""
    for path in action.get("required_inputs") or []:
        if path.endswith("analysis_notes.md"):
            notes = pathlib.Path(path)
            notes.write_text(SLOT.sub(lambda m: m.group(1) + ANALYSIS + m.group(3), notes.read_text()))
    return shlex.split(action["description"].rsplit("run: ", 1)[1])


def _agent_selects_suppliers(action):
    """The agent's selection: the stores the tool the run names answers,
    written into the selection file the run wrote."""
    call = action["tool_call"]
    stores = TOOL_ANSWERS[call["tool"].rsplit(":", 1)[-1]](call["arguments"])["data"]["suppliers"]
    path = pathlib.Path(action["selection_input_path"])
    selection = json.loads(path.read_text())
    selection["suppliers"] = [{"store_url": s["url"], "store_name": s["companyName"], "selection_reason": s["mainProducts"]}
                              for s in stores][:selection["requested_count"]]
    path.write_text(json.dumps(selection))
    return action["submit_action"]["command_args"]


# The agent's part of a run: what it writes for the steps the run hands to
# it, by next_action id, and the command it runs after.
AGENT_PARTS = {"author_analysis": _agent_writes_analysis, "select_custom_suppliers": _agent_selects_suppliers}


def _run_step(walker, args, env, ws):
    """A step a run handed out, run as handed out: (exit code, answer, text)."""
    # Up to TREE_WALK_RUNS steps run side by side here, so a browser's start
    # on a loaded machine waits its turn behind theirs: a longer bound.
    full = dict(walker.env, SELLBOX_CHROME_LAUNCH_SECONDS=str(int(60 * SLOWDOWN)), **env, HOME=str(ws / "home"),
                SELLBOX_CONFIG_DIR=str(ws / "config"))
    proc = subprocess.Popen([str(walker.binary), *args], env=full, cwd=ws, text=True, start_new_session=True,
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    try:
        out, err = proc.communicate(timeout=300 * SLOWDOWN)
    except subprocess.TimeoutExpired:
        os.killpg(proc.pid, signal.SIGKILL)
        out, err = proc.communicate()
        return None, None, out + err
    try:
        return proc.returncode, json.loads(out), out + err
    except ValueError:
        return proc.returncode, None, out + err


def _advance_run(walker, node, doc, member, env, ws):
    """Takes the steps a run hands out (the `member` of each answer), as an
    agent does, until it hands out `node`'s command: "" then, else what
    stopped it."""
    words = node["path"].split(".")
    for _ in range(12):
        action = (doc.get("data", doc) if isinstance(doc, dict) else {}).get(member) or {}
        handed = AGENT_PARTS[action["id"]](action) if action.get("id") in AGENT_PARTS else action.get("command_args")
        if not handed:
            return f"hands out no step but {action.get('id')!r}: {json.dumps(action)[:300]}"
        if handed[1:1 + len(words)] == words:
            return ""
        args = handed[1:]
        if args[:3] == ["workflow", "competitor-analysis", "collect"]:
            args += _stand_in_browser(ws.parent / "stand-in-browser")
        code, doc, text = _run_step(walker, args, env, ws)
        if code != 0:
            return f"hands out {shlex.join(handed)}, which ends {code}: {text[:300]}"
    return f"hands out no {node['path']} in 12 steps"


def _make_state(walker, by_path, node, argv, env, ws, seen=(), ran=None, on_answer=None):
    """Runs first, in the same folder, the example of each earlier command
    that makes an input this example reads (input_files.<name>.made_by), or
    the saved state it reads (format "state"), its own earlier steps before
    it, each line once in the folder (`ran`: what it printed, by line):
    (what went wrong or "", the values of the ids and paths those steps
    printed, by input name). on_answer(line, answer) sees each answer as it
    is printed, before the agent writes anything it names."""
    described = node.get("input_files") or {}
    named = [name for name, _ in _example_words(node, argv)]
    named += [name for name, entry in described.items()
              if isinstance(entry, dict) and entry.get("format") == "state" and name not in named]
    values, ran = {}, {} if ran is None else ran
    for name in named:
        entry = described.get(name) if isinstance(described.get(name), dict) else {}
        line = entry.get("made_by")
        if not line or ("example" in entry and "path_from" not in entry) or line in seen:
            continue
        if line in ran:
            if problem := _take_printed(name, entry, line, ran[line], values, ws):
                return problem, values
            continue
        earlier = _node_of(by_path, line)
        if earlier is None:
            return f"made_by {line!r} names no command schema lists", values
        words = shlex.split(line)[1:]
        problem, given = _make_state(walker, by_path, earlier, words, env, ws, (*seen, line), ran, on_answer)
        if problem:
            return problem, values
        stands = _stands_for(earlier, words, given)
        words = _with_values(earlier, words, given)
        _write_inputs(earlier, words, ws, stands)
        _answer_as_host(earlier, words, ws)
        code, doc, text = _run_example(walker, shlex.join(["sellbox", *words]), env, ws)
        PRINTED.append(doc)
        ran[line] = doc
        if on_answer:
            on_answer(line, doc)
        # Saved state may be what a failure leaves (a captured fault): the
        # example that reads it shows whether it was left.
        if code != 0 and entry.get("format") != "state":
            return f"its earlier step {line!r} ends {code}: {text[:300]}", values
        if name in HOST_CALLS:
            HOST_CALLS[name](ws, dict(_example_words(node, argv))[name], doc)
        if entry.get("advanced_by") and (problem := _advance_run(walker, node, doc, entry["advanced_by"], env, ws)):
            return f"the run {line!r} started {problem}", values
        if problem := _take_printed(name, entry, line, doc, values, ws):
            return f"{problem}: {text[:300]}", values
    return "", values


def _take_printed(name, entry, line, doc, values, ws):
    """The value of input `name` its made_by step printed (value_from), or
    the path it printed, where the agent then writes the file (path_from),
    into `values`: "" when there, else what that step lacks."""
    for key in ("value_from", "path_from"):
        if member := entry.get(key):
            if (value := _printed(doc, member)) is None:
                return f"its earlier step {line!r} prints no {member}"
            values[name] = value
            if key == "path_from":
                _agent_writes_at(entry, value, ws)
    return ""


def _confirmation_problem(node, written, error):
    """What is wrong with a command's asking for the merchant's --yes after
    reading its input files ("" when nothing): it must require --yes, and
    name as its next step the dry run of this very line and the --yes that
    follows the merchant's approval."""
    step = error.get("next_action") or error.get("hint") or ""
    lines = re.findall(r"`(sellbox [^`]+)`", step)
    if not node.get("requires_yes"):
        return "asks for --yes though its node does not require it"
    if "--yes" not in step or "merchant" not in step:
        return "does not name the merchant's --yes as its next step"
    if not any("--dry-run" in line and "--yes" not in line and all(rel in line for rel in written) for line in lines):
        return f"names no dry run of its own input ({', '.join(written)}) to show the merchant"
    return ""


# What the desktop gives a command beyond its gateway, which an example may
# need only where its schema says so: the working folder, the seller's
# session and the product finder's key.
DESKTOP_GIVES = ("TARVO_WORKSPACE_ROOT", "TARVO_TRACE_CONTEXT", "ZEL_WEXO_AK")


def _needs_of(by_path, node, seen=()):
    """What an example of node needs beyond the gateway and an empty folder:
    its own example_needs and those of every earlier step its inputs'
    made_by chain runs."""
    needs = [node["example_needs"]] if node.get("example_needs") else []
    for entry in (node.get("input_files") or {}).values():
        line = entry.get("made_by") if isinstance(entry, dict) else None
        earlier = _node_of(by_path, line) if line else None
        if earlier is not None and earlier["path"] not in seen and earlier["path"] != node["path"]:
            needs += [n for n in _needs_of(by_path, earlier, (*seen, node["path"])) if n not in needs]
    return needs


def _example_problem(walker, by_path, loopback, node, example, ws, bare=False, ended=None):
    """What is wrong with one example run as written in the empty folder
    ws ("" when nothing); a refusal the example says it needs more than
    this for (`needs`, from _needs_of) is raised as NeedsMore. bare: with
    the gateway alone, nothing else the desktop gives; `ended` gets the
    example's own exit as "code" (none when its chain stopped first)."""
    # The host names its workspace as the desktop names its gateway and
    # the seller's session (whose storage the gateway's default session
    # replies describe).
    env = {**loopback, "TARVO_WORKSPACE_ROOT": str(ws), "TARVO_TRACE_CONTEXT": SESSION_TRACE}
    if bare:
        env = {k: v for k, v in env.items() if k not in DESKTOP_GIVES}
    feed, _, line = example.rpartition(" | ")
    argv = shlex.split(line)[1:]
    problem, values = _make_state(walker, by_path, node, argv, env, ws)
    if problem:
        return f"{example}: {problem}"
    # A path an earlier step prints absolute is shown absolute: a relative
    # one would be refused as written.
    for name, shown in _example_words(node, argv):
        if values.get(name, "").startswith("/") and "/" in shown and not shown.startswith(("/", "$PWD/")):
            return f"{example}: shows --{name} {shown}, where its earlier step prints an absolute path"
    stands = _stands_for(node, argv, values)
    argv = _with_values(node, argv, values)
    written = _write_inputs(node, argv, ws, stands)
    for name, _ in _example_words(node, argv):
        entry = (node.get("input_files") or {}).get(name)
        if name in HOST_ANSWERS and isinstance(entry, dict) and not entry.get("made_by"):
            HOST_ANSWERS[name](ws)
    line = shlex.join(["sellbox", *argv]) if values else line
    code, doc, text = _run_example(walker, f"{feed} | {line}" if feed else line, env, ws)
    PRINTED.append(doc)
    if ended is not None:
        ended["code"] = code
    if code in OWN_WORDS:
        return f"{example}: exit {code} ({OWN_WORDS[code]}): {text[:300]}"
    error = doc.get("error") if isinstance(doc, dict) else None
    error = error if isinstance(error, dict) else {}
    if error.get("subreason") in OWN_VALUES:
        return f"{example}: refuses its own value ({error['subreason']}): {text[:300]}"
    data = doc.get("data") if isinstance(doc, dict) else None
    if isinstance(data, dict) and data.get("status") == "pending_fix":
        return f"{example}: asks to fix its own input: {text[:300]}"
    # An input file written from the example its schema gives is one the
    # command must take: a refusal naming it is the example's fault.
    if code == 30 and (error.get("reason") in MISSING or error.get("subreason") in MISSING_SUBREASONS):
        return f"{example}: ends missing a file it names: {text[:300]}"
    if error.get("reason") in MISSING_STATE:
        return f"{example}: ends missing the state its earlier step leaves: {text[:300]}"
    if code == 1 and error.get("reason") == "command_reported_failure":
        return f"{example}: says it made nothing ({error.get('subreason') or 'no subreason'}): {text[:300]}"
    # An upload example ends asking the merchant, its input read and checked.
    if code == 30 and error.get("reason") == "confirmation_required" and written:
        problem = _confirmation_problem(node, written, error)
        return f"{example}: {problem}: {text[:300]}" if problem else ""
    message = f"{error.get('message', '')} {error.get('hint', '')}"
    if code == 30 and error.get("reason") not in MISSING and error.get("subreason") not in MISSING_SUBREASONS:
        for rel in written:
            if rel in message or rel.rsplit("/", 1)[-1] in message:
                return f"{example}: refuses the input file its schema shows ({rel}): {text[:300]}"
        # Given every input it reads as text, a refusal is of what they hold
        # (too few items, a report missing its sections).
        if written and node["path"] not in NOT_READ:
            return f"{example}: refuses the input its schema shows ({', '.join(written)}): {text[:300]}"
    # Past every check of its own words, a refusal is still one of the
    # example: as written, from its folder, it must run. A write example
    # may end asking for the merchant's --yes, which its node requires.
    if code == 30 and error.get("reason") == "confirmation_required" and node.get("requires_yes") \
            and "--yes" in f"{message} {error.get('next_action', '')}":
        return ""
    # An environment not ready (50) is something the example needs beyond
    # the gateway and its folder: its schema must say what.
    if code is not None and (30 <= code <= 39 or code in (50, 70)):
        if needs := _needs_of(by_path, node):
            raise NeedsMore(f"{example}: needs {'; '.join(needs)}")
        return f"{example}: ends {code} ({error.get('reason')}/{error.get('subreason')}): {text[:300]}"
    return ""



# Every answer an example or an earlier step of its chain printed.
PRINTED = []


class NeedsMore(Exception):
    """An example refused for what its node's schema says it needs beyond
    an empty folder and the stand-in (the desktop, a key, a download)."""


@functools.cache
def _example_cases():
    """(path, example) of every example schema gives, as the stand-in's
    tree lists them: one case each."""
    walker = Sellbox(_binary(), pathlib.Path(tempfile.mkdtemp(prefix="examples-")))
    gateway = FakeGateway()
    gateway.serve_tools([])
    gateway.start()
    try:
        nodes = _schema_nodes(walker, {"TARVO_LOCAL_GATEWAY_URL": gateway.url, "TARVO_GATEWAY_TOKEN": "t"})
    finally:
        gateway.stop()
        shutil.rmtree(walker.home.parent, ignore_errors=True)
    cases = [(path, example, bool(_needs_of(nodes, node))) for path, node in sorted(nodes.items())
             for example in node.get("examples") or []]
    assert cases, "schema lists no example"
    return cases


def pytest_generate_tests(metafunc):
    # The examples that need more than the gateway are a test of their own:
    # counted apart from those that run as written.
    for name, needs in (("example_case", False), ("needs_case", True)):
        if name in metafunc.fixturenames:
            metafunc.parametrize(name, [pytest.param(c[:2], id=c[1].removeprefix("sellbox "))
                                        for c in _example_cases() if c[2] == needs])


class _ExampleRuns:
    """Runs the examples ahead of their cases, TREE_WALK_RUNS at a time (each
    mostly waits), in the order this worker's cases come: a case waits only
    for its own run, and judges only it."""

    def __init__(self, walker, by_path, loopback, root, order):
        self.args, self.root, self.order = (walker, by_path, loopback), root, order
        self.pool = ThreadPoolExecutor(TREE_WALK_RUNS)
        self.runs = {}

    def _run(self, case, ws):
        path, example = case
        walker, by_path, loopback = self.args
        node = by_path[path]
        if _needs_of(by_path, node):
            # Said to need more: with the gateway alone it must not run.
            (bare := ws.with_name(ws.name + "-bare")).mkdir()
            ended = {}
            try:
                problem = _example_problem(walker, by_path, loopback, node, example, bare, bare=True, ended=ended)
            except NeedsMore:
                problem = "refused"
            if not problem and ended.get("code") == 0:
                return (f"{example}: runs with the gateway alone, though its schema says it needs "
                        f"{'; '.join(_needs_of(by_path, node))}"), None
        ws.mkdir()
        try:
            return _example_problem(walker, by_path, loopback, node, example, ws, bare=not _needs_of(by_path, node)), None
        except NeedsMore as needs:
            return "", str(needs)

    def result(self, case):
        by_path = self.args[1]
        if case[0] not in by_path:
            return f"{case[1]}: schema in this run has no {case[0]}", None
        at = self.order.index(case) if case in self.order else len(self.order)
        for ahead in [case] + self.order[at + 1:at + 2 * TREE_WALK_RUNS]:
            if ahead not in self.runs and ahead[0] in by_path and ahead[1] not in SKIPPED \
                    and ahead[0] not in SKIPPED:
                self.runs[ahead] = self.pool.submit(self._run, ahead, self.root / f"ws-{len(self.runs)}")
        return self.runs[case].result()

    def all(self):
        """Waits for the run of every case of this worker."""
        for case in self.order:
            if case[1] not in SKIPPED and case[0] not in SKIPPED:
                self.result(case)


@pytest.fixture(scope="module")
def example_runs(walker, leaves, loopback, tmp_path_factory, request):
    # The cases in the order this session runs them; all of them where it
    # runs none (the steps test alone).
    order = [params[name] for item in request.session.items
             for params in (getattr(getattr(item, "callspec", None), "params", {}),)
             for name in ("example_case", "needs_case") if name in params] or [c[:2] for c in _example_cases()]
    runs = _ExampleRuns(walker, {node["path"]: node for node in leaves}, loopback,
                        tmp_path_factory.mktemp("examples"), order)
    yield runs
    runs.pool.shutdown(cancel_futures=True)


# One case per example, every case on one worker, where the runs go side by
# side: a slow run fails only its own case.
@pytest.mark.xdist_group("schema-examples")
def test_every_schema_example_runs_as_written(example_runs, example_case):
    path, example = example_case
    if example in SKIPPED or path in SKIPPED:
        pytest.skip(next(why for keys, why in CANNOT_RUN_HERE.items()
                         if {example, path} & set(keys if isinstance(keys, tuple) else (keys,))))
    problem, needs = example_runs.result(example_case)
    assert not needs, f"said to need nothing more, yet {needs}"
    assert not problem, problem


@pytest.mark.xdist_group("schema-examples")
def test_every_example_that_needs_more_says_so_and_runs_given_it(example_runs, needs_case):
    """An example whose schema (or an earlier step's) names what it needs
    does not run with the gateway alone; given the desktop's working folder,
    session and key as the stand-in gives them it runs as written, and what
    the stand-in cannot give (the desktop's own agent, its plugin, a
    browser) is a skip that names it."""
    path, example = needs_case
    if example in SKIPPED or path in SKIPPED:
        pytest.skip(next(why for keys, why in CANNOT_RUN_HERE.items()
                         if {example, path} & set(keys if isinstance(keys, tuple) else (keys,))))
    problem, needs = example_runs.result(needs_case)
    if needs and not problem:
        pytest.skip(needs)
    assert not problem, problem


# A command line inside an answer's text: sellbox and its words, up to
# the end of the line, a quote mark or sentence punctuation.
STEP = re.compile(r"""(?<![\w/.-])sellbox((?: +(?:'[^']*'|"[^"]*"|[^\s`'"，。；;)]+))+)""")


def _strings(doc):
    if isinstance(doc, str):
        yield doc
    elif isinstance(doc, dict):
        for value in doc.values():
            yield from _strings(value)
    elif isinstance(doc, list):
        for value in doc:
            yield from _strings(value)


def _step_problem(words, leaves, groups, help_flags):
    """What is wrong with a step's words against the tree ("" when nothing):
    a command the tree has, and only flags its --help shows. Words that do
    not start with a command of the tree's top are prose ("sellbox cannot
    ..."), not a step."""
    top = {g for g in groups if "." not in g} | {p for p in leaves if "." not in p}
    if not words or words[0] not in top:
        return ""
    command = [w for w in words if not w.startswith("-")]
    path = ""
    for n in range(len(command), 0, -1):
        if ".".join(command[:n]) in leaves:
            path = ".".join(command[:n])
            break
    if not path:
        known = max((n for n in range(1, len(command) + 1) if ".".join(command[:n]) in groups), default=0)
        if known and known == len(command):
            return ""
        return f"names no command of the tree ({' '.join(command[:known + 1])})"
    shown = help_flags(path)
    unknown = sorted({w.split("=", 1)[0] for w in words if w.startswith("--")} - shown)
    return f"{path} --help shows no {', '.join(unknown)}" if unknown else ""


@pytest.mark.xdist_group("schema-examples")
def test_every_step_the_examples_print_names_the_tree(example_runs, walker, leaves, loopback):
    """Each command line an example's answer gives as a step names a
    command of the tree, with flags spelt as its --help spells them."""
    example_runs.all()
    paths = {node["path"] for node in leaves}
    groups = {".".join(p.split(".")[:n]) for p in paths for n in range(1, len(p.split(".")))}
    shown = {}

    def help_flags(path):
        if path not in shown:
            text = walker.run(*path.split("."), "--help", env=loopback).stdout
            shown[path] = set(re.findall(r"^\s+(?:-\w, )?(--[\w-]+)", text, re.M))
        return shown[path]

    problems, steps = set(), 0
    for doc in list(PRINTED):
        for text in _strings(doc):
            for match in STEP.finditer(text):
                try:
                    words = shlex.split(match.group(1))
                except ValueError:
                    words = match.group(1).split()
                steps += 1
                if problem := _step_problem(words, paths, groups, help_flags):
                    problems.add(f"sellbox{match.group(1)}: {problem}")
    assert steps, "no example printed a step"
    assert not problems, "\n".join(sorted(problems))


def _reply_road(by_path):
    """The reply road: every chat-analysis step whose inputs come, through
    the earlier steps its schema names, from the identity resolve-id writes."""
    def reaches(node, seen):
        for entry in (node.get("input_files") or {}).values():
            earlier = _node_of(by_path, entry["made_by"]) if isinstance(entry, dict) and entry.get("made_by") else None
            if earlier is None or earlier["path"] in seen:
                continue
            if earlier["path"] == "workflow.chat-analysis.resolve-id" or reaches(earlier, (*seen, node["path"])):
                return True
        return False
    return [node for path, node in sorted(by_path.items())
            if path.startswith("workflow.chat-analysis.") and reaches(node, ())]


def _side_roads(node, argv, env, send_unanswered):
    """The same line where the road turns: each other choice of a flag that
    has choices, and a confirmed send whose outcome the stand-in leaves
    unknown; (words, environment) each."""
    roads = []
    for param in node.get("params") or []:
        flag = f"--{param['name']}"
        if param.get("enum") and flag in argv[:-1]:
            at = argv.index(flag) + 1
            roads += [([*argv[:at], choice, *argv[at + 1:]], env) for choice in param["enum"] if choice != argv[at]]
    if node.get("requires_yes") and "--yes" in argv:
        roads.append((argv, {**env, **send_unanswered}))
    return roads


def _help_flags(walker, env):
    """The flags a command's --help shows, each with whether it takes a value."""
    shown = {}

    def flags(path):
        if path not in shown:
            text = walker.run(*path.split("."), "--help", env=env).stdout
            shown[path] = {m.group(1): bool(m.group(2))
                           for m in re.finditer(r"^\s+(?:-\w, )?(--[\w-]+)( \w+)?", text, re.M)}
        return shown[path]
    return flags


def _step_words(words, paths, flags):
    """A step's words as a shell would take them from its sentence: the
    command, then its flags and their values up to the first word that is
    neither (punctuation after the last value is the sentence's)."""
    command = [w for w in words if not w.startswith("-")]
    path = next((".".join(command[:n]) for n in range(len(command), 0, -1) if ".".join(command[:n]) in paths), "")
    if not path:
        return words
    at = len(path.split("."))
    out, rest = words[:at], words[at:]
    takes = flags(path)
    i = 0
    while i < len(rest) and rest[i].startswith("--"):
        out.append(rest[i])
        name = rest[i].split("=", 1)[0]
        if "=" not in rest[i] and takes.get(name, True) and i + 1 < len(rest) and not rest[i + 1].startswith("--"):
            out.append(rest[i + 1])
            i += 1
        i += 1
    if len(out) > at and not out[-1].startswith("--"):
        out[-1] = out[-1].rstrip(",.:")
    return out


# Where an answer names a path the agent reads or writes: its folder is there.
PATH_KEY = re.compile(r"(_file|_dir|_path|File|Dir|Path)$")


def _printed_paths(doc, key=""):
    if isinstance(doc, dict):
        for k, v in doc.items():
            yield from _printed_paths(v, k)
    elif isinstance(doc, list):
        for v in doc:
            yield from _printed_paths(v, key)
    elif isinstance(doc, str) and doc.startswith("/") and PATH_KEY.search(key):
        yield key, doc


def _folder_problem(words, ws):
    """A path a step names whose folder is not there ("" when none)."""
    for word in words:
        value = word.split("=", 1)[-1]
        if value.startswith("$PWD/"):
            value = str(ws / value[5:])
        if value.startswith("/") or (value.startswith("./") and "/" in value[2:]):
            where = pathlib.Path(value) if value.startswith("/") else ws / value
            if not where.parent.is_dir():
                return f"names {value}, whose folder {where.parent} does not exist"
    return ""


@pytest.mark.xdist_group("schema-examples")
def test_every_step_the_reply_road_prints_runs_as_written(walker, leaves, loopback, send_unanswered, tmp_path):
    """One run of the reply road in one folder, through the stand-in's
    download, selection and identity: each step's examples (their earlier
    steps run once), each where the road turns (another delivery mode, a
    send whose outcome is unknown). Every command line an answer prints is
    then run as written in that folder: it names a command of the tree with
    flags as --help spells them, no placeholder, no folder that is not
    there, and is not refused for its words or for a file it names; every
    path an answer prints lies in a folder that is there."""
    by_path = {node["path"]: node for node in leaves}
    road = _reply_road(by_path)
    assert {"render-selection-messages", "prepare-reply-context", "seal-reply-plan", "seal-reply-preview",
            "send-message"} <= {node["path"].rsplit(".", 1)[-1] for node in road}
    ws = tmp_path / "road"
    ws.mkdir()
    env = {**loopback, "TARVO_WORKSPACE_ROOT": str(ws), "TARVO_TRACE_CONTEXT": SESSION_TRACE}
    ran, answers, problems = {}, [], []

    def answered(line, doc):
        # Checked as printed: a later step may make the folder the agent
        # was told to write in. The program's own records (a send's receipt
        # in the configuration folder, which a dry run only names) are made
        # when it writes them.
        answers.append((line, doc))
        for key, value in _printed_paths(doc):
            if not pathlib.Path(value).parent.is_dir() and ws / "config" not in pathlib.Path(value).parents:
                problems.append(f"{line}: prints {key} {value}, whose folder does not exist")

    for node in road:
        for example in node["examples"]:
            argv = shlex.split(example)[1:]
            problem, values = _make_state(walker, by_path, node, argv, env, ws, ran=ran, on_answer=answered)
            assert not problem, f"{example}: {problem}"
            stands = _stands_for(node, argv, values)
            argv = _with_values(node, argv, values)
            _write_inputs(node, argv, ws, stands)
            for words, road_env in _side_roads(node, argv, env, send_unanswered):
                line = shlex.join(["sellbox", *words])
                answered(line, _run_example(walker, line, road_env, ws)[1])
            if example not in ran:
                answered(example, _run_example(walker, shlex.join(["sellbox", *argv]), env, ws)[1])

    paths = {node["path"] for node in leaves}
    groups = {".".join(p.split(".")[:n]) for p in paths for n in range(1, len(p.split(".")))}
    flags = _help_flags(walker, loopback)
    steps = {}
    for line, doc in answers:
        for text in _strings(doc):
            for match in STEP.finditer(text):
                try:
                    words = shlex.split(match.group(1))
                except ValueError:
                    words = match.group(1).split()
                steps.setdefault(tuple(_step_words(words, paths, flags)), line)
    assert steps, "the reply road printed no step"
    for words, line in steps.items():
        step = shlex.join(["sellbox", *words])
        problem = _step_problem(list(words), paths, groups, lambda p: set(flags(p)))
        if not problem and any("<" in w and ">" in w for w in words):
            problem = "holds a placeholder to fill"
        problem = problem or _folder_problem(words, ws)
        if not problem and words and words[0] in {p.split(".")[0] for p in paths}:
            code, doc, text = _run_example(walker, step, env, ws)
            error = (doc or {}).get("error") if isinstance(doc, dict) else None
            error = error if isinstance(error, dict) else {}
            if code in OWN_WORDS or code == 2:
                problem = f"ends {code} ({error.get('reason')}): {text[:300]}"
            elif code == 30 and (error.get("reason") in MISSING or error.get("subreason") in MISSING_SUBREASONS):
                problem = f"ends missing a file it names: {text[:300]}"
        if problem:
            problems.append(f"{step} (printed by {line}): {problem}")
    assert not problems, "\n".join(problems)


def test_the_identity_file_resolve_id_writes_is_where_the_reply_steps_read_it(leaves):
    """select-buyers --output-dir X writes X/<filterId>/; the reply steps
    read the identity two folders above that, beside X: resolve-id's example
    must write it there."""
    def flag(path, name):
        node = next(n for n in leaves if n["path"] == path)
        words = shlex.split(node["examples"][0])
        return pathlib.PurePosixPath(words[words.index(name) + 1])

    sessions = flag("workflow.chat-analysis.select-buyers", "--output-dir")
    identity = flag("workflow.chat-analysis.resolve-id", "--output-file")
    selection = sessions / "Ab12Cd34" / ".runtime" / "selection_conversation.json"
    assert selection.parents[3] / "resolvedId" / "account_identity.json" == identity
    assert sessions.name == "sessions"


# What the first step of a business-data round prints for each file a later
# step's flag reads.
ROUND_FILES = {"plan": "plan_path", "coverage-request": "coverage_request_path",
               "coverage-result": "coverage_result_path", "query": "query_path"}


def test_every_business_data_step_reads_its_round_files_where_the_first_step_writes_them(
        walker, leaves, loopback, tmp_path):
    """The plan, coverage request, query and the host's coverage result a
    later step's example names are the paths its round's first step prints."""
    steps = [n for n in leaves if n["path"].startswith("workflow.business-data.")
             and ((n.get("input_files") or {}).get("plan") or {}).get("made_by")]
    assert len(steps) >= 6
    printed, problems = {}, []
    for node in steps:
        line = node["input_files"]["plan"]["made_by"]
        if line not in printed:
            ws = tmp_path / f"round-{len(printed)}"
            ws.mkdir()
            _write_inputs(_node_of({n["path"]: n for n in leaves}, line), shlex.split(line)[1:], ws)
            code, doc, text = _run_example(walker, line, {**loopback, "TARVO_WORKSPACE_ROOT": str(ws)}, ws)
            assert code == 0, f"{line}: {text[:300]}"
            printed[line] = doc
        for name, value in _example_words(node, shlex.split(node["examples"][0])[1:]):
            if name in ROUND_FILES and value != _printed(printed[line], ROUND_FILES[name]):
                problems.append(f"{node['path']} --{name} {value}: {line} prints "
                                f"{ROUND_FILES[name]} {_printed(printed[line], ROUND_FILES[name])}")
    assert not problems, "\n".join(problems)


def test_the_last_step_of_each_business_data_round_ends_in_its_fact_brief(walker, leaves, loopback, tmp_path):
    """Chained after its round's steps, given the host's answer to the query
    the step before it printed, collect-query and format-brief end with the
    brief, its rows the host's and its detail files where it says."""
    by_path = {node["path"]: node for node in leaves}
    problems = []
    for path in ("workflow.business-data.collect-query", "workflow.business-data.format-brief"):
        node, ws = by_path[path], tmp_path / path.rsplit(".", 1)[-1]
        ws.mkdir()
        env = {**loopback, "TARVO_WORKSPACE_ROOT": str(ws)}
        argv = shlex.split(node["examples"][0])[1:]
        problem, _ = _make_state(walker, by_path, node, argv, env, ws)
        assert not problem, f"{path}: {problem}"
        page = json.loads((ws / dict(_example_words(node, argv))["query-result"]).read_text())
        code, doc, text = _run_example(walker, node["examples"][0], env, ws)
        brief = (doc or {}).get("brief", doc) if isinstance(doc, dict) else {}
        if code != 0 or brief.get("status") != "ready" or brief.get("row_count") != page["rowCount"] \
                or not page["rowCount"] or brief.get("evidence_ids", [page["evidence"]["id"]]) != [page["evidence"]["id"]]:
            problems.append(f"{path}: exit {code}: {text[:400]}")
            continue
        missing = [p for p in brief["tier2_paths"].values() if not pathlib.Path(p).is_file()]
        if missing or "# " not in brief.get("markdown", ""):
            problems.append(f"{path}: no markdown or detail files {missing}: {text[:400]}")
    assert not problems, "\n".join(problems)


def _run_chained_in_session(walker, by_path, node, loopback, tmp_path, own_inputs=True):
    """A node's first example in a folder of its own, inside the stand-in's
    desktop session, after the earlier steps its inputs name (its own input
    files written too with own_inputs): (exit, answer, text, folder)."""
    ws = tmp_path / node["path"].rsplit(".", 1)[-1]
    ws.mkdir()
    env = {**loopback, "TARVO_WORKSPACE_ROOT": str(ws), "TARVO_TRACE_CONTEXT": SESSION_TRACE}
    argv = shlex.split(node["examples"][0])[1:]
    problem, values = _make_state(walker, by_path, node, argv, env, ws)
    assert not problem, f"{node['path']}: {problem}"
    argv = _with_values(node, argv, values)
    if own_inputs:
        _write_inputs(node, argv, ws)
    return (*_run_example(walker, shlex.join(["sellbox", *argv]), env, ws), ws)


# What the chat download's examples end with when their chain ran through
# the stand-in's session and messenger: the poll of the asynchronous run
# finds it (still running, or done), the retry of the blocking one and the
# buyer selection over its Ready dataset complete.
DOWNLOAD_ENDS = {"workflow.chat-analysis.status": {"accepted", "running", "ready"},
                 "workflow.chat-analysis.retry": {"ready"},
                 "workflow.chat-analysis.read-ready": {"ready"},
                 "workflow.chat-analysis.select-buyers": {"completed"}}


def test_the_chat_download_examples_end_on_the_download_their_chain_made(walker, leaves, loopback, tmp_path):
    by_path = {node["path"]: node for node in leaves}
    problems = []
    for path, ends in DOWNLOAD_ENDS.items():
        code, doc, text, _ = _run_chained_in_session(walker, by_path, by_path[path], loopback, tmp_path)
        if code != 0 or _printed(doc, "status") not in ends:
            problems.append(f"{path}: exit {code}, status {_printed(doc, 'status')} (wanted {sorted(ends)}): {text[:300]}")
    assert not problems, "\n".join(problems)


def _finder_counts(doc):
    """What a finder answer says it found: the configured flag, the search's
    product count (in its agent projection or its full output) and compare's
    candidates and winners."""
    keys = ("configured", "total_results", "total_candidates", "total_compared")
    inner = doc if isinstance(doc, dict) else {}
    while isinstance(inner.get("data"), dict) and not any(key in inner for key in keys):
        inner = inner["data"]
    return {key: inner[key] for key in keys if key in inner}


def test_the_product_finder_examples_end_with_their_results(walker, leaves, loopback, tmp_path):
    """With the key the desktop gives, configure says it is configured, each
    search returns the products the API answers, and compare compares the
    products of the search whose saved answer it reads."""
    by_path = {node["path"]: node for node in leaves}
    nodes = [n for n in leaves if n["path"].startswith("workflow.wexo-product-find.")]
    assert len(nodes) == 5
    want = {"configure": {"configured": True}, "compare": {"total_candidates": 2, "total_compared": 2}}
    problems = []
    for node in nodes:
        for n, example in enumerate(node["examples"]):
            ws = tmp_path / f"{node['path'].rsplit('.', 1)[-1]}-{n}"
            ws.mkdir()
            env = {**loopback, "TARVO_WORKSPACE_ROOT": str(ws)}
            argv = shlex.split(example)[1:]
            problem, _ = _make_state(walker, by_path, node, argv, env, ws)
            _write_inputs(node, argv, ws)
            code, doc, text = _run_example(walker, example, env, ws)
            expected = want.get(node["path"].rsplit(".", 1)[-1], {"total_results": 2})
            if problem or code != 0 or _finder_counts(doc) != expected:
                problems.append(f"{example}: {problem or f'exit {code}, {_finder_counts(doc)}'}: {text[:300]}")
    assert not problems, "\n".join(problems)


# What the reply steps' examples end with, chained through the stand-in's
# download, selection and identity: the buyer's conversation rendered, its
# context prepared, the agent's draft sealed (nothing is sent).
REPLY_ENDS = {"workflow.chat-analysis.render-selection-messages": "completed",
              "workflow.chat-analysis.prepare-reply-context": "completed",
              "workflow.chat-analysis.seal-reply-plan": "sealed"}


def test_the_reply_examples_end_on_the_selection_their_chain_made(walker, leaves, loopback, tmp_path):
    """Each reply step's example, after the steps its inputs name (each run
    once in its folder), ends as its table says, every file of the batch in
    the one filter folder select-buyers allocated; the steps they follow are
    their commands' own examples."""
    by_path = {node["path"]: node for node in leaves}
    problems = []
    for path, end in REPLY_ENDS.items():
        node = by_path[path]
        for name, entry in (node.get("input_files") or {}).items():
            if entry.get("made_by") and entry["made_by"] not in _node_of(by_path, entry["made_by"])["examples"]:
                problems.append(f"{path} --{name}: made_by {entry['made_by']!r} is no example of its command")
        code, doc, text, ws = _run_chained_in_session(walker, by_path, node, loopback, tmp_path, own_inputs=False)
        data = doc.get("data", doc) if isinstance(doc, dict) else {}
        folders = {p.parents[1] for p in ws.glob("work/sessions/*/.runtime/selection_conversation.json")}
        files = [pathlib.Path(v) for k, v in data.items() if k.endswith("_file") and isinstance(v, str)]
        stray = [str(f) for f in files if not any(folder in f.parents for folder in folders)]
        if code != 0 or data.get("status") != end or len(folders) != 1 or not files or stray:
            problems.append(f"{path}: exit {code}, status {data.get('status')} (wanted {end}), filter folders "
                            f"{sorted(map(str, folders))}, files outside them {stray}: {text[:400]}")
    assert not problems, "\n".join(problems)


def _docs_example_documents(leaves):
    """Every whole file the docs commands' schema gives, by its path."""
    found = {}
    for node in leaves:
        if node["path"].startswith("docs."):
            for entry in (node.get("input_files") or {}).values():
                for rel, example in (entry.get("examples_by_path") or {}).items():
                    if isinstance(example, dict) and "base64" in example:
                        found[rel] = (example["media_type"], _example_content(example))
    return found


def _package_problems(data):
    """Where an office package breaks its own structure: a part without a
    content type, a relationship whose target is not there."""
    import posixpath
    import zipfile
    from io import BytesIO
    from xml.etree import ElementTree
    problems = []
    with zipfile.ZipFile(BytesIO(data)) as package:
        names = set(package.namelist())
        types = ElementTree.fromstring(package.read("[Content_Types].xml"))
        defaults = {t.get("Extension") for t in types if t.tag.endswith("Default")}
        overrides = {t.get("PartName").lstrip("/") for t in types if t.tag.endswith("Override")}
        for name in names:
            if name.rsplit(".", 1)[-1] not in defaults and name not in overrides:
                problems.append(f"{name} has no content type")
        for name in (n for n in names if n.endswith(".rels")):
            base = posixpath.dirname(posixpath.dirname(name))
            for rel in ElementTree.fromstring(package.read(name)):
                target = posixpath.normpath(posixpath.join(base, rel.get("Target"))).lstrip("/")
                if target not in names:
                    problems.append(f"{name}: {rel.get('Target')} is not in the package")
    return problems


def test_the_docs_example_documents_open_in_other_readers(leaves, tmp_path):
    """The documents the docs examples run on are sound files of their type,
    as this machine's other readers see them: a package's parts and links,
    a PDF's structure and pages, and the text each office reader finds."""
    documents = _docs_example_documents(leaves)
    assert {"input.docx", "report.docx", "workbook.xlsx", "book.xlsx", "deck.pptx", "report.pdf",
            "form.pdf"} <= set(documents)
    for rel, (media_type, data) in documents.items():
        assert len(data) < 8192, rel
        (tmp_path / rel).write_bytes(data)
        if rel.endswith(".pdf"):
            assert media_type == "application/pdf" and data.startswith(b"%PDF-")
        else:
            assert media_type.startswith("application/vnd.openxmlformats-officedocument."), rel
            assert not _package_problems(data), (rel, _package_problems(data))
    if shutil.which("qpdf"):
        for rel in ("report.pdf", "form.pdf"):
            run = subprocess.run(["qpdf", "--check", str(tmp_path / rel)], capture_output=True, text=True)
            assert run.returncode == 0 and "No syntax or stream encoding errors" in run.stdout, run.stdout + run.stderr
            fields = subprocess.run(["qpdf", "--json", "--json-key=acroform", str(tmp_path / rel)],
                                    capture_output=True, text=True)
            assert [f["fullname"] for f in json.loads(fields.stdout)["acroform"]["fields"]] == ["buyerName"]
    if shutil.which("pdftotext"):
        page = subprocess.run(["pdftotext", "-f", "2", "-l", "2", str(tmp_path / "report.pdf"), "-"],
                              capture_output=True, text=True)
        assert "Next quarter" in page.stdout and "Quarterly report" not in page.stdout
    office = shutil.which("soffice") or shutil.which("libreoffice")
    if office:
        for rel, to, shown in (("input.docx", "txt:Text", "Sales rose 12% on the quarter."),
                               ("book.xlsx", "csv", "2026-07,North,30,600,9000,2")):
            subprocess.run([office, "--headless", f"-env:UserInstallation=file://{tmp_path}/profile",
                            "--convert-to", to, "--outdir", str(tmp_path / "out"), str(tmp_path / rel)],
                           capture_output=True, timeout=120 * SLOWDOWN)
            converted = tmp_path / "out" / (rel.rsplit(".", 1)[0] + "." + to.split(":")[0])
            assert shown in converted.read_text(encoding="utf-8-sig"), rel
    # The Python readers, where this machine has them.
    peers = (("docx", "report.docx", lambda m, p: "\n".join(x.text for x in m.Document(p).paragraphs),
              "Sales rose 12% on the quarter."),
             ("openpyxl", "book.xlsx", lambda m, p: str(m.load_workbook(p)["Summary"]["F20"].value), "2"),
             ("pptx", "deck.pptx", lambda m, p: str(len(m.Presentation(p).slides)), "2"))
    for module, rel, read, shown in peers:
        try:
            reader = __import__(module)
        except ImportError:
            continue
        assert shown in read(reader, str(tmp_path / rel)), rel
