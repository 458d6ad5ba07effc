"""`sellbox workflow chat-analysis prepare-reply-context` against the fake
gateway: shared enrichment calls sealed into reply_context.json and
reply_context.md, a failing call retried once into a partial success, and
bad inputs refused before any remote call or file write."""

import json
import os
import stat

import pytest

from chat_reply_support import FILTER, SELLER, sha, write_rendered_selection
from e2e_support import ok_data

PATH = ["workflow", "chat-analysis", "prepare-reply-context"]
TOOLS = {"get_seller_basic_info": "seller", "get_buyer_basic_info": "buyer", "get_product_detail": "product",
         "query_seller_knowledge": "knowledge", "get_communication_chatToken": "chat"}


def write_batch(root, conversations, request_items):
    """A rendered selection and the agent's request, laid out as the earlier
    commands of the road leave them."""
    filter_root, selection_bytes, rendered = write_rendered_selection(root, conversations)
    request_file = filter_root / ".runtime" / "chat-analysis" / "prepare_reply_context.json"
    request_file.write_text(json.dumps({"schemaVersion": "chat-analysis-reply-context-request/v1",
                                        "items": request_items}))
    return {"--message-file": str(filter_root / "seller_reply" / "reply_messages.md"),
            "--message-sha256": sha(rendered), "--selection-token": sha(selection_bytes),
            "--request-file": str(request_file)}

CONVERSATIONS = [
    {"conversationId": "c1", "contactZelId": "11", "contactName": "Ann"},
    {"conversationId": "c2", "contactZelId": "11", "contactName": "Ann"},
    {"conversationId": "c3", "contactZelId": "22", "contactName": "Bo", "country": "DE"},
]
# Not in the rendered order: the targets follow the request.
REQUEST = [
    {"conversationId": "c3", "prodId": "P9", "knowledgeQuery": "Is there a discount?"},
    {"conversationId": "c1"},
    {"conversationId": "c2", "knowledgeQuery": " MOQ? "},
]


class Tools:
    """Answers the enrichment tools; `fail` maps a tool to how many of its
    first calls fail (None: every call)."""

    def __init__(self, fail=None):
        self.fail = dict(fail or {})
        self.seen = []

    def __call__(self, request):
        call = request.json()
        name, args = call["name"], call.get("arguments") or {}
        args = args.get("request", args) if isinstance(args, dict) else args
        self.seen.append((name, args))
        left = self.fail.get(name, 0)
        if left is None or left > 0:
            if left:
                self.fail[name] = left - 1
            return {"success": False, "errorMsg": f"{TOOLS[name]} service unavailable"}
        if name == "get_communication_chatToken":
            return {"success": True, "data": {"chatToken": "tok", "chatLink": f"https://chat/{args['targetZelId']}"}}
        return {"success": True, "data": {"tool": TOOLS[name], "args": args}}

    def names(self):
        return sorted(name for name, _ in self.seen)


def run(sellbox, gateway, args, mode, tools):
    gateway.serve_tools([])
    gateway.reply("POST", "/mcp/proxy", 200, tools)
    flat = [x for pair in args.items() for x in pair]
    return sellbox.run(*PATH, *flat, "--delivery-mode", mode, env=gateway.env())


def data(r):
    assert r.returncode == 0, r.stdout + r.stderr
    out = json.loads(r.stdout)
    return out.get("data", out)


def test_preview_run_shares_calls_and_seals_both_files(sellbox, gateway, tmp_path):
    args = write_batch(tmp_path, CONVERSATIONS, REQUEST)
    args["--message-sha256"] = args["--message-sha256"].removeprefix("sha256:")  # the bare form is accepted
    tools = Tools()
    out = data(run(sellbox, gateway, args, " preview ", tools))

    filter_root = tmp_path / "sessions" / FILTER
    md = filter_root / "seller_reply" / "reply_context.md"
    assert (out["status"], out["deliveryMode"], out["itemCount"], out["eligibleCount"], out["failureCount"],
            out["sendEligible"], out["retryTaskCount"], out["chatLinkCallCount"]) == \
        ("completed", "preview", 3, 3, 0, True, 0, 2)
    assert out["model_context_file"] == str(md) and out["message_file"] == args["--message-file"]
    assert out["model_context_artifact"] == {"bytes": md.stat().st_size, "sha256": sha(md.read_bytes())}
    assert "reply_context.json" not in json.dumps(out)

    # One seller call, a buyer call per (buyer, product), one product, two
    # questions, a chat link per buyer.
    assert tools.names() == sorted(["get_seller_basic_info", "get_buyer_basic_info", "get_buyer_basic_info",
                                    "get_product_detail", "query_seller_knowledge", "query_seller_knowledge",
                                    "get_communication_chatToken", "get_communication_chatToken"])
    args_of = {(n, json.dumps(a, sort_keys=True)) for n, a in tools.seen}
    assert ("get_product_detail", json.dumps({"buyer_country_code": "DE", "prod_id": "P9"}, sort_keys=True)) in args_of
    assert ("query_seller_knowledge", json.dumps({"query": "MOQ?"})) in args_of

    path = filter_root / ".runtime" / "chat-analysis" / "reply_context.json"
    raw = path.read_bytes()
    assert raw.endswith(b"}\n") and raw.startswith(b'{\n  "schemaVersion"')
    assert stat.S_IMODE(os.stat(path).st_mode) == 0o600 and stat.S_IMODE(os.stat(md).st_mode) == 0o600
    ctx = json.loads(raw)
    assert (ctx["schemaVersion"], ctx["filterId"], ctx["currentSellerZelId"], ctx["status"]) == \
        ("chat-analysis-prepared-reply-context/v1", FILTER, SELLER, "completed")
    assert "contextMode" not in ctx and "enrichmentSkipped" not in ctx
    assert ctx["messageArtifact"] == {"bytes": os.path.getsize(args["--message-file"]),
                                      "sha256": sha(open(args["--message-file"], "rb").read())}
    assert ctx["modelContextArtifact"] == out["model_context_artifact"]
    assert ctx["generatedAt"].endswith("+08:00")
    assert [i["conversationId"] for i in ctx["items"]] == ["c3", "c1", "c2"]
    c3, c1, c2 = ctx["items"]
    assert (c3["buyerCountryCode"], c3["buyerCountrySource"], c3["countrySensitiveClaimsAllowed"]) == \
        ("DE", "selection", True)
    assert sorted(c3["sources"]) == ["buyerBasic", "chatLink", "knowledge", "product"]
    assert c3["sources"]["chatLink"]["data"] == {"chatLink": "https://chat/22"}
    assert sorted(c1["sources"]) == ["buyerBasic", "chatLink"] and "buyerCountryCode" not in c1
    assert c2["knowledgeQuery"] == "MOQ?" and all(i["directSendEligible"] for i in ctx["items"])


def test_a_failing_call_is_retried_once_and_the_run_is_partial(sellbox, gateway, tmp_path):
    args = write_batch(tmp_path, CONVERSATIONS, REQUEST)
    tools = Tools(fail={"get_product_detail": 1, "query_seller_knowledge": None})
    out = data(run(sellbox, gateway, args, "preview", tools))
    # The product answers on its retry; both questions fail twice.
    assert (out["status"], out["retryTaskCount"], out["failureCount"], out["eligibleCount"], out["sendEligible"]) == \
        ("partial_success", 3, 2, 3, True)
    assert tools.names().count("get_product_detail") == 2 and tools.names().count("query_seller_knowledge") == 4
    ctx = json.loads((tmp_path / "sessions" / FILTER / ".runtime" / "chat-analysis" / "reply_context.json").read_text())
    c3 = ctx["items"][0]
    assert c3["sources"]["product"]["status"] == "completed"
    knowledge = c3["sources"]["knowledge"]
    assert set(knowledge) == {"status", "error"} and knowledge["status"] == "failed" and knowledge["error"]
    md = (tmp_path / "sessions" / FILTER / "seller_reply" / "reply_context.md").read_text()
    assert "Unavailable enrichment: `knowledge`" in md


def test_direct_send_with_a_failed_seller_call_leaves_every_target_incomplete(sellbox, gateway, tmp_path):
    args = write_batch(tmp_path, CONVERSATIONS, REQUEST)
    tools = Tools(fail={"get_seller_basic_info": None})
    out = data(run(sellbox, gateway, args, "direct_send", tools))
    assert (out["status"], out["itemCount"], out["failureCount"], out["eligibleCount"], out["retryTaskCount"],
            out["chatLinkCallCount"]) == ("partial_success", 3, 3, 3, 1, 0)
    assert "get_communication_chatToken" not in tools.names()
    ctx = json.loads((tmp_path / "sessions" / FILTER / ".runtime" / "chat-analysis" / "reply_context.json").read_text())
    assert ctx["deliveryMode"] == "direct_send" and ctx["sellerBasic"]["status"] == "failed"


def _change(args, tmp_path, key):
    """Mutations of a good batch, each refused before anything remote."""
    if key == "mode":
        return args, "bogus"
    args = dict(args)
    if key == "sha-upper":
        args["--message-sha256"] = args["--message-sha256"].upper().replace("SHA256:", "sha256:")
    elif key == "sha-other":
        args["--message-sha256"] = "sha256:" + "a" * 64
    elif key == "token":
        args["--selection-token"] = "sha256:" + "b" * 64
    elif key == "request-path":
        other = tmp_path / "prepare_reply_context.json"
        other.write_text(open(args["--request-file"]).read())
        args["--request-file"] = str(other)
    elif key == "request-missing-one":
        with open(args["--request-file"], "w") as f:
            json.dump({"schemaVersion": "chat-analysis-reply-context-request/v1", "items": REQUEST[:2]}, f)
    elif key == "request-relative":
        args["--request-file"] = os.path.relpath(args["--request-file"], tmp_path)
    elif key == "message-relative":
        args["--message-file"] = os.path.relpath(args["--message-file"], tmp_path)
    elif key == "message-path":
        args["--message-file"] = args["--message-file"].replace("seller_reply", "elsewhere")
    return args, "preview"


@pytest.mark.parametrize("key,reason,message", [
    ("mode", "invalid_parameter_value", "--delivery-mode must be preview or direct_send"),
    ("sha-upper", "invalid_content", "--message-sha256 must be sha256:<64-character lowercase hex>"),
    ("sha-other", "invalid_content", "--message-sha256 does not match the exact file bytes"),
    ("token", "invalid_parameter_value", "--selection-token does not match the exact selection conversation bytes"),
    ("request-path", "invalid_content", "--request-file must be the absolute path "),
    ("request-relative", "invalid_content", "a relative path"),
    ("message-relative", "invalid_content", "a relative path: pass the message_file"),
    ("request-missing-one", "invalid_content",
     "prepare_reply_context.json must contain exactly every rendered conversation"),
    ("message-path", "invalid_content",
     "--message-file must be an absolute sessions/<filterId>/seller_reply/reply_messages.md path"),
])
def test_bad_inputs_are_refused_before_any_call_or_write(sellbox, gateway, tmp_path, key, reason, message):
    args, mode = _change(write_batch(tmp_path, CONVERSATIONS, REQUEST), tmp_path, key)
    r = run(sellbox, gateway, args, mode, Tools())
    assert r.returncode != 0, r.stdout
    err = json.loads(r.stdout)["error"]
    assert err["reason"] == reason and message in err["message"], err
    assert gateway.received("POST", "/mcp/proxy") == []
    filter_root = tmp_path / "sessions" / FILTER
    assert not (filter_root / "seller_reply" / "reply_context.md").exists()
    assert not (filter_root / ".runtime" / "chat-analysis" / "reply_context.json").exists()


def described_request(sellbox):
    node = ok_data(sellbox.run("schema", ".".join(PATH), "--detail", "full"))
    described = node["input_files"]["request-file"]
    assert described["format"] == "json" and "prepare_reply_context.json" in described["description"]
    return described["schema"]["example"]


def test_the_request_written_from_its_schema_example_runs(sellbox, gateway, tmp_path):
    example = described_request(sellbox)
    conversations = [{"conversationId": i["conversationId"], "contactZelId": "11", "contactName": "Ann"}
                     for i in example["items"]]
    args = write_batch(tmp_path, conversations, [])
    with open(args["--request-file"], "w", encoding="utf-8") as f:
        json.dump(example, f)
    out = data(run(sellbox, gateway, args, "preview", Tools()))
    assert (out["status"], out["itemCount"]) == ("completed", len(example["items"]))


@pytest.mark.parametrize("change,named", [
    (lambda d: d.update(schemaVersion="v2"), 'schemaVersion must be "chat-analysis-reply-context-request/v1", found "v2"'),
    (lambda d: d.update(keywords=["x"]), 'unknown field "keywords" (expected only schemaVersion, items)'),
    (lambda d: d["items"][0].update(prodId=7), "items[0].prodId must be a string, found number"),
    (lambda d: d["items"][0].update(note="x"), 'items[0]: unknown field "note"'),
    (lambda d: d["items"][0].update(conversationId=" "), "items[0].conversationId must be a rendered conversationId"),
    (lambda d: d["items"].append({"conversationId": "c9"}), 'items lack [] and name ["c9"] that were not rendered'),
])
def test_a_refused_request_names_the_field_and_what_it_must_hold(sellbox, gateway, tmp_path, change, named):
    example = described_request(sellbox)
    conversations = [{"conversationId": i["conversationId"], "contactZelId": "11", "contactName": "Ann"}
                     for i in example["items"]]
    args = write_batch(tmp_path, conversations, [])
    change(example)
    with open(args["--request-file"], "w", encoding="utf-8") as f:
        json.dump(example, f)
    r = run(sellbox, gateway, args, "preview", Tools())
    assert r.returncode == 30, r.stdout + r.stderr
    err = json.loads(r.stdout)["error"]
    assert named in err["message"], err
    if "schema is invalid" in err["message"]:
        assert "input_files.request-file" in err["next_action"], err
    assert gateway.received("POST", "/mcp/proxy") == []
