"""The competitor monitor through the binary against the fake gateway: init
refusals that touch no file, a live baseline of a store and a product, replies
that the gateway marks as region-blocked or as not live, a rerun of the same
business day, binding the platform task, and the launcher that init writes,
run by /bin/sh on the pinned program."""

import json
import os
import pathlib
import shutil
import subprocess

import pytest

from e2e_support import SLOWDOWN, lifted_data as data_of

MONITOR = ("workflow", "competitor-analysis", "monitor")
STORE = {"type": "store", "domain": "acme.en.veltrix.com", "label": "Acme"}
PRODUCT = {"type": "product", "product_id": "1600123", "product_url": "https://www.veltrix.com/product/1600123.html",
           "owner_domain_id": "acme", "label": "Chair"}

SUPPLIER, SHOP, PROFILE = "data_compass_supplier_selection", "data_compass_shop_product", "data_compass_shop_customer_profile"
PROFILE_ROWS = {
    "country": [{"country": "US", "visitorRate": 0.5}],
    "byr_identity": [{"byrIdentity": "wholesale", "visitorRate": 0.4}],
    "source": [{"source": "search", "visitorRate": 0.3}],
    "shop_keyword": [{"query": "chair", "pv": 5}],
}


def arguments_of(call):
    args = call.get("arguments") or {}
    return args.get("shopProductQueryParam", args)


def live_reply(call):
    """The envelope the gateway answers a call of the collector with."""
    args = arguments_of(call)
    if call["name"] == SUPPLIER:
        return {"success": True, "data": {"list": [{"domainId": 1, "companyName": "Acme"}]}}
    if call["name"] == SHOP:
        if args.get("productName"):
            rows = [{"productId": args["productName"], "prodName": "Chair", "sumProdVisitorCnt": "7"}]
        else:
            rows = [{"id": "1600999", "prodName": "Lamp", "crtOrd": 3}]
        return {"success": True, "data": {"recordCount": len(rows), "data": rows}}
    dimension = args["dimensionType"]
    return {"success": True, "data": [{dimension: PROFILE_ROWS[dimension]}]}


BLOCKED = {"success": True, "networkContext": {"bannedRegion": True}, "data": {"data": []}}
# The gateway's own listing fell back to its seed: nothing live behind the reply.
SEED_FALLBACK = {"success": True, "discovery": {},
                 "data": {"data": [], "discovery": {"seedFallback": True, "liveProductCount": 0,
                                                    "liveReportedTotal": 0}}}


@pytest.fixture
def monitor(sellbox, gateway):
    """The gateway answering every tool call live. The collector resolves its
    tools in the embedded catalog and sends them through the gateway."""
    sellbox.env.update(gateway.env())
    gateway.reply("POST", "/mcp/proxy", 200, lambda r: live_reply(r.json()))
    return gateway


@pytest.fixture
def pinned(sellbox, tmp_path):
    """A private copy of the binary that init pins; removed afterwards, as it is large."""
    copy = tmp_path / "pinned" / "sellbox"
    copy.parent.mkdir()
    shutil.copy2(sellbox.binary, copy)
    sellbox.env["SELLBOX_PATH"] = str(copy)
    yield copy
    copy.unlink(missing_ok=True)


def write_targets(tmp_path, targets):
    path = tmp_path / "targets.json"
    path.write_text(json.dumps({"schema_version": "monitor-target-selection/v1", "targets": targets}))
    return path


def init(sellbox, tmp_path, *extra, targets=(STORE, PRODUCT)):
    return sellbox.run(*MONITOR, "init", "--root", str(tmp_path / "m"), "--targets-json",
                       str(write_targets(tmp_path, list(targets))), *extra, timeout=120 * SLOWDOWN)


def error_of(r):
    body = json.loads(r.stdout)
    assert body["success"] is False, r.stdout
    return body["error"]


def many_stores(n):
    return [{"type": "store", "domain": f"s{i}.en.veltrix.com", "label": f"S{i}"} for i in range(n)]


@pytest.mark.parametrize("extra, targets, code, reason, message", [
    (["--timezone", "asia/shanghai"], None, 30, "invalid_parameter_value",
     "--timezone must be Asia/Shanghai and --retention must be positive"),
    (["--retention", "0"], None, 30, "invalid_parameter_value",
     "--timezone must be Asia/Shanghai and --retention must be positive"),
    ([], many_stores(11), 30, "invalid_data", "monitor target selections can contain at most 10 enabled targets"),
    ([], [dict(STORE, type="Store")], 30, "invalid_data", 'target 1 has unsupported type "Store"'),
])
def test_init_refusals_write_nothing(sellbox, gateway, monitor, tmp_path, extra, targets, code, reason, message):
    r = init(sellbox, tmp_path, *extra, **({"targets": targets} if targets else {}))
    assert r.returncode == code, r.stdout + r.stderr
    err = error_of(r)
    assert err["reason"] == reason
    assert message in err["message"]
    assert not (tmp_path / "m").exists()
    assert gateway.tool_calls() == []


def test_live_baseline_rerun_binding_and_launcher(sellbox, gateway, monitor, pinned, tmp_path):
    root = tmp_path / "m"
    receipt = data_of(init(sellbox, tmp_path, "--seed-manifest", str(tmp_path / "never-read.json")))
    config_path = root / "monitor_config.json"
    launcher = root / ".competitor-workflow" / "run-monitor.sh"
    assert receipt["schema_version"] == "monitor-init-receipt/v1"
    assert receipt["config_path"] == str(config_path)
    assert receipt["launcher_path"] == str(launcher)
    assert receipt["warnings"] == ["seed_manifest_ignored:live_baseline_required"]
    assert receipt["schedule_message"].split("\n")[1] == f"/bin/sh '{launcher}'"
    run = receipt["run"]
    assert (run["status"], run["complete"], run["partial"], run["failed"]) == ("complete", 2, 0, 0)
    assert [(t["type"], t["identity"], t["decision"]) for t in run["targets"]] == [
        ("store", "acme.en.veltrix.com", "cold_start"), ("product", "1600123", "cold_start")]
    for t in run["targets"]:
        assert pathlib.Path(t["snapshot_path"]).is_file() and pathlib.Path(t["dashboard_path"]).is_file()

    config = json.loads(config_path.read_text())
    assert config["schedule"] == {"kind": "cron", "expr": "0 10 * * 1", "tz": "Asia/Shanghai"}  # no task yet
    assert config["runtime"]["cli_path"] == str(pinned)
    assert config["runtime"]["launcher_kind"] == "sh"
    assert config_path.stat().st_mode & 0o777 == 0o600

    # The store found its top five at T-2 and the product was there too:
    # one supplier request, then top five, newest five and the product; the
    # store's four buyer profiles beside them.
    names = [c["name"] for c in gateway.tool_calls()]
    assert (names.count(SUPPLIER), names.count(SHOP), names.count(PROFILE)) == (1, 3, 4)
    raw = pathlib.Path(run["targets"][0]["snapshot_path"]).parents[1] / "raw"
    (attempt,) = raw.iterdir()
    assert {"shop-new5.json", "shop-top5.json", "supplier.json", "profile-country.json", "profile-byr-identity.json",
            "profile-source.json", "profile-shop-keyword.json"} <= {p.name for p in attempt.glob("*.json")}
    assert json.loads((attempt / "mcp-requests" / "supplier.json").read_text()) == {
        "domainId": "acme", "statisticsType": "1d"}

    # The same business day again: nothing new is appended.
    snapshots = sorted(str(p) for p in root.rglob("snapshots/*.json"))
    rerun = data_of(sellbox.run(*MONITOR, "run", "--config", str(config_path), timeout=120 * SLOWDOWN))
    assert rerun["status"] == "complete"
    assert [t["decision"] for t in rerun["targets"]] == ["no_new_business_date"] * 2
    assert all("no_new_business_date:snapshot_not_appended" in t["warnings"] for t in rerun["targets"])
    assert sorted(str(p) for p in root.rglob("snapshots/*.json")) == snapshots

    # Binding: the same id again is a no-op, another needs --replace-task-id.
    def bind(task, *extra):
        return sellbox.run(*MONITOR, "bind-schedule", "--config", str(config_path), "--task-id", task, *extra)

    assert data_of(bind(" task-1 ")) == {"config_path": str(config_path), "task_id": "task-1"}
    assert data_of(bind("task-1"))["task_id"] == "task-1"
    refused = bind("task-2")
    assert refused.returncode == 30, refused.stdout
    refusal = error_of(refused)
    assert (refusal["reason"], refusal["subreason"]) == ("invalid_parameter_value", "schedule_already_bound")
    assert "task-1" in refusal["message"] and "--replace-task-id" in refusal["next_action"]
    assert json.loads(config_path.read_text())["schedule"]["task_id"] == "task-1"
    assert data_of(bind("task-2", "--replace-task-id"))["task_id"] == "task-2"
    assert json.loads(config_path.read_text())["schedule"]["task_id"] == "task-2"

    # The scheduler's command line runs the pinned program, which collects.
    env = dict(sellbox.env)
    env.pop("SELLBOX_PATH")
    posts = len(gateway.tool_calls())
    launched = subprocess.run(["/bin/sh", str(launcher)], env=env, capture_output=True, text=True, timeout=120 * SLOWDOWN)
    scheduled = data_of(launched)
    assert scheduled["config_path"] == str(config_path)
    assert [t["decision"] for t in scheduled["targets"]] == ["no_new_business_date"] * 2
    assert len(gateway.tool_calls()) > posts

    # A changed program at the pinned path is refused before it runs. It is
    # put there by a rename, as an update would: a process the last run left
    # behind may still be executing the old file, which cannot be written then.
    changed = pinned.with_name("sellbox.new")
    shutil.copy2(pinned, changed)
    with open(changed, "ab") as f:
        f.write(b"\0")
    os.replace(changed, pinned)
    posts = len(gateway.tool_calls())
    tampered = subprocess.run(["/bin/sh", str(launcher)], env=env, capture_output=True, text=True, timeout=60 * SLOWDOWN)
    assert tampered.returncode == 31
    assert json.loads(tampered.stderr)["error"]["reason"] == "plugin_cli_integrity_mismatch"
    assert len(gateway.tool_calls()) == posts


# The machine's network region is the environment's to mend (50); answers
# that hold no live data are the service's answer that cannot be used (12).
@pytest.mark.parametrize("reply, listing, reason, code", [
    (BLOCKED, True, "network_region_blocked", 50),
    (SEED_FALLBACK, False, "monitor_live_data_unavailable", 12),
], ids=["banned region", "seed fallback"])
def test_replies_without_live_data_keep_nothing(sellbox, gateway, monitor, tmp_path, reply, listing, reason, code):
    if not listing:
        gateway.reply("GET", "/mcp/proxy/tools", 503, {"error": "listing unavailable"})
    gateway.reply("POST", "/mcp/proxy", 200, reply)
    r = init(sellbox, tmp_path)
    assert r.returncode == code, r.stdout + r.stderr
    err = error_of(r)
    assert err["reason"] == reason
    details = json.loads(err["next_action"])
    assert (details["status"], details["complete"], details["failed"]) == ("failed", 0, 2)
    assert [t["identity"] for t in details["targets"]] == ["acme.en.veltrix.com", "1600123"]
    root = tmp_path / "m"
    assert not (root / "monitor_config.json").exists()
    assert not (root / ".competitor-workflow" / "run-monitor.sh").exists()
    assert not list(root.rglob("snapshots/*.json"))
    # A refused reply is final: the product is asked once, at T-2 only.
    product_calls = [c for c in gateway.tool_calls() if arguments_of(c).get("productName")]
    assert len(product_calls) == 1


def test_a_baseline_failing_for_a_cause_it_does_not_name_keeps_nothing(sellbox, gateway, monitor, tmp_path):
    # The service answers, but the product is in none of its listings.
    gateway.reply("POST", "/mcp/proxy", 200, {"success": True, "data": {"recordCount": 0, "data": []}})
    r = init(sellbox, tmp_path, targets=[PRODUCT])
    assert r.returncode == 70, r.stdout + r.stderr
    err = error_of(r)
    assert err["reason"] == "monitor_run_failed", err
    (target,) = json.loads(err["next_action"])["targets"]
    assert target["identity"] == "1600123" and "no target product data" in target["error"], target
    assert not (tmp_path / "m" / "monitor_config.json").exists()
    assert not (tmp_path / "m" / ".competitor-workflow" / "run-monitor.sh").exists()


def test_a_store_whose_every_source_is_region_blocked_fails_as_blocked(sellbox, gateway, monitor, tmp_path):
    # With a product beside it the product's refusal named the run; alone, the
    # store's own refusal must.
    gateway.reply("POST", "/mcp/proxy", 200, BLOCKED)
    r = init(sellbox, tmp_path, targets=[STORE])
    assert r.returncode == 50, r.stdout + r.stderr
    err = error_of(r)
    assert err["reason"] == "network_region_blocked"
    (target,) = json.loads(err["next_action"])["targets"]
    assert target["identity"] == "acme.en.veltrix.com"
    assert "network_region_blocked" in target["error"]
    assert not (tmp_path / "m" / "monitor_config.json").exists()


@pytest.mark.parametrize("command", [("run",), ("refresh-runtime", "--run-after-refresh")],
                         ids=["run", "refresh then run"])
@pytest.mark.parametrize("reply, listing, reason, code", [
    (BLOCKED, True, "network_region_blocked", 50),
    (SEED_FALLBACK, False, "monitor_live_data_unavailable", 12),
], ids=["banned region", "seed fallback"])
def test_a_run_without_live_data_keeps_the_baseline(sellbox, gateway, monitor, tmp_path, reply, listing, reason,
                                                    code, command):
    data_of(init(sellbox, tmp_path, targets=[PRODUCT]))
    root = tmp_path / "m"
    kept = {str(p): p.read_bytes() for p in root.rglob("snapshots/*.json")}
    if not listing:
        gateway.reply("GET", "/mcp/proxy/tools", 503, {"error": "listing unavailable"})
    gateway.reply("POST", "/mcp/proxy", 200, reply)
    r = sellbox.run(*MONITOR, *command, "--config", str(root / "monitor_config.json"), timeout=120 * SLOWDOWN)
    assert r.returncode == code, r.stdout + r.stderr
    err = error_of(r)
    assert err["reason"] == reason
    # The earlier dashboard is kept, so the product counts as partial, not failed.
    assert json.loads(err["next_action"]) == {"status": "failed", "complete": 0, "partial": 1, "failed": 0,
                                              "targets": []}
    assert {str(p): p.read_bytes() for p in root.rglob("snapshots/*.json")} == kept


@pytest.mark.parametrize("text", ["{}", "[", '{"schema_version": "monitor-config/v1", "targets": []}'],
                         ids=["no schema version", "cut JSON", "no targets"])
@pytest.mark.parametrize("command", ["run", "refresh-runtime"])
def test_a_config_that_is_no_configuration_is_the_callers_input(sellbox, gateway, tmp_path, text, command):
    config = tmp_path / "monitor_config.json"
    config.write_text(text, encoding="utf-8")
    r = sellbox.run(*MONITOR, command, "--config", str(config), timeout=60 * SLOWDOWN)
    assert r.returncode == 30, r.stdout + r.stderr
    err = error_of(r)
    assert err["reason"] == "invalid_input_file" and "monitor init" in err["next_action"], err
    assert str(config) in err["message"]
    assert not gateway.tool_calls()


# Every target failed, none has an earlier dashboard to fall back on, and no
# answer names the region or missing live data: the run's own failure (70).
@pytest.mark.parametrize("command", [("run",), ("refresh-runtime", "--run-after-refresh")],
                         ids=["run", "refresh then run"])
def test_a_run_failing_for_a_cause_it_does_not_name_keeps_the_configuration(sellbox, gateway, monitor, tmp_path,
                                                                            command):
    data_of(init(sellbox, tmp_path, targets=[PRODUCT]))
    root = tmp_path / "m"
    config_path = root / "monitor_config.json"
    # The product's history is gone, so nothing earlier can be shown.
    shutil.rmtree(root / "products" / "1600123" / "snapshots")
    targets = json.loads(config_path.read_text())["targets"]
    raw = sorted(str(p) for p in root.rglob("raw/*"))
    # The service answers, but the product is in none of its listings.
    gateway.reply("POST", "/mcp/proxy", 200, {"success": True, "data": {"recordCount": 0, "data": []}})
    r = sellbox.run(*MONITOR, *command, "--config", str(config_path), timeout=120 * SLOWDOWN)
    assert r.returncode == 70, r.stdout + r.stderr
    err = error_of(r)
    assert err["reason"] == "monitor_run_failed", err
    details = json.loads(err["next_action"])
    assert (details["status"], details["complete"], details["partial"], details["failed"]) == ("failed", 0, 0, 1)
    (target,) = details["targets"]
    assert target["identity"] == "1600123" and "no target product data" in target["error"], target
    # The configuration and its targets stay; the failed attempt leaves no
    # snapshot and no raw folder behind.
    assert json.loads(config_path.read_text())["targets"] == targets
    assert (root / ".competitor-workflow" / "run-monitor.sh").is_file()
    assert not list(root.rglob("snapshots/*.json"))
    assert sorted(str(p) for p in root.rglob("raw/*")) == raw
    if command[0] == "refresh-runtime":
        # The refresh itself went through: its receipt, with the failed run, travels in the error.
        assert err["details"]["config_path"] == str(config_path), err
        assert err["details"]["run"]["status"] == "failed", err
