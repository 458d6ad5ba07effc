"""finalize-filter-buyers end to end: refusals that write nothing, one folder
per buyer with joined messages, a rerun after the filter changed replacing
buyers/ whole, a Ready-backed snapshot, and a run killed while staging
leaving the previous snapshot whole."""

import json
import os
import pathlib
import subprocess

from test_chat_filter_messages import CA, _ready, _seed, call, ok, refused, write
from e2e_support import SLOWDOWN, run_killed_when

FB = (*CA, "finalize-filter-buyers")
RUN = pathlib.Path("sessions/abcd1234")
FILTERS = RUN / "filters"


def conversations(ids_and_buyers):
    return {"meta": {"filter_id": "abcd1234"},
            "conversations": [{"conversationId": c, "contactZelId": b, "contactName": f"Buyer {b}"}
                              for c, b in ids_and_buyers]}


def messages(ids, per=1):
    return {"meta": {"filter_id": "abcd1234"},
            "conversations": [{"conversationId": c, "messages": [{"from": "buyer", "text": f"hello {c} {i}"}
                                                                for i in range(per)]} for c in ids]}


def tree(root):
    """Relative path -> bytes of every file under root."""
    out = {}
    for dirpath, _, files in os.walk(root):
        for f in files:
            p = pathlib.Path(dirpath) / f
            out[str(p.relative_to(root))] = p.read_bytes()
    return out


def test_refusals_write_nothing(sellbox, tmp_path):
    work = tmp_path / "work"
    write(work / FILTERS / "conversations_msgfilter_price.json", conversations([("c1", "1")]))
    write(work / "sessions/abc/filters/conversations_convfilter_x.json", conversations([("c1", "1")]))
    cases = [
        ((), 33, "missing_required_parameter", None, "--conversation-file is required"),
        (("--conversation-file", "sessions/abc/filters/conversations_convfilter_x.json"),
         30, "invalid_parameter_value", "filter_path_invalid",
         "--conversation-file must be inside sessions/<8-character-filter-id>/filters"),
        (("--conversation-file", str(FILTERS / "conversations_msgfilter_price.json")),
         33, "missing_required_parameter", "message_filtered_snapshot_requires_message_file",
         "--message-file is required for a message-filter conversation result"),
        (("--conversation-file", str(FILTERS / "conversations_msgfilter_price.json"), "--ready-token", "sha256:00"),
         33, "missing_required_parameter", None, "--ready-manifest-file is required for direct Ready input"),
    ]
    for args, code, reason, subreason, message in cases:
        refused(call(sellbox, *FB, *args, cwd=work), code, reason, subreason, message)
    assert sorted(os.listdir(work / RUN)) == ["filters"]
    assert not (work / "sessions/abc/buyers").exists()


def test_one_folder_per_buyer_then_rerun_replaces_buyers_whole(sellbox, tmp_path):
    work = tmp_path / "work"
    conv = FILTERS / "conversations_convfilter_all.json"
    msgs = FILTERS / "messages_convfilter_all.json"
    write(work / conv, conversations([("c1", "100"), ("c2", "200"), ("c3", "100")]))
    write(work / msgs, messages(["c1", "c3"], per=2))
    p = ok(call(sellbox, *FB, "--conversation-file", str(conv), "--message-file", str(msgs), "--filter-id",
                "abcd1234", cwd=work))
    data = p.get("data", p)
    buyers = work / RUN / "buyers"
    assert data["buyers"] == ["100_buyer_100", "200_buyer_200"] and data["buyerCount"] == 2
    assert data["includesMessages"] is True and data["message_file"] == str(work / msgs)
    assert data["buyer_dir"] == str(buyers)
    assert data["message_compact_files"] == [str(buyers / b / "messages.compact.md") for b in data["buyers"]]
    assert sorted(os.listdir(buyers)) == data["buyers"]
    ann = json.loads((buyers / "100_buyer_100/.runtime/conversations.json").read_text())
    assert [c["conversationId"] for c in ann["conversations"]] == ["c1", "c3"]
    assert ann["meta"]["totalConversations"] == 2
    ann_msgs = json.loads((buyers / "100_buyer_100/.runtime/messages.json").read_text())
    assert (ann_msgs["meta"]["totalMessages"], ann_msgs["meta"]["totalConversationsWithMessages"]) == (4, 2)
    bob_msgs = json.loads((buyers / "200_buyer_200/.runtime/messages.json").read_text())
    assert bob_msgs["conversations"] == [] and bob_msgs["meta"]["totalInputConversations"] == 1
    assert "hello c1 1" in (buyers / "100_buyer_100/messages.compact.md").read_text()

    # The filter changed: buyer 200 is gone and no message source is given.
    write(work / conv, conversations([("c1", "100"), ("c4", "300")]))
    p = ok(call(sellbox, *FB, "--conversation-file", str(conv), cwd=work))
    data = p.get("data", p)
    assert data["buyers"] == ["100_buyer_100", "300_buyer_300"]
    assert (data["includesMessages"], data["message_file"], data["message_files"]) == (False, "", [])
    assert sorted(os.listdir(buyers)) == data["buyers"]
    assert os.listdir(buyers / "100_buyer_100/.runtime") == ["conversations.json"]
    assert sorted(os.listdir(work / RUN)) == ["buyers", "filters"], "no stage or backup left"


def test_ready_backed_snapshot(sellbox, messenger, tmp_path):  # noqa: F811
    work = tmp_path / "work"
    work.mkdir()
    _seed(messenger)
    manifest, token = _ready(sellbox, messenger, work, "fb-ready-1")
    ready = ("--ready-manifest-file", manifest, "--ready-token", token)
    f = ok(call(sellbox, *CA, "filter-messages", *ready, "--behavior-id", "price_inquiry", "--filter-description",
                "price", "--compact-output", "off", cwd=work))
    f = f.get("data", f)
    p = ok(call(sellbox, *FB, "--conversation-file", f["output_file"], *ready, "--compact-output", "off", cwd=work))
    data = p.get("data", p)
    assert data["filter_id"] == f["filter_id"] and data["buyerCount"] == 1
    assert (data["includesMessages"], data["message_file"], data["readyToken"]) == (True, "", token)
    assert (data["terminal_status"], data["partial"], data["warnings"], data["failures"]) == ("ready", False, [], [])
    m = json.loads(pathlib.Path(data["message_files"][0]).read_text())
    assert m["meta"]["scope"] == f["filter_id"] and m["meta"]["sourceReadyToken"] == token
    assert m["meta"]["totalMessages"] >= 1
    # Both message sources at once, even a matching one.
    beside = pathlib.Path(f["output_file"]).with_name("messages_msgfilter_price_inquiry.json")
    r = call(sellbox, *FB, "--conversation-file", f["output_file"], *ready, "--message-file", str(beside), cwd=work)
    refused(r, 39, "conflicting_flags", None, "--message-file and Ready input cannot be used together")


def test_killed_while_staging_leaves_previous_snapshot_whole(sellbox, tmp_path):
    work = tmp_path / "work"
    conv = FILTERS / "conversations_convfilter_all.json"
    msgs = FILTERS / "messages_convfilter_all.json"
    old_ids = [(f"o{i}", str(1000 + i)) for i in range(40)]
    write(work / conv, conversations(old_ids))
    write(work / msgs, messages([c for c, _ in old_ids]))
    args = [str(sellbox.binary), *FB, "--conversation-file", str(conv), "--message-file", str(msgs)]
    ok(subprocess.run(args, env=sellbox.env, cwd=work, capture_output=True, text=True, timeout=120 * SLOWDOWN))
    run, buyers = work / RUN, work / RUN / "buyers"
    old = tree(buyers)

    # A large new filter result keeps the run busy staging for a while.
    new_ids = [(f"n{i}", str(5000 + i)) for i in range(2500)]
    write(work / conv, conversations(new_ids))
    write(work / msgs, messages([c for c, _ in new_ids], per=3))

    def stage_holds(count):
        def reached():
            stages = [d for d in os.listdir(run) if d.startswith(".buyers-stage-")]
            try:
                return bool(stages) and len(os.listdir(run / stages[0])) >= count
            except FileNotFoundError:  # swapped in meanwhile
                return False
        return reached

    def swapping():
        return not buyers.exists() or any(d.startswith(".buyers-backup-") for d in os.listdir(run))

    # Kill once the stage holds some buyers.
    assert run_killed_when(args, sellbox.env, work, stage_holds(20)), \
        "the run finished before it could be killed while staging"
    assert tree(buyers) == old, "the previous snapshot must stay whole"

    # Kills further on, up to the swap: buyers/ is always one whole snapshot,
    # or (only during the swap) absent with the previous one kept as a backup.
    new_names = sorted(f"{b}_buyer_{b}" for _, b in new_ids)
    for reached in (stage_holds(1), stage_holds(1000), stage_holds(len(new_ids)), swapping, swapping):
        run_killed_when(args, sellbox.env, work, reached)
        if buyers.exists():
            names = sorted(os.listdir(buyers))
            if names == new_names:
                assert all((buyers / n / ".runtime/messages.json").is_file() for n in names)
                old = tree(buyers)
            else:
                assert tree(buyers) == old
        else:
            backups = [d for d in os.listdir(run) if d.startswith(".buyers-backup-")]
            assert backups and any(tree(run / b) == old for b in backups)
            break

    # A completed run still produces the new snapshot.
    ok(subprocess.run(args, env=sellbox.env, cwd=work, capture_output=True, text=True, timeout=120 * SLOWDOWN))
    assert sorted(os.listdir(buyers)) == new_names
