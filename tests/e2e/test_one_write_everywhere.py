"""Every catalog command that writes remotely, as the program lists them
(`schema --detail full`) against a stand-in that lists the seed catalog with
a listed default and a list of integers added to each write: after a lost answer
(HTTP 500 once the request is read), the same request from another folder,
with the default spelled out, or with an integer in it spelled as a string is the
same write and is not sent again; a different value is a new write."""

import copy
import json
import pathlib

import pytest

from test_gateway_calls import listing
from test_logistics_workflow import assistant  # noqa: F401  (fixtures)
from test_site_publish import project, site, zips  # noqa: F401
from test_static_contracts import Sellbox, _binary

SEED = pathlib.Path(__file__).parents[2] / "src" / "backend" / "kestrel" / "seed_tools.json"
DEFAULTED = {"reasonNote": {"type": "string", "default": "manual"}}
COUNTED = {"copies": {"type": "array", "items": {"type": "integer"}}}


def wrapper_of(schema):
    """The one object property a flattened tool's members live in, or None."""
    props = schema.get("properties", {})
    if len(props) == 1:
        (name, inner), = props.items()
        if inner.get("type") == "object" and inner.get("properties"):
            return name
    return None


def members(schema):
    wrapper = wrapper_of(schema)
    return schema["properties"][wrapper] if wrapper else schema


def with_extras(tool):
    tool = copy.deepcopy(tool)
    holder = members(tool.setdefault("inputSchema", {"type": "object", "properties": {}}))
    holder.setdefault("properties", {}).update(DEFAULTED, **COUNTED)
    return tool


TOOLS = [with_extras(t) for t in json.loads(SEED.read_text())["tools"]]
BY_CLI = {t["name"].replace("_", "-"): t for t in TOOLS}


def sample(prop, name):
    kind = prop.get("type")
    if kind in ("integer", "number"):
        return 11
    if kind == "boolean":
        return True
    if kind == "array":
        return [sample(prop.get("items", {"type": "string"}), name)]
    if kind == "object":
        return {k: sample(v, k) for k, v in prop.get("properties", {}).items() if k in prop.get("required", [])}
    return "v-" + name


def params_of(tool):
    holder = members(tool["inputSchema"])
    required = set(holder.get("required", []))
    out = {k: sample(v, k) for k, v in holder.get("properties", {}).items() if k in required}
    out["copies"] = [4]
    return out


def catalog_writes():
    """The paths of the remote writes of the command tree the stand-in's
    listing compiles to, read from the program's own list."""
    import tempfile
    from fake_gateway import FakeGateway
    gateway = FakeGateway()
    gateway.start()
    try:
        gateway.reply("GET", "/mcp/proxy/tools", 200, listing(TOOLS))
        sellbox = Sellbox(_binary(), pathlib.Path(tempfile.mkdtemp(prefix="writes-")))
        r = sellbox.run("schema", "ulvo", "--recursive", "--limit", "0", "--detail", "full", "--compact-output", "off",
                        "--format", "json",
                        env=gateway.env())
        doc = json.loads(r.stdout)
        nodes = (doc.get("data") or doc)["commands"]
    finally:
        gateway.stop()
    return {n["path"]: BY_CLI[n["name"]] for n in nodes
            if n.get("source_kind") == "dynamic" and n.get("mutating") and n["name"] in BY_CLI}


WRITES = catalog_writes()


def sends(gateway, tool):
    return [c for c in gateway.tool_calls() if c["name"] == tool["name"]]


@pytest.mark.parametrize("path", sorted(WRITES))
def test_one_request_however_spelled_or_placed_is_one_write(sellbox, gateway, tmp_path, path):
    tool = WRITES[path]
    gateway.reply("GET", "/mcp/proxy/tools", 200, listing(TOOLS))

    def answer(request):
        if request.json()["name"] == tool["name"]:
            return 500, {"success": False, "errorMsg": "upstream exploded"}
        return 200, {"success": True, "data": {"items": []}}

    gateway.reply("POST", "/mcp/proxy", 200, answer)
    argv = ["--format", "json", *path.split("."), "--yes", "--json-file"]

    def run(folder, params):
        folder.mkdir(parents=True, exist_ok=True)
        (folder / "params.json").write_text(json.dumps(params, ensure_ascii=False), encoding="utf-8")
        return sellbox.run(*argv, str(folder / "params.json"), env=gateway.env())

    params = params_of(tool)
    lost = run(tmp_path / "a", params)
    if not sends(gateway, tool):
        pytest.skip("the stand-in's sample values do not reach the gateway: " + lost.stdout[:300])
    assert lost.returncode == 11, lost.stdout + lost.stderr
    same = [("another folder", params), ("the default spelled out", dict(params, reasonNote="manual")),
            ("the integer as a string", dict(params, copies=["4"]))]
    for label, spelled in same:
        again = run(tmp_path / label.replace(" ", "-"), spelled)
        assert again.returncode == 11, (label, again.stdout + again.stderr)
        assert len(sends(gateway, tool)) == 1, label
    other = run(tmp_path / "other", dict(params, copies=[5]))
    assert other.returncode == 11, other.stdout + other.stderr
    assert len(sends(gateway, tool)) == 2


def lose(gateway, is_write):
    """The gateway's answer, except HTTP 500 (once the request is read) for
    each call `is_write` picks by its body."""
    answer = gateway._replies[("POST", "/mcp/proxy")][1]

    def replied(request):
        if is_write(request.json()):
            return 500, {"success": False, "errorMsg": "upstream exploded"}
        return answer(request) if callable(answer) else answer

    gateway.reply("POST", "/mcp/proxy", 200, replied)


def starts(gateway):
    return [c for c in gateway.tool_calls() if c["arguments"].get("apiName") == "logistics_start"]


def test_a_dispatched_write_answered_500_is_sent_once_and_claimed(sellbox, gateway, assistant):
    lose(gateway, lambda body: body["arguments"].get("apiName") == "logistics_start")
    argv = ["--format", "json", "ulvo", "logistics", "zel-logistics-util", "--yes", "--api-name", "logistics_start",
            "--params", '{"conversationId":"c-1","task":"ship boxes"}']
    lost = sellbox.run(*argv, env=gateway.env())
    assert lost.returncode == 11, lost.stdout + lost.stderr
    assert len(starts(gateway)) == 1
    again = sellbox.run(*argv, env=gateway.env())
    assert again.returncode == 11, again.stdout + again.stderr
    assert len(starts(gateway)) == 1
    # A read through the same tool is no write: it is answered, unclaimed.
    poll = sellbox.run("--format", "json", "ulvo", "logistics", "zel-logistics-util", "--api-name", "logistics_poll",
                       "--params", "{}", env=gateway.env())
    assert poll.returncode == 0, poll.stdout + poll.stderr


def publish_from_json(sellbox, gateway, folder):
    from test_claimed_writes import product_item
    folder.mkdir(parents=True, exist_ok=True)
    (folder / "product.json").write_text(product_item("A"), encoding="utf-8")
    return sellbox.run("--format", "json", "publishflow", "publish-from-json", "--input", str(folder / "product.json"),
                       env=gateway.env())


def new_publish_product(sellbox, gateway, folder, arguments):
    folder.mkdir(parents=True, exist_ok=True)
    (folder / "params.json").write_text(json.dumps(arguments, ensure_ascii=False), encoding="utf-8")
    return sellbox.run("--format", "json", "ulvo", "product", "new-publish-product", "--yes", "--json-file",
                       str(folder / "params.json"), env=gateway.env())


def publishes(gateway):
    return [c for c in gateway.tool_calls() if c["name"] == "new_publish_product"]


@pytest.mark.parametrize("first", ["workflow", "tool command"])
def test_the_publish_workflow_and_the_tool_command_sending_what_the_service_received_are_one_write(
        sellbox, gateway, tmp_path, first):
    from test_claimed_writes import CountingMarketplace
    CountingMarketplace(gateway)
    gateway.serve_tools(json.loads(SEED.read_text())["tools"])
    lose(gateway, lambda body: body["name"] == "new_publish_product")
    if first == "workflow":
        lost = publish_from_json(sellbox, gateway, tmp_path / "a")
        assert lost.returncode == 11, lost.stdout + lost.stderr
        again = new_publish_product(sellbox, gateway, tmp_path / "b", publishes(gateway)[0]["arguments"])
    else:
        # What the workflow sends, learnt from a run with a configuration
        # folder of its own.
        learnt = publish_from_json(sellbox, dict_env(gateway, SELLBOX_CONFIG_DIR=str(tmp_path / "other")),
                                   tmp_path / "learn")
        assert learnt.returncode == 11, learnt.stdout + learnt.stderr
        lost = new_publish_product(sellbox, gateway, tmp_path / "a", publishes(gateway)[0]["arguments"])
        assert lost.returncode == 11, lost.stdout + lost.stderr
        again = publish_from_json(sellbox, gateway, tmp_path / "b")
    assert again.returncode == 11, again.stdout + again.stderr
    assert len(publishes(gateway)) == (2 if first == "tool command" else 1)


class dict_env:
    """The gateway as `sellbox.run` reads it, with `extra` in its environment."""

    def __init__(self, gateway, **extra):
        self.gateway, self.extra = gateway, extra

    def env(self):
        return dict(self.gateway.env(), **self.extra)


def test_a_message_sent_again_with_a_fresh_chat_token_is_the_same_write(sellbox, gateway):
    """The token only lets the sender in: after a lost answer the same
    message with a new token, or with its receiver spelled as text inside
    the flattened request, is not sent again."""
    from test_write_claim_request import SEND, sends
    gateway.reply("GET", "/mcp/proxy/tools", 200, listing(_small_tools()))
    gateway.reply("POST", "/mcp/proxy", 500, {"success": False, "errorMsg": "upstream exploded"})
    lost = sellbox.run(*SEND, "--format", "json", env=gateway.env())
    assert lost.returncode == 11, lost.stdout + lost.stderr
    for argv in ([a if a != "tok" else "tok-2" for a in SEND],
                 [a if a != "[20056789]" else '["20056789"]' for a in SEND]):
        again = sellbox.run(*argv, "--format", "json", env=gateway.env())
        assert again.returncode == 11, again.stdout + again.stderr
    assert len(sends(gateway, "send_msg")) == 1


def _small_tools():
    from test_write_claim_request import FIXTURES, tools_of
    return tools_of(FIXTURES / "gateway_tools_small.json")


SUBMIT = "submit_product_diagnosis_optimize_task"


@pytest.mark.parametrize("rerun", ["another HOME, the same configuration folder", "after a second diagnose"])
def test_a_lost_optimisation_task_is_not_submitted_again_from_elsewhere(sellbox, gateway, tmp_path, rerun):
    """The submission's claim beside the product's state is not its only
    one: from another HOME sharing the configuration folder, or once a
    second diagnose has cleared the product's folder, the same task is not
    submitted again."""
    from test_optimize_apply import PRODUCT, Tools, run
    Tools(gateway)
    assert run(sellbox, gateway, "diagnose", "--productId", PRODUCT).returncode == 0
    lose(gateway, lambda body: body["name"] == SUBMIT)
    prepare = ["prepare", "--productId", PRODUCT, "--select", "1"]
    lost = run(sellbox, gateway, *prepare)
    assert lost.returncode == 11, lost.stdout + lost.stderr
    if rerun == "after a second diagnose":
        assert run(sellbox, gateway, "diagnose", "--productId", PRODUCT).returncode == 0
        again = run(sellbox, gateway, *prepare)
    else:
        home = tmp_path / "other-home"
        home.mkdir()
        env = dict(gateway.env(), HOME=str(home))
        assert sellbox.run("--format", "json", "optimizeflow", "diagnose", "--productId", PRODUCT,
                           env=env).returncode == 0
        again = sellbox.run("--format", "json", "optimizeflow", *prepare, env=env)
    assert again.returncode == 11, again.stdout + again.stderr
    assert json.loads(again.stdout)["error"]["reason"] == "remote_write_outcome_unknown"
    assert [c["name"] for c in gateway.tool_calls()].count(SUBMIT) == 1


def submit_path():
    return next(path for path, tool in WRITES.items() if tool["name"] == SUBMIT)


@pytest.mark.parametrize("first", ["workflow", "tool command"])
def test_the_optimisation_submit_and_the_tool_command_sending_what_the_service_received_are_one_write(
        sellbox, gateway, tmp_path, first):
    """`optimizeflow prepare` lost, then the catalog command with the
    arguments the service received (the listed default spelled out, the
    product id as a string), and the reverse: one submission."""
    from test_optimize_apply import PRODUCT, Tools, run
    Tools(gateway)
    gateway.reply("GET", "/mcp/proxy/tools", 200, listing(TOOLS))
    lose(gateway, lambda body: body["name"] == SUBMIT)
    prepare = ["prepare", "--productId", PRODUCT, "--select", "1"]

    def submits():
        return [c["arguments"] for c in gateway.tool_calls() if c["name"] == SUBMIT]

    def tool_command(received):
        spelled = dict(received, reasonNote="manual", productId=str(received["productId"]))
        (tmp_path / "params.json").write_text(json.dumps(spelled, ensure_ascii=False), encoding="utf-8")
        return sellbox.run("--format", "json", *submit_path().split("."), "--yes", "--json-file",
                           str(tmp_path / "params.json"), env=gateway.env())

    if first == "workflow":
        assert run(sellbox, gateway, "diagnose", "--productId", PRODUCT).returncode == 0
        lost = run(sellbox, gateway, *prepare)
        assert lost.returncode == 11, lost.stdout + lost.stderr
        again = tool_command(submits()[0])
    else:
        # What prepare sends, learnt from a run with a store of its own.
        scratch = tmp_path / "scratch"
        env = dict(gateway.env(), HOME=str(scratch / "home"), SELLBOX_CONFIG_DIR=str(scratch / "config"))
        (scratch / "home").mkdir(parents=True)
        assert sellbox.run("--format", "json", "optimizeflow", "diagnose", "--productId", PRODUCT,
                           env=env).returncode == 0
        assert sellbox.run("--format", "json", "optimizeflow", *prepare, env=env).returncode == 11
        lost = tool_command(submits()[0])
        assert lost.returncode == 11, lost.stdout + lost.stderr
        assert run(sellbox, gateway, "diagnose", "--productId", PRODUCT).returncode == 0
        again = run(sellbox, gateway, *prepare)
    assert again.returncode == 11, again.stdout + again.stderr
    assert json.loads(again.stdout)["error"]["reason"] == "remote_write_outcome_unknown"
    assert len(submits()) == (1 if first == "workflow" else 2)


def test_a_lost_site_publish_is_not_published_again_from_a_copy_of_the_project(request, tmp_path):
    import shutil
    from test_site_publish import obx_store
    site, project = request.getfixturevalue("site"), request.getfixturevalue("project")
    project.build_writes({"index.html": "<p>one</p>"})
    published = []
    obx_store(site, request.getfixturevalue("zips"), published=published)
    lose(site.gateway, lambda body: body["name"] == "ai_minisite_dezazazuz_publish_page")
    lost = project.publish()
    assert lost.returncode == 11, lost.stdout + lost.stderr
    copy = tmp_path / "copy" / "shop"
    shutil.copytree(project.dir, copy, symlinks=True,
                    ignore=shutil.ignore_patterns(".site-publish-*", ".tarvo"))
    again = site.run("site-publish", "--cwd", str(copy), "--publish-type", "all", env=project.env)
    assert again.returncode == 11, again.stdout + again.stderr
    assert json.loads(again.stdout)["error"]["reason"] == "remote_write_outcome_unknown"
    sent = [name for name, _ in site.calls() if name == "ai_minisite_dezazazuz_publish_page"]
    assert len(sent) == 1 and published == []


# What the workflow sends to start the task "ship boxes" outside a conversation.
START = {"apiName": "logistics_start", "params": '{"task_input":"ship boxes"}'}


def workflow_start(sellbox, gateway, state):
    return sellbox.run("workflow", "logistics", "start", "ship", "boxes", "--state-dir", str(state), "--format",
                       "json", env=gateway.env())


@pytest.mark.parametrize("spelled", ["as received", "the listed default spelled out"])
@pytest.mark.parametrize("first", ["workflow", "tool command"])
def test_the_logistics_workflow_and_the_tool_command_are_one_start(sellbox, gateway, assistant, tmp_path, first,
                                                                  spelled):
    """The workflow's start lost, then the tool command with the arguments
    the service received (a default the listing gives spelled out), and the
    reverse; then the workflow from another state folder: one start."""
    from test_logistics_workflow import LOGISTICS_TOOL
    lose(gateway, lambda body: body["arguments"].get("apiName") == "logistics_start")
    tool_command = ["--format", "json", "ulvo", "logistics", "zel-logistics-util", "--yes", "--api-name",
                    START["apiName"], "--params", START["params"]]
    if spelled != "as received":
        gateway.serve_tools([with_extras(LOGISTICS_TOOL)])
        tool_command += ["--reason-note", "manual"]
    if first == "workflow":
        lost = workflow_start(sellbox, gateway, tmp_path / "a")
        assert lost.returncode == 11, lost.stdout + lost.stderr
        assert [c["arguments"] for c in starts(gateway)] == [START]
        again = sellbox.run(*tool_command, env=gateway.env())
    else:
        lost = sellbox.run(*tool_command, env=gateway.env())
        assert lost.returncode == 11, lost.stdout + lost.stderr
        again = workflow_start(sellbox, gateway, tmp_path / "a")
    assert again.returncode == 11, again.stdout + again.stderr
    elsewhere = workflow_start(sellbox, gateway, tmp_path / "b")
    assert elsewhere.returncode == 11, elsewhere.stdout + elsewhere.stderr
    assert len(starts(gateway)) == 1


def test_the_dispatching_tool_declares_what_a_write_ends_with(sellbox, gateway, assistant):
    r = sellbox.run("schema", "ulvo.logistics.zel-logistics-util", "--detail", "full", "--format", "json",
                    env=gateway.env())
    doc = json.loads(r.stdout)
    declared = {(e["code"], e["reason"]) for e in (doc.get("data") or doc)["exit_codes"]}
    assert {(11, "remote_write_outcome_unknown"), (30, "remote_write_in_progress")} <= declared, declared


@pytest.mark.parametrize("first", ["workflow", "tool command"])
def test_the_chat_send_and_the_tool_command_sending_what_the_service_received_are_one_write(
        sellbox, gateway, tmp_path, first):
    """A reply sent by `send-message` with its answer lost, then `send-msg`
    with the arguments the service received (its chat token and the defaults
    the program adds included), and the reverse: one send."""
    from test_chat_reply_road import SEND, ReplyFake, Road
    road = Road(sellbox, ReplyFake(gateway), tmp_path)
    try:
        conversation = road.ids[0]
        reply = road.reply_file(conversation, "Hello buyer")

        def tool_command(folder, arguments):
            folder.mkdir(parents=True, exist_ok=True)
            (folder / "params.json").write_text(json.dumps(arguments, ensure_ascii=False), encoding="utf-8")
            return sellbox.run("--format", "json", "ulvo", "qk", "send-msg", "--yes", "--json-file",
                               str(folder / "params.json"), env=gateway.env())

        def sent():
            return [c for c in gateway.tool_calls() if c["name"] == SEND]

        if first == "workflow":
            road.fake.send_replies.append((500, {"success": False, "errorMsg": "boom"}))
            lost = road.send_one(conversation, reply, "--yes")
            assert lost.returncode == 11, lost.stdout + lost.stderr
            again = tool_command(tmp_path / "b", sent()[0]["arguments"])
        else:
            # What the workflow sends, learnt from a run with a configuration
            # folder of its own.
            learnt = road.send_one(conversation, reply, "--yes", env={"SELLBOX_CONFIG_DIR": str(tmp_path / "other")})
            assert learnt.returncode == 0, learnt.stdout + learnt.stderr
            road.fake.send_replies.append((500, {"success": False, "errorMsg": "boom"}))
            lost = tool_command(tmp_path / "a", sent()[0]["arguments"])
            assert lost.returncode == 11, lost.stdout + lost.stderr
            again = road.send_one(conversation, reply, "--yes")
        assert again.returncode == 11, again.stdout + again.stderr
        assert len(sent()) == (2 if first == "tool command" else 1)
    finally:
        road.fake.release()


@pytest.mark.parametrize("first", ["workflow", "tool command"])
def test_the_reception_save_and_the_tool_command_sending_what_the_service_received_are_one_write(
        sellbox, gateway, tmp_path, first):
    """A reception strategy save lost (HTTP 500 once read, and no list to
    settle it by), then `save-reception-strategy` with the arguments the
    service received, and the reverse: one save. A download settles both
    claims, and the save may then be made again."""
    import subprocess
    from test_chat_reception import GROUP, OnlineStore
    store = OnlineStore()
    gateway.serve_tools([])

    def answer(request):
        if request.json()["name"] == "save_reception_strategy" and store.save_fails:
            return 500, {"success": False, "errorMsg": "upstream exploded"}
        return 200, store.answer(request)

    gateway.reply("POST", "/mcp/proxy", 200, answer)
    root = tmp_path / "delivery"
    root.mkdir()
    draft = root / "new.md"
    draft.write_text("---\nname: Returns\ndescription: Return policy\n---\nSend it back\n")

    def workflow(*args, cwd=root, **env):
        return subprocess.run([str(sellbox.binary), *GROUP, *args], env=dict(sellbox.env, **gateway.env(), **env),
                              cwd=cwd, capture_output=True, text=True, timeout=120)

    def save(**kw):
        return workflow("save", str(draft), "--yes", **kw)

    def tool_command(arguments):
        (tmp_path / "params.json").write_text(json.dumps(arguments, ensure_ascii=False), encoding="utf-8")
        return sellbox.run("--format", "json", "ulvo", "qk", "save-reception-strategy", "--yes", "--json-file",
                           str(tmp_path / "params.json"), env=gateway.env())

    def saves():
        return [c for c in gateway.tool_calls() if c["name"] == "save_reception_strategy"]

    if first == "workflow":
        store.save_fails, store.list_failures = True, 3
        lost = save()
        assert lost.returncode == 11, lost.stdout + lost.stderr
        again = tool_command(saves()[0]["arguments"])
    else:
        # What the workflow sends, learnt from a run with a configuration
        # folder of its own.
        (tmp_path / "other").mkdir()
        learnt = save(cwd=tmp_path / "other", SELLBOX_CONFIG_DIR=str(tmp_path / "other" / "config"))
        assert learnt.returncode == 0, learnt.stdout + learnt.stderr
        store.save_fails = True
        lost = tool_command(saves()[0]["arguments"])
        assert lost.returncode == 11, lost.stdout + lost.stderr
        again = save()
    assert again.returncode == 11, again.stdout + again.stderr
    assert len(saves()) == (2 if first == "tool command" else 1)
    if first == "workflow":
        store.save_fails = False
        assert workflow("download").returncode == 0
        made = save()
        assert made.returncode == 0, made.stdout + made.stderr
        assert len(saves()) == 2


def test_a_lost_draft_write_is_not_written_again_after_a_second_diagnose(sellbox, gateway):
    """apply's draft write answered 500 once read; a second diagnose clears
    the product's folder (its claims with it), and the same task prepared and
    applied again does not write that draft group a second time."""
    from test_optimize_apply import PRODUCT, Tools, done, run
    Tools(gateway, query_product_diagnosis_optimize_result=done())
    lose(gateway, lambda body: body["name"] == "product_edit_draft_trade")

    def road():
        assert run(sellbox, gateway, "diagnose", "--productId", PRODUCT).returncode == 0
        assert run(sellbox, gateway, "prepare", "--productId", PRODUCT, "--select", "1").returncode == 0
        return run(sellbox, gateway, "apply", "--productId", PRODUCT)

    first = road()
    assert first.returncode != 0 or json.loads(first.stdout)["data"]["status"] != "applied", first.stdout
    again = road()
    trades = [c for c in gateway.tool_calls() if c["name"] == "product_edit_draft_trade"]
    assert len(trades) == 1, again.stdout + again.stderr
    assert "write-claims" in again.stdout, again.stdout


# What the workflow sends to cancel the task "t-1" without a reason.
CANCEL = {"apiName": "logistics_cancel", "params": '{"session_id":"t-1","reason":"user cancel"}'}


def cancels(gateway):
    return [c for c in gateway.tool_calls() if c["arguments"].get("apiName") == "logistics_cancel"]


@pytest.mark.parametrize("first", ["workflow", "tool command"])
def test_the_logistics_cancel_and_the_tool_command_are_one_cancel(sellbox, gateway, assistant, tmp_path, first):
    """The workflow's cancel lost, then the tool command with the arguments
    the service received, and the reverse; then the workflow from another
    state folder: one cancel."""
    lose(gateway, lambda body: body["arguments"].get("apiName") == "logistics_cancel")

    def workflow(state):
        return sellbox.run("workflow", "logistics", "cancel", "t-1", "--state-dir", str(state), "--format", "json",
                           env=gateway.env())

    tool_command = ["--format", "json", "ulvo", "logistics", "zel-logistics-util", "--yes", "--api-name",
                    CANCEL["apiName"], "--params", CANCEL["params"]]
    if first == "workflow":
        lost = workflow(tmp_path / "a")
        assert lost.returncode == 11, lost.stdout + lost.stderr
        assert [c["arguments"] for c in cancels(gateway)] == [CANCEL]
        again = sellbox.run(*tool_command, env=gateway.env())
    else:
        lost = sellbox.run(*tool_command, env=gateway.env())
        assert lost.returncode == 11, lost.stdout + lost.stderr
        again = workflow(tmp_path / "a")
    assert again.returncode == 11, again.stdout + again.stderr
    elsewhere = workflow(tmp_path / "b")
    assert elsewhere.returncode == 11, elsewhere.stdout + elsewhere.stderr
    assert len(cancels(gateway)) == 1
