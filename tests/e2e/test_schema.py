"""`sellbox schema` over the embedded seed catalog: the gateway address points
at a closed port, so the catalog comes from the seed alone."""

import json
import pathlib

import pytest

from e2e_support import data_of, error_with

TOOL = "ulvo.qk.list-active-conversation-msg"


@pytest.fixture
def env():
    # Port 1 refuses connections: no gateway, seed catalog only.
    return {"TARVO_LOCAL_GATEWAY_URL": "http://127.0.0.1:1", "TARVO_GATEWAY_TOKEN": "test-token",
            "SELLBOX_AGENT_MODE": "0"}


def error_of(result, code):
    return error_with(result, code)


def test_overview_lists_static_commands_and_seed_products(sellbox, env):
    data = data_of(sellbox.run("schema", env=env))
    assert set(data) == {"static_commands", "products", "dynamic_catalog", "contract_fields", "command_details"}
    assert "cache" in [c["name"] for c in data["static_commands"]]
    assert "ulvo" in [p["path"] for p in data["products"]]
    assert data["dynamic_catalog"]["available"] is True
    assert data["dynamic_catalog"]["backend_display"] == "Tarvo Desktop"


def test_product_and_group_nodes(sellbox, env):
    product = data_of(sellbox.run("schema", "ulvo", env=env))
    assert {"member", "qk", "trade"} <= {c["name"] for c in product["children"]}
    # Dotted and word forms name the same group.
    dotted = data_of(sellbox.run("schema", "ulvo.member", env=env))
    words = data_of(sellbox.run("schema", "ulvo", "Member", env=env))
    assert dotted == words
    assert "ulvo-ads-showcase-mutate" in [c["name"] for c in dotted["children"]]


@pytest.mark.parametrize("limit, returned, truncated", [("1", 1, True), ("0", 2, False)])
def test_recursive_group_listing_limit(sellbox, env, limit, returned, truncated):
    data = data_of(sellbox.run("schema", "ulvo.member", "--recursive", "--limit", limit, env=env))
    assert (data["returned_commands"], data["total_commands"], data["truncated"]) == (returned, 2, truncated)
    assert len(data["commands"]) == returned
    assert ("limit" in data) == (limit != "0")


def test_tool_parameters_enums_defaults_and_exit_codes(sellbox, env):
    data = data_of(sellbox.run("schema", TOOL, "--detail", "full", env=env))
    params = {p["name"]: p for p in data["params"]}
    assert {n for n, p in params.items() if p["required"]} == {"activeStartTime", "activeEndTime"}
    assert params["domain"]["enum"] == ["ulvo", "tarvo"]
    assert params["domain"]["default"] == "ulvo"
    codes = {e["reason"]: e["code"] for e in data["exit_codes"]}
    assert codes["success"] == 0
    assert codes["missing_required_parameter"] == 33
    # Compact detail keeps the parameters an agent needs to call the tool.
    compact = data_of(sellbox.run("schema", TOOL, env=env))
    assert "params" in compact and "exit_codes" not in compact


def test_the_readme_says_what_a_catalog_tools_schema_prints_compact_and_full(sellbox, env):
    """What the compact node leaves out and --detail full adds is what the
    README's sentence on `sellbox schema PATH` says each prints."""
    compact = data_of(sellbox.run("schema", TOOL, env=env))
    full = data_of(sellbox.run("schema", TOOL, "--detail", "full", env=env))
    assert {"exit_codes", "examples"} <= set(full) and not {"exit_codes", "examples"} & set(compact)
    readme = " ".join((pathlib.Path(__file__).parents[2] / "README.md").read_text().split())
    tool = readme[readme.index("For a catalog tool"):]
    tool = tool[:tool.index(".", tool.index("--detail full"))]
    compact_part, full_part = tool.split("--detail full", 1)
    assert "exit codes" not in compact_part and "examples" not in compact_part, compact_part
    assert "exit codes" in full_part and "examples" in full_part, full_part


def test_static_command_node(sellbox, env):
    data = data_of(sellbox.run("schema", "cache.status", env=env))
    assert data["command"] == "sellbox cache status"
    assert data["source_kind"] == "static"


@pytest.mark.parametrize("args, code, reason", [
    (["ulvo.no-such-group"], 38, "schema_path_not_found"),
    (["schema", "--detail", "FULL"], 30, "invalid_parameter_value"),
    (["ulvo.member", "--search", "list"], 30, "invalid_parameter_value"),
    (["ulvo", "--related", TOOL], 30, "invalid_parameter_value"),
])
def test_rejected_requests(sellbox, env, args, code, reason):
    assert error_of(sellbox.run("schema", *args, env=env), code)["reason"] == reason


def test_a_near_miss_path_is_not_found_and_names_the_path_meant(sellbox, env):
    # The reason decides the exit, so the wording of the suggestion can change freely.
    err = error_of(sellbox.run("schema", "ulvo.membr", env=env), 38)
    assert err["reason"] == "schema_path_not_found"
    assert "ulvo.member" in err["message"], err


@pytest.mark.parametrize("args", [["cache"], ["ulvo.qk"], [TOOL], ["--search", "list"], ["--related", TOOL]],
                         ids=["static", "group", "tool", "search", "related"])
def test_contract_fields_follow_the_output_contract(sellbox, env, args):
    v1 = json.loads(sellbox.run("schema", *args, env={**env, "SELLBOX_AGENT_OUTPUT_CONTRACT": "v1"}).stdout)
    assert not {"contract_fields", "contract_fields_ref"} & set(v1["data"]) and "agent_output_contract" not in v1["meta"]
    v2 = json.loads(sellbox.run("schema", *args, env=env).stdout)
    # Listed once, in the overview; every other answer names where.
    assert "contract_fields" not in v2["data"] and v2["meta"]["agent_output_contract"] == "v2"
    ref = sellbox.run(*v2["data"]["contract_fields_ref"].split()[1:], env=env)
    assert json.loads(ref.stdout)["default_contract"] == "v2"
    overview = data_of(sellbox.run("schema", env=env))
    assert overview["contract_fields"] == json.loads(ref.stdout) and "contract_fields_ref" not in overview


@pytest.mark.parametrize("args", [[], ["ulvo"]])
def test_search_caps_matches_and_accepts_the_root_namespace(sellbox, env, args):
    data = data_of(sellbox.run("schema", *args, "--search", "list", "--limit", "0", env=env))
    assert data["query"] == "list"
    assert 0 < len(data["matches"]) <= 20
    assert data["count"] == len(data["matches"])


def help_subcommands(sellbox, env, words):
    """The subcommand names that `--help` of a command lists."""
    out = sellbox.run(*words, "--help", env=env).stdout
    names, listing = [], False
    for line in out.splitlines():
        if line.endswith("Commands:"):
            listing = True
        elif listing and line.startswith("  ") and line.strip():
            names.append(line.split()[0])
        else:
            listing = False
    return names


def test_every_static_command_of_root_help_is_reachable_by_schema(sellbox, env):
    overview = data_of(sellbox.run("schema", env=env))
    products = {p["path"] for p in overview["products"]}
    pending = [[name] for name in help_subcommands(sellbox, env, []) if name not in products | {"help"}]
    seen = []
    while pending:
        words = pending.pop()
        children = help_subcommands(sellbox, env, words)
        node = data_of(sellbox.run("schema", ".".join(words), "--detail", "full", env=env))
        assert node["command"] == " ".join(["sellbox", *words])
        if children:
            assert node["node_type"] == "group", words
            assert sorted(c["name"] for c in node["children"]) == sorted(children), words
            pending += [[*words, child] for child in children]
        else:
            assert node["node_type"] == "command" and "params" in node, words
        seen.append(".".join(words))
    # The groups that used to end the walk, with what lies below them.
    assert {"batch.call", "file.inspect", "memory.outcome.latest", "memory.outcome.write", "task.attach",
            "task.list", "task.status", "task.wait", "time.resolve", "workflow.run", "collect"} <= set(seen)


@pytest.mark.parametrize("jq, printed", [
    # A list of records is a table; in agent mode too, where --jq reads the whole envelope.
    (".data.params | map({flag: .agent_flag, type})", "FLAG"),
    ("[.data.params[] | {flag: .agent_flag}]", "--limit-time-stamp"),
    # Anything else has no table form.
    (".data", None),
    (".data.params[0]", None),
    (".data.params | map(.agent_flag)", None),
])
@pytest.mark.parametrize("agent_mode", ["0", "1"])
def test_a_table_of_a_tools_flags_needs_a_filter_that_yields_records(sellbox, env, jq, printed, agent_mode):
    r = sellbox.run("schema", "ulvo.qk.query-recent-conversation", "--format", "table", "--jq", jq,
                    env={**env, "SELLBOX_AGENT_MODE": agent_mode})
    if printed:
        assert r.returncode == 0, r.stdout + r.stderr
        assert printed in r.stdout and "--limit-time-stamp" in r.stdout, r.stdout
    else:
        assert r.returncode == 30, r.stdout + r.stderr
        assert "invalid_parameter_value" in r.stderr and "--format table prints a list of records" in r.stderr, r.stderr


@pytest.mark.parametrize("reply", [(404, b"no such route"), (200, {"success": False, "error": "tools not ready"})],
                         ids=["404", "refused listing"])
def test_a_listing_the_gateway_fails_ends_the_schema_under_catalog_load_failed(sellbox, gateway, reply):
    gateway.reply("GET", "/mcp/proxy/tools", *reply)
    assert error_of(sellbox.run("schema", TOOL, env=gateway.env()), 51)["reason"] == "catalog_load_failed"
