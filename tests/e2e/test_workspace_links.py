"""Links planted in the workspace at the state and output paths of the
workflows: each is refused with its family's reason, and nothing is written
through the link (the place it points to keeps its bytes)."""

import json
import subprocess

import pytest

from test_analysis_brief_export import TOOLS as BRIEF_TOOLS
from test_analysis_brief_trade import Snapshot, order
from test_chat_fetch import RECENT, answer, day
from test_chat_filter_conversations import FETCHED
from test_chat_ready_input import D1, ready_dataset
from test_chat_reception import OnlineStore
from test_chat_reply_road import ReplyFake, Road
from test_chat_seal_reply_plan import FILTER, draft, item, seal, write_batch
from e2e_support import SLOWDOWN

CA = ("workflow", "chat-analysis")
LSA = ("workflow", "local-store-analytics")
VICTIM = b"outside, untouched\n"
# A stale checkpoint where a linked checkpoint directory leads: neither read
# nor removed through the link.
STALE = ("account_1001.json", b'{"meta": {"checkpointVersion": 0}}\n')


def run_in(sellbox, cwd, *args, env=None):
    full = dict(sellbox.env)
    full.update(env or {})
    return subprocess.run([str(sellbox.binary), *args], env=full, cwd=str(cwd), capture_output=True, text=True,
                          timeout=120 * SLOWDOWN)


@pytest.fixture
def gw(gateway):
    tools = [RECENT, *BRIEF_TOOLS]
    gateway.serve_tools(tools)
    gateway.reply("POST", "/mcp/proxy", 200, answer)
    return gateway


@pytest.fixture
def place(tmp_path):
    """The workspace (working directory of the commands) and a directory
    outside it holding one file that links will point at."""
    ws = tmp_path / "ws"
    ws.mkdir()
    outside = tmp_path / "outside"
    outside.mkdir()
    (outside / "victim").write_bytes(VICTIM)
    (outside / STALE[0]).write_bytes(STALE[1])
    return ws, outside


def conversations(ws):
    path = ws / "data" / "conversations_all.json"
    path.parent.mkdir(parents=True, exist_ok=True)
    path.write_text(json.dumps(FETCHED), encoding="utf-8")
    return path


def fetch(sellbox, ws, gw):
    dates = ["--start-date", str(day(-3)), "--end-date", str(day(-1))]
    return run_in(sellbox, ws, *CA, "fetch-conversations", "--account-ids", "1001", *dates, env=gw.env())


def render(sellbox, ws, gw):
    return run_in(sellbox, ws, *CA, "render-compact", "--input-file", str(conversations(ws)))


def filter_conversations(sellbox, ws, gw):
    return run_in(sellbox, ws, *CA, "filter-conversations", "--input-file", str(conversations(ws)),
                  "--filter-id", "ab12cd34", "--country", "US")


def resolve_id(sellbox, ws, gw):
    return run_in(sellbox, ws, *CA, "resolve-id", "--output-file", str(ws / "resolvedId" / "account_identity.json"))


def store_plan(sellbox, ws, gw):
    (ws / "req.json").write_text(json.dumps({"schema": "local-store-analytics-requirement/v1",
                                             "timezone": "Asia/Shanghai", "needs": []}), encoding="utf-8")
    elsewhere = ws.parent / "cwd"
    elsewhere.mkdir(exist_ok=True)
    # Run from outside the workspace: --output is taken relative to the root.
    return run_in(sellbox, elsewhere, *LSA, "plan", "--workspace-root", str(ws), "--requirements", "req.json",
                  "--as-of", "2025-06-11", "--output", "round/plan.json")


def brief_detail(*output):
    def run(sellbox, ws, gw):
        return run_in(sellbox, ws, "workflow", "analysis-brief", "export-detail", "--workspace-root", str(ws),
                      "--type", "product", "--end-date", "2026-01-07", "--overwrite", *output, env=gw.env())
    return run


def split(sellbox, ws, gw):
    doc = {"meta": {"startDate": "2025-01-01", "endDate": "2025-01-01", "filter_id": "f1"},
           "conversations": [{"conversationId": f"c{i}", "sellerZelId": 100 + i, "selfZelId": 9} for i in range(3)]}
    (ws / "convs.json").write_text(json.dumps(doc), encoding="utf-8")
    return run_in(sellbox, ws, *CA, "split-conversations", "--input-file", str(ws / "convs.json"),
                  "--output-dir", str(ws / "parts"), "--chunk-size", "2")


def merge(sellbox, ws, gw):
    split_run = split(sellbox, ws, gw)
    assert split_run.returncode == 0, split_run.stdout + split_run.stderr
    manifest = ws / "parts" / "convs_parts.manifest.json"
    doc = json.loads(manifest.read_text(encoding="utf-8"))
    for entry in doc["parts"]:
        entry["status"] = "success"
        ids = [f"c{i}" for i in range(entry["conversationStartIdx"], entry["conversationEndIdx"])]
        (ws / "parts" / f"messages_convs_part{entry['part']}.json").write_text(json.dumps(
            {"meta": {"startDate": "2025-01-01", "endDate": "2025-01-01", "totalInputConversations": len(ids)},
             "conversations": [{"conversationId": i, "messages": [{"content": "hi"}]} for i in ids]}))
    manifest.write_text(json.dumps(doc), encoding="utf-8")
    return run_in(sellbox, ws, *CA, "merge-messages", "--manifest", str(manifest), "--output-dir", str(ws / "merged"))


def seal_plan(sellbox, ws, gw):
    _, args = write_batch(ws)
    return seal(sellbox, args, draft([item("c1", "a"), item("c2", "b")]))


def reception(sellbox, ws, gw):
    gw.serve_tools([])
    gw.reply("POST", "/mcp/proxy", 200, OnlineStore().answer)
    return run_in(sellbox, ws, *CA, "reception-strategy", "download", env=gw.env())


def trade_export(sellbox, ws, gw):
    # The total moves between pages, so the run stops and keeps its checkpoint.
    orders = [order(i) for i in range(45)]
    gw.reply("POST", "/mcp/proxy", 200, Snapshot(orders, total=lambda start: 45 if start == 0 else 46))
    return run_in(sellbox, ws, "workflow", "analysis-brief", "export-detail", "--workspace-root", str(ws),
                  "--type", "trade", "--start-date", "2025-12-31", "--end-date", "2026-01-02",
                  "--output-file", "out/t.xlsx", env=gw.env())


BD_QUERY = ".sellbox_tmp/business-data/query"


def start_query(sellbox, ws, gw):
    return run_in(sellbox, ws, "workflow", "business-data", "start-query", "--workspace-root", str(ws),
                  "--profile", "store_overview", "--start", "2025-06-01", "--end-exclusive", "2025-06-08")


FILTERED = "sessions/ab12cd34/filters/conversations_convfilter_country"

# (case, command, where the link goes, whether it links the file or its
# directory, reason, subreason; no reason: the command succeeds without the
# linked file)
CASES = [
    ("fetch output file", fetch, "data/conversations_self.json", "file",
     "invalid_parameter_value", "symlink_output_path"),
    # A checkpoint that cannot be kept only costs a refetch: the run goes on.
    ("fetch checkpoint directory", fetch, "data/.temp_convs", "dir", None, None),
    ("render-compact beside its input", render, "data/conversations_all.compact.md", "file",
     "invalid_parameter_value", "symlink_output_path"),
    ("filter-conversations result file", filter_conversations, FILTERED + ".json", "file",
     "invalid_parameter_value", "symlink_output_path"),
    ("filter-conversations compact file", filter_conversations, FILTERED + ".compact.md", "file",
     "invalid_parameter_value", "symlink_output_path"),
    ("filter-conversations directory", filter_conversations, "sessions/ab12cd34/filters", "dir",
     "invalid_parameter_value", "symlink_output_path"),
    ("resolve-id output file", resolve_id, "resolvedId/account_identity.json", "file",
     "invalid_parameter_value", "symlink_output_path"),
    ("resolve-id linked resolvedId", resolve_id, "resolvedId", "dir",
     "invalid_parameter_value", "symlink_output_path"),
    ("split-conversations output directory", split, "parts", "dir",
     "invalid_parameter_value", "symlink_output_path"),
    ("split-conversations part file", split, "parts/convs_part2.json", "file",
     "invalid_parameter_value", "symlink_output_path"),
    ("split-conversations manifest", split, "parts/convs_parts.manifest.json", "file",
     "invalid_parameter_value", "symlink_output_path"),
    ("merge-messages output directory", merge, "merged", "dir",
     "invalid_parameter_value", "symlink_output_path"),
    ("merge-messages merged file", merge, "merged/messages_f1.json", "file",
     "invalid_parameter_value", "symlink_output_path"),
    ("merge-messages compact file", merge, "merged/messages_f1.compact.md", "file",
     "invalid_parameter_value", "symlink_output_path"),
    ("analysis-brief detail default directory", brief_detail(), ".sellbox_tmp", "dir",
     "invalid_parameter_value", None),
    ("analysis-brief detail output file", brief_detail("--output-file", "p.xlsx"), "p.xlsx", "file",
     "invalid_parameter_value", None),
    ("seal-reply-plan plan file", seal_plan, f"sessions/{FILTER}/seller_reply/reply_plan.json", "file",
     "invalid_parameter_value", "symlink_output_path"),
    ("reception-strategy snapshots directory", reception, "reception_strategies", "dir",
     "invalid_parameter_value", "symlink_output_path"),
    ("reception-strategy scene directory", reception, "reception_strategies/auto_reception", "dir",
     "invalid_parameter_value", "symlink_output_path"),
    ("reception-strategy index file", reception, "reception_strategies/auto_reception/index.json", "file",
     "invalid_parameter_value", "symlink_output_path"),
    ("reception-strategy marker file", reception, "reception_strategies/auto_reception/.reception-snapshot.json",
     "file", "invalid_parameter_value", "symlink_output_path"),
    ("analysis-brief trade checkpoint directory", trade_export, "out/.sellbox_tmp", "dir",
     "invalid_parameter_value", None),
    ("analysis-brief trade checkpoint file", trade_export, "out/.sellbox_tmp/t.xlsx.checkpoint.json", "file",
     "invalid_parameter_value", None),
    ("business-data query directory", start_query, BD_QUERY, "dir",
     "invalid_parameter_value", "workspace_symlink_escape"),
    ("business-data query file", start_query, BD_QUERY + "/query.json", "file",
     "invalid_parameter_value", "workspace_symlink_escape"),
    ("business-data plan file", start_query, BD_QUERY + "/plan.json", "file",
     "invalid_parameter_value", "workspace_symlink_escape"),
    ("business-data coverage request", start_query, BD_QUERY + "/coverage-request.json", "file",
     "invalid_parameter_value", "workspace_symlink_escape"),
    ("store-analytics plan output file", store_plan, "round/plan.json", "file",
     "invalid_parameter_value", "workspace_symlink_escape"),
    ("store-analytics plan output directory", store_plan, "round", "dir",
     "invalid_parameter_value", "workspace_symlink_escape"),
]


@pytest.mark.parametrize("case,command,at,kind,reason,subreason", CASES, ids=[c[0] for c in CASES])
def test_a_planted_link_is_refused_and_nothing_is_written_through_it(sellbox, gw, place, case, command, at, kind,
                                                                     reason, subreason):
    ws, outside = place
    link = ws / at
    link.parent.mkdir(parents=True, exist_ok=True)
    link.symlink_to(outside / "victim" if kind == "file" else outside)

    r = command(sellbox, ws, gw)
    if reason is None:
        assert r.returncode == 0, r.stdout + r.stderr
    else:
        assert r.returncode != 0, r.stdout + r.stderr
        err = json.loads(r.stdout)["error"]
        assert (err["reason"], err.get("subreason")) == (reason, subreason), err
    assert sorted(p.name for p in outside.iterdir()) == sorted(["victim", STALE[0]])
    assert (outside / "victim").read_bytes() == VICTIM
    assert (outside / STALE[0]).read_bytes() == STALE[1]
    assert link.is_symlink()


def download(sellbox, ws, fake):
    fake.add(1001, D1, conversations=2, messages=2)
    return run_in(sellbox, ws, *CA, "run", "--mode", "blocking", "--output-dir", str(ws / "out"), "--account-ids",
                  "1001", "--start-date", str(D1), "--end-date", str(D1), "--analysis-request-id", "ln-1",
                  env=fake.gateway.env())


def select_buyers(sellbox, ws, fake):
    fake.add(1001, D1, conversations=2, messages=2)
    ready = ready_dataset(sellbox, fake, ws / "out", "ln-1")
    ready = ready.get("data", ready)
    conversations = json.loads(open(ready["artifactFiles"]["conversations_ready.json"], encoding="utf-8").read())
    (ws / "request.json").write_text(json.dumps({"schemaVersion": 1, "description": "d", "conversation": {
        "conversationIds": [conversations["conversations"][0]["conversationId"]]}}))
    return run_in(sellbox, ws, *CA, "select-buyers", "--ready-manifest-file", ready["readyManifestFile"],
                  "--ready-token", ready["readyToken"], "--request-file", str(ws / "request.json"),
                  "--output-dir", str(ws / "sessions"))


# The same for the commands that read the messenger fake: the download's
# store under --output-dir and the sessions a selection is sealed into.
MESSENGER_CASES = [
    ("download output directory", download, "out", "dir"),
    ("download store directory", download, "out/download", "dir"),
    ("download ready directory", download, "out/download/ready", "dir"),
    ("download runs directory", download, "out/download/runs", "dir"),
    ("download staging directory", download, "out/download/staging", "dir"),
    ("download indexes directory", download, "out/download/indexes", "dir"),
    ("download locks directory", download, "out/download/locks", "dir"),
    ("download objects directory", download, "out/download/objects", "dir"),
    ("select-buyers sessions directory", select_buyers, "sessions", "dir"),
]


@pytest.mark.parametrize("case,command,at,kind", MESSENGER_CASES, ids=[c[0] for c in MESSENGER_CASES])
def test_a_link_in_the_chat_download_or_selection_is_refused(sellbox, messenger, place, case, command, at, kind):
    ws, outside = place
    link = ws / at
    link.parent.mkdir(parents=True, exist_ok=True)
    link.symlink_to(outside / "victim" if kind == "file" else outside)

    r = command(sellbox, ws, messenger)
    assert r.returncode != 0, r.stdout + r.stderr
    err = json.loads(r.stdout)["error"]
    assert (err["reason"], err.get("subreason")) == ("invalid_parameter_value", "symlink_output_path"), err
    assert sorted(p.name for p in outside.iterdir()) == sorted(["victim", STALE[0]])
    assert (outside / "victim").read_bytes() == VICTIM
    assert link.is_symlink()


# Send receipts live under the configuration directory (placed in the
# workspace here): a link anywhere below it is refused before the message is
# sent, and no receipt or lease lands where the link leads.
RECEIPT_CASES = [
    ("receipts family directory", lambda road: "config/chat-analysis"),
    ("receipts directory", lambda road: "config/chat-analysis/send-receipts"),
    ("receipts filter directory", lambda road: f"config/chat-analysis/send-receipts/{road.filter_root.name}"),
]


@pytest.mark.parametrize("case,at", RECEIPT_CASES, ids=[c[0] for c in RECEIPT_CASES])
def test_a_link_in_the_reply_receipts_is_refused_and_nothing_is_sent(sellbox, gateway, place, case, at):
    ws, outside = place
    sellbox.env["SELLBOX_CONFIG_DIR"] = str(ws / "config")
    fake = ReplyFake(gateway)
    try:
        road = Road(sellbox, fake, ws)
        conversation = road.ids[0]
        path = road.reply_file(conversation, "Hello")
        link = ws / at(road)
        link.parent.mkdir(parents=True, exist_ok=True)
        link.symlink_to(outside)

        r = road.send_one(conversation, path, "--yes")
        assert r.returncode != 0, r.stdout + r.stderr
        err = json.loads(r.stdout)["error"]
        assert err.get("subreason") == "symlink_output_path", err
        assert fake.sends == []
        assert sorted(p.name for p in outside.iterdir()) == sorted(["victim", STALE[0]])
        assert link.is_symlink()
    finally:
        fake.release()


PREPARED = ".sellbox_tmp/local-store-analytics/prepare"


# A store-analytics collect or prepare (of one planned day), with a link
# planted at one of the places it keeps state or publishes into.
COLLECT = ("collect", "--sync-mode", "full", "--start-date", "2026-06-01", "--end-date", "2026-06-01",
           "--datasets", "store_overview", "--require-complete")
PREPARE = ("prepare", "--plan", "round/plan.json")
STORE_CASES = [
    ("collect runs directory", COLLECT, ".sellbox_tmp/local-store-analytics", "dir"),
    ("collect scratch directory", COLLECT, ".sellbox_tmp", "dir"),
    ("prepare output directory", PREPARE, PREPARED, "dir"),
    ("prepare parts directory", PREPARE, PREPARED + "/parts", "dir"),
    ("prepare collect runs directory", PREPARE, PREPARED + "/collect", "dir"),
    ("prepare manifest", PREPARE, PREPARED + "/manifest.json", "file"),
    ("prepare bundle", PREPARE, PREPARED + "/bundle.json", "file"),
]


@pytest.mark.parametrize("case,command,at,kind", STORE_CASES, ids=[c[0] for c in STORE_CASES])
def test_a_link_in_the_store_analytics_state_is_refused(sellbox, store_fake, place, case, command, at, kind):
    ws, outside = place
    env = dict(store_fake.env())
    req = {"schema": "local-store-analytics-requirement/v1", "timezone": "Asia/Shanghai",
           "needs": [{"dataset": "store_overview", "period": {"start": "2026-06-01", "end_exclusive": "2026-06-02"}}]}
    (ws / "req.json").write_text(json.dumps(req), encoding="utf-8")
    planned = run_in(sellbox, ws, *LSA, "plan", "--workspace-root", str(ws), "--requirements", "req.json",
                     "--as-of", "2026-06-10", "--output", "round/plan.json", env=env)
    assert planned.returncode == 0, planned.stdout + planned.stderr
    link = ws / at
    link.parent.mkdir(parents=True, exist_ok=True)
    link.symlink_to(outside / "victim" if kind == "file" else outside)

    r = run_in(sellbox, ws, *LSA, command[0], "--workspace-root", str(ws), *command[1:], env=env)
    assert r.returncode != 0, r.stdout + r.stderr
    err = json.loads(r.stdout)["error"]
    assert (err["reason"], err.get("subreason")) == ("invalid_parameter_value", "workspace_symlink_escape"), err
    assert sorted(p.name for p in outside.iterdir()) == sorted(["victim", STALE[0]])
    assert (outside / "victim").read_bytes() == VICTIM
    assert link.is_symlink()
