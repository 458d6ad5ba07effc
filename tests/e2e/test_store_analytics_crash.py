"""Store analytics killed with SIGKILL at fixed points, then resumed or run
again against the store analytics fake: nothing lost, nothing corrupt.

- collect: killed with a page in flight after several pages (the pages since
  the manifest was last rewritten live only in its page ledger), killed and
  its ledger's last line torn as a crash during the append leaves it, killed
  and the raw page of the last line lost or changed as a power loss during
  its flush can leave it, and a ledger line edited by hand, which resume
  refuses;
- prepare: killed with the first shard's page in flight and again after the
  first shard finished, then run again to a ready bundle; and run again after
  failing, with no collect run left behind that nothing reads."""

import json
import pathlib

import pytest

from e2e_support import SLOWDOWN, kill_when, ok_data, run_in
from store_analytics_fake import PAGE_PARAMS, PRODUCT, SUMMARY

GROUP = ["workflow", "local-store-analytics"]
FULL = ["--sync-mode", "full", "--start-date", "2026-06-01", "--end-date", "2026-06-03"]
RUNS = ".sellbox_tmp/local-store-analytics"


def sa_argv(sellbox, ws, command, *args):
    return [str(pathlib.Path(sellbox.binary).resolve()), *GROUP, command, "--workspace-root", str(ws), *args]


def run(sellbox, store_fake, ws, argv):
    return run_in(sellbox, store_fake, ws, argv, timeout=180 * SLOWDOWN)




def sha256(path):
    import hashlib
    return hashlib.sha256(path.read_bytes()).hexdigest()


def assert_ready_products(ws, data, total):
    manifest = json.loads((ws / data["manifest_path"]).read_text())
    (entry,) = manifest["datasets"]
    assert (entry["status"], entry["items_seen"], entry["unique_items"]) == ("ready", total, total), entry
    for ref in entry["files"]:
        path = ws / ref["path"]
        assert (ref["bytes"], ref["sha256"]) == (path.stat().st_size, sha256(path)), ref
    paths = [ref["path"] for ref in entry["files"]]
    assert len(paths) == len(set(paths)), paths


def pages_asked(store_fake):
    return [args[PAGE_PARAMS[PRODUCT]] for args in store_fake.calls_of(PRODUCT)]


def killed_collect(sellbox, store_fake, ws, in_flight):
    """A product ranking of 8 pages killed while page `in_flight` is asked."""
    store_fake.products = 8 * 20
    store_fake.slow = {(PRODUCT, in_flight): 600}
    argv = sa_argv(sellbox, ws, "collect", *FULL, "--datasets", "product_performance", "--require-complete")
    kill_when(sellbox, store_fake, ws, argv, lambda: len(store_fake.calls_of(PRODUCT)) == in_flight)
    store_fake.slow = {}
    (partial,) = (ws / RUNS).glob("*/manifest.partial.json")
    return partial


def resume(sellbox, store_fake, ws, partial):
    return run(sellbox, store_fake, ws, sa_argv(sellbox, ws, "collect", "--resume-manifest",
                                          partial.relative_to(ws).as_posix(), "--require-complete"))


def ledger_of(partial):
    return partial.with_name("manifest.partial.ledger.jsonl")


def test_a_collect_killed_after_several_pages_resumes_from_its_ledger(sellbox, store_fake, ws):
    partial = killed_collect(sellbox, store_fake, ws, 5)
    lines = ledger_of(partial).read_bytes().splitlines()
    assert len(lines) >= 5  # the header and a line per page asked
    data = ok_data(resume(sellbox, store_fake, ws, partial))
    assert (data["status"], data["resumed"]) == ("ready", True)
    assert pages_asked(store_fake) == [1, 2, 3, 4, 5, 5, 6, 7, 8]
    assert_ready_products(ws, data, 8 * 20)
    assert not ledger_of(partial).exists()


def test_a_torn_last_ledger_line_costs_one_page_fetched_again(sellbox, store_fake, ws):
    partial = killed_collect(sellbox, store_fake, ws, 5)
    ledger = ledger_of(partial)
    raw = ledger.read_bytes()
    ledger.write_bytes(raw[:len(raw) - 40])  # the append of page 5's line cut short
    data = ok_data(resume(sellbox, store_fake, ws, partial))
    assert data["status"] == "ready"
    assert pages_asked(store_fake) == [1, 2, 3, 4, 5, 4, 5, 6, 7, 8]
    assert_ready_products(ws, data, 8 * 20)


@pytest.mark.parametrize("damage", ["missing", "empty", "never written"])
def test_a_raw_page_lost_after_its_ledger_line_is_fetched_again(sellbox, store_fake, ws, damage):
    # A power loss can keep the last ledger line and lose the page it names,
    # whose flush was still running; resume drops that line. (A page edited
    # by hand is refused: test_resume_refuses_a_raw_page_changed_on_disk.)
    partial = killed_collect(sellbox, store_fake, ws, 5)
    last = json.loads(ledger_of(partial).read_bytes().splitlines()[-1].split(b" ", 1)[1])
    (ref,) = last["added"]["files"]
    page = ws / ref["path"]
    assert page.name.startswith("000004_")
    if damage == "missing":
        page.unlink()
    elif damage == "empty":
        page.write_bytes(b"")
    else:
        page.write_bytes(bytes(page.stat().st_size))
    data = ok_data(resume(sellbox, store_fake, ws, partial))
    assert data["status"] == "ready"
    assert pages_asked(store_fake) == [1, 2, 3, 4, 5, 4, 5, 6, 7, 8]
    assert_ready_products(ws, data, 8 * 20)


def test_an_edited_ledger_line_is_refused_and_nothing_changes(sellbox, store_fake, ws):
    partial = killed_collect(sellbox, store_fake, ws, 5)
    ledger = ledger_of(partial)
    lines = ledger.read_bytes().split(b"\n")
    lines[2] = lines[2].replace(b'"items_seen":20', b'"items_seen":21')
    ledger.write_bytes(b"\n".join(lines))
    before = (partial.read_bytes(), ledger.read_bytes())
    r = resume(sellbox, store_fake, ws, partial)
    assert r.returncode == 30, r.stdout + r.stderr
    err = json.loads(r.stdout)["error"]
    assert (err["reason"], err["subreason"]) == ("resume_manifest_invalid", "resume_ledger_damaged"), err
    assert pages_asked(store_fake) == [1, 2, 3, 4, 5]
    assert (partial.read_bytes(), ledger.read_bytes()) == before


# --- prepare ------------------------------------------------------------------

PLAN = f"{RUNS}/r1/plan.json"
OUT = f"{RUNS}/prepare"


def make_plan(sellbox, store_fake, ws):
    req = {"schema": "local-store-analytics-requirement/v1", "timezone": "Asia/Shanghai",
           "needs": [{"dataset": "store_overview", "period": {"start": "2026-06-01", "end_exclusive": "2026-06-04"}}]}
    (ws / "req.json").write_text(json.dumps(req), encoding="utf-8")
    ok_data(run(sellbox, store_fake, ws, sa_argv(sellbox, ws, "plan", "--requirements", "req.json", "--as-of", "2026-06-10",
                                           "--output", PLAN)))


def prepare_argv(sellbox, ws):
    return sa_argv(sellbox, ws, "prepare", "--plan", PLAN, "--shard-days", "1", "--max-parallel", "1",
                   "--time-budget-seconds", "0")


def assert_ready_bundle(ws, data):
    assert (data["status"], data["rows"]) == ("ready", 3), data
    bundle = json.loads((ws / data["bundle_path"]).read_text())
    (entry,) = bundle["datasets"]
    rows = json.loads((ws / entry["rowsPath"]).read_text())
    assert [row["metric_date"] for row in rows] == ["2026-06-01", "2026-06-02", "2026-06-03"]


def collect_runs(ws):
    collect = ws / OUT / "collect"
    return sorted(p.name for p in collect.iterdir()) if collect.exists() else []


@pytest.mark.parametrize("kill_at", [1, 2], ids=["first shard in flight", "after the first shard"])
def test_a_killed_prepare_run_again_finishes_with_nothing_lost(sellbox, store_fake, ws, kill_at):
    make_plan(sellbox, store_fake, ws)
    store_fake._delay_of = lambda tool, args: 600 if tool == SUMMARY and len(store_fake.calls_of(SUMMARY)) == kill_at else 0
    kill_when(sellbox, store_fake, ws, prepare_argv(sellbox, ws), lambda: len(store_fake.calls_of(SUMMARY)) == kill_at)
    del store_fake._delay_of
    data = ok_data(run(sellbox, store_fake, ws, prepare_argv(sellbox, ws)))
    assert_ready_bundle(ws, data)
    # The killed shard was resumed from its pending run, not fetched anew
    # beside it; a finished shard was not fetched again.
    assert len(store_fake.calls_of(SUMMARY)) == 4
    assert len(collect_runs(ws)) == 3


def test_prepare_run_again_keeps_one_collect_run_per_shard(sellbox, store_fake, ws):
    make_plan(sellbox, store_fake, ws)
    # Every attempt of every shard fails: their collect runs are never read again.
    store_fake.failing = {SUMMARY}
    failed = run(sellbox, store_fake, ws, prepare_argv(sellbox, ws))
    assert failed.returncode == 30, failed.stdout + failed.stderr
    assert json.loads(failed.stdout)["error"]["subreason"] == "prepare_failed"
    assert collect_runs(ws) == []
    store_fake.failing = set()
    for _ in range(3):
        assert_ready_bundle(ws, ok_data(run(sellbox, store_fake, ws, prepare_argv(sellbox, ws))))
    assert len(collect_runs(ws)) == 3
