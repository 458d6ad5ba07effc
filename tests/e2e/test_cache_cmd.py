"""The cache command against the catalog cache that the tool commands really
use: with the desktop gateway, status and refresh act on the gateway's cached
catalog, so a refresh makes the next command do without it."""

import json
import pathlib

import pytest

from e2e_support import data_of

TOOLS = json.loads((pathlib.Path(__file__).parent / "fixtures" / "gateway_tools_small.json").read_text())["tools"]
SEED_ONLY = "ulvo-ads-showcase-mutate"  # a member tool of the seed, not of the fixture listing
FULL = {"SELLBOX_AGENT_MODE": "off"}


def children(result):
    assert result.returncode == 0, result.stdout + result.stderr
    return {c["name"] for c in json.loads(result.stdout)["children"]}


def status(sellbox, env):
    return data_of(sellbox.run("cache", "status", "--format", "json", env={**env, **FULL}))["registry"]


@pytest.fixture
def live(gateway):
    gateway.serve_tools(TOOLS)
    return gateway


def test_refresh_invalidates_the_gateway_catalog_the_next_command_loads(sellbox, live):
    env = live.env()
    assert status(sellbox, env) == "stale"
    assert "send-msg" in children(sellbox.run("ulvo", "qk", "--format", "json", env=env))
    assert status(sellbox, env) == "fresh"
    # Another gateway address has a cache of its own.
    assert status(sellbox, {"TARVO_LOCAL_GATEWAY_URL": "http://127.0.0.1:9"}) == "stale"

    refreshed = data_of(sellbox.run("cache", "refresh", "--format", "json", env={**env, **FULL}))
    assert refreshed == {"action": "refresh",
                         "message": "Current partition cache invalidated. Will refresh on next command."}
    assert status(sellbox, env) == "stale"
    # With the gateway gone and its cached catalog invalidated, only the seed is left.
    live.stop()
    assert SEED_ONLY in children(sellbox.run("ulvo", "member", "--format", "json", env=env))


def test_clean_removes_every_cached_catalog(sellbox, live):
    env = live.env()
    assert sellbox.run("ulvo", "qk", "--format", "json", env=env).returncode == 0
    cache_root = sellbox.config_dir / "cache"
    assert any((cache_root / "partitions").iterdir())

    r = sellbox.run("cache", "clean", "--format", "table", env=env)
    assert (r.returncode, r.stdout) == (0, "Cache cleaned.\n"), r.stderr
    assert not cache_root.exists()
    live.stop()
    assert SEED_ONLY in children(sellbox.run("ulvo", "member", "--format", "json", env=env))


@pytest.mark.parametrize("args,text", [
    (("cache", "status"), "Current partition registry: stale\n"),
    (("cache", "status", "--backend", "remote-registry"), "Current partition registry: stale\n"),
    (("cache", "refresh", "--backend", "remote-registry"),
     "Current partition cache invalidated. Will refresh on next command.\n"),
], ids=["kestrel status", "registry status", "registry refresh"])
def test_text_output_needs_no_gateway_and_no_login(sellbox, args, text):
    r = sellbox.run(*args, "--format", "table")
    assert (r.returncode, r.stdout) == (0, text), r.stderr


@pytest.mark.parametrize("env,args", [
    ({"SELLBOX_BACKEND": "carrier-pigeon"}, ("cache", "status")),
    ({}, ("cache", "refresh", "--backend", "bogus")),
], ids=["environment", "flag"])
def test_an_invalid_backend_is_an_input_error(sellbox, env, args):
    r = sellbox.run(*args, "--format", "json", env={**env, **FULL})
    assert r.returncode == 30, r.stdout + r.stderr
    error = json.loads(r.stdout)["error"]
    assert (error["reason"], error["subreason"]) == ("invalid_parameter_value", "invalid_backend")
