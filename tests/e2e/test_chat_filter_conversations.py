"""generate-filter-id and filter-conversations end to end: filter ids, the
filter result and its compact file under sessions/<id>/filters, predicate and
filter-id refusals, parameter files, reruns into an existing result, and the
same command on a Ready dataset committed by a blocking run against the
messenger fake."""

import datetime
import json
import os
import re
import subprocess

import pytest

from e2e_support import SLOWDOWN, error_with
from messenger_fake import today

CA = ("workflow", "chat-analysis")
FC = (*CA, "filter-conversations")
D1 = today() - datetime.timedelta(days=1)
FID = "ab12cd34"

FETCHED = {
    "meta": {"startDate": "2026-01-01", "endDate": "2026-01-07", "scope": "all"},
    "conversations": [
        {"conversationId": "c1", "country": "US", "contactName": "Zivo Li", "unreadMessageCount": 2,
         "tags": ["VIP"], "contactZelId": "123", "conversationModifyTime": "2026-01-05 10:00:00"},
        {"conversationId": "c2", "contactCountry": "us", "contactName": "Ann", "unreadMessageCount": 0,
         "tags": ["hot"], "contactZelId": "0123"},
        {"conversationId": "c3", "country": "DE", "contactName": "Bob", "unreadMessageCount": "1"},
    ],
}


def call(sellbox, *args, cwd=None, env=None, input=""):
    full = dict(sellbox.env)
    full.update(env or {})
    return subprocess.run([str(sellbox.binary), *args], env=full, cwd=cwd, input=input, capture_output=True,
                          text=True, timeout=120 * SLOWDOWN)


def ok(r):
    assert r.returncode == 0, r.stdout + r.stderr
    p = json.loads(r.stdout)
    assert p["success"] is True, p
    return p["data"] if "data" in p else p


def refused(r, code, reason, subreason=None, message=None):
    """The checked error, its message ending with `message` where one is given."""
    err = error_with(r, code, reason, subreason)
    assert message is None or err["message"].endswith(message), err
    return err


@pytest.fixture
def work(tmp_path):
    """The working directory of the commands (the default sessions root lies in it)."""
    path = tmp_path / "work"
    path.mkdir()
    return path


@pytest.fixture
def fetched(tmp_path):
    path = tmp_path / "conversations_all.json"
    path.write_text(json.dumps(FETCHED), encoding="utf-8")
    return path


def ids(data):
    return [c["conversationId"] for c in data["conversations"]]


def test_generate_filter_id_prints_a_fresh_id_and_writes_nothing(sellbox, work):
    seen = set()
    for _ in range(3):
        data = ok(call(sellbox, *CA, "generate-filter-id", cwd=work))
        assert re.fullmatch(r"[a-z0-9]{8}", data["filter_id"]), data
        seen.add(data["filter_id"])
    assert len(seen) == 3
    assert os.listdir(work) == []


def test_country_filter_writes_result_and_compact_file(sellbox, fetched, tmp_path, work):
    data = ok(call(sellbox, *FC, "--input-file", str(fetched), "--filter-id", FID, "--country", "US", cwd=work))
    assert ids(data) == ["c1", "c2"] and data["count"] == 2
    out = work / "sessions" / FID / "filters" / "conversations_convfilter_country.json"
    assert data["output_file"] == f"sessions/{FID}/filters/conversations_convfilter_country.json"
    assert data["compact_file"] == str(out.with_name("conversations_convfilter_country.compact.md"))
    stored = json.loads(out.read_text(encoding="utf-8"))
    assert "output_file" not in stored and stored["count"] == 2
    meta = stored["meta"]
    assert (meta["filter_id"], meta["scope"], meta["sourceScope"], meta["filterKey"]) == (FID, FID, "all", "country")
    assert (meta["filterDescription"], meta["totalConversations"]) == ("country US", 2)
    assert (meta["startDate"], meta["endDate"], meta["sourceConversationFile"]) == ("2026-01-01", "2026-01-07",
                                                                                  str(fetched))
    compact = out.with_name("conversations_convfilter_country.compact.md").read_text(encoding="utf-8")
    assert "c1" in compact and "c3" not in compact

    # Same conditions may run again; another country would pair new
    # conversations with the messages of the earlier result.
    ok(call(sellbox, *FC, "--input-file", str(fetched), "--filter-id", FID, "--country", "us ", cwd=work))
    refused(call(sellbox, *FC, "--input-file", str(fetched), "--filter-id", FID, "--country", "DE", cwd=work),
            30, "invalid_parameter_value", "conversation_filter_output_config_mismatch")
    assert json.loads(out.read_text(encoding="utf-8"))["meta"]["filterDescription"] == "country us"
    both = ok(call(sellbox, *FC, "--input-file", str(fetched), "--filter-id", FID, "--unread", "--tag", "vip",
                   "--contact-zel-id", "123", cwd=work))
    assert ids(both) == ["c1"]
    assert both["output_file"].endswith("/conversations_convfilter_unread__contact-zel-id__tag.json")


@pytest.mark.parametrize("args, reason, subreason, message", [
    (("--filter-id", "ab12cd3"), "invalid_parameter_value", "filter_id_invalid",
     "--filter-id must contain exactly 8 letters or digits"),
    (("--filter-id", "ab12_d34"), "invalid_parameter_value", "filter_id_invalid",
     "--filter-id must contain exactly 8 letters or digits"),
    (("--filter-id", FID, "--since-hours", "0"), "invalid_parameter_value", "conversation_filter_value_invalid",
     "--since-hours must be greater than zero"),
    (("--filter-id", FID, "--since-hours", "12", "--since-date", "2024-05-01"), "invalid_parameter_value", None,
     "--since-hours, --since-days, and --since-date are mutually exclusive"),
    (("--filter-id", FID, "--since-date", "2024-5-1"), "invalid_parameter_value", None,
     "--since-date must use YYYY-MM-DD"),
    (("--filter-id", FID, "--country", "total"), "invalid_parameter_value", "conversation_filter_value_invalid",
     "--country TOTAL is not supported"),
    (("--filter-id", FID, "--tag", " "), "invalid_parameter_value", "conversation_filter_value_invalid",
     "--tag cannot be empty"),
    (("--filter-id", FID, "--unread=false"), "invalid_parameter_value", "conversation_filter_value_invalid",
     "--unread=false is not an active filter"),
])
def test_refusals_write_nothing(sellbox, fetched, tmp_path, work, args, reason, subreason, message):
    refused(call(sellbox, *FC, "--input-file", str(fetched), *args, cwd=work), 30, reason, subreason, message)
    assert not (work / "sessions").exists()


def test_parameter_files_precedence_and_unknown_keys(sellbox, fetched, tmp_path, work):
    params = tmp_path / "params.json"
    params.write_text(json.dumps({"country": "DE", "filter-id": FID, "contact-name": "bob"}), encoding="utf-8")
    base = (*FC, "--input-file", str(fetched), "--country", "US")
    # --json-file values beat flags; flags beat --params-file values.
    assert ids(ok(call(sellbox, *base, "--json-file", str(params), cwd=work))) == ["c3"]
    assert ids(ok(call(sellbox, *base, "--params-file", str(params), "--contact-name", "zivo",
                       "--filter-id", "zz12cd34", cwd=work))) == ["c1"]
    bad = tmp_path / "bad.json"
    bad.write_text(json.dumps({"output-file": "x.json", "has-unread": True, "format": "json"}), encoding="utf-8")
    refused(call(sellbox, *base, "--filter-id", FID, "--params-file", str(bad), cwd=work), 35, "unknown_parameter",
            "unknown_params_file_key",
            "JSON parameter file contains unsupported filter parameter(s): format, has-unread, output-file")
    bad.write_text(json.dumps({"min-unread-count": 2.0}), encoding="utf-8")
    refused(call(sellbox, *base, "--filter-id", FID, "--json-file", str(bad), cwd=work),
            30, "invalid_parameter_value", "params_file_type_mismatch")
    other = tmp_path / "other.json"
    other.write_text("{}", encoding="utf-8")
    r = call(sellbox, *base, "--filter-id", FID, "--json-file", str(params), "--params-file", str(other), cwd=work)
    assert r.returncode != 0, r.stdout


def test_standard_input_is_filtered_and_only_printed(sellbox, tmp_path, work):
    data = ok(call(sellbox, *FC, "--filter-id", FID, "--unread", input=json.dumps(FETCHED), cwd=work))
    assert ids(data) == ["c1", "c3"] and "filter_id" not in data.get("meta", {}) and "output_file" not in data
    assert not (work / "sessions").exists()


def ready_dataset(sellbox, messenger, out, request_id):
    run = ok(call(sellbox, *CA, "run", "--mode", "blocking", "--output-dir", str(out), "--account-ids", "1001",
                  "--start-date", str(D1), "--end-date", str(D1), "--analysis-request-id", request_id,
                  env=messenger.gateway.env()))
    return ok(call(sellbox, *CA, "read-ready", "--output-dir", str(out), "--ready-manifest-ref",
                   run["readyManifestRef"], "--ready-token", run["readyToken"]))


def test_ready_dataset_filter_carries_provenance(sellbox, messenger, tmp_path, work, fetched):
    messenger.add(1001, D1, conversations=3)
    ready = ready_dataset(sellbox, messenger, tmp_path / "out", "cf-1")
    pair = ("--ready-manifest-file", ready["readyManifestFile"], "--ready-token", ready["readyToken"])
    sessions = tmp_path / "sessions"
    data = ok(call(sellbox, *FC, *pair, "--filter-id", FID, "--contact-name", "buyer 1", "--output-dir",
                   str(sessions), cwd=work))
    assert ids(data) == [f"1001-{D1:%Y%m%d}-1"]
    assert (data["source_schema_version"], data["source_conversation_count"]) == (
        "chat_analysis_conversations_ready_v1", 3)
    assert (data["terminal_status"], data["partial"], data["warnings"], data["failures"]) == ("ready", False, [], [])
    assert (data["readyToken"], data["analysisRequestId"]) == (ready["readyToken"], "cf-1")
    assert "latestMessage" not in data["conversations"][0]
    out = sessions / FID / "filters" / "conversations_convfilter_contact-name.json"
    assert data["output_file"] == str(out)
    meta = json.loads(out.read_text(encoding="utf-8"))["meta"]
    assert (meta["sourceAnalysisRequestId"], meta["sourceReadyToken"], meta["sourceScope"]) == (
        "cf-1", ready["readyToken"], "cf-1")
    assert meta["sourceConversationFile"] == "ready/cf-1/conversations_ready.json"
    assert (meta["startDate"], meta["endDate"], meta["timezone"]) == (str(D1), str(D1), "Asia/Shanghai")
    assert meta["sourceRequestScope"] == {"domain": "ulvo", "accountIds": ["1001"]}

    # Ready country is its canonical field only; nothing kept still writes a file.
    none = ok(call(sellbox, *FC, *pair, "--filter-id", FID, "--country", "US", "--output-dir", str(sessions)))
    assert none["count"] == 0
    assert (sessions / FID / "filters" / "conversations_convfilter_country.compact.md").is_file()

    refused(call(sellbox, *FC, *pair, "--filter-id", FID, "--input-file", str(fetched)), 39, "conflicting_flags", None,
            "--input-file and Ready input cannot be used together")
    refused(call(sellbox, *FC, *pair, "--filter-id", FID, "--output-file", str(tmp_path / "x.json")),
            39, "conflicting_flags", None, "--output-file is not supported with --ready-manifest-file")
    refused(call(sellbox, *FC, "--ready-manifest-file", ready["readyManifestFile"], "--filter-id", FID),
            33, "missing_required_parameter")
