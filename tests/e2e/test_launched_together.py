"""Identical runs launched together from separate homes that share one
configuration folder send their write once, whichever road each takes (the
workflow, the catalog tool command, or half of each), the answer coming at
once or half a second late: the first run's answer is kept beside the
request's claim for the others, whatever its own folder records."""

import json
import subprocess

import pytest

from e2e_support import SLOWDOWN
from test_chat_reception import GROUP, OnlineStore, online  # noqa: F401  (fixture)
from test_claimed_writes import SlowWrites, named
from test_logistics_workflow import assistant  # noqa: F401  (fixture)

RUNS = 8
DELAYS = pytest.mark.parametrize("delay", [0.0, 0.5], ids=["at-once", "late"])
# A run that found the write made, or in flight, by one launched with it.
ANSWERED_BY_ANOTHER = "remote_write_in_progress"


def home(sellbox, tmp_path, n):
    """The environment of a run in home n, the configuration folder shared."""
    path = tmp_path / ("home-%d" % n)
    path.mkdir(exist_ok=True)
    return dict(sellbox.env, HOME=str(path))


def launched_together(sellbox, gateway, runs):
    """Starts every (argv, env, cwd) at once; their (exit, stdout)."""
    procs = [subprocess.Popen([str(sellbox.binary), "--format", "json", *argv], env=dict(env, **gateway.env()),
                              cwd=str(cwd), stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
             for argv, env, cwd in runs]
    return [(p.wait(timeout=120 * SLOWDOWN), p.communicate()[0]) for p in procs]


def answered_once(writes, results):
    assert writes.count == 1, results
    for code, out in results:
        if code != 0:
            err = json.loads(out)["error"]
            assert code == 30 and err["reason"] == ANSWERED_BY_ANOTHER, out
    assert any(code == 0 for code, _ in results), results


@DELAYS
def test_identical_prepares_from_separate_homes_submit_once(sellbox, gateway, tmp_path, delay):
    from test_optimize_apply import PRODUCT, Tools
    Tools(gateway)
    envs = [home(sellbox, tmp_path, n) for n in range(RUNS)]
    for env in envs:  # each home its own diagnosis
        r = subprocess.run([str(sellbox.binary), "--format", "json", "optimizeflow", "diagnose", "--productId", PRODUCT],
                           env=dict(env, **gateway.env()), cwd=str(tmp_path), capture_output=True, text=True,
                           timeout=60 * SLOWDOWN)
        assert r.returncode == 0, r.stdout + r.stderr
    writes = SlowWrites(gateway, named("submit_product_diagnosis_optimize_task"), delay * SLOWDOWN)
    argv = ["optimizeflow", "prepare", "--productId", PRODUCT, "--select", "1"]
    answered_once(writes, launched_together(sellbox, gateway, [(argv, env, tmp_path) for env in envs]))


@DELAYS
def test_identical_reception_saves_from_separate_folders_create_once(sellbox, gateway, online, tmp_path, delay):
    runs = []
    for n in range(RUNS):
        env, folder = home(sellbox, tmp_path, n), tmp_path / ("delivery-%d" % n)
        folder.mkdir()
        r = subprocess.run([str(sellbox.binary), *GROUP, "download"], env=dict(env, **gateway.env()), cwd=str(folder),
                           capture_output=True, text=True, timeout=60 * SLOWDOWN)
        assert r.returncode == 0, r.stdout + r.stderr
        draft = folder / "new.md"
        draft.write_text("---\nname: Returns\ndescription: Return policy\n---\nSend it back\n")
        runs.append(([*GROUP, "save", str(draft), "--yes"], env, folder))
    online.save_delay = delay * SLOWDOWN
    results = launched_together(sellbox, gateway, runs)
    assert online.saves == 1, results
    assert [r["topic"] for r in online.records].count("Returns") == 1


START = {"apiName": "logistics_start", "params": '{"task_input":"ship boxes"}'}


@DELAYS
@pytest.mark.parametrize("roads", ["workflow", "half workflow, half tool command"])
def test_identical_logistics_starts_start_one_task(sellbox, gateway, assistant, tmp_path, delay, roads):
    assistant.answers["logistics_start"] = {"code": 0, "data": {"session_id": "s1"}}
    writes = SlowWrites(gateway, lambda body: body["arguments"].get("apiName") == "logistics_start", delay * SLOWDOWN)
    workflow = ["workflow", "logistics", "start", "ship", "boxes"]
    tool = ["ulvo", "logistics", "zel-logistics-util", "--yes", "--api-name", START["apiName"],
            "--params", START["params"]]
    runs = [(tool if roads != "workflow" and n % 2 else workflow, home(sellbox, tmp_path, n), tmp_path)
            for n in range(RUNS)]
    answered_once(writes, launched_together(sellbox, gateway, runs))


@DELAYS
def test_identical_logistics_cancels_in_one_home_cancel_once(sellbox, gateway, assistant, tmp_path, delay):
    assistant.answers["logistics_cancel"] = {"code": 0, "data": {"cancelled": True}}
    writes = SlowWrites(gateway, lambda body: body["arguments"].get("apiName") == "logistics_cancel",
                        delay * SLOWDOWN)
    argv = ["workflow", "logistics", "cancel", "s-1"]
    answered_once(writes, launched_together(sellbox, gateway, [(argv, sellbox.env, tmp_path)] * RUNS))
