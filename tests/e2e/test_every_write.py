"""Every catalog write, as the program lists them (`schema --detail full`
against the stand-in gateway serving the seed catalog: each leaf that is
`mutating`, and each operation a dispatching leaf's `mutating_operations`
names), sent with the least its schema requires; a write added later joins
by itself. For each:

- its answer lost (HTTP 502, or the connection dropped once the request was
  read; on the sample below, no answer within --timeout), the same request
  again as flags (where a flag spells each member: some take a member from a
  parameter file alone), as `--json-file` and as a `batch call` step sends
  nothing and ends 11 outcome unknown;
- each answer that shows nothing (an empty body, an HTML page,
  `success:"0"`) is an unknown outcome whose claim stands, so its rerun sends
  nothing; a refusal ends 11 with the service's words and its rerun is sent;
  a limit (429 with Retry-After) ends 11 with its delay, and nothing having
  been done, its rerun is sent;
- a made write whose answer cannot be written (`-o /dev/full`) ends 30
  remote_write_unrecorded with the answer on standard output, and its rerun
  sends nothing.

Identical runs launched together (8, from separate homes sharing one
configuration folder, all as the tool command or half as a `batch call`
step, the answer at once and half a second late) send once.
Eight runs a burst make that the costly case (with every write it would
double the file's time), so it runs on a fixed sample of the writes
(BURST_SAMPLE: three spread over the sorted list, and the dispatched
operations) rather than on every one."""

import json
import subprocess
import tempfile
import threading
import time
from concurrent.futures import ThreadPoolExecutor
from pathlib import Path

import pytest

from conftest import Sellbox, _binary
from e2e_support import SLOWDOWN, error_with, past_the_answers_tick
from fake_gateway import FakeGateway
from test_writes_need_consent import SEED, payload, walk_writes

TOOLS = json.loads(SEED.read_text("utf-8"))["tools"]
UNKNOWN = "remote_write_outcome_unknown"
MADE = {"success": True, "data": {"id": "w-1"}}


def sample(prop, name=""):
    """The least value of a schema member: its first listed value, else one
    of its type (an object with only its required members; an id in digits,
    as the marketplace's ids are and a local check may ask)."""
    if prop.get("enum"):
        return prop["enum"][0]
    if "default" in prop:
        return prop["default"]
    kind = prop.get("type")
    if isinstance(kind, list):
        kind = next((k for k in kind if k != "null"), "string")
    if kind is None and prop.get("anyOf"):
        return sample(prop["anyOf"][0], name)
    if kind in ("integer", "number"):
        return 11
    if kind == "boolean":
        return True
    if kind == "array":
        return [sample(prop.get("items") or {"type": "string"}, name)]
    if kind == "object":
        required = prop.get("required", [])
        return {k: sample(v, k) for k, v in (prop.get("properties") or {}).items() if k in required}
    return "11" if name.endswith(("Id", "ID")) else "v-1"


class Write:
    """One write of the program's list: its command, its tool, and the least
    arguments its schema takes (a dispatched operation's own fixed)."""

    def __init__(self, path, fixed, full):
        self.path = path
        self.tool = full["rpcName"]
        schema = full["inputSchema"]
        required = schema.get("required", [])
        self.params = {k: sample(v, k) for k, v in (schema.get("properties") or {}).items() if k in required}
        self.params.update(fixed)
        # None: a member a parameter file alone takes (no flag spells it).
        self.flags = {p["name"]: p.get("agent_flag") for p in full["params"]}
        self.id = path + "".join(":" + str(v) for k, v in fixed.items() if k != "params")

    def is_sent(self, body):
        return body["name"] == self.tool and all(body["arguments"].get(k) == v for k, v in self.params.items()
                                                 if isinstance(v, str) and k in ("apiName",))

    def has_flags(self):
        return all(self.flags.get(name) for name in self.params)

    def flag_argv(self):
        argv = []
        for name, value in self.params.items():
            argv += [self.flags[name], value if isinstance(value, str) else json.dumps(value, ensure_ascii=False)]
        return argv


def program_writes():
    gateway = FakeGateway()
    gateway.serve_tools(TOOLS)
    gateway.start()
    try:
        sb = Sellbox(_binary(), Path(tempfile.mkdtemp(prefix="every-write-")))
        writes, _ = walk_writes(sb, gateway.env())

        def full(path):
            return payload(sb.run("schema", path, "--detail", "full", env=gateway.env()))
        with ThreadPoolExecutor(8) as pool:
            fulls = list(pool.map(full, [path for path, _ in writes]))
    finally:
        gateway.stop()
    return sorted((Write(path, fixed, f) for (path, fixed), f in zip(writes, fulls)), key=lambda w: w.id)


WRITES = program_writes()
BY_ID = {w.id: w for w in WRITES}
BURST_SAMPLE = sorted({w.id for w in WRITES[::max(1, len(WRITES) // 3)][:3]} |
                      {w.id for w in WRITES if "apiName" in w.params})
EACH = pytest.mark.parametrize("write", sorted(BY_ID), ids=str)


def test_the_list_holds_the_writes_of_every_kind():
    assert len(WRITES) >= 50, [w.id for w in WRITES]
    assert {"ulvo.qk.send-msg", "ulvo.logistics.zel-logistics-util:logistics_start"} <= set(BY_ID)


@pytest.fixture
def seeded(sellbox, gateway):
    gateway.serve_tools(TOOLS)
    return sellbox, gateway


def sends(gateway, write):
    gateway.settle()
    return [c for c in gateway.tool_calls() if write.is_sent(c)]


def answering(gateway, write, reply):
    """The write answered with `reply` ((status, body[, headers]), or a
    callable of the request), anything else with a plain success."""
    def answer(request):
        if not write.is_sent(request.json()):
            return 200, {"success": True, "data": {}}
        return reply(request) if callable(reply) else reply
    gateway.reply("POST", "/mcp/proxy", 200, answer)


class Roads:
    """The roads one write takes, each run in a folder of its own."""

    def __init__(self, sellbox, gateway, tmp_path, write):
        self.sb, self.gateway, self.tmp, self.write = sellbox, gateway, tmp_path, write
        self.n = 0

    def folder(self):
        self.n += 1
        folder = self.tmp / ("run-%d" % self.n)
        folder.mkdir()
        return folder

    def run(self, road, *extra, env=None):
        folder = self.folder()
        w = self.write
        if road == "flags":
            argv = [*w.path.split("."), "--yes", *w.flag_argv()]
        elif road == "json-file":
            (folder / "params.json").write_text(json.dumps(w.params, ensure_ascii=False), encoding="utf-8")
            argv = [*w.path.split("."), "--yes", "--json-file", str(folder / "params.json")]
        else:
            (folder / "spec.json").write_text(json.dumps({"steps": [{"name": "w", "path": w.path, "params": w.params}]},
                                                         ensure_ascii=False), encoding="utf-8")
            argv = ["batch", "call", "--file", str(folder / "spec.json"), "--allow-mutating", "--yes"]
        return self.sb.run("--format", "json", *argv, *extra, env=dict(self.gateway.env(), **(env or {})),
                           cwd=str(folder))


def unknown(r, road="json-file"):
    """The error of a run that ended 11 outcome unknown."""
    err = error_with(r, 11)
    if road == "batch call":
        [failed] = err["details"]["failed"]
        assert failed["error_reason"] == UNKNOWN, failed
        return failed
    assert err["reason"] == UNKNOWN, err
    return err


def held(seconds):
    """An answer that comes after `seconds`, well past the run's --timeout."""
    def answer(request):
        time.sleep(seconds)
        return 200, MADE
    return answer


# How an answer is lost, and what the lost run is given beside: a time-out
# costs its wait, so it is tried on the sample alone.
LOST = {"502": ((502, {"success": False, "errorMsg": "bad gateway"}), ()),
        "dropped": ((FakeGateway.RESET, None), ()),
        "timed out": (held(2 * SLOWDOWN), ("--timeout", "1"))}
LOST_CASES = [(lost, write) for lost in ("502", "dropped") for write in sorted(BY_ID)] + \
    [("timed out", write) for write in BURST_SAMPLE]


@pytest.mark.parametrize("lost,write", LOST_CASES, ids=str)
def test_a_lost_write_is_not_sent_again_on_any_road(seeded, tmp_path, write, lost):
    sb, gateway = seeded
    w = BY_ID[write]
    roads = Roads(sb, gateway, tmp_path, w)
    reply, extra = LOST[lost]
    answering(gateway, w, reply)
    unknown(roads.run("json-file", *extra))
    assert len(sends(gateway, w)) == 1
    answering(gateway, w, (200, MADE))
    for road in ("flags", "json-file", "batch call"):
        if road == "flags" and not w.has_flags():
            continue
        unknown(roads.run(road), road)
    assert len(sends(gateway, w)) == 1


SHOWS_NOTHING = {
    "empty body": (200, b""),
    "an HTML page": (200, b"<html><body><h1>Service busy</h1></body></html>", {"Content-Type": "text/html"}),
    'success "0"': (200, {"success": "0"}),
}


@EACH
def test_each_answer_form_is_read_as_the_catalog_reads_it(seeded, tmp_path, write):
    sb, gateway = seeded
    w = BY_ID[write]
    roads = Roads(sb, gateway, tmp_path, w)
    for n, (form, reply) in enumerate(SHOWS_NOTHING.items()):
        # Each form its own store, so the claim each leaves is its own.
        with_own_store = {"SELLBOX_CONFIG_DIR": str(tmp_path / ("store-%d" % n))}
        before = len(sends(gateway, w))
        answering(gateway, w, reply)
        err = unknown(roads.run("json-file", env=with_own_store))
        claim = Path(err["details"]["claimPath"])
        assert claim.exists(), (form, err)
        answering(gateway, w, (200, MADE))
        past_the_answers_tick()
        unknown(roads.run("json-file", env=with_own_store))
        assert claim.exists() and len(sends(gateway, w)) == before + 1, form

    before = len(sends(gateway, w))
    answering(gateway, w, (200, {"success": False, "errorMsg": "额度不足"}))
    err = error_with(roads.run("json-file"), 11)
    assert err["reason"] != UNKNOWN and "额度不足" in err["message"], err
    answering(gateway, w, (200, MADE))
    past_the_answers_tick()
    assert roads.run("json-file").returncode == 0
    assert len(sends(gateway, w)) == before + 2

    before = len(sends(gateway, w))
    answering(gateway, w, (429, {"success": False, "errorMsg": "too many"}, {"Retry-After": "7"}))
    err = error_with(roads.run("json-file", env={"SELLBOX_CONFIG_DIR": str(tmp_path / "limited")}), 11,
                     "mcp_rate_limited")
    assert err["retry_after_ms"] == 7000, err
    # Turned away before it ran: nothing stands in the way of asking again.
    answering(gateway, w, (200, MADE))
    past_the_answers_tick()
    again = roads.run("json-file", env={"SELLBOX_CONFIG_DIR": str(tmp_path / "limited")})
    assert again.returncode == 0, again.stdout + again.stderr
    assert len(sends(gateway, w)) == before + 2


@EACH
def test_a_made_write_whose_answer_cannot_be_written_says_so_and_is_not_sent_again(seeded, tmp_path, write):
    sb, gateway = seeded
    w = BY_ID[write]
    roads = Roads(sb, gateway, tmp_path, w)
    answering(gateway, w, (200, MADE))
    first = roads.run("json-file", "-o", "/dev/full")
    err = error_with(first, 30, "remote_write_unrecorded")
    assert "w-1" in json.dumps(err["details"]["answer"]), err
    past_the_answers_tick()
    again = roads.run("json-file")
    if again.returncode != 0:
        error_with(again, 30, "remote_write_unrecorded")
    assert len(sends(gateway, w)) == 1


def launched_together(sb, gateway, argvs, folders):
    procs = [subprocess.Popen([str(sb.binary), "--format", "json", *argv], cwd=str(folder), text=True,
                              env=dict(sb.env, HOME=str(folder), **gateway.env()),
                              stdout=subprocess.PIPE, stderr=subprocess.PIPE)
             for argv, folder in zip(argvs, folders)]
    return [(p.wait(timeout=120 * SLOWDOWN), p.communicate()[0]) for p in procs]


def answered_by_another(code, out):
    """Whether a run of a burst was told the write is another run's: 30
    remote_write_in_progress, for a spec in its failed step."""
    err = json.loads(out)["error"]
    reasons = [err["reason"]] + [f.get("error_reason") for f in (err.get("details") or {}).get("failed", [])]
    return code == 30 and "remote_write_in_progress" in reasons


@pytest.mark.parametrize("write", BURST_SAMPLE, ids=str)
@pytest.mark.parametrize("delay", [0.0, 0.5], ids=["at-once", "late"])
@pytest.mark.parametrize("mix", ["tool command", "half batch call"])
def test_identical_runs_launched_together_send_once(seeded, tmp_path, write, delay, mix):
    sb, gateway = seeded
    w = BY_ID[write]
    count = [0]
    lock = threading.Lock()

    def answer(request):
        with lock:
            count[0] += 1
        time.sleep(delay * SLOWDOWN)
        return 200, MADE
    answering(gateway, w, answer)
    params = tmp_path / "params.json"
    params.write_text(json.dumps(w.params, ensure_ascii=False), encoding="utf-8")
    spec = tmp_path / "spec.json"
    spec.write_text(json.dumps({"steps": [{"name": "w", "path": w.path, "params": w.params}]}, ensure_ascii=False),
                    encoding="utf-8")
    tool = [*w.path.split("."), "--yes", "--json-file", str(params)]
    batch = ["batch", "call", "--file", str(spec), "--allow-mutating", "--yes"]
    homes = []
    for n in range(8):
        homes.append(tmp_path / ("home-%d" % n))
        homes[-1].mkdir()
    argvs = [batch if mix != "tool command" and n % 2 else tool for n in range(8)]
    results = launched_together(sb, gateway, argvs, homes)
    gateway.settle()
    assert count[0] == 1, results
    assert all(code == 0 or answered_by_another(code, out) for code, out in results), results
    assert any(code == 0 for code, _ in results), results
