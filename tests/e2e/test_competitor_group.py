"""The competitor-analysis group and its check-env command through the
binary: help for the bare group and its alias, hidden commands that still
run, and the browser readiness check against a closed port, a running
headless Chromium and a managed launch."""

import json

import pytest

from chromium_fixture import chromium_path, free_port, running_chromium, write_wrapper
from e2e_support import SLOWDOWN

GROUP = ("workflow", "competitor-analysis")
RESOLVER = "MAP *.invalid 127.0.0.1"


def listed_commands(help_text: str):
    block = help_text.split("Available Commands:", 1)[1].split("\n\n", 1)[0]
    return [line.split()[0] for line in block.strip().splitlines()]


@pytest.mark.parametrize("name", ["competitor-analysis", "veltrix-competitor-analysis"])
def test_bare_group_prints_help(sellbox, name):
    r = sellbox.run("workflow", name)
    assert r.returncode == 0, r.stderr
    assert "Veltrix competitor analysis workflow" in r.stdout
    listed = listed_commands(r.stdout)
    assert listed == sorted(listed)
    assert {"monitor", "render-report"} <= set(listed)
    assert not {"check-env", "prepare-suppliers", "summarize-shop-product"} & set(listed)


def test_stray_argument_is_refused(sellbox):
    r = sellbox.run(*GROUP, "nonsense")
    assert r.returncode != 0
    assert "nonsense" in r.stdout + r.stderr


def check_env(sellbox, *args):
    return sellbox.run(*GROUP, "check-env", *args, timeout=120 * SLOWDOWN)


@pytest.mark.parametrize("args, message", [
    (["--browser-mode", "Auto"], "--browser-mode must be auto or existing"),
    (["--browser-mode", " auto"], "--browser-mode must be auto or existing"),
    (["--timeout", "0s"], "--timeout must be greater than zero"),
])
def test_check_env_option_checks(sellbox, args, message):
    r = check_env(sellbox, *args)
    assert r.returncode == 30, r.stdout + r.stderr
    err = json.loads(r.stdout)["error"]
    assert err["reason"] == "invalid_parameter_value"
    assert err["message"].endswith(message)


def test_check_env_existing_mode_with_nothing_listening(sellbox):
    closed = f"http://127.0.0.1:{free_port()}"
    r = check_env(sellbox, "--browser-mode", "existing", "--cdp-url", closed)
    assert r.returncode == 50, r.stdout + r.stderr
    err = json.loads(r.stdout)["error"]
    assert err["reason"] == "environment_not_ready"
    assert err["message"].endswith("competitor-analysis browser environment is not ready")
    # The check result is the details; the next action is what to change.
    assert closed in err["next_action"] and "--browser-mode auto" in err["next_action"], err
    checked = err["details"]
    assert checked["ok"] is False
    assert checked["checks"]["cdp_endpoint"]["status"] == "unavailable"
    assert checked["runtime"]["python_required"] is False


def test_check_env_with_a_running_and_a_launchable_browser(sellbox, tmp_path):
    chromium_path()
    with running_chromium(tmp_path, RESOLVER) as cdp:
        r = check_env(sellbox, "--browser-mode", "existing", "--cdp-url", cdp)
        assert r.returncode == 0, r.stdout + r.stderr
        ready = json.loads(r.stdout)
        assert ready["ok"] is True
        assert ready["checks"]["cdp_endpoint"]["status"] == "ready"
        assert "chrome" not in ready["checks"]

    wrapper = write_wrapper(tmp_path, RESOLVER)
    closed = f"http://127.0.0.1:{free_port()}"
    r = check_env(sellbox, "--cdp-url", closed, "--chrome-path", str(wrapper))
    assert r.returncode == 0, r.stdout + r.stderr
    launched = json.loads(r.stdout)
    assert launched["ok"] is True
    assert launched["checks"]["cdp_endpoint"]["status"] == "auto_start_ready"
    assert launched["checks"]["chrome"]["ok"] is True
