"""The configuration folder's store of write claims, tried as a shared
machine and a busy one meet it: a store someone else could empty is refused
before anything is sent, and identical writes launched together on two busy
cores never take a claim being taken for a damaged one."""

import json
import os
import pathlib
import shutil
import subprocess
import sys

import pytest

from e2e_support import SLOWDOWN
from test_chat_reception import GROUP, cli, online, snapshot, write_draft  # noqa: F401  (fixtures)

DRAFT = "---\nname: {}\ndescription: Return policy\n---\nSend it back\n"


def store_open_to_all(store):
    store.mkdir(parents=True)
    store.chmod(0o777)


def store_linked(store):
    target = store.parent / "claims-elsewhere"
    target.mkdir(mode=0o700)
    store.symlink_to(target)


def store_of_another_user(store):
    if os.geteuid() != 0:
        pytest.skip("giving a folder to another user needs root")
    store.mkdir(mode=0o700, parents=True)
    os.chown(store, 65534, 65534)


STORES = {"open to everyone": store_open_to_all, "a link to a folder": store_linked,
          "another user's": store_of_another_user}


@pytest.mark.parametrize("kind", sorted(STORES))
def test_a_claim_store_that_is_not_the_users_own_is_refused_and_nothing_is_sent(cli, online, sellbox, kind):
    assert cli("download").returncode == 0
    draft = write_draft(cli, "new.md", DRAFT.format("Returns"))
    store = sellbox.config_dir / "write-claims"
    STORES[kind](store)
    r = cli("save", draft, "--yes")
    assert r.returncode == 30, r.stdout + r.stderr
    err = json.loads(r.stdout)["error"]
    assert err["reason"] == "remote_write_claim_unavailable", err
    assert str(store) in err["message"] and "Nothing was sent" in err["next_action"], err
    assert online.saves == 0
    assert not list(store.resolve().iterdir())
    # Once the store is the user's own, the same save is sent, once.
    shutil.rmtree(store) if not store.is_symlink() else store.unlink()
    done = cli("save", draft, "--yes")
    assert done.returncode == 0, done.stdout + done.stderr
    assert online.saves == 1
    assert (store.stat().st_mode & 0o777) == 0o700


def two_cores():
    cores = sorted(os.sched_getaffinity(0))
    if len(cores) < 2 or shutil.which("taskset") is None:
        pytest.skip("needs two cores and taskset")
    return cores[-2:]


def test_identical_saves_at_once_on_two_busy_cores_never_find_a_claim_damaged(cli, online, sellbox, gateway):
    """16 identical creates at once, every round a new strategy, on two
    cores each kept busy by a spinning process: every run ends 0 with the
    one strategy made, and no claim being taken is read as damaged. 30
    rounds keep it near a minute; SELLBOX_CLAIM_STRESS_ROUNDS=50 runs more."""
    rounds = int(os.environ.get("SELLBOX_CLAIM_STRESS_ROUNDS", "30"))
    cores = ",".join(map(str, two_cores()))
    assert cli("download").returncode == 0
    env = dict(sellbox.env, **gateway.env())
    spinners = [subprocess.Popen(["taskset", "-c", str(core), sys.executable, "-c", "while True: pass"])
                for core in cores.split(",")]
    try:
        for n in range(rounds):
            draft = write_draft(cli, f"new-{n}.md", DRAFT.format(f"Returns {n}"))
            argv = ["taskset", "-c", cores, str(sellbox.binary), *GROUP, "save", draft, "--yes"]
            procs = [subprocess.Popen(argv, env=env, cwd=str(cli.root), stdout=subprocess.PIPE,
                                      stderr=subprocess.PIPE, text=True) for _ in range(16)]
            runs = [(p.wait(timeout=120 * SLOWDOWN), p.communicate()[0]) for p in procs]
            damaged = [out for _, out in runs if "remote_write_claim_damaged" in out]
            assert not damaged, (n, damaged[0])
            assert online.saves == n + 1, (n, runs)
            assert [code for code, _ in runs] == [0] * 16, (n, [out for code, out in runs if code])
    finally:
        for spinner in spinners:
            spinner.kill()
            spinner.wait()
    assert [r["topic"] for r in online.records].count(f"Returns {rounds - 1}") == 1
    assert not list((sellbox.config_dir / "write-claims").glob("*.claim"))
    assert not pathlib.Path(str(snapshot(cli)) + ".write.claim").exists()
