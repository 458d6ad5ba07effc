"""A write is named by the values the service reads, tried against the
loopback gateway after the answer of a write carrying 2 was lost: the same
write with that integer spelled 2.0, 2e0 or 20e-1 (at the top, inside an
object or in a list; for an integer, a type list with null and a
string-or-integer), by a flag, `--json-file` or a `workflow run` step, or with
its text decomposed, sends nothing; another value is another write."""

import copy
import json
import pathlib

import pytest

from test_gateway_calls import listing

SEED = pathlib.Path(__file__).parents[2] / "src" / "backend" / "kestrel" / "seed_tools.json"
ANY = {"anyOf": [{"type": "string"}, {"type": "integer"}]}
MEMBERS = {"count": {"type": "integer"}, "limit": {"type": ["integer", "null"]}, "ref": ANY}
TOOL = {
    "name": "update_stock_plan", "description": "Update a stock plan.",
    "inputSchema": {"type": "object", "required": ["planId"], "properties": {
        "planId": {"type": "string"}, "note": {"type": "string"},
        "count": MEMBERS["count"], "limit": MEMBERS["limit"],
        "item": {"type": "object", "properties": MEMBERS},
        "lines": {"type": "array", "items": {"type": "integer"}}}},
    "_meta": {"toolkit": "veltrix", "toolkit_service": "ulvo-order-server", "domain": "trade", "group": "orders",
              "aggregator_namespace": "trade", "aggregator_original_tool_name": "update_stock_plan",
              "aggregator_server": "ulvo-order-server", "aggregator_server_type": "remote"},
}
PATH = "ulvo.trade.update-stock-plan"
# A string-or-integer at the top is a string to a parameter file (it refuses
# a number there), so it is tried inside the object.
LOST = {"planId": "p-1", "count": 2, "limit": 2, "item": {"count": 2, "limit": 2, "ref": 2}, "lines": [2]}
PLACES = [("count",), ("limit",), ("item", "count"), ("item", "limit"), ("item", "ref"), ("lines", 0)]
FORMS = ["2.0", "2e0", "20e-1"]
MARK = "@@number@@"


def spelled(params, place, form):
    """`params` with the number at `place` written as the literal `form`:
    {flag name: JSON text} for each member."""
    params = copy.deepcopy(params)
    holder = params
    for step in place[:-1]:
        holder = holder[step]
    holder[place[-1]] = MARK
    return {k: json.dumps(v, ensure_ascii=False).replace(json.dumps(MARK), form) for k, v in params.items()}


def as_object(members):
    return "{" + ",".join(f"{json.dumps(k)}:{v}" for k, v in members.items()) + "}"


def flag_name(key):
    return "--" + "".join("-" + c.lower() if c.isupper() else c for c in key)


class Roads:
    """The three roads one write of `path` can take, each in a folder of its
    own under `tmp_path`."""

    def __init__(self, sellbox, gateway, tmp_path, path):
        self.sellbox, self.gateway, self.tmp, self.path = sellbox, gateway, tmp_path, path
        self.runs = 0

    def _folder(self):
        self.runs += 1
        folder = self.tmp / f"run-{self.runs}"
        folder.mkdir()
        return folder

    def run(self, road, members):
        """`members` ({name: JSON text}) sent on `road`; the finished run."""
        folder = self._folder()
        argv = ["--format", "json"]
        if road == "flag":
            argv += [*self.path.split("."), "--yes"]
            for key, text in members.items():
                value = json.loads(text)
                argv += [flag_name(key), value if isinstance(value, str) else text]
        elif road == "json-file":
            (folder / "params.json").write_text(as_object(members), encoding="utf-8")
            argv += [*self.path.split("."), "--yes", "--json-file", str(folder / "params.json")]
        else:
            step = '{"name":"write","path":%s,"params":%s}' % (json.dumps(self.path), as_object(members))
            (folder / "spec.json").write_text('{"steps":[%s]}' % step, encoding="utf-8")
            argv += ["workflow", "run", "--file", str(folder / "spec.json"), "--allow-mutating", "--yes",
                     "-o", str(folder / "out.json")]
        return self.sellbox.run(*argv, env=self.gateway.env())


def plain(params):
    return {k: json.dumps(v, ensure_ascii=False) for k, v in params.items()}


def lost_first(gateway, roads, params, tool_name):
    """The write of `params`, its answer lost (HTTP 500 once it was read)."""
    gateway.reply("POST", "/mcp/proxy", 500, {"success": False, "errorMsg": "upstream exploded"})
    lost = roads.run("json-file", plain(params))
    assert lost.returncode == 11, lost.stdout + lost.stderr
    assert len(sends(gateway, tool_name)) == 1


def sends(gateway, name):
    return [c for c in gateway.tool_calls() if c["name"] == name]


ROADS = ["flag", "json-file", "workflow run"]


@pytest.mark.parametrize("road", ROADS)
def test_an_integer_in_another_form_after_a_lost_answer_is_the_same_write(sellbox, gateway, tmp_path, road):
    gateway.reply("GET", "/mcp/proxy/tools", 200, listing([TOOL]))
    roads = Roads(sellbox, gateway, tmp_path, PATH)
    lost_first(gateway, roads, LOST, TOOL["name"])
    for place in PLACES:
        # A parameter file refuses the text "2" for an integer at the top.
        for form in ["2", *FORMS, *(['"2"'] if len(place) > 1 else [])]:
            again = roads.run(road, spelled(LOST, place, form))
            assert again.returncode == 11, (place, form, again.stdout + again.stderr)
            assert len(sends(gateway, TOOL["name"])) == 1, (place, form, sends(gateway, TOOL["name"])[-1])
    for other in ["3", "2.5"]:
        roads.run(road, spelled(LOST, ("item", "count"), other))
    assert [c["arguments"]["item"]["count"] for c in sends(gateway, TOOL["name"])][1:] == [3, 2.5]


def test_text_composed_or_decomposed_is_the_same_write(sellbox, gateway, tmp_path):
    gateway.reply("GET", "/mcp/proxy/tools", 200, listing([TOOL]))
    roads = Roads(sellbox, gateway, tmp_path, PATH)
    composed = dict(LOST, note="caf\u00e9")
    lost_first(gateway, roads, composed, TOOL["name"])
    for road in ROADS:
        again = roads.run(road, plain(dict(LOST, note="cafe\u0301")))
        assert again.returncode == 11, (road, again.stdout + again.stderr)
    assert len(sends(gateway, TOOL["name"])) == 1
    roads.run("json-file", plain(dict(LOST, note="cafe")))
    assert len(sends(gateway, TOOL["name"])) == 2


MUTATE = "ulvo_ads_hateoas_mutate"


@pytest.mark.parametrize("road", ROADS)
def test_a_number_in_the_seed_s_free_payload_in_another_form_is_the_same_write(sellbox, gateway, tmp_path, road):
    gateway.serve_tools(json.loads(SEED.read_text())["tools"])
    roads = Roads(sellbox, gateway, tmp_path, "ulvo.ads.ulvo-ads-hateoas-mutate")
    lost = {"entityType": "campaign", "action": "update", "payload": {"budget": 2, "days": [2]}}
    lost_first(gateway, roads, lost, MUTATE)
    for place in [("payload", "budget"), ("payload", "days", 0)]:
        for form in FORMS:
            again = roads.run(road, spelled(lost, place, form))
            assert again.returncode == 11, (place, form, again.stdout + again.stderr)
    assert len(sends(gateway, MUTATE)) == 1
    roads.run(road, spelled(lost, ("payload", "budget"), "2.5"))
    assert len(sends(gateway, MUTATE)) == 2
