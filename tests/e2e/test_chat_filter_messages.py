"""filter-messages end to end: intent-mode runs on fetched filter files and on
a Ready dataset from a blocking run against the messenger fake, re-runs with
the same and with other conditions, parameter files, refusals, and the lock
of a filters directory held by a live process."""

import datetime
import json
import time
import os
import pathlib
import subprocess

import pytest

from e2e_support import SLOWDOWN, error_with as refused
from messenger_fake import today

CA = ("workflow", "chat-analysis")
FM = (*CA, "filter-messages")
D1 = today() - datetime.timedelta(days=1)
FILTERS = pathlib.Path("sessions/abcd1234/filters")


def call(sellbox, *args, cwd, env=None):
    full = dict(sellbox.env)
    full.update(env or {})
    return subprocess.run([str(sellbox.binary), *args], env=full, cwd=cwd, capture_output=True, text=True,
                          timeout=120 * SLOWDOWN, input="")


def ok(r):
    assert r.returncode == 0, r.stdout + r.stderr
    p = json.loads(r.stdout)
    assert p["success"] is True, p
    return p


def write(path, doc):
    path.parent.mkdir(parents=True, exist_ok=True)
    path.write_text(json.dumps(doc, ensure_ascii=False))


@pytest.fixture
def fetched(tmp_path):
    """A conversation-filter result with collected messages: c1 asks for a
    price, c2 only hears one from the seller, c3 asks for a sample in Spanish."""
    work = tmp_path / "work"
    write(work / FILTERS / "conversations_convfilter_country.json", {
        "meta": {"filter_id": "abcd1234", "scope": "abcd1234"},
        "conversations": [{"conversationId": c, "contactName": c.upper()} for c in ("c1", "c2", "c3")]})
    write(work / FILTERS / "messages_convfilter_country.json", {
        "meta": {"filter_id": "abcd1234", "totalInputConversations": 3, "totalConversationsWithMessages": 3},
        "conversations": [
            {"conversationId": "c1", "messages": [{"from": "buyer", "text": "What is the PRICE for 500 pcs?"}]},
            {"conversationId": "c2", "messages": [{"from": "seller", "text": "our price is 5 USD"}]},
            {"conversationId": "c3", "messages": [{"from": "customer", "text": "¿Pueden enviar una muestra?"}]}]})
    return work


MESSAGES = str(FILTERS / "messages_convfilter_country.json")


def test_intent_run_on_fetched_files_and_reruns(sellbox, fetched):
    args = (*FM, "--message-file", MESSAGES, "--behavior-id", "price_inquiry", "--filter-description", "price")
    first = ok(call(sellbox, *args, "--compact-output", "off", cwd=fetched))
    data = first.get("data", first)
    out = fetched / FILTERS
    assert data["filter_id"] == "abcd1234"
    assert data["output_file"] == str(out / "conversations_msgfilter_price_inquiry.json")
    assert [m["conversationId"] for m in data["matches"]] == ["c1"]
    assert data["matches"][0]["matchedKeywords"] == ["price_inquiry"]
    assert (data["source_conversation_count"], data["matched_conversation_count"]) == (3, 1)
    for name in ("conversations_msgfilter_price_inquiry.json", "conversations_msgfilter_price_inquiry.compact.md",
                 "messages_msgfilter_price_inquiry.json", "messages_msgfilter_price_inquiry.compact.md"):
        assert (out / name).is_file(), name
    assert not (out / ".message-filter.lock").exists()
    conversations = json.loads((out / "conversations_msgfilter_price_inquiry.json").read_text())
    assert conversations["count"] == 1 and conversations["meta"]["messageFilter"]["catalogVersion"] == "1"
    messages = json.loads((out / "messages_msgfilter_price_inquiry.json").read_text())
    assert messages["meta"]["totalMessages"] == 1

    # The same conditions rewrite the result; another description is refused.
    before = (out / "conversations_msgfilter_price_inquiry.json").read_bytes()
    ok(call(sellbox, *args, cwd=fetched))
    assert (out / "conversations_msgfilter_price_inquiry.json").read_bytes() == before
    r = call(sellbox, *FM, "--message-file", MESSAGES, "--behavior-id", "price_inquiry", "--filter-description",
             "other", cwd=fetched)
    refused(r, 30, "invalid_parameter_value", "message_filter_output_config_mismatch")
    # Another behaviour is another result: one per filters directory.
    r = call(sellbox, *FM, "--message-file", MESSAGES, "--behavior-category", "sample", "--filter-description",
             "price", cwd=fetched)
    refused(r, 30, "invalid_parameter_value", "message_filter_output_conflict")
    assert not (out / "conversations_msgfilter_sample.json").exists()


def test_category_run_matches_other_locales_and_chains(sellbox, fetched):
    p = ok(call(sellbox, *FM, "--message-file", MESSAGES, "--behavior-category", "sample", "--filter-description",
                "sample seekers", "--compact-output", "off", cwd=fetched))
    data = p.get("data", p)
    assert [m["conversationId"] for m in data["matches"]] == ["c3"]
    assert data["behavior_ids"] is None and data["behavior_categories"] == ["sample"]
    # A message-filter result feeds the next filter, which gets a filter ID of its own.
    nxt = pathlib.Path(data["message_file"]).relative_to(fetched)
    q = ok(call(sellbox, *FM, "--message-file", str(nxt), "--behavior-id", "sample_request",
                "--filter-description", "again", "--compact-output", "off", cwd=fetched))
    chained = q.get("data", q)
    assert chained["filter_id"] not in (data["filter_id"], "abcd1234")
    meta = json.loads(pathlib.Path(chained["output_file"]).read_text())["meta"]
    assert (meta["sourceScope"], meta["scope"], meta["filter_id"]) == (
        data["filter_id"], chained["filter_id"], chained["filter_id"])


@pytest.mark.parametrize("extra,code,reason,subreason", [
    (("--behavior-id", "price_inquiry", "--keyword", "price"), 30, "invalid_parameter_value",
     "message_filter_mode_conflict"),
    (("--behavior-id", "Price_Inquiry"), 30, "invalid_parameter_value", "message_filter_intent_invalid"),
    (("--behavior-id", "price_inquiry", "--behavior-match-mode", "both"), 30, "invalid_parameter_value",
     "message_filter_intent_invalid"),
    ((), 30, "invalid_parameter_value", "message_filter_intent_required"),
    (("--behavior-id", "price_inquiry", "--conversation-file", "x.json"), 30, "invalid_parameter_value",
     "ready_manifest_required"),
    (("--behavior-id", "price_inquiry", "--ready-token", "sha256:00"), 33, "missing_required_parameter", None),
])
def test_flag_refusals_write_nothing(sellbox, fetched, extra, code, reason, subreason):
    r = call(sellbox, *FM, "--message-file", MESSAGES, "--filter-description", "d", *extra, cwd=fetched)
    refused(r, code, reason, subreason)
    assert sorted(p.name for p in (fetched / FILTERS).iterdir()) == [
        "conversations_convfilter_country.json", "messages_convfilter_country.json"]


def test_parameter_files_precedence_and_unknown_keys(sellbox, fetched, tmp_path):
    params = fetched / "params.json"
    write(params, {"message-file": MESSAGES, "filter-description": "from file", "behavior-id": ["price_inquiry"]})
    # --json-file values beat flags ...
    p = ok(call(sellbox, *FM, "--json-file", str(params), "--filter-description", "flag", "--compact-output", "off",
                cwd=fetched))
    out = json.loads(pathlib.Path(p.get("data", p)["output_file"]).read_text())
    assert out["meta"]["filterDescription"] == "from file"
    # ... flags beat --params-file values: the flag's description differs, so
    # the re-run meets the stored conditions and is refused.
    r = call(sellbox, *FM, "--params-file", str(params), "--filter-description", "flag", cwd=fetched)
    refused(r, 30, "invalid_parameter_value", "message_filter_output_config_mismatch")
    # The hidden keyword flags have no file key.
    write(params, {"message-file": MESSAGES, "filter-description": "x", "keyword": ["price"], "sender": "buyer"})
    r = call(sellbox, *FM, "--json-file", str(params), cwd=fetched)
    refused(r, 35, "unknown_parameter", "unknown_params_file_key", "keyword, sender")


def test_live_lock_refuses_and_leaves_it_alone(sellbox, fetched):
    lock = fetched / FILTERS / ".message-filter.lock"
    lock.mkdir()
    token = f"1-{os.getpid()}-{'0' * 32}"
    (lock / f"{token}.json").write_text(json.dumps(
        {"schema": "chat_analysis_message_filter_lock_v2", "ownerToken": token, "pid": os.getpid(),
         "createdAt": time.strftime("%Y-%m-%dT%H:%M:%SZ", time.gmtime())}))
    r = call(sellbox, *FM, "--message-file", MESSAGES, "--behavior-id", "price_inquiry", "--filter-description", "d",
             cwd=fetched)
    refused(r, 70, "message_filter_locked", "message_filter_lock_active")
    assert [p.name for p in lock.iterdir()] == [f"{token}.json"]
    assert not (fetched / FILTERS / "conversations_msgfilter_price_inquiry.json").exists()


# --- Ready input ------------------------------------------------------------

def _ready(sellbox, messenger, work, request_id):
    """A blocking run of two conversations of account 1001 (the first asks for
    a price, the second only says hello), handed over by read-ready."""
    out = work / "download_root"
    r = call(sellbox, *CA, "run", "--mode", "blocking", "--output-dir", str(out), "--account-ids", "1001",
             "--start-date", str(D1), "--end-date", str(D1), "--analysis-request-id", request_id, cwd=work,
             env=messenger.gateway.env())
    run = ok(r)
    run = run.get("data", run)
    read = ok(call(sellbox, *CA, "read-ready", "--output-dir", str(out), "--ready-manifest-ref",
                   run["readyManifestRef"], "--ready-token", run["readyToken"], "--compact-output", "off", cwd=work))
    read = read.get("data", read)
    return read["readyManifestFile"], read["readyToken"]


def _seed(messenger):
    messenger.add(1001, D1, conversations=3)
    messenger.say(1001, "-0", "How much is the unit price?")
    # The third conversation has no message in the window.
    messenger.drop_messages(1001, "-2")


def test_ready_dataset_input_and_chained_conversation_file(sellbox, messenger, tmp_path):
    work = tmp_path / "work"
    work.mkdir()
    _seed(messenger)
    manifest, token = _ready(sellbox, messenger, work, "fm-ready-1")
    ready = ("--ready-manifest-file", manifest, "--ready-token", token)
    p = ok(call(sellbox, *FM, *ready, "--behavior-id", "price_inquiry", "--filter-description", "price",
                "--compact-output", "off", cwd=work))
    data = p.get("data", p)
    assert len(data["filter_id"]) == 8
    root = work / "sessions" / data["filter_id"] / "filters"
    assert data["output_file"] == str(root / "conversations_msgfilter_price_inquiry.json")
    assert [m["conversationId"] for m in data["matches"]] == [f"1001-{D1:%Y%m%d}-0"]
    assert data["message_conversation_count"] == 2, "a conversation without messages is left out"
    assert (data["terminal_status"], data["partial"], data["warnings"], data["failures"]) == ("ready", False, [], [])
    assert data["readyToken"] == token and data["source_schema_version"] == "chat_analysis_messages_ready_v1"
    meta = json.loads(pathlib.Path(data["output_file"]).read_text())["meta"]
    assert meta["sourceReadyToken"] == token and meta["sourceScope"] == "fm-ready-1"
    assert meta["messageFilter"]["sourceMessageFile"] == "ready/fm-ready-1/messages_ready.json"

    # The result narrows the next Ready run through --conversation-file.
    q = ok(call(sellbox, *FM, *ready, "--conversation-file", data["output_file"], "--behavior-category",
                "pricing_negotiation", "--filter-description", "pricing", "--compact-output", "off", cwd=work))
    chained = q.get("data", q)
    assert chained["filter_id"] != data["filter_id"]
    assert chained["source_conversation_count"] == 1

    # Refusals: both sources, a conversation file outside the sessions root,
    # and a conversation file from another dataset.
    r = call(sellbox, *FM, *ready, "--message-file", "x.json", "--behavior-id", "price_inquiry",
             "--filter-description", "d", cwd=work)
    refused(r, 39, "conflicting_flags", None, "--message-file and Ready input cannot be used together")
    r = call(sellbox, *FM, *ready, "--conversation-file", data["output_file"], "--output-dir", "elsewhere",
             "--behavior-id", "price_inquiry", "--filter-description", "d", cwd=work)
    refused(r, 30, "invalid_parameter_value", "ready_conversation_filter_path_invalid")
    other_manifest, other_token = _ready(sellbox, messenger, work, "fm-ready-2")
    r = call(sellbox, *FM, "--ready-manifest-file", other_manifest, "--ready-token", other_token,
             "--conversation-file", data["output_file"], "--behavior-id", "price_inquiry",
             "--filter-description", "d", cwd=work)
    refused(r, 30, "invalid_parameter_value")
