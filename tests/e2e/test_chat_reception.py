"""`sellbox workflow chat-analysis reception-strategy download|save|delete`
against the fake gateway, which keeps a small online strategy store and
counts save and delete requests, with real snapshot directories."""

import json
import os
import pathlib
import random
import re
import shlex
import subprocess
import threading
import time

import pytest

from e2e_support import SLOWDOWN, CallGate, claim_stands, kill_when, run_killed_at_seeded_point, error_with as failed

GROUP = ["workflow", "chat-analysis", "reception-strategy"]


class OnlineStore:
    """The messenger service's strategies of one scene, answered by tool name."""

    def __init__(self):
        self.records = [
            {"strategyId": "101", "topic": "Welcome", "description": "Greets buyers", "content": "Hello buyer",
             "gmtModified": "2026-01-01 10:00:00"},
            {"strategyId": "102", "topic": "After hours", "description": "Night replies",
             "content": "We reply tomorrow", "gmtModified": "2026-01-02 10:00:00"},
        ]
        self.saves = 0
        self.deletes = 0
        self.next_id = 200
        self.save_fails = False     # the save answer is a failure...
        self.save_applies = True    # ...whether or not the save took effect
        self.list_failures = 0      # next list calls that fail
        self.list_lag = 0           # next list calls that still show the old list
        self._stale = None
        self.receipt = None         # list answers point at this stored artifact
        self.save_delay = 0         # seconds a save takes before it answers
        self.save_gate = None       # a CallGate a save waits at before it answers
        self.list_delay = 0         # seconds a list takes before it answers
        self.list_gate = None       # a CallGate a list waits at before it answers
        self.lock = threading.Lock()

    def answer(self, request):
        call = request.json()
        args = call.get("arguments", {})
        args = args.get("request", args)
        with self.lock:
            name = call["name"]
            if name == "query_reception_strategies":
                if self.list_delay or self.list_gate:
                    gate = self.list_gate
                    self.lock.release()
                    try:
                        time.sleep(self.list_delay)
                        if gate:
                            gate.hold()
                    finally:
                        self.lock.acquire()
                if self.list_failures > 0:
                    self.list_failures -= 1
                    return {"success": False, "errorCode": "LIST_DOWN", "errorMsg": "list unavailable"}
                if self.receipt:
                    return {"success": True, "data": {"result_kind": "artifact_reference",
                                                      "artifact_id": self.receipt}}
                records = self.records
                if self.list_lag > 0 and self._stale is not None:
                    self.list_lag -= 1
                    records = self._stale
                return {"success": True, "data": {"list": [dict(r) for r in records]}}
            if name == "save_reception_strategy":
                self.saves += 1
                self._stale = [dict(r) for r in self.records]
                saved_id = None
                if self.save_applies:
                    saved_id = self._apply_save(args)
                if self.save_delay or self.save_gate:
                    gate = self.save_gate
                    self.lock.release()  # the answer is slow; lists are not
                    try:
                        time.sleep(self.save_delay)
                        if gate:
                            gate.hold()
                    finally:
                        self.lock.acquire()
                if self.save_fails:
                    return {"success": False, "errorCode": "TIMEOUT", "errorMsg": "upstream timeout"}
                return {"success": True, "data": {"strategyId": saved_id}}
            if name == "delete_reception_strategy":
                self.deletes += 1
                self._stale = [dict(r) for r in self.records]
                self.records = [r for r in self.records if r["strategyId"] != args["strategyId"]]
                return {"success": True, "data": True}
            raise AssertionError(f"unexpected tool {name}")

    def _apply_save(self, args):
        sid = args.get("strategyId")
        record = {"topic": args["topic"], "description": args["description"], "content": args["content"]}
        if sid:
            for r in self.records:
                if r["strategyId"] == sid:
                    r.update(record)
                    r["gmtModified"] = "2026-03-03 03:03:03"
            return sid
        self.next_id += 1
        sid = str(self.next_id)
        self.records.append(dict(record, strategyId=sid, gmtModified="2026-03-01 00:00:00"))
        return sid


@pytest.fixture
def online(gateway):
    store = OnlineStore()
    # An empty listing leaves the embedded seed catalog, which has the tools.
    gateway.serve_tools([])
    gateway.reply("POST", "/mcp/proxy", 200, store.answer)
    return store


@pytest.fixture
def cli(sellbox, gateway, tmp_path):
    root = tmp_path / "delivery"
    root.mkdir()

    def run(*args, background=False):
        env = dict(sellbox.env, **gateway.env())
        argv = [str(sellbox.binary), *GROUP, *args]
        if background:
            return subprocess.Popen(argv, env=env, cwd=root, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                    text=True)
        return subprocess.run(argv, env=env, cwd=root, capture_output=True, text=True, timeout=60 * SLOWDOWN)

    run.root = root
    return run


def ok(r):
    assert r.returncode == 0, r.stdout + r.stderr
    return json.loads(r.stdout)


def tree(path):
    """Every file under path with its bytes, to prove nothing changed."""
    return {str(p.relative_to(path)): p.read_bytes() for p in sorted(path.rglob("*")) if p.is_file()}


def snapshot(cli, scene="auto_reception"):
    return cli.root / "reception_strategies" / scene


def tool_calls(gateway, name):
    return [r for r in gateway.received("POST", "/mcp/proxy") if r.json()["name"] == name]


def test_download_into_absent_managed_legacy_and_user_directories(cli, online):
    snap = snapshot(cli)
    data = ok(cli("download"))
    assert (data["status"], data["count"], data["outputDir"]) == ("success", 2, str(snap))
    index = json.loads((snap / "index.json").read_text())
    assert [s["topic"] for s in index["strategies"]] == ["Welcome", "After hours"]
    skill = (snap / "01_Welcome" / "SKILL.md").read_text()
    assert skill.startswith('---\nname: "Welcome"\n') and skill.endswith("---\n\nHello buyer\n")
    assert sorted(p.name for p in snap.iterdir()) == [".reception-snapshot.json", "01_Welcome", "02_After hours",
                                                      "index.json"]

    # Managed: local edits are replaced whole.
    (snap / "01_Welcome" / "SKILL.md").write_text("edited")
    online.records.pop()
    assert ok(cli("download"))["count"] == 1
    assert (snap / "01_Welcome" / "SKILL.md").read_text() == skill
    assert not (snap / "02_After hours").exists()

    # Legacy: the same files without the marker are adopted.
    (snap / ".reception-snapshot.json").unlink()
    assert ok(cli("download"))["count"] == 1
    assert json.loads((snap / ".reception-snapshot.json").read_text())["sceneType"] == "AUTO_RECEPTION"

    # A directory of the user's own files is refused and left as it was.
    user = snapshot(cli, "chat_reception")
    user.mkdir()
    (user / "my notes.md").write_text("mine")
    before = tree(user)
    err = failed(cli("download", "--scene-type", " CHAT_RECEPTION "), 30, "invalid_parameter_value")
    assert "refusing to replace unmanaged reception snapshot directory" in err["message"]
    assert "index.json is unavailable" in err["message"]
    assert tree(user) == before
    assert sorted(p.name for p in user.parent.iterdir()) == ["auto_reception", "chat_reception"]


def test_download_refuses_other_paths_and_bad_scene(cli, online, gateway):
    failed(cli("download", "--scene-type", "chat_reception"), 30, "invalid_parameter_value")
    err = failed(cli("download", "--output-dir", "strategies"), 30, "invalid_parameter_value")
    assert "unsafe reception snapshot output directory" in err["message"]
    assert tool_calls(gateway, "query_reception_strategies") == []
    assert not (cli.root / "strategies").exists()


def write_draft(cli, name, text):
    path = cli.root / name
    path.write_text(text)
    return str(path)


def store_artifact(sellbox, artifact_id, value):
    day = sellbox.config_dir / "artifacts" / artifact_id[4:12]
    day.mkdir(parents=True, exist_ok=True)
    (day / f"{artifact_id}.json").write_text(json.dumps(value))


def test_download_reads_a_list_compacted_into_artifacts(cli, online, sellbox):
    outer, inner = "art_20260101T000000_00000000000a", "art_20260101T000000_00000000000b"
    store_artifact(sellbox, outer, {"success": True, "data": {"artifactId": inner}})
    store_artifact(sellbox, inner, {"success": True, "data": {"list": online.records}})
    online.receipt = outer
    data = ok(cli("download"))
    assert (data["count"], data["artifactIds"]) == (2, [outer, inner])
    assert json.loads((snapshot(cli) / "index.json").read_text())["artifactIds"] == [outer, inner]

    online.receipt = "art_20260101T000000_00000000000c"
    failed(cli("download"), 30, "artifact_unavailable")


def test_save_create_update_and_changed_stamp(cli, online, gateway):
    ok(cli("download"))
    draft = write_draft(cli, "new.md", "---\nname: Returns\ndescription: Return policy\n---\n\nSend it back\n")

    # A dry run wins over --yes and touches nothing remote, not even the catalog.
    seen = len(gateway.received())
    dry = ok(cli("save", draft, "--dry-run", "--yes"))
    assert dry["dryRun"] is True and dry["payload"]["mode"] == "create"
    assert dry["payload"]["contentChars"] == len("Send it back")
    assert "content" not in dry["payload"]
    assert len(gateway.received()) == seen
    err = failed(cli("save", "--file", draft), 30, "confirmation_required")
    assert err["message"].endswith("confirmation_required: reception strategy upload requires --yes after merchant approval")
    assert online.saves == 0

    created = ok(cli("save", "--file", draft, "--yes"))
    assert (created["status"], created["snapshotRefreshed"], created["result_summary"]["strategyId"]) == \
        ("success", True, "201")
    assert online.saves == 1
    assert (snapshot(cli) / "03_Returns" / "SKILL.md").exists()
    assert not pathlib.Path(str(snapshot(cli)) + ".stale.json").exists()

    # Update from the downloaded document: its front matter carries id and stamp.
    skill = snapshot(cli) / "01_Welcome" / "SKILL.md"
    skill.write_text(skill.read_text().replace("Hello buyer", "Hello again"))
    updated = ok(cli("save", "-f", str(skill), "--yes"))
    assert (updated["payload"]["mode"], updated["payload"]["strategyId"]) == ("update", "101")
    assert online.saves == 2
    save_args = tool_calls(gateway, "save_reception_strategy")[-1].json()["arguments"]
    save_args = save_args.get("request", save_args)
    assert save_args["strategyId"] == "101" and "gmtModified" not in save_args
    assert "Hello again" in (snapshot(cli) / "01_Welcome" / "SKILL.md").read_text()

    # Someone changed the strategy online meanwhile: the old stamp is refused.
    stale_doc = write_draft(cli, "stale.md", skill.read_text().replace("2026-03-03 03:03:03", "2026-01-01 10:00:00"))
    online.records[0]["gmtModified"] = "2026-04-04 04:04:04"
    err = failed(cli("save", stale_doc, "--yes"), 30, "strategy_version_conflict")
    assert "STRATEGY_VERSION_CONFLICT: strategyId \"101\" changed online" in err["message"]
    assert online.saves == 2


@pytest.mark.parametrize("name, text, reason", [
    ("missing.md", None, "invalid_parameter_value"),
    ("bare.md", "just a body\n", "invalid_input"),
    ("no-body.md", "---\nname: T\ndescription: D\n---\n", "invalid_input"),
], ids=["missing", "no-front-matter", "no-body"])
def test_a_bad_file_is_refused_by_name_before_the_confirmation(cli, online, gateway, name, text, reason):
    if text is not None:
        write_draft(cli, name, text)
    seen = len(gateway.received())
    err = failed(cli("save", "--content-file", name), 30, reason)
    assert name in err["message"] + err["next_action"], err
    assert len(gateway.received()) == seen and online.saves == 0


def test_a_save_without_yes_names_the_dry_run_to_show_the_merchant(cli, online, gateway):
    write_draft(cli, "price.md", "---\nname: Price\ndescription: Quotes\n---\n\nQuote within an hour\n")
    err = failed(cli("save", "--content-file", "price.md", "--topic", "Price talk"), 30, "confirmation_required")
    assert err["next_action"].startswith("Run with --dry-run first, show the summary to the merchant, then pass --yes.")
    line = re.search(r"`(sellbox [^`]+)`", err["next_action"]).group(1)
    assert "--yes" not in line and online.saves == 0
    # The step it names is this very save, dry: its summary is the merchant's to approve.
    argv = shlex.split(line)[1:]
    assert argv[:len(GROUP) + 1] == [*GROUP, "save"], line
    dry = ok(cli(*argv[len(GROUP):]))
    assert dry["dryRun"] is True and dry["payload"]["topic"] == "Price talk"
    assert online.saves == 0 and tool_calls(gateway, "save_reception_strategy") == []


def test_failed_save_visible_on_second_list_is_reconciled(cli, online):
    ok(cli("download"))
    draft = write_draft(cli, "new.md", "---\nname: Returns\ndescription: Return policy\n---\nSend it back\n")
    online.save_fails = True
    online.list_lag = 1
    data = ok(cli("save", draft, "--yes"))
    assert (data["status"], data["mutationReconciled"], data["errorReason"]) == \
        ("partial_success", True, "save_response_failed_after_mutation")
    assert data["refreshedSnapshot"]["count"] == 3
    assert online.saves == 1


def test_a_first_save_before_any_download_is_sent_once_and_makes_the_snapshot(cli, online):
    draft = write_draft(cli, "new.md", "---\nname: Returns\ndescription: Return policy\n---\nSend it back\n")
    data = ok(cli("save", draft, "--yes"))
    assert (data["status"], data["snapshotRefreshed"]) == ("success", True)
    assert online.saves == 1
    assert (snapshot(cli) / "index.json").exists()
    assert not pathlib.Path(str(snapshot(cli)) + ".write.claim").exists()


@pytest.mark.parametrize("applies", [True, False])
def test_a_failed_create_is_reconciled_only_by_the_strategy_it_made(cli, online, applies):
    # An identical strategy was online before: it is not this create.
    online.records.append({"strategyId": "150", "topic": "Returns", "description": "Return policy",
                           "content": "Send it back", "gmtModified": "2026-01-03 10:00:00"})
    ok(cli("download"))
    draft = write_draft(cli, "new.md", "---\nname: Returns\ndescription: Return policy\n---\nSend it back\n")
    online.save_fails = True
    online.save_applies = applies
    r = cli("save", draft, "--yes")
    if applies:
        data = ok(r)
        assert (data["status"], data["mutationReconciled"]) == ("partial_success", True)
    else:
        failed(r, 11, "reception_strategy_mutation_outcome_unknown")
    assert online.saves == 1


def test_failed_save_with_unreadable_list_is_outcome_unknown(cli, online):
    ok(cli("download"))
    draft = write_draft(cli, "new.md", "---\nname: Returns\ndescription: Return policy\n---\nSend it back\n")
    online.save_fails = True
    online.save_applies = False
    online.list_failures = 3
    before = tree(snapshot(cli))
    err = failed(cli("save", draft, "--yes"), 11, "reception_strategy_mutation_outcome_unknown")
    assert err["retryable"] is False
    assert str(snapshot(cli)) in err["next_action"]
    assert online.saves == 1
    marker = json.loads(pathlib.Path(str(snapshot(cli)) + ".stale.json").read_text())
    assert (marker["mutation"], marker["mutationOutcome"], marker["snapshotRefreshed"]) == ("save", "unknown", False)
    assert tree(snapshot(cli)) == before
    # The next download clears the marker.
    ok(cli("download"))
    assert not pathlib.Path(str(snapshot(cli)) + ".stale.json").exists()


def test_unsettled_save_blocks_changes_until_a_download(cli, online, gateway):
    ok(cli("download"))
    draft = write_draft(cli, "new.md", "---\nname: Returns\ndescription: Return policy\n---\nSend it back\n")
    online.save_fails = True
    online.save_applies = False
    online.list_failures = 3
    first = failed(cli("save", draft, "--yes"), 11, "reception_strategy_mutation_outcome_unknown")
    assert online.saves == 1

    # Sending the same change again could apply it twice: refused before any call.
    online.save_fails = False
    online.save_applies = True
    lists = len(tool_calls(gateway, "query_reception_strategies"))
    for args in [("save", draft, "--yes"), ("delete", "--strategy-id", "102", "--yes")]:
        err = failed(cli(*args), 11, "reception_strategy_mutation_outcome_unknown")
        assert err["retryable"] is False
        assert "reception-strategy download --scene-type AUTO_RECEPTION" in err["next_action"]
        if args[0] == "save":
            # The same save is told what its first run said.
            assert err["next_action"] == first["next_action"], (err, first)
    assert (online.saves, online.deletes) == (1, 0)
    assert len(tool_calls(gateway, "query_reception_strategies")) == lists
    # Dry runs change nothing and still answer.
    assert ok(cli("save", draft, "--dry-run"))["dryRun"] is True

    ok(cli("download"))
    assert ok(cli("save", draft, "--yes"))["status"] == "success"
    assert online.saves == 2


def test_download_names_directories_of_topics_with_control_characters(cli, online):
    online.records[0]["topic"] = "Wel\x00come\x01\x1b/x"
    data = ok(cli("download"))
    assert data["strategies"][0]["topic"] == "Wel\x00come\x01\x1b/x"
    assert (snapshot(cli) / "01_Wel_come_x" / "SKILL.md").is_file()
    # The adopted copy passes the naming rule as well.
    (snapshot(cli) / ".reception-snapshot.json").unlink()
    assert ok(cli("download"))["count"] == 2


def test_delete_checks_snapshot_and_confirmation(cli, online):
    ok(cli("download"))
    err = failed(cli("delete", "--strategy-id", "102"), 30, "confirmation_required")
    assert err["message"].endswith("confirmation_required: reception strategy delete requires --yes after merchant approval")
    failed(cli("delete", "--yes"), 33, "missing_required_parameter")

    online.records[1]["gmtModified"] = "2026-05-05 05:05:05"
    err = failed(cli("delete", "--strategy-id", "102", "--yes"), 30, "reception_snapshot_conflict")
    assert "added=[], removed=[], modified=[102]" in err["message"]
    assert online.deletes == 0

    ok(cli("download"))
    dry = ok(cli("delete", "--strategy-id", "102", "--dry-run", "--yes"))
    assert (dry["status"], dry["snapshotCheck"]["consistent"]) == ("validated", True)
    assert dry["snapshotCheck"]["target"]["gmtModified"] == "2026-05-05 05:05:05"
    failed(cli("delete", "--strategy-id", "999", "--dry-run"), 30, "strategy_target_unavailable")
    assert online.deletes == 0

    done = ok(cli("delete", "--strategy-id", "102", "--yes"))
    assert (done["status"], done["snapshotRefreshed"], done["refreshedSnapshot"]["count"]) == ("success", True, 1)
    assert online.deletes == 1
    assert not (snapshot(cli) / "02_After hours").exists()


def test_refresh_that_keeps_seeing_the_deleted_strategy_is_a_partial_success(cli, online, gateway):
    ok(cli("download"))
    online.list_lag = 3
    seen = len(tool_calls(gateway, "query_reception_strategies"))
    data = ok(cli("delete", "--strategy-id", "102", "--yes"))
    assert (data["status"], data["errorReason"], data["snapshotRefreshed"], data["retryable"]) == \
        ("partial_success", "snapshot_refresh_failed", False, False)
    assert "deleted strategy still appears in the online list" in data["errorMessage"]
    assert online.deletes == 1
    # The snapshot check (under the claim: one look decides), then the refreshes.
    verify, *refresh = tool_calls(gateway, "query_reception_strategies")[seen:]
    assert len(refresh) == 3
    assert refresh[1].at - refresh[0].at >= 0.05 and refresh[2].at - refresh[1].at >= 0.1
    marker = json.loads(pathlib.Path(str(snapshot(cli)) + ".stale.json").read_text())
    assert (marker["mutation"], marker["mutationSucceeded"], marker["strategyId"]) == ("delete", True, "102")
    # The local snapshot still shows the old list until the next download.
    assert (snapshot(cli) / "02_After hours" / "SKILL.md").exists()


def test_two_downloads_at_once_leave_one_whole_snapshot(cli, online):
    ok(cli("download"))
    online.records.extend({"strategyId": str(300 + i), "topic": f"Extra {i}", "description": "d",
                           "content": "c" * 1000, "gmtModified": "t"} for i in range(20))
    procs = [cli("download", background=True) for _ in range(2)]
    results = [p.communicate(timeout=60 * SLOWDOWN) + (p.returncode,) for p in procs]
    assert any(code == 0 for _, _, code in results), results
    snap = snapshot(cli)
    index = json.loads((snap / "index.json").read_text())
    dirs = sorted(p.name for p in snap.iterdir() if p.is_dir())
    assert index["count"] == 22
    assert dirs == sorted(pathlib.Path(s["file"]).parent.name for s in index["strategies"])
    assert (snap / ".reception-snapshot.json").exists()
    # A run that lost the race cleans up its build directory.
    assert not [p.name for p in snap.parent.iterdir() if p.name.startswith(".auto_reception.tmp-")]


@pytest.mark.parametrize("content", ["{}", "null", "[]", ""])
def test_a_stale_marker_that_is_not_whole_blocks_changes(cli, online, content):
    ok(cli("download"))
    pathlib.Path(str(snapshot(cli)) + ".stale.json").write_text(content)
    draft = write_draft(cli, "new.md", "---\nname: Returns\ndescription: Return policy\n---\nSend it back\n")
    failed(cli("save", draft, "--yes"), 11, "reception_strategy_mutation_outcome_unknown")
    failed(cli("delete", "--strategy-id", "102", "--yes"), 11, "reception_strategy_mutation_outcome_unknown")
    assert (online.saves, online.deletes) == (0, 0)


@pytest.mark.parametrize("count,delay", [(8, 0.0), (16, 0.0), (16, 0.05), (8, 0.3)])
def test_identical_creates_at_once_make_one_strategy(cli, online, sellbox, gateway, count, delay):
    """Identical creates launched together: one is sent; the others, whether
    they waited for its claim or came after it went, are answered by it."""
    ok(cli("download"))
    draft = write_draft(cli, "new.md", "---\nname: Returns\ndescription: Return policy\n---\nSend it back\n")
    online.save_delay = delay * SLOWDOWN
    argv = [str(sellbox.binary), *GROUP, "save", str(draft), "--yes"]
    procs = [subprocess.Popen(argv, env=dict(sellbox.env, **gateway.env()), cwd=str(cli.root), stdout=subprocess.PIPE,
                              stderr=subprocess.PIPE, text=True) for _ in range(count)]
    results = [(p.wait(timeout=120 * SLOWDOWN), p.communicate()[0]) for p in procs]
    assert online.saves == 1, results
    assert [code for code, _ in results] == [0] * count, results
    assert {json.loads(out)["result_summary"]["strategyId"] for _, out in results} == {"201"}, results
    assert [r["topic"] for r in online.records].count("Returns") == 1
    assert not pathlib.Path(str(snapshot(cli)) + ".write.claim").exists()


def test_killed_saves_reach_the_service_at_most_once(cli, online, sellbox, gateway):
    """SIGKILLs at seeded points of a create (its claim just written, or the
    create held by the service), then a full run: a run that finds the claim
    of an earlier one never sends the create again; it reconciles from the
    online list or says the outcome is unknown."""
    ok(cli("download"))
    draft = write_draft(cli, "new.md", "---\nname: Returns\ndescription: Return policy\n---\nSend it back\n")
    online.save_gate = CallGate()
    argv = [str(sellbox.binary), *GROUP, "save", str(draft), "--yes"]
    env = dict(sellbox.env, **gateway.env())
    claim = pathlib.Path(str(snapshot(cli)) + ".write.claim")
    rng = random.Random(19101)
    claimed_runs = 0
    for _ in range(6):
        claimed, before = claim_stands(claim), online.saves
        run_killed_at_seeded_point(argv, env, cli.root, rng, online.save_gate, lambda: claim_stands(claim))
        gateway.settle(online.save_gate.release)  # a create written just before the kill is counted here
        if claimed:
            claimed_runs += 1
            assert online.saves == before
        else:
            assert online.saves <= before + 1
    claimed, before = claim_stands(claim), online.saves
    online.save_gate.opened()
    final = cli("save", draft, "--yes")
    if claimed:
        assert online.saves == before
        if final.returncode == 0:
            assert json.loads(final.stdout)["mutationReconciled"] is True
        else:
            failed(final, 11, "reception_strategy_mutation_outcome_unknown")
    else:
        done = ok(final)
        assert done["status"] == "success"
        # A killed run whose create went out and was answered kept that
        # answer: the identical save just after is answered by it, not sent.
        assert online.saves == before + 1 or (online.saves == before and done.get("mutationReconciled") is True), done
    assert len([r for r in online.records if r["topic"] == "Returns"]) == online.saves
    assert claimed_runs + claimed > 0, "no kill landed inside a save"


def test_a_delete_killed_before_it_was_sent_leaves_nothing_to_reconcile(cli, online, sellbox, gateway):
    """Killed while it reads the online list under its claim, the delete
    never went out: the rerun sends it, not an outcome-unknown refusal."""
    ok(cli("download"))
    claim = pathlib.Path(str(snapshot(cli)) + ".write.claim")
    online.list_gate = gate = CallGate()
    argv = [str(sellbox.binary), *GROUP, "delete", "--strategy-id", "102", "--yes"]
    kill_when(sellbox, gateway, cli.root, argv, lambda: gate.held and claim.exists())
    gate.opened()
    assert online.deletes == 0 and not claim_stands(claim)
    data = ok(cli("delete", "--strategy-id", "102", "--yes"))
    assert data["status"] == "success" and online.deletes == 1, data
    assert not claim.exists()


def test_a_save_killed_in_flight_is_reconciled_or_refused_never_sent_again(cli, online, sellbox, gateway):
    ok(cli("download"))
    online.save_gate = gate = CallGate()
    env = dict(sellbox.env, **gateway.env())
    for applies in (True, False):
        topic = "Returns %s" % applies
        draft = write_draft(cli, "new.md", "---\nname: %s\ndescription: Return policy\n---\nSend it back\n" % topic)
        argv = [str(sellbox.binary), *GROUP, "save", str(draft), "--yes"]
        online.save_applies = applies
        before = online.saves
        kill_when(sellbox, gateway, cli.root, argv, lambda: online.saves > before)
        gate.release()
        claim = pathlib.Path(str(snapshot(cli)) + ".write.claim")
        assert claim.exists()
        gate.open = True
        if applies:
            # The online list shows it: reconciled without a second save.
            data = ok(cli("save", draft, "--yes"))
            assert data["mutationReconciled"] is True and online.saves == before + 1
            assert not claim.exists()
            gate.open = False
        else:
            err = failed(cli("save", draft, "--yes"), 11, "reception_strategy_mutation_outcome_unknown")
            assert online.saves == before + 1
            ok(cli("download"))  # the documented way out
            assert not claim.exists()
            online.save_applies = True
            assert ok(cli("save", draft, "--yes"))["status"] == "success"
            assert online.saves == before + 2


class SilentStore(OnlineStore):
    """Answers a save or delete with a success that names and confirms
    nothing ({"success": true, "data": {}}), and makes no change online."""

    def answer(self, request):
        name = request.json()["name"]
        if name == "save_reception_strategy":
            with self.lock:
                self.saves += 1
            return {"success": True, "data": {}}
        if name == "delete_reception_strategy":
            with self.lock:
                self.deletes += 1
            return {"success": True, "data": {}}
        return super().answer(request)


@pytest.fixture
def silent(gateway):
    store = SilentStore()
    gateway.serve_tools([])
    gateway.reply("POST", "/mcp/proxy", 200, store.answer)
    return store


def test_a_create_answered_without_its_strategy_and_absent_online_is_unknown_and_not_sent_again(cli, silent):
    ok(cli("download"))
    draft = write_draft(cli, "new.md", "---\nname: Returns\ndescription: Return policy\n---\nSend it back\n")
    for _ in range(2):
        err = failed(cli("save", draft, "--yes"), 11, "reception_strategy_mutation_outcome_unknown")
        assert "succeeded online" not in err["message"], err
    assert silent.saves == 1


def test_a_delete_answered_without_confirming_and_still_listed_is_not_told_done(cli, silent):
    ok(cli("download"))
    r = cli("delete", "--strategy-id", "102", "--yes")
    assert r.returncode == 11, r.stdout + r.stderr
    doc = json.loads(r.stdout)
    assert "mutationSucceeded" not in json.dumps(doc), doc
    assert doc["error"]["reason"] == "reception_strategy_mutation_outcome_unknown", doc
    assert "download" in doc["error"]["next_action"], doc
    assert silent.deletes == 1
