"""The saved login: `auth login` against the loopback fake gateway's auth
proxy, `auth status` and `auth logout`, with the keychain of a private
session bus where one is available. Tokens are never printed whole and
never land in a plain file."""

import json
import shutil
import subprocess

import pytest
from e2e_support import SLOWDOWN, refused_port

TOKEN = "proxy-token-0123456789abcdefXYZ"


def token_reply(tarvo_id="77"):
    body = {"provider": "veltrix", "access_token": TOKEN, "token_type": "bearer", "created_at": "2026-05-06"}
    if tarvo_id:
        body["tarvo_id"] = tarvo_id
    return body


def payload(text):
    # Agent mode lifts the data members to the top level.
    body = json.loads(text)
    return body.get("data", body)


def error_of(result):
    return json.loads(result.stdout)["error"]


def unused_port():
    return refused_port()


HAVE_KEYRING = shutil.which("dbus-run-session") and shutil.which("gnome-keyring-daemon")


@pytest.mark.skipif(not HAVE_KEYRING, reason="needs dbus-run-session and gnome-keyring-daemon")
def test_login_status_logout_through_the_keychain(sellbox, gateway, tmp_path):
    gateway.reply("POST", "/mcp/proxy", 200, token_reply())
    runtime = tmp_path / "run"
    runtime.mkdir(mode=0o700)
    steps = [
        ("login", ["auth", "login", "--format", "json"]),
        ("status", ["auth", "status", "--format", "json"]),
        ("status_text", ["auth", "status", "--format", "raw"]),
        ("logout", ["auth", "logout", "--format", "json"]),
        ("after", ["auth", "status", "--tarvo-id", "77", "--format", "json"]),
    ]
    script = ['printf "sellbox-test\\n" | gnome-keyring-daemon --unlock --components=secrets >/dev/null']
    for name, args in steps:
        quoted = " ".join(f"'{a}'" for a in args)
        out = tmp_path / name
        script.append(f'"$0" {quoted} >"{out}.out" 2>"{out}.err"; echo $? >"{out}.rc"')
        if name == "login":
            # What the login left in the configuration directory, before logout removes it.
            cfg = sellbox.config_dir
            script.append(f'cat "{cfg}/default_tarvo_id" >"{out}.id"; grep -rl "{TOKEN}" "{cfg}" >"{out}.grep"; true')
    env = dict(sellbox.env, **gateway.env(), XDG_RUNTIME_DIR=str(runtime), XDG_DATA_HOME=str(sellbox.home / "data"))
    subprocess.run(["dbus-run-session", "--", "sh", "-c", "\n".join(script), str(sellbox.binary)],
                   env=env, check=True, timeout=60 * SLOWDOWN, capture_output=True)

    def step(name):
        rc = int((tmp_path / f"{name}.rc").read_text())
        out = (tmp_path / f"{name}.out").read_text()
        err = (tmp_path / f"{name}.err").read_text()
        assert TOKEN not in out + err
        return rc, out, err

    rc, out, err = step("login")
    if rc != 0 and "secret service unavailable" in out:
        pytest.skip("the private keyring did not come up")
    assert rc == 0, out + err
    login = payload(out)
    assert login["authenticated"] is True and login["source"] == "gateway"
    assert login["masked_token"] == "prox...fXYZ"
    (call,) = gateway.received("POST", "/mcp/proxy")
    assert call.json() == {"name": "get_auth_token", "arguments": {"provider": "veltrix"}}
    assert call.headers.get("Authorization", "").startswith("Basic ")
    assert (tmp_path / "login.id").read_text() == "77"
    assert (tmp_path / "login.grep").read_text() == ""

    rc, out, err = step("status")
    assert rc == 0, out + err
    status = payload(out)
    assert status["authenticated"] is True and status["tarvo_id"] == "77"
    assert status["masked_token"] == "prox...fXYZ" and status["created_at"] == "2026-05-06"
    assert step("status_text")[1] == "Authenticated (veltrix): prox...fXYZ\n"

    rc, out, err = step("logout")
    assert rc == 0, out + err
    logout = payload(out)
    assert logout["authenticated"] is False and logout["message"] == "Logged out."
    assert not (sellbox.config_dir / "default_tarvo_id").exists()
    rc, out, err = step("after")
    assert rc == 0 and payload(out)["authenticated"] is False


@pytest.mark.parametrize("name, status, body, env, exit_code, reason", [
    ("proxy refuses", 401, {"error": "unauthorized"}, {"SELLBOX_TARVO_ID": "42"}, 25, "auth_not_found"),
    ("no tarvo id anywhere", 200, token_reply(tarvo_id=None), {}, 33, "missing_required_parameter"),
    ("inner gateway failure", 200, {"success": False, "error": "upstream down"}, {"SELLBOX_TARVO_ID": "42"}, 11,
     "mcp_upstream_rejected"),
    ("rate limited", 200, lambda request: (429, {"message": "slow down"}, {"Retry-After": "9"}),
     {"SELLBOX_TARVO_ID": "42"}, 11, "mcp_rate_limited"),
])
def test_failed_logins_save_nothing(sellbox, gateway, name, status, body, env, exit_code, reason):
    gateway.reply("POST", "/mcp/proxy", status, body)
    result = sellbox.run("auth", "login", env={**gateway.env(), **env})
    assert result.returncode == exit_code, result.stdout + result.stderr
    assert error_of(result)["reason"] == reason
    assert "Login successful" not in result.stdout
    assert TOKEN not in result.stdout + result.stderr
    assert not (sellbox.config_dir / "default_tarvo_id").exists()


def test_login_is_strict_by_default(sellbox):
    # No opt-in: the test token is never stored; the proxy is asked instead.
    env = {"GATEWAY_PORT": str(unused_port()), "SELLBOX_TARVO_ID": "42"}
    result = sellbox.run("auth", "login", env=env)
    assert result.returncode == 13, result.stdout + result.stderr
    assert error_of(result)["reason"] == "transport_error"
    assert not (sellbox.config_dir / "default_tarvo_id").exists()


def test_plain_http_proxy_off_loopback_is_refused_before_sending(sellbox):
    result = sellbox.run("auth", "login", "--backend-url", "http://proxy.example.com")
    assert result.returncode == 50, result.stdout + result.stderr
    assert error_of(result)["reason"] == "backend_url_invalid"


@pytest.mark.parametrize("sub", ["logout", "status"])
def test_logout_and_status_need_a_tarvo_id(sellbox, sub):
    result = sellbox.run("auth", sub)
    assert result.returncode == 33, result.stdout + result.stderr
    assert error_of(result)["reason"] == "missing_required_parameter"


def test_login_without_a_session_bus_points_to_what_works(sellbox, gateway, tmp_path):
    gateway.reply("POST", "/mcp/proxy", 200, token_reply())
    env = {**gateway.env(), "DBUS_SESSION_BUS_ADDRESS": f"unix:path={tmp_path}/no-bus"}
    result = sellbox.run("auth", "login", env=env)
    assert result.returncode == 20, result.stdout + result.stderr
    error = error_of(result)
    assert error["reason"] == "auth_storage_unavailable"
    # The settings that change the outcome, not one the program only reports.
    hint = error["next_action"]
    assert "`DBUS_SESSION_BUS_ADDRESS`" in hint and "`TARVO_GATEWAY_TOKEN`" in hint
    assert "SELLBOX_TOKEN" not in hint
    assert TOKEN not in result.stdout + result.stderr
    assert not (sellbox.config_dir / "default_tarvo_id").exists()
