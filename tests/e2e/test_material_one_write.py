"""The material analysis submission is named by the request the service
reads: `publishflow material-collect --submit` (one work folder or a batch)
whose answer was lost and the catalog command sending what the service
received meet each other's claim, in either order. One run never waits on
itself: two routes of one batch with identical material upload and submit
once, each route answered by that one write."""

import json
import pathlib

import pytest

from e2e_support import SLOWDOWN, ok_data
from test_claimed_writes import fail_tool, named
from test_material_collect import OBX_URL, answer_per_tool, cdn, collect, tool_reply, write_result  # noqa: F401

SEED = pathlib.Path(__file__).parents[2] / "src" / "backend" / "kestrel" / "seed_tools.json"
UPLOAD, ANALYSIS = "obx_upload_file", "analyze_merge_optimize_material"
CATALOG = ["ulvo", "product", "analyze-merge-optimize-material"]


def calls(gateway, tool):
    return [c["arguments"] for c in gateway.tool_calls() if c["name"] == tool]


def batch_work(folder, image, routes):
    """A split work folder whose routes all hold the same material."""
    for route in routes:
        write_result(folder / route, [image], plan=None)
    (folder / "split_manifest.json").write_text(json.dumps({"products": [{"dir": str(folder / r)} for r in routes]}))
    return folder


class Workflow:
    """material-collect --submit of one work folder or of a batch of one route."""

    def __init__(self, sellbox, gateway, image, batch):
        self.sellbox, self.gateway, self.image, self.batch = sellbox, gateway, image, batch

    def run(self, folder, env=None):
        if self.batch:
            batch_work(folder, self.image, ["r1"])
            argv = ["--batch"]
        else:
            write_result(folder, [self.image])
            argv = []
        return self.sellbox.run("--format", "json", "publishflow", "material-collect", "--work_dir", str(folder),
                                *argv, "--submit", "--decoration-plan", "standard",
                                env=env or self.gateway.env(), timeout=120 * SLOWDOWN)


def refused_unsent(r):
    """The run's answer to a submission another road's claim stands for: the
    outcome unknown, nothing sent (the batch names it in its failed route)."""
    assert r.returncode == 11, r.stdout + r.stderr
    err = json.loads(r.stdout)["error"]
    assert "outcome_unknown" in json.dumps(err, ensure_ascii=False), err
    return err


@pytest.mark.parametrize("first", ["workflow", "tool command"])
@pytest.mark.parametrize("mode", ["single", "batch"])
def test_the_submission_and_the_tool_command_sending_what_the_service_received_are_one_write(
        sellbox, gateway, cdn, tmp_path, mode, first):
    answer_per_tool(gateway, {UPLOAD: tool_reply({"url": OBX_URL}), ANALYSIS: tool_reply({"uniqueKey": "task-1"})})
    gateway.serve_tools(json.loads(SEED.read_text())["tools"])
    fail_tool(gateway, named(ANALYSIS))
    flow = Workflow(sellbox, gateway, cdn.url("/a.jpg"), batch=(mode == "batch"))

    def tool_command(received):
        params = tmp_path / "params.json"
        params.write_text(json.dumps(received, ensure_ascii=False), encoding="utf-8")
        return sellbox.run("--format", "json", *CATALOG, "--yes", "--json-file", str(params), env=gateway.env())

    if first == "workflow":
        lost = flow.run(tmp_path / "w")
        assert lost.returncode == 11, lost.stdout + lost.stderr
        again = tool_command(calls(gateway, ANALYSIS)[0])
        refused_unsent(again)
        assert len(calls(gateway, ANALYSIS)) == 1
    else:
        # What the workflow submits, learnt from a run with a store of its own.
        learnt = flow.run(tmp_path / "learn", env=dict(gateway.env(), SELLBOX_CONFIG_DIR=str(tmp_path / "other")))
        assert learnt.returncode == 11, learnt.stdout + learnt.stderr
        lost = tool_command(calls(gateway, ANALYSIS)[0])
        assert lost.returncode == 11, lost.stdout + lost.stderr
        assert len(calls(gateway, ANALYSIS)) == 2
        refused_unsent(flow.run(tmp_path / "w"))
        assert len(calls(gateway, ANALYSIS)) == 2


def test_two_routes_of_one_batch_with_identical_material_upload_and_submit_once(sellbox, gateway, cdn, tmp_path):
    answer_per_tool(gateway, {UPLOAD: tool_reply({"url": OBX_URL}), ANALYSIS: tool_reply({"uniqueKey": "task-1"})})
    work = batch_work(tmp_path / "batch", cdn.url("/a.jpg"), ["r1", "r2"])
    r = sellbox.run("--format", "json", "publishflow", "material-collect", "--batch", "--work_dir", str(work),
                    "--submit", "--decoration-plan", "standard", env=gateway.env(), timeout=120 * SLOWDOWN)
    data = ok_data(r)
    assert data["failed"] == [], data
    assert sorted((s["name"], s["uniqueRequestId"]) for s in data["submitted"]) == [("r1", "task-1"),
                                                                                   ("r2", "task-1")], data
    assert len(calls(gateway, UPLOAD)) == 1 and len(calls(gateway, ANALYSIS)) == 1
    assert not list((sellbox.config_dir / "write-claims").glob("*.claim"))
