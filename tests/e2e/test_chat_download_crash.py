"""A blocking chat download killed (SIGKILL) at points it is seen to reach, then run
again to the end: the Ready dataset equals that of a run never interrupted
(but for the time it was generated, and so the checksums of what carries
that time), and every state file left behind reads as whole JSON."""

import datetime
import json
import subprocess

import pytest

from messenger_fake import MessengerFake, today
from e2e_support import SLOWDOWN, run_killed_when

RUN = ("workflow", "chat-analysis", "run", "--mode", "blocking")
DAYS = [today() - datetime.timedelta(days=n) for n in range(1, 9)]
ACCOUNTS = ("1001", "1002")
READY_FILES = ("dataset_manifest.json", "conversations_ready.json", "messages_ready.json", "provenance_ready.json")


@pytest.fixture
def messenger(gateway):
    fake = MessengerFake(gateway)
    for account in ACCOUNTS:
        for day in DAYS:
            fake.add(account, day, conversations=2, messages=2)
    yield fake
    fake.release()


def argv(sellbox, out):
    return [str(sellbox.binary), *RUN, "--output-dir", str(out), "--analysis-request-id", "crash-1",
            "--account-ids", ",".join(ACCOUNTS), "--start-date", str(DAYS[-1]), "--end-date", str(DAYS[0]),
            "--format", "json"]


def env(sellbox, messenger):
    full = dict(sellbox.env)
    full.update(messenger.gateway.env())
    return full


def finish(sellbox, messenger, out):
    r = subprocess.run(argv(sellbox, out), env=env(sellbox, messenger), capture_output=True, text=True,
                       timeout=120 * SLOWDOWN)
    assert r.returncode == 0, r.stdout + r.stderr
    p = json.loads(r.stdout)
    assert (p["status"], p["partial"]) == ("ready", False), p
    return p


def without_generated_at(value):
    if isinstance(value, dict):
        return {k: without_generated_at(v) for k, v in value.items() if k != "generatedAt"}
    if isinstance(value, list):
        return [without_generated_at(v) for v in value]
    return value


def ready(out):
    base = out / "download" / "ready" / "crash-1"
    files = {name: without_generated_at(json.loads((base / name).read_text())) for name in READY_FILES}
    manifest = files["dataset_manifest.json"]
    # Objects, plans and artifacts carry their run's times: their checksums
    # differ between any two runs; the set of objects must not.
    manifest["objectChecksums"] = sorted(manifest["objectChecksums"])
    manifest["artifacts"] = sorted(manifest["artifacts"])
    manifest.pop("stagePlanChecksum", None)
    return files


def difference(got, expected):
    """Per differing file, the keys whose values differ; for lists, what
    each side holds that the other does not."""
    out = {}
    for name in expected:
        a, b = got.get(name), expected[name]
        if a == b:
            continue
        if not (isinstance(a, dict) and isinstance(b, dict)):
            out[name] = "differs"
            continue
        keys = {}
        for key in set(a) | set(b):
            x, y = a.get(key), b.get(key)
            if x == y:
                continue
            if isinstance(x, list) and isinstance(y, list):
                extra = [v for v in x if v not in y]
                missing = [v for v in y if v not in x]
                keys[key] = {"extra": extra[:5], "missing": missing[:5], "lengths": (len(x), len(y))}
            else:
                keys[key] = {"got": str(x)[:200], "expected": str(y)[:200]}
        out[name] = keys
    return out


def test_killed_download_resumes_to_the_same_ready_dataset(sellbox, messenger, tmp_path):
    whole = tmp_path / "whole"
    finish(sellbox, messenger, whole)
    expected = ready(whole)
    calls = messenger.count()

    # Killed at points the run is seen to reach: its first state written
    # (the plan), after a share of the messenger calls of both stages, and
    # once its Ready dataset appears (the publication).
    def wrote_state(out, before):
        return (out / "download").exists()

    def made_calls(share):
        return lambda out, before: messenger.count() - before >= max(1, int(calls * share))

    def published(out, before):
        return (out / "download" / "ready" / "crash-1").exists()

    points = [("the plan", wrote_state)] + [("%d%% of the calls" % (share * 100), made_calls(share))
                                            for share in (0.1, 0.3, 0.5, 0.7, 0.9)] + [("the publication", published)]
    before_ready = []
    for n, (point, reached) in enumerate(points):
        out = tmp_path / f"killed{n}"
        before = messenger.count()
        run_killed_when(argv(sellbox, out), env(sellbox, messenger), tmp_path, lambda: reached(out, before))
        for path in (out / "download").rglob("*.json") if (out / "download").exists() else ():
            if path.is_file() and ".tmp-" not in path.name:
                json.loads(path.read_text())  # whole, never torn
        before_ready.append(not (out / "download" / "ready" / "crash-1").exists())
        finish(sellbox, messenger, out)
        got = ready(out)
        assert got == expected, f"killed at {point}: {difference(got, expected)}"
    assert any(before_ready), "every kill came after the publication"
