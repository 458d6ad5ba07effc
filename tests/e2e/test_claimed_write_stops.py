"""Remote writes stopped in flight, launched eight at once, or given a folder
that cannot hold their claim, tried against stand-ins that hold the request
until the test lets it go: none is sent twice, and a write the service
accepted is reported as made even when its answer cannot be written."""

import contextlib
import json
import os
import pathlib
import re
import shlex
import signal
import subprocess
import time

import pytest

from e2e_support import SLOWDOWN, CallGate, error_of, past_the_answers_tick, wait_for
from test_claimed_writes import UNKNOWN_REASONS, SlowWrites
from test_gateway_calls import CHANGE, listing
from test_chat_reception import cli, online  # noqa: F401  (fixtures)
from test_logistics_workflow import assistant  # noqa: F401
from test_material_collect import cdn  # noqa: F401
from test_site_publish import project, site, zips  # noqa: F401
from test_static_contracts import leaves  # noqa: F401

SIGNALS = {"SIGKILL": (signal.SIGKILL, None), "SIGTERM": (signal.SIGTERM, 143), "SIGINT": (signal.SIGINT, 130)}


class HeldWrites(SlowWrites):
    """Each call `is_write` picks counted and held at `gate` before the
    gateway's current answer (or `answer`) is given."""

    def __init__(self, gateway, is_write, answer=None):
        self.gate = CallGate()
        # Makes the stand-in forget what the write did, for a check that is
        # to find it not made.
        self.undo = lambda: None
        self.env = {}  # what the command runs with beside the gateway's addresses
        super().__init__(gateway, is_write, 0, answer=answer, hold=self.gate.hold)


def catalog_write(request, sellbox, gateway, tmp_path):
    gateway.reply("GET", "/mcp/proxy/tools", 200, listing())
    writes = HeldWrites(gateway, lambda body: body["name"] == "send_msg",
                        {"success": True, "data": {"messageId": "m-1"}})
    return writes, list(CHANGE), sellbox.work, sellbox.config_dir / "write-claims"


def logistics_start(request, sellbox, gateway, tmp_path):
    request.getfixturevalue("assistant").answers["logistics_start"] = {"code": 0, "data": {"session_id": "s-1"}}
    writes = HeldWrites(gateway, lambda body: body["arguments"].get("apiName") == "logistics_start")
    return writes, ["workflow", "logistics", "start", "ship", "to", "Lima"], sellbox.work, None


def publish(request, sellbox, gateway, tmp_path):
    from test_claimed_writes import CountingMarketplace, product_item, serve_publish_tools
    serve_publish_tools(gateway)
    CountingMarketplace(gateway)
    writes = HeldWrites(gateway, lambda body: body["name"] == "new_publish_product")
    product = tmp_path / "product.json"
    product.write_text(product_item("A"), encoding="utf-8")
    return writes, ["publishflow", "publish-from-json", "--input", str(product)], tmp_path, tmp_path / "publish_items"


def prepare(request, sellbox, gateway, tmp_path):
    from test_optimize_apply import PRODUCT, Tools, run
    Tools(gateway)
    assert run(sellbox, gateway, "diagnose", "--productId", PRODUCT).returncode == 0
    writes = HeldWrites(gateway, lambda body: body["name"] == "submit_product_diagnosis_optimize_task")
    return writes, ["optimizeflow", "prepare", "--productId", PRODUCT, "--select", "1"], sellbox.home, None


def batch_publish(request, sellbox, gateway, tmp_path):
    from test_claimed_writes import CountingMarketplace, product_item, serve_publish_tools
    serve_publish_tools(gateway)
    CountingMarketplace(gateway)
    writes = HeldWrites(gateway, lambda body: body["name"] == "new_publish_product")
    work = tmp_path / "batch"
    (work / "r1").mkdir(parents=True)
    (work / "r1" / "product.json").write_text(product_item("A"), encoding="utf-8")
    (work / "split_manifest.json").write_text(json.dumps({"products": [{"dir": str(work / "r1")}]}))
    return writes, ["publishflow", "publish-from-json", "--batch", "--work_dir", str(work)], tmp_path, work


def reception_delete(request, sellbox, gateway, tmp_path):
    store = request.getfixturevalue("online")
    cli = request.getfixturevalue("cli")
    assert cli("download").returncode == 0
    from test_chat_reception import GROUP
    writes = HeldWrites(gateway, lambda body: body["name"] == "delete_reception_strategy")
    before = [dict(r) for r in store.records]
    writes.undo = lambda: setattr(store, "records", [dict(r) for r in before])
    return writes, [*GROUP, "delete", "--strategy-id", "102", "--yes"], cli.root, None


def reception_save(request, sellbox, gateway, tmp_path):
    from test_chat_reception import GROUP, write_draft
    store = request.getfixturevalue("online")
    cli = request.getfixturevalue("cli")
    assert cli("download").returncode == 0
    writes = HeldWrites(gateway, lambda body: body["name"] == "save_reception_strategy")
    before = [dict(r) for r in store.records]
    writes.undo = lambda: setattr(store, "records", [dict(r) for r in before])
    draft = write_draft(cli, "new.md", "---\nname: Returns\ndescription: Return policy\n---\nSend it back\n")
    return writes, [*GROUP, "save", draft, "--yes"], cli.root, None


def logistics_cancel(request, sellbox, gateway, tmp_path):
    request.getfixturevalue("assistant")
    writes = HeldWrites(gateway, lambda body: body["arguments"].get("apiName") == "logistics_cancel")
    return writes, ["workflow", "logistics", "cancel", "s1"], sellbox.work, None


def logistics_poll(request, sellbox, gateway, tmp_path):
    """The cancel a poll sends itself once the client's total time is up."""
    request.getfixturevalue("assistant")
    state = sellbox.config_dir / "logistics"
    state.mkdir(parents=True, exist_ok=True)
    session = state / "lg-sid-s1.json"
    session.write_text(json.dumps({"startedAt": int(time.time() * 1000) - 600_000}))
    writes = HeldWrites(gateway, lambda body: body["arguments"].get("apiName") == "logistics_cancel")
    # A cancel made is the session gone: put back, the task is as it was.
    writes.undo = lambda: session.write_text(json.dumps({"startedAt": int(time.time() * 1000) - 600_000}))
    return writes, ["workflow", "logistics", "poll", "s1", "--max-total-ms", "1500"], sellbox.work, None


def apply(request, sellbox, gateway, tmp_path):
    from test_optimize_apply import DRAFT_TOOLS, PRODUCT, Tools, done, prepared
    Tools(gateway, query_product_diagnosis_optimize_result=done())
    prepared(sellbox, gateway, "all")
    writes = HeldWrites(gateway, lambda body: body["name"] == DRAFT_TOOLS[0])
    return writes, ["optimizeflow", "apply", "--productId", PRODUCT], sellbox.home, None


def material_collect(request, sellbox, gateway, tmp_path):
    from test_material_collect import OBX_URL, answer_per_tool, tool_reply, write_result
    cdn = request.getfixturevalue("cdn")
    answer_per_tool(gateway, {"obx_upload_file": tool_reply({"url": OBX_URL}),
                              "analyze_merge_optimize_material": tool_reply({"success": True,
                                                                             "data": {"unique_key": "K-1"}})})
    writes = HeldWrites(gateway, lambda body: body["name"] == "analyze_merge_optimize_material")
    write_result(tmp_path / "w", [cdn.url("/a.jpg")])
    argv = ["publishflow", "material-collect", "--work_dir", str(tmp_path / "w"), "--submit", "--decoration-plan",
            "standard"]
    return writes, argv, tmp_path, tmp_path / "w"


def site_publish(request, sellbox, gateway, tmp_path):
    from test_site_publish import obx_store
    site, project = request.getfixturevalue("site"), request.getfixturevalue("project")
    project.build_writes({"index.html": "<p>one</p>"})
    obx_store(site, request.getfixturevalue("zips"))
    writes = HeldWrites(gateway, lambda body: body["name"] == "ai_minisite_dezazazuz_publish_page")
    writes.env = dict(site.env, **project.env)
    argv = ["ulvo", "storefront", "site-publish", "--cwd", str(project.dir), "--publish-type", "all"]
    return writes, argv, project.dir, project.dir


def spec(road):
    def kind(request, sellbox, gateway, tmp_path):
        from test_batch_write_claims import LOST, PATH, TOOLS, write_spec
        gateway.reply("GET", "/mcp/proxy/tools", 200, listing(TOOLS))
        writes = HeldWrites(gateway, lambda body: body["name"] == "update_order_note", {"success": True, "data": {}})
        file = write_spec(tmp_path, ("w", PATH, LOST))
        return writes, [*road, "--file", str(file), "--allow-mutating", "--yes"], sellbox.work, None
    return kind


# Every claimed write of the command tree (the test below holds that), the
# batch road of one, and a catalog write.
KINDS = {"ulvo.qk.send-msg": catalog_write, "workflow.logistics.start": logistics_start,
         "publishflow.publish-from-json": publish, "publishflow.publish-from-json --batch": batch_publish,
         "optimizeflow.prepare": prepare,
         "workflow.chat-analysis.reception-strategy.delete": reception_delete,
         "workflow.chat-analysis.reception-strategy.save": reception_save,
         "workflow.logistics.cancel": logistics_cancel, "workflow.logistics.poll": logistics_poll,
         "optimizeflow.apply": apply,
         "publishflow.material-collect": material_collect, "batch.call": spec(["batch", "call"]),
         "workflow.run": spec(["workflow", "run"]), "ulvo.storefront.site-publish": site_publish}


def test_every_claimed_write_of_the_command_tree_is_stopped_here(leaves):
    guarded = {path for path, node in leaves.items()
               if (11, "remote_write_outcome_unknown") in {(e["code"], e["reason"]) for e in node["exit_codes"]}}
    assert guarded and guarded <= set(KINDS), guarded - set(KINDS)


def launch(sellbox, gateway, argv, cwd, env=None):
    return subprocess.Popen([str(sellbox.binary), "--format", "json", *argv],
                            env={**sellbox.env, **gateway.env(), **(env or {})},
                            cwd=str(cwd), stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                            start_new_session=True)


def claims_under(*roots):
    return [p for root in roots if root is not None and root.exists() for p in root.rglob("*.claim")]


@pytest.mark.parametrize("sig", sorted(SIGNALS))
@pytest.mark.parametrize("kind", sorted(KINDS))
def test_a_write_stopped_in_flight_leaves_its_claim_and_the_rerun_sends_nothing(request, sellbox, gateway, tmp_path,
                                                                               kind, sig):
    writes, argv, cwd, folder = KINDS[kind](request, sellbox, gateway, tmp_path)
    roots = (sellbox.home, sellbox.config_dir, tmp_path, folder)
    proc = launch(sellbox, gateway, argv, cwd, writes.env)
    try:
        wait_for(lambda: writes.gate.held >= 1 or proc.poll() is not None)
        assert proc.poll() is None, proc.communicate()
        # The claim is on disk while the request is at the service.
        assert claims_under(*roots), kind
        number, code = SIGNALS[sig]
        os.killpg(proc.pid, number)
        out, err = proc.communicate(timeout=60 * SLOWDOWN)
    finally:
        writes.gate.release()
    if code is not None:
        assert proc.returncode == code, out + err
        error = json.loads(out)["error"]
        # Its outcome is unknown: check first, the claim named; never "Rerun".
        assert error["reason"] in UNKNOWN_REASONS, error
        assert pathlib.Path(error["details"]["claimPath"]).exists(), error
        assert not error["next_action"].startswith("Rerun"), error
    rerun = launch(sellbox, gateway, argv, cwd, writes.env)
    writes.gate.opened()
    out, err = rerun.communicate(timeout=120 * SLOWDOWN)
    assert writes.count == 1, (out, err)
    # Refused as unknown, or reconciled through a read where the workflow
    # has one: never sent again.
    assert rerun.returncode == 11 or json.loads(out).get("mutationReconciled") is True, out + err
    if code is not None and rerun.returncode == 11:
        # Refused by the claim, the rerun gives the stopped run's reason and
        # step.
        again = json.loads(out)["error"]
        # A spec names the claim by its failed step's own member.
        step = again["next_action"].replace("the claim in claim_path", "the claim in error.details.claimPath")
        assert (again["reason"], step) == (error["reason"], error["next_action"]), (again, error)
    if code is not None:
        # The stop's step, followed as printed: its reads reach the stand-in,
        # and once the check finds the write not made and the claims it names
        # are gone, the rerun sends the write once.
        writes.undo()
        for claim in follow_step(sellbox, gateway, error, cwd, writes.env):
            claim.unlink(missing_ok=True)
        again = launch(sellbox, gateway, argv, cwd, writes.env)
        out, err = again.communicate(timeout=120 * SLOWDOWN)
        assert again.returncode == 0 and writes.count == 2, out + err


def follow_step(sellbox, gateway, error, cwd, env):
    """Runs each read `error`'s step names, as printed, in `cwd`; a step
    naming none says so. The claims the step names, as paths."""
    from test_claimed_writes import command_writes
    step = error["next_action"]
    # What the step points at is in the answer.
    for member in ("outcomeUnknown", "claimPath"):
        assert member not in step or member in error["details"], (member, error)
    reads = [argv for argv in (shlex.split(quoted)[1:] for quoted in re.findall(r"`(sellbox [^`]+)`", step))
             if not command_writes(sellbox, gateway, argv)]
    if not reads:
        assert re.search(r"No sellbox command|没有 sellbox 命令", step), step
    for argv in reads:
        assert not any("<" in a for a in argv), argv  # a placeholder the caller would have to fill
        before = len(gateway.received("POST", "/mcp/proxy"))
        ran = sellbox.run(*argv, env={**gateway.env(), **env}, cwd=cwd)
        assert ran.returncode not in (2, 30, 33), (argv, ran.stdout + ran.stderr)
        assert len(gateway.received("POST", "/mcp/proxy")) > before, argv
    named = {pathlib.Path(p) for p in re.findall(r"(/[^\s、,;()`]+\.claim)\b", step)}
    if re.search(r"error\.details\.claimPath|claim_path", step):
        named.add(pathlib.Path(error["details"]["claimPath"]))
    return named


@pytest.mark.parametrize("delay", ["at once", "held"])
def test_eight_identical_catalog_writes_at_once_send_it_once(sellbox, gateway, delay):
    gateway.reply("GET", "/mcp/proxy/tools", 200, listing())
    writes = HeldWrites(gateway, lambda body: body["name"] == "send_msg", {"success": True, "data": {"messageId": "m"}})
    if delay == "at once":
        writes.gate.opened()
    assert sellbox.run("ulvo", "qk", "--help", env=gateway.env()).returncode == 0  # a warm catalog for all eight
    # All eight are started before any goes on (each waits for a line, then
    # becomes the program in the same process): launched together however
    # slowly the machine starts them.
    procs = [subprocess.Popen(["sh", "-c", 'read _ && exec "$0" "$@"', str(sellbox.binary), "--format", "json",
                               *CHANGE], env=dict(sellbox.env, **gateway.env()), cwd=str(sellbox.work),
                              stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
             for _ in range(8)]
    for p in procs:
        p.stdin.write("\n")
        p.stdin.close()
    if delay == "held":
        wait_for(lambda: sum(p.poll() is not None for p in procs) >= 7 or writes.count > 1)
        writes.gate.opened()
    runs = [(p.wait(timeout=120 * SLOWDOWN), p.stdout.read()) for p in procs]
    assert writes.count == 1, runs
    assert sorted(code for code, _ in runs) == [0] + [30] * 7, runs
    # A run begun after that answer is a deliberate one, and is sent; one
    # begun within the clock tick of the answer could be one of the eight.
    past_the_answers_tick()
    assert sellbox.run(*CHANGE, "--format", "json", env=gateway.env()).returncode == 0
    assert writes.count == 2
    for code, out in runs:
        if code == 30:
            assert json.loads(out)["error"]["reason"] == "remote_write_in_progress", out


@contextlib.contextmanager
def mounted(where, options):
    """A small tmpfs at `where`; the test is skipped where mounting is not
    permitted."""
    where.mkdir(parents=True, exist_ok=True)
    made = subprocess.run(["mount", "-t", "tmpfs", "-o", options, "tmpfs", str(where)], capture_output=True)
    if made.returncode != 0:
        pytest.skip("mounting a small file system is not permitted here")
    try:
        yield where
    finally:
        subprocess.run(["umount", "-l", str(where)], check=False)


def read_only(sellbox, where):
    return mounted(where, "ro,size=64k,mode=0700")


FOLDERS = {
    "write-claims read-only": lambda s: read_only(s, s.config_dir / "write-claims"),
    "a dangling link": lambda s: linked(s.config_dir / "write-claims", s.config_dir / "gone"),
    "a regular file": lambda s: filed(s.config_dir / "write-claims"),
}


@contextlib.contextmanager
def linked(path, target):
    path.parent.mkdir(parents=True, exist_ok=True)
    path.symlink_to(target)
    yield path


@contextlib.contextmanager
def filed(path):
    path.parent.mkdir(parents=True, exist_ok=True)
    path.write_text("not a folder")
    yield path


@pytest.mark.parametrize("folder", sorted(FOLDERS))
def test_a_catalog_write_whose_claim_cannot_be_kept_is_not_sent(sellbox, gateway, folder):
    gateway.reply("GET", "/mcp/proxy/tools", 200, listing())
    gateway.reply("POST", "/mcp/proxy", 500, {"success": False, "errorMsg": "upstream exploded"})
    with FOLDERS[folder](sellbox):
        for _ in range(2):
            r = sellbox.run(*CHANGE, "--format", "json", env=gateway.env())
            assert r.returncode == 30, r.stdout + r.stderr
            err = error_of(r)
            assert err["reason"] == "remote_write_claim_unavailable", err
            assert "write-claims" in err["next_action"], err
    assert gateway.received("POST", "/mcp/proxy") == []


def test_an_accepted_write_whose_output_file_fails_is_reported_as_made(sellbox, gateway):
    gateway.reply("GET", "/mcp/proxy/tools", 200, listing())
    gateway.reply("POST", "/mcp/proxy", 200, {"success": True, "data": {"messageId": "m-42"}})
    r = sellbox.run(*CHANGE, "-o", "/dev/full", "--format", "json", env=gateway.env())
    assert r.returncode == 30, r.stdout + r.stderr
    err = error_of(r)
    assert err["reason"] == "remote_write_unrecorded", err
    assert "m-42" in json.dumps(err["details"]["answer"]), err
    assert "Do not send it again" in err["next_action"], err
    # The claim stays until the answer is recorded: the rerun sends nothing
    # (moments later it is given the kept answer).
    again = sellbox.run(*CHANGE, "--format", "json", env=gateway.env())
    assert again.returncode in (11, 30), again.stdout
    assert error_of(again)["retryable"] is False, again.stdout
    assert len(gateway.received("POST", "/mcp/proxy")) == 1


def test_an_accepted_write_on_a_configuration_folder_that_fills_up_is_reported_as_made(sellbox, gateway):
    """The claim fits; the kept answer after the call does not."""
    gateway.reply("GET", "/mcp/proxy/tools", 200, listing())
    big = "x" * 12000
    gateway.reply("POST", "/mcp/proxy", 200, {"success": True, "data": {"messageId": "m-7", "echo": big}})
    with mounted(sellbox.config_dir / "write-claims", "size=12k,mode=0700"):
        filler = sellbox.config_dir / "write-claims" / "filler"
        with contextlib.suppress(OSError), open(filler, "wb") as f:
            f.write(b"\0" * (12 * 1024 - 4096))  # room for the claim's block, not for the answer's
        r = sellbox.run(*CHANGE, "--format", "json", env=gateway.env())
        assert r.returncode == 30, r.stdout + r.stderr
        err = error_of(r)
        assert err["reason"] == "remote_write_unrecorded" and "m-7" in json.dumps(err["details"]), err
        # The rerun says the write was made, as the first answer did.
        again = sellbox.run(*CHANGE, "--format", "json", env=gateway.env())
        assert again.returncode == 30 and error_of(again)["reason"] == "remote_write_unrecorded", again.stdout
        assert "the write was made" in error_of(again)["next_action"], again.stdout
    assert len(gateway.received("POST", "/mcp/proxy")) == 1


def test_a_flag_value_that_is_not_utf8_is_refused_by_name_and_nothing_is_sent(sellbox, gateway):
    gateway.reply("GET", "/mcp/proxy/tools", 200, listing())
    gateway.reply("POST", "/mcp/proxy", 200, {"success": True, "data": {"messageId": "m"}})
    argv = [a if a != "hi" else "bad \udcff\udcfe end" for a in CHANGE]
    for extra in ([], ["--dry-run"]):
        r = sellbox.run(*argv, *extra, "--format", "json", env=gateway.env())
        assert r.returncode == 30, r.stdout + r.stderr
        err = error_of(r)
        assert "--content" in err["message"] and err["details"]["flag"] == "--content", err
    assert gateway.received("POST", "/mcp/proxy") == []


def logistics_starts(assistant):
    return [call for call in assistant.calls if call[0] == "logistics_start"]


@pytest.mark.parametrize("conversation", ["a/b", "a..b", "a\\b", "x" * 300, "c1"],
                         ids=["slash", "dots", "backslash", "300 characters", "plain"])
def test_a_logistics_start_in_any_conversation_is_made_once_over_runs_launched_together_and_a_rerun(
        sellbox, gateway, assistant, conversation):
    assistant.answers["logistics_start"] = {"code": 0, "data": {"session_id": "s-1"}}
    env = dict(sellbox.env, **gateway.env(), TARVO_TRACE_CONTEXT=json.dumps({"conversationId": conversation}))
    argv = [str(sellbox.binary), "--format", "json", "workflow", "logistics", "start", "ship to Lima"]
    procs = [subprocess.Popen(argv, env=env, cwd=str(sellbox.work), stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                              text=True) for _ in range(8)]
    runs = [(p.wait(timeout=120 * SLOWDOWN), p.communicate()[0]) for p in procs]
    rerun = subprocess.run(argv, env=env, cwd=str(sellbox.work), capture_output=True, text=True,
                           timeout=60 * SLOWDOWN)
    assert len(logistics_starts(assistant)) == 1, runs
    assert rerun.returncode == 0, rerun.stdout + rerun.stderr
    for code, out in runs:
        assert code in (0, 30), out
        if code == 0:
            assert json.loads(out)["task_id"] == "s-1", out
    # Every state file stays inside the state folder.
    state = sellbox.config_dir / "logistics"
    assert all(p.parent == state for p in state.rglob("*")), list(state.rglob("*"))


def test_a_logistics_start_whose_state_folder_cannot_be_written_is_not_sent(sellbox, gateway, assistant, tmp_path):
    blocker = sellbox.config_dir / "logistics"
    blocker.parent.mkdir(parents=True, exist_ok=True)
    blocker.write_text("a file where the folder belongs")
    for _ in range(2):
        r = sellbox.run("workflow", "logistics", "start", "ship", "--format", "json", env=gateway.env())
        assert r.returncode == 30, r.stdout + r.stderr
        assert error_of(r)["reason"] == "remote_write_claim_unavailable", r.stdout
    assert logistics_starts(assistant) == []


def test_a_lost_logistics_start_names_the_command_run_and_keeps_the_service_s_reply(sellbox, gateway, assistant):
    assistant.answers["logistics_start"] = {"code": 0, "data": {"note": "queued", "password": "hunter2"}}
    # The service's reply is shown with --debug, its secrets masked.
    r = sellbox.run("workflow", "logistics", "start", "ship", "boxes", "--debug", "--format", "json",
                    env=gateway.env())
    assert r.returncode == 11, r.stdout + r.stderr
    err = error_of(r)
    assert "sellbox workflow logistics start" in err["next_action"], err
    assert "zel-logistics-util" not in err["message"] + err["next_action"], err
    # No command reads the assistant's tasks: the step says so and what to check.
    assert "No sellbox command can show" in err["next_action"], err
    assert err["details"]["_debug_raw"]["data"]["note"] == "queued", err
    assert "hunter2" not in r.stdout
    claim = json.loads(pathlib.Path(err["details"]["claimPath"]).read_text())
    assert claim["target"] == "logistics_start (no conversation)", claim


def test_logistics_words_that_are_not_utf8_are_refused_and_nothing_is_sent(sellbox, gateway, assistant):
    r = sellbox.run("workflow", "logistics", "start", "ship \udcff\udcfe boxes", "--format", "json", env=gateway.env())
    assert r.returncode == 30, r.stdout + r.stderr
    assert error_of(r)["details"]["flag"] == "task_input", r.stdout
    assert logistics_starts(assistant) == []


class FillsUp:
    """Fills the file system at `where` while the stand-in holds a call:
    the request was sent, and nothing after it can be written."""

    def __init__(self, where):
        self.where = where

    def hold(self):
        with contextlib.suppress(OSError), open(self.where / "filler", "wb") as f:
            while True:
                f.write(b"\0" * 4096)
                f.flush()


def test_a_task_submitted_as_the_state_folder_fills_up_is_reported_with_its_request_key(sellbox, gateway):
    from test_optimize_apply import PRODUCT, Tools, run, state_dir
    tools = Tools(gateway)
    with mounted(state_dir(sellbox), "size=256k"):
        assert run(sellbox, gateway, "diagnose", "--productId", PRODUCT).returncode == 0
        tools.gates["submit_product_diagnosis_optimize_task"] = FillsUp(state_dir(sellbox))
        r = run(sellbox, gateway, "prepare", "--productId", PRODUCT, "--select", "1")
        assert r.returncode == 30, r.stdout + r.stderr
        err = error_of(r)
        assert err["reason"] == "remote_write_unrecorded" and err["details"]["answer"]["requestKey"] == "RK-1", err
        assert "Do not send it again" in err["next_action"], err
        del tools.gates["submit_product_diagnosis_optimize_task"]
        (state_dir(sellbox) / "filler").unlink()
        again = run(sellbox, gateway, "prepare", "--productId", PRODUCT, "--select", "1")
        assert again.returncode == 30 and error_of(again)["reason"] == "remote_write_unrecorded", again.stdout
    assert tools.names().count("submit_product_diagnosis_optimize_task") == 1


@contextlib.contextmanager
def append_only(folder):
    """Names in `folder` can be made and written, never removed or replaced."""
    made = subprocess.run(["chattr", "+a", str(folder)], capture_output=True)
    if made.returncode != 0:
        pytest.skip("append-only folders are not available here")
    try:
        yield folder
    finally:
        subprocess.run(["chattr", "-a", str(folder)], check=False)


def test_a_made_publish_whose_claim_cannot_be_removed_says_so_and_a_copy_is_told_it_was_made(
        request, sellbox, gateway, tmp_path):
    writes, argv, cwd, _ = publish(request, sellbox, gateway, tmp_path)
    proc = launch(sellbox, gateway, argv, cwd, writes.env)
    try:
        wait_for(lambda: writes.gate.held >= 1 or proc.poll() is not None)
        assert proc.poll() is None, proc.communicate()
        # The request's claim is taken; from here it cannot be removed.
        with append_only(sellbox.config_dir / "write-claims"):
            writes.gate.opened()
            out, err = proc.communicate(timeout=60 * SLOWDOWN)
            assert proc.returncode == 0, out + err
            [claim] = [p for p in (sellbox.config_dir / "write-claims").glob("*.claim")]
            first = json.dumps(json.loads(out))
            assert "770001" in first and str(claim) in first, first
            # The same product from another folder is told it was made, and which.
            copy = tmp_path / "copy"
            copy.mkdir()
            (copy / "product.json").write_text((tmp_path / "product.json").read_text(), encoding="utf-8")
            r = sellbox.run("publishflow", "publish-from-json", "--input", str(copy / "product.json"),
                            "--format", "json", env=gateway.env(), cwd=copy)
            again = json.dumps(json.loads(r.stdout))
            assert "770001" in again and "outcome unknown" not in again and "结果未知" not in again, again
    finally:
        writes.gate.release()
    assert writes.count == 1


def test_a_prepare_whose_answer_was_lost_and_its_rerun_give_one_step(sellbox, gateway):
    from test_optimize_apply import PRODUCT, Tools, run
    Tools(gateway)
    assert run(sellbox, gateway, "diagnose", "--productId", PRODUCT).returncode == 0
    is_submit = lambda body: body["name"] == "submit_product_diagnosis_optimize_task"  # noqa: E731
    before = gateway._replies[("POST", "/mcp/proxy")][1]

    def answer(request):
        if is_submit(request.json()):
            return 500, {"success": False, "errorMsg": "upstream exploded"}
        return before(request) if callable(before) else before

    writes = SlowWrites(gateway, is_submit, 0, answer=answer)
    argv = ("prepare", "--productId", PRODUCT, "--select", "1")
    first = run(sellbox, gateway, *argv)
    assert first.returncode == 11, first.stdout + first.stderr
    again = run(sellbox, gateway, *argv)
    assert again.returncode == 11, again.stdout + again.stderr
    lost, refused = json.loads(first.stdout)["error"], json.loads(again.stdout)["error"]
    # One reason and one step, in one language, for the run that lost the answer and its rerun.
    assert (refused["reason"], refused["next_action"]) == (lost["reason"], lost["next_action"]), (refused, lost)
    assert writes.count == 1
