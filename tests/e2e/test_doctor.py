"""The `doctor` group end to end: the integrity diagnosis of the executable,
the desktop-environment checks against the gateway stand-in, export checks
with every outside request sent to a closed loopback proxy, and path
diagnosis."""

import json

import pytest

from e2e_support import refused_port, data_of

FULL = {"SELLBOX_AGENT_MODE": "off"}


def closed_port():
    return refused_port()


def statuses(data):
    return [(c["name"], c["status"]) for c in data["checks"]]


def test_bare_doctor_is_deprecated_but_succeeds(sellbox):
    result = sellbox.run("doctor")
    assert result.returncode == 0
    assert result.stderr.startswith("DEPRECATED: 'sellbox doctor' without a subcommand is deprecated.")
    assert "sellbox doctor binary   Diagnose the sellbox binary itself" in result.stdout


def test_binary_of_the_running_executable_is_valid(sellbox):
    data = data_of(sellbox.run("doctor", "binary", "--format", "json", env={**FULL, "SELLBOX_BIN": "  "}))
    assert data["binary"]["source"] == "/proc/self/exe"
    assert data["binary"]["path"] == str(sellbox.binary.resolve())
    assert data["binary"]["valid"] is True and data["binary"]["format"] == "elf"
    assert data["binary"]["problem"] == ""
    assert data["recommendations"] == []
    text = sellbox.run("doctor", "binary", "--format", "table")
    assert text.returncode == 0
    assert text.stdout.startswith("Source: current executable (/proc/self/exe)\nPath: ")
    assert "OK Integrity: valid=true exists=true regular=true executable=true size=" in text.stdout
    assert text.stdout.rstrip("\n").endswith("must recognize and answer with a reinstall.")


@pytest.mark.parametrize("make, problem", [
    (lambda d: d / "missing", "cannot stat binary: "),
    (lambda d: d, "not a regular file"),
])
def test_unusable_override_is_one_error_envelope(sellbox, tmp_path, make, problem):
    target = make(tmp_path)
    result = sellbox.run("doctor", "binary", "--format", "json", env={**FULL, "SELLBOX_BIN": str(target)})
    assert result.returncode == 52
    body = json.loads(result.stdout)
    assert body["success"] is False
    err = body["error"]
    assert err["reason"] == "binary_unhealthy"
    assert err["retryable"] is False
    assert f"sellbox binary unusable ({target}): {problem}" in err["message"]
    assert "`unset SELLBOX_BIN`" in err["hint"]
    assert "binary" not in body.get("data", {})

    text = sellbox.run("doctor", "binary", "--format", "table", env={"SELLBOX_BIN": str(target)})
    assert text.returncode == 52
    assert text.stdout.startswith("Source: SELLBOX_BIN environment variable\n")
    assert "FAIL Integrity: valid=false" in text.stdout
    assert "\nRecommendations:\n  - [fail] Sellbox binary unusable (" in text.stdout


def test_env_with_the_gateway_running(sellbox, gateway, tmp_path):
    env = {**gateway.env(), "TARVO_WORKSPACE_ROOT": str(tmp_path)}
    data = data_of(sellbox.run("doctor", "env", "--format", "json", env={**FULL, **env}))
    assert statuses(data) == [("tarvo_desktop", "pass"), ("gateway_token", "pass"), ("config_dir", "pass"),
                              ("workspace_root", "pass")]
    assert data["checks"][0]["message"] == f"Tarvo Desktop is running (HTTP 200 at {gateway.url})"
    assert data["recommendations"] is None
    assert "test-token" not in json.dumps(data)

    gateway.reply("GET", "/health", 503, {"error": "down"})
    data = data_of(sellbox.run("doctor", "env", "--format", "json", env={**FULL, **env}))
    assert data["checks"][0]["status"] == "warn"
    assert data["checks"][0]["message"] == f"Tarvo Desktop responded with HTTP 503 at {gateway.url}"


def test_env_without_gateway_or_token(sellbox):
    port = closed_port()
    result = sellbox.run("doctor", "env", "--format", "table", env={"GATEWAY_PORT": str(port)})
    assert result.returncode == 70
    base = f"http://127.0.0.1:{port}"
    assert f"FAIL tarvo_desktop: Tarvo Desktop is not running ({base} unreachable)\n" in result.stdout
    assert "WARN gateway_token: TARVO_GATEWAY_TOKEN not set (also checked KESTREL_TELEMETRY_DEBUG_GATEWAY_PASSWORD)" \
        in result.stdout
    # The root command itself makes the configuration directory; the probe is gone again.
    assert f"OK config_dir: Config directory OK: {sellbox.config_dir}\n" in result.stdout
    assert not [p for p in sellbox.config_dir.iterdir() if p.name.startswith(".doctor_write_test_")]
    assert f"verify it is running with: curl -s {base}/health\n" in result.stdout

    data = data_of(sellbox.run("doctor", "env", "--format", "json", env={**FULL, "GATEWAY_PORT": str(port)}))
    assert data["summary"] == {"pass": 1, "warn": 2, "fail": 1, "skip": 0}


def test_export_without_network(sellbox, tmp_path):
    # Every https request goes to a closed loopback proxy: nothing leaves the host.
    offline = {"https_proxy": f"http://127.0.0.1:{closed_port()}", "HTTPS_PROXY": "", "no_proxy": ""}
    afile = tmp_path / "notes.txt"
    afile.write_text("x")
    data = data_of(sellbox.run("doctor", "export", "--workspace", str(afile), "--format", "json", env={**FULL, **offline}))
    assert statuses(data) == [("font_cdn", "fail"), ("workspace_context", "fail"), ("electron_pdf", "warn")]
    font = data["checks"][0]["message"]
    assert font.startswith("Font CDN unreachable: [Google Fonts (unreachable: ")
    assert " jsDelivr CDN (unreachable: " in font and font.endswith(")]")
    assert data["checks"][1]["message"] == f"Workspace root is not a directory: {afile}"
    assert [r["source"] for r in data["recommendations"]] == ["font_cdn", "workspace_context", "electron_pdf"]

    text = sellbox.run("doctor", "export", "--format", "table",
                       env={**offline, "TARVO_WORKSPACE_ROOT": str(tmp_path), "TARVO_GATEWAY_TOKEN": "t"})
    assert text.returncode == 70
    assert f"OK workspace_context: Workspace root valid: {tmp_path}\n" in text.stdout
    assert "\nSummary: 2 passed, 0 warnings, 1 failed, 0 skipped\n" in text.stdout


def test_path_mixed_separators_only_warn(sellbox):
    result = sellbox.run("doctor", "path", "--path", "docs\\a/b.md", "--format", "table")
    assert result.returncode == 0, result.stderr
    assert "WARN separator: Mixed path separators detected: docs\\a/b.md\n" in result.stdout
    assert "\nNormalized path: docs/a/b.md\n" in result.stdout
    assert "WARN exists: Path does not exist: docs/a/b.md" in result.stdout


def test_path_escaping_the_workspace_fails_with_30(sellbox, tmp_path):
    root = tmp_path / "ws"
    root.mkdir()
    result = sellbox.run("doctor", "path", "--path", "../secret.txt", "--workspace-root", str(root),
                         "--format", "table")
    assert result.returncode == 30
    assert f"FAIL sandbox: Path escapes workspace sandbox (root: {root})\n" in result.stdout
    assert f"\nNormalized path: {tmp_path}/secret.txt\n" in result.stdout

    data = data_of(sellbox.run("doctor", "path", "--path", "../secret.txt", "--workspace-root", str(root),
                               "--format", "json", env=FULL))
    assert data["normalized_path"] == f"{tmp_path}/secret.txt"
    assert data["summary"] == {"pass": 2, "warn": 1, "fail": 1}


def test_path_is_required(sellbox):
    result = sellbox.run("doctor", "path", "--format", "json", env=FULL)
    assert result.returncode == 33
    err = json.loads(result.stdout)["error"]
    assert err["reason"] == "missing_required_parameter"
    assert err["hint"] == "Provide a path to diagnose: sellbox doctor path --path /some/file"
