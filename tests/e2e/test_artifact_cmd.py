"""The artifact group over a store laid out on disk as the program
writes it: <root>/<YYYYMMDD>/<id>.json with its <id>.meta.json."""

import datetime
import hashlib
import json

import pytest

from e2e_support import error_with as fail

FULL = {"SELLBOX_AGENT_MODE": "off"}


@pytest.fixture
def store(sellbox, tmp_path):
    root = tmp_path / "artifacts"
    sellbox.env["SELLBOX_ARTIFACT_DIR"] = str(root)

    def put(name, value, age_hours=0.0, ttl_hours=24.0, meta_text=None, bytes_override=None):
        """Stores `value` under an id of the store's own form; returns the id."""
        created = datetime.datetime.now(datetime.timezone.utc) - datetime.timedelta(hours=age_hours)
        artifact_id = "art_" + created.strftime("%Y%m%dT%H%M%S") + "_" + hashlib.sha256(name.encode()).hexdigest()[:12]
        day = root / created.strftime("%Y%m%d")
        day.mkdir(parents=True, exist_ok=True)
        payload = json.dumps(value, indent=2).encode()
        (day / f"{artifact_id}.json").write_bytes(payload)
        meta = {
            "artifact_id": artifact_id,
            "artifact_path": str(day / f"{artifact_id}.json"),
            "bytes": bytes_override if bytes_override is not None else len(payload),
            "sha256": hashlib.sha256(payload).hexdigest(),
            "created_at": created.strftime("%Y-%m-%dT%H:%M:%SZ"),
            "expires_at": (created + datetime.timedelta(hours=ttl_hours)).strftime("%Y-%m-%dT%H:%M:%SZ"),
        }
        (day / f"{artifact_id}.meta.json").write_text(meta_text if meta_text is not None else json.dumps(meta))
        return artifact_id

    put.root = root
    return put


def big_value():
    return {"rows": [{"id": i, "text": "x" * 120} for i in range(500)]}


def test_listed_and_described_like_every_command(sellbox, store):
    # Every compaction receipt sends the agent here: it must be found.
    aid = store("one", {"ok": True})
    assert "\n  artifact " in sellbox.run("--help").stdout
    overview = json.loads(sellbox.run("schema").stdout)
    assert "artifact" in [c["name"] for c in overview["static_commands"]], overview
    found = json.loads(sellbox.run("schema", "--search", "artifact").stdout)["matches"]
    assert {"artifact.get", "artifact.list", "artifact.stat", "artifact.clean"} <= {m["path"] for m in found}, found
    get = json.loads(sellbox.run("schema", "artifact.get", "--detail", "full").stdout)
    assert get["description"] and get["examples"], get
    r = sellbox.run("artifact", "get", aid, "--jq", get["jq_example"])
    assert (r.returncode, json.loads(r.stdout)) == (0, {"ok": True}), (get["jq_example"], r.stdout + r.stderr)


def test_large_artifact_in_agent_mode_prints_a_reference_to_itself(sellbox, store):
    aid = store("big", big_value())
    r = sellbox.run("artifact", "get", aid)
    assert r.returncode == 0, r.stderr
    ref = json.loads(r.stdout)
    data = ref.get("data", ref)
    assert (data["artifact_id"], data["truncated"], data["truncation_reason"]) == (aid, True, "stdout_budget")
    assert len(list(store.root.rglob("*.meta.json"))) == 1  # no new artifact

    for extra in (["--compact-output", "off"], ["--fields", "rows"]):
        r = sellbox.run("artifact", "get", aid, *extra)
        assert json.loads(r.stdout) == big_value(), extra
    r = sellbox.run("artifact", "get", aid, "--jq", ".rows[499].id")
    assert r.stdout.strip() == "499"


@pytest.mark.parametrize("args,reason,subreason", [
    (["--require-result"], "invalid_parameter_value", "strict_selector_requires_jq"),
    (["--jq", ".items[]", "--require-result"], "selector_no_match", None),
    (["--jq", ".missing", "--require-non-null"], "selector_null", None),
    (["--jq", ".pair[]", "--require-non-null"], "selector_null", None),
    (["--jq", ".[["], "jq_parse_error", None),
], ids=["strict without jq", "no result", "null", "one null of two", "bad jq"])
def test_strict_selectors(sellbox, store, args, reason, subreason):
    aid = store("sel", {"items": [], "pair": [1, None]})
    err = fail(sellbox.run("artifact", "get", aid, *args), 30, reason)
    if subreason:
        assert err["subreason"] == subreason
    # A null result is fine with --require-result alone.
    r = sellbox.run("artifact", "get", aid, "--jq", ".missing", "--require-result")
    assert (r.returncode, r.stdout.strip()) == (0, "null")


def test_broken_artifacts_and_ids(sellbox, store):
    size = store("size", {"v": 1}, bytes_override=3)
    meta = store("meta", {"v": 1}, meta_text="{not json")
    fail(sellbox.run("artifact", "get", size), 30, "artifact_integrity_mismatch")
    fail(sellbox.run("artifact", "get", meta), 30, "artifact_metadata_invalid")
    fail(sellbox.run("artifact", "get", "art_nope"), 30, "artifact_not_found")
    err = fail(sellbox.run("artifact", "stat", "../x"), 30, "invalid_parameter_value")
    assert err["subreason"] == "invalid_artifact_id"
    fail(sellbox.run("artifact", "get", "a", "b"), 30, "invalid_argument_count")
    # Each refusal is one the leaves declare, with its code.
    for leaf in ("get", "stat"):
        node = json.loads(sellbox.run("schema", "artifact." + leaf, "--detail", "full", "--format", "json").stdout)
        declared = {(e["code"], e["reason"]) for e in node.get("data", node)["exit_codes"]}
        assert {(30, "artifact_integrity_mismatch"), (30, "artifact_metadata_invalid")} <= declared, declared


def test_stat_list_and_clean(sellbox, store):
    old = store("old", {"v": "old"}, age_hours=30, ttl_hours=1)
    new = store("new", {"v": "new"})

    stat = json.loads(sellbox.run("artifact", "stat", new, env=FULL).stdout)["data"]
    payload = next(store.root.rglob(new + ".json"))
    assert (stat["artifact_id"], stat["bytes"]) == (new, payload.stat().st_size)
    listed = json.loads(sellbox.run("artifact", "list", "--limit", "0", env=FULL).stdout)["data"]
    assert listed["count"] == 2 and [a["artifact_id"] for a in listed["artifacts"]] == [new, old]

    r = sellbox.run("artifact", "clean", "--expired", "--all")
    err = fail(r, 30, "invalid_parameter_value")
    assert err["message"].endswith("choose only one of --expired or --all")
    assert len(list(store.root.rglob("*.json"))) == 4

    # Expired yet not cleaned: still readable.
    assert json.loads(sellbox.run("artifact", "get", old).stdout) == {"v": "old"}
    r = sellbox.run("artifact", "clean", env=FULL)
    assert json.loads(r.stdout)["data"] == {"cleaned": "expired"}, r.stderr
    fail(sellbox.run("artifact", "get", old), 30, "artifact_not_found")
    assert json.loads(sellbox.run("artifact", "get", new).stdout) == {"v": "new"}

    r = sellbox.run("artifact", "clean", "--all", env=FULL)
    assert json.loads(r.stdout)["data"] == {"cleaned": "all"}, r.stderr
    fail(sellbox.run("artifact", "get", new), 30, "artifact_not_found")
