"""A writing command whose own folder cannot be written (its state, its
claims, its item files) says so as a local fault, 30 with the folder in its
step, and sends nothing: never the service's refusal, never an unclassified
failure, and its rerun once the folder is fixed does the write."""

import json
import os
import shutil
import signal
import subprocess
import threading

import pytest

from e2e_support import SLOWDOWN, error_with as refused
from test_chat_reception import cli, online, snapshot  # noqa: F401  (fixtures)
from test_chat_reply_road import SEND, ReplyFake, Road
from test_claimed_writes import CountingMarketplace, launches, product_item  # noqa: F401
from test_logistics_workflow import assistant  # noqa: F401
from test_material_collect import OBX_URL, answer_per_tool, cdn, collect, tool_reply, write_result  # noqa: F401
from test_site_publish import obx_store, project, site, zips  # noqa: F401
from test_workflow_write_claims import declared_exits

LOCAL = "remote_write_claim_unavailable"


def unshare_works():
    try:
        return subprocess.run(["unshare", "--user", "true"], capture_output=True, timeout=30).returncode == 0
    except (OSError, subprocess.SubprocessError):
        return False


@pytest.fixture
def confined(sellbox, tmp_path):
    """Runs the binary where a folder's mode binds it: as root, inside a user
    namespace of its own (root's files keep root's owner bits, and no
    capability overrides them), so a folder made read-only is one."""
    if os.geteuid() != 0:
        return lambda folder: folder.chmod(0o555)
    if shutil.which("unshare") is None or not unshare_works():
        pytest.skip("needs unshare --user to take root's override away")
    wrapper = tmp_path / "confined-sellbox"
    wrapper.write_text('#!/bin/sh\nexec unshare --user %s "$@"\n' % sellbox.binary)
    wrapper.chmod(0o755)
    sellbox.binary = wrapper
    return lambda folder: folder.chmod(0o555)


def calls(gateway, is_write):
    return [c for c in gateway.tool_calls() if is_write(c)]


def named(tool):
    return lambda body: body["name"] == tool


def publish(sellbox, gateway, path):
    return sellbox.run("--format", "json", "publishflow", "publish-from-json", "--input", str(path), env=gateway.env())


# Each case: its setup and its unwritable folder; the run; what the write
# sends. A case's run is run again once the folder is writable.

def publish_items_folder(request, sellbox, gateway, tmp_path):
    CountingMarketplace(gateway)
    (tmp_path / "product.json").write_text(product_item("A"), encoding="utf-8")
    (tmp_path / "publish_items").mkdir()
    return tmp_path / "publish_items", lambda: publish(sellbox, gateway, tmp_path / "product.json"), \
        named("new_publish_product")


def publish_claim_store(request, sellbox, gateway, tmp_path):
    CountingMarketplace(gateway)
    (tmp_path / "product.json").write_text(product_item("A"), encoding="utf-8")
    store = sellbox.config_dir / "write-claims"
    store.mkdir(parents=True)
    return store, lambda: publish(sellbox, gateway, tmp_path / "product.json"), named("new_publish_product")


def optimize(step):
    def case(request, sellbox, gateway, tmp_path):
        from test_optimize_apply import DRAFT_TOOLS, PRODUCT, Tools, done, prepared, run, state_dir
        Tools(gateway, query_product_diagnosis_optimize_result=done())
        if step == "prepare":
            assert run(sellbox, gateway, "diagnose", "--productId", PRODUCT).returncode == 0
            return state_dir(sellbox), lambda: run(sellbox, gateway, "prepare", "--productId", PRODUCT, "--select", "1"), \
                named("submit_product_diagnosis_optimize_task")
        prepared(sellbox, gateway, "all")
        return state_dir(sellbox), lambda: run(sellbox, gateway, "apply", "--productId", PRODUCT), \
            lambda body: body["name"] in DRAFT_TOOLS
    return case


def reception(command):
    def case(request, sellbox, gateway, tmp_path):
        from test_chat_reception import write_draft
        request.getfixturevalue("online")
        run = request.getfixturevalue("cli")
        assert run("download").returncode == 0
        if command == "save":
            draft = write_draft(run, "new.md", "---\nname: Returns\ndescription: Return policy\n---\nSend it back\n")
            again = lambda: run("save", draft, "--yes")  # noqa: E731
        else:
            again = lambda: run("delete", "--strategy-id", "102", "--yes")  # noqa: E731
        return snapshot(run).parent, again, named(command + "_reception_strategy")
    return case


def site_publish(request, sellbox, gateway, tmp_path):
    home, shop = request.getfixturevalue("site"), request.getfixturevalue("project")
    shop.build_writes({"index.html": "<p>one</p>"})
    obx_store(home, request.getfixturevalue("zips"))
    return shop.dir, shop.publish, named("ai_minisite_dezazazuz_publish_page")


def logistics_start(request, sellbox, gateway, tmp_path):
    request.getfixturevalue("assistant").answers["logistics_start"] = {"code": 0, "data": {"session_id": "s1"}}
    state = tmp_path / "logistics-state"
    state.mkdir()
    run = lambda: sellbox.run("workflow", "logistics", "start", "ship", "boxes", "--state-dir", str(state),  # noqa: E731
                              "--format", "json", env=gateway.env())
    return state, run, lambda body: body["arguments"].get("apiName") == "logistics_start"


def material_submit(request, sellbox, gateway, tmp_path):
    answer_per_tool(gateway, {"obx_upload_file": tool_reply({"url": OBX_URL}),
                              "analyze_merge_optimize_material": tool_reply({"uniqueKey": "task-1"})})
    store = sellbox.config_dir / "write-claims"
    store.mkdir(parents=True)
    write_result(tmp_path / "w", [request.getfixturevalue("cdn").url("/a.jpg")])
    return store, lambda: collect(sellbox, gateway, tmp_path / "w", "--submit", "--decoration-plan", "standard"), \
        named("analyze_merge_optimize_material")


def chat_send(request, sellbox, gateway, tmp_path):
    road = Road(sellbox, ReplyFake(gateway), tmp_path)
    request.addfinalizer(road.fake.release)
    request.node.messenger = road.fake
    conversation = road.ids[0]
    path = road.reply_file(conversation, "Hello buyer")
    store = sellbox.config_dir / "write-claims"
    store.mkdir(parents=True, exist_ok=True)
    return store, lambda: road.send_one(conversation, path, "--yes"), named(SEND)


CASES = {
    "publish-from-json, publish_items folder": publish_items_folder,
    "publish-from-json, claim store": publish_claim_store,
    "optimizeflow prepare, state folder": optimize("prepare"),
    "optimizeflow apply, state folder": optimize("apply"),
    "reception save, snapshot folder": reception("save"),
    "reception delete, snapshot folder": reception("delete"),
    "site-publish, project folder": site_publish,
    "logistics start, state folder": logistics_start,
    "material-collect --submit, claim store": material_submit,
    "send-message, claim store": chat_send,
}


@pytest.mark.parametrize("case", sorted(CASES))
def test_an_unwritable_folder_of_a_write_is_a_local_fault_and_sends_nothing(request, confined, sellbox, gateway,
                                                                            tmp_path, case):
    folder, run, is_write = CASES[case](request, sellbox, gateway, tmp_path)
    confined(folder)
    try:
        err = refused(run(), 30, LOCAL)
    finally:
        folder.chmod(0o755)
    assert str(folder) in (err.get("next_action") or "") + (err.get("hint") or ""), err
    assert calls(gateway, is_write) == [], case
    # Fixed, the same run makes its writes, each once, and says it did.
    again = run()
    assert again.returncode == 0, again.stdout + again.stderr
    sent = [json.dumps(c, sort_keys=True) for c in calls(gateway, is_write)]
    assert sent and len(sent) == len(set(sent)), case


def test_a_publish_whose_receipt_cannot_be_written_says_the_product_was_made(sellbox, gateway, tmp_path):
    market = CountingMarketplace(gateway)
    (tmp_path / "product.json").write_text(product_item("A"), encoding="utf-8")
    (tmp_path / "publish_items").mkdir()
    (tmp_path / "publish_items" / "receipt_index").write_text("a file where the receipts' folder goes")
    err = refused(publish(sellbox, gateway, tmp_path / "product.json"), 30, "remote_write_unrecorded")
    [made] = err["details"]["receiptFailures"]
    assert made["productId"] == "770001" and err["details"]["results"][0]["productId"] == "770001", err
    assert "770001" in err["message"], err
    # From a copy elsewhere, where no receipt stands, the rerun says what the
    # first run said: the product made, the same step.
    copy = tmp_path / "copy"
    copy.mkdir()
    (copy / "product.json").write_text(product_item("A"), encoding="utf-8")
    rerun = refused(publish(sellbox, gateway, copy / "product.json"), 30, "remote_write_unrecorded")
    assert "770001" in rerun["message"] and rerun["next_action"] == err["next_action"], rerun
    # The rerun here creates nothing more either.
    publish(sellbox, gateway, tmp_path / "product.json")
    assert market.created == ["A"]


# The schema path of each case's command: its declared exits.
PATHS = {
    "publish-from-json, publish_items folder": "publishflow.publish-from-json",
    "publish-from-json, claim store": "publishflow.publish-from-json",
    "optimizeflow prepare, state folder": "optimizeflow.prepare",
    "optimizeflow apply, state folder": "optimizeflow.apply",
    "reception save, snapshot folder": "workflow.chat-analysis.reception-strategy.save",
    "reception delete, snapshot folder": "workflow.chat-analysis.reception-strategy.delete",
    "site-publish, project folder": "ulvo.storefront.site-publish",
    "logistics start, state folder": "workflow.logistics.start",
    "material-collect --submit, claim store": "publishflow.material-collect",
    "send-message, claim store": "workflow.chat-analysis.send-message",
}


def answering(gateway, is_write, write_answer):
    """The gateway's current answer, with `write_answer(request)` for each call
    `is_write` picks; gives back a function that restores the answer."""
    before = gateway._replies[("POST", "/mcp/proxy")][1]

    def replied(request):
        if is_write(request.json()):
            return write_answer(request)
        return before(request) if callable(before) else before

    gateway.reply("POST", "/mcp/proxy", 200, replied)
    return lambda: gateway.reply("POST", "/mcp/proxy", 200, before)


def error_exit(r):
    doc = json.loads(r.stdout)
    assert r.returncode != 0 and doc["success"] is False, r.stdout + r.stderr
    return r.returncode, doc["error"]["reason"]


@pytest.mark.parametrize("sig", [signal.SIGTERM, signal.SIGINT], ids=["SIGTERM", "SIGINT"])
@pytest.mark.parametrize("case", sorted(CASES))
def test_every_exit_a_write_ends_with_is_declared(request, confined, sellbox, gateway, tmp_path, launches, case,
                                                  sig):
    """Each writing command's exits as its runs meet them (its folder cannot be
    written, a stop while the write is out, the rerun after it, the run that
    makes it): each is in what `schema` declares for it."""
    folder, run, is_write = CASES[case](request, sellbox, gateway, tmp_path)
    seen = set()
    confined(folder)
    try:
        seen.add(error_exit(run()))
    finally:
        folder.chmod(0o755)
    argv, kw = [c for c in launches if str(c[0][0]) == str(sellbox.binary)][-1]

    messenger = getattr(request.node, "messenger", None)
    if messenger is not None:  # the chat road's own stand-in holds its sends
        messenger.held.clear()
        messenger.stall(SEND)
        arrived, release, restore = messenger.held, threading.Event(), messenger.release
    else:
        arrived, release = threading.Event(), threading.Event()

        def held(_):
            arrived.set()
            release.wait(120 * SLOWDOWN)
            return 500, {"success": False, "errorMsg": "the run is gone"}

        restore = answering(gateway, is_write, held)
    proc = subprocess.Popen(argv, env=kw.get("env"), cwd=kw.get("cwd"), stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE, text=True)
    try:
        assert arrived.wait(60 * SLOWDOWN), "the write never arrived"
        proc.send_signal(sig)
        out, _ = proc.communicate(timeout=60 * SLOWDOWN)
    finally:
        release.set()
        restore()
    assert proc.returncode == 128 + sig, out
    seen.add((proc.returncode, json.loads(out)["error"]["reason"]))
    # The rerun does not send it again: the outcome is unknown.
    rerun = run()
    assert rerun.returncode == 11, rerun.stdout + rerun.stderr
    seen.add(error_exit(rerun))

    declared = declared_exits(sellbox, PATHS[case])
    assert (0, "success") in declared
    assert seen <= declared, (case, seen - declared)


def test_a_sent_message_whose_receipt_cannot_say_so_is_said_made_by_its_rerun(request, sellbox, gateway, tmp_path):
    road = Road(sellbox, ReplyFake(gateway), tmp_path)
    request.addfinalizer(road.fake.release)
    conversation = road.ids[0]
    path = road.reply_file(conversation, "Hello buyer")
    road.fake.stall(SEND)
    proc = road.send_one(conversation, path, "--yes", background=True)
    receipts = sellbox.config_dir / "chat-analysis" / "send-receipts"
    try:
        assert road.fake.held.wait(60 * SLOWDOWN), proc.communicate()
        [receipt] = [p for p in receipts.rglob("*.json") if p.is_file() and ".locks" not in p.as_posix()]
        # The receipt, written as the message left, cannot be replaced once it is answered.
        made = subprocess.run(["chattr", "+a", str(receipt.parent)], capture_output=True)
        if made.returncode != 0:
            pytest.skip("append-only folders are not available here")
        road.fake.release()
        out, err = proc.communicate(timeout=60 * SLOWDOWN)
        first = json.loads(out)["error"]
        assert proc.returncode == 30 and first["reason"] == "remote_write_unrecorded", out + err
        again = road.send_one(conversation, path, "--yes")
        rerun = refused(again, 30, "remote_write_unrecorded")
        assert "unknown" not in rerun["message"] and rerun["next_action"] == first["next_action"], (rerun, first)
        assert rerun["details"]["answer"] == first["details"]["answer"], (rerun, first)
    finally:
        for folder in [p for p in receipts.rglob("*") if p.is_dir()]:
            subprocess.run(["chattr", "-a", str(folder)], check=False)
    assert len(road.fake.sent_to(conversation)) == 1


def test_a_site_publish_whose_record_cannot_be_kept_is_said_made_by_its_rerun(request, sellbox, gateway, tmp_path):
    folder, run, is_write = site_publish(request, sellbox, gateway, tmp_path)
    # No page id: the page's record beside its claim cannot be written.
    (folder / ".site-publish-new.json").mkdir()
    first = refused(run(), 30, "remote_write_unrecorded")
    again = refused(run(), 30, "remote_write_unrecorded")
    assert "unknown" not in again["message"] and again["details"]["answer"] == first["details"]["answer"], again
    assert again["next_action"] == first["next_action"], (again, first)
    assert len(calls(gateway, is_write)) == 1
