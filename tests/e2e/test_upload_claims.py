"""The object store's upload is a write on every road: `publishflow
material-collect` and `ulvo storefront site-publish` (an image of the page)
send it once under the claim of its request, as the catalog command
`ulvo other upload-file` does. A lost answer keeps the claim, which refuses
every rerun and the catalog command sending the same request; a refusal
lets it go, so the rerun sends again."""

import json
import pathlib

import pytest

from e2e_support import past_the_answers_tick
from test_material_collect import OBX_URL, cdn, collect, tool_reply, write_result  # noqa: F401
from test_site_publish import PNG, enveloped, project, site, zips  # noqa: F401

SEED = pathlib.Path(__file__).parents[2] / "src" / "backend" / "kestrel" / "seed_tools.json"
UPLOAD = "obx_upload_file"
LOST = (500, {"success": False, "errorMsg": "upstream exploded"})


class Road:
    """One workflow whose upload of `filename` is answered by `self.upload`."""

    def __init__(self, gateway):
        self.gateway = gateway
        self.upload = self.stored

    def uploads(self):
        return [c["arguments"] for c in self.gateway.tool_calls()
                if c["name"] == UPLOAD and c["arguments"]["filename"] == self.filename]

    def answer(self, request):
        body = request.json()
        if body["name"] == UPLOAD and body["arguments"]["filename"] == self.filename:
            return self.upload(body["arguments"])
        return self.other(body)


class Material(Road):
    filename = "material_upload.zip"
    refused_exit, refused_reason = 11, "mcp_upstream_rejected"

    def __init__(self, request, sellbox, gateway, tmp_path):
        super().__init__(gateway)
        self.sellbox, self.work = sellbox, tmp_path / "w"
        write_result(self.work, [request.getfixturevalue("cdn").url("/a.jpg")])
        gateway.reply("POST", "/mcp/proxy", 200, self.answer)

    def stored(self, args):
        return tool_reply({"url": OBX_URL})

    def refusal(self, args):
        return tool_reply({"success": False, "errorMsg": "quota exceeded", "error": {"code": "QUOTA"}})

    def other(self, body):
        raise AssertionError("not called here: %s" % body["name"])

    def run(self):
        return collect(self.sellbox, self.gateway, self.work)

    def refused_words(self, r):
        return json.loads(r.stdout)["error"]


class Site(Road):
    filename = "logo.png"
    refused_exit, refused_reason = 1, "command_reported_failure"

    def __init__(self, request, sellbox, gateway, tmp_path):
        super().__init__(gateway)
        self.site, self.project = request.getfixturevalue("site"), request.getfixturevalue("project")
        self.project.build_writes({"index.html": '<img src="./assets/logo-a1.png">',
                                   "assets/logo-a1.png": "hex:" + PNG.hex()})
        self.published = []
        gateway.reply("POST", "/mcp/proxy", 200, self.answer)

    def stored(self, args):
        return enveloped({"url": "https://cdn.example/web-app/" + args["filename"]})

    def refusal(self, args):
        return {"success": False, "error": {"message": "quota exceeded for " + args["filename"]}}

    def other(self, body):
        if body["name"] == UPLOAD:  # the page
            return self.stored(body["arguments"])
        self.published.append(body["arguments"])
        return enveloped({"businessSuccess": True, "pageId": 77})

    def run(self):
        return self.project.publish()

    def refused_words(self, r):
        return json.loads(r.stdout)["error"]["details"]


ROADS = {"material-collect": Material, "site-publish with an image": Site}


def claims(sellbox):
    return sorted((sellbox.config_dir / "write-claims").glob("*.claim"))


def lost_upload(request, sellbox, gateway, tmp_path, road_name):
    """The road's run with its upload answered 500 once the request was
    read: one send, the outcome unknown, the claim named and kept."""
    road = ROADS[road_name](request, sellbox, gateway, tmp_path)
    road.upload = lambda args: LOST
    r = road.run()
    assert r.returncode == 11, r.stdout + r.stderr
    err = json.loads(r.stdout)["error"]
    assert (err["reason"], err["subreason"]) == ("remote_write_outcome_unknown", "obx_upload_outcome_unknown"), err
    claim = pathlib.Path(err["details"]["claimPath"])
    assert claims(sellbox) == [claim]
    assert "second copy under a new address" in err["next_action"], err
    assert len(road.uploads()) == 1
    return road, err


@pytest.mark.parametrize("road_name", sorted(ROADS))
def test_an_upload_whose_answer_was_lost_is_never_sent_again_until_its_claim_is_deleted(
        request, sellbox, gateway, tmp_path, road_name):
    road, first = lost_upload(request, sellbox, gateway, tmp_path, road_name)
    if road_name.startswith("site"):
        assert road.published == [] and (road.project.dir / "dist" / "assets" / "logo-a1.png").exists()
    road.upload = road.stored
    again = road.run()
    assert again.returncode == 11, again.stdout + again.stderr
    err = json.loads(again.stdout)["error"]
    assert (err["reason"], err["details"]["claimPath"]) == (first["reason"], first["details"]["claimPath"]), err
    assert len(road.uploads()) == 1
    # The step says how to send it again: the claim deleted, the rerun
    # uploads once more, and a later deliberate rerun once more again.
    pathlib.Path(first["details"]["claimPath"]).unlink()
    for sent in (2, 3):
        past_the_answers_tick()
        ok = road.run()
        assert ok.returncode == 0, ok.stdout + ok.stderr
        assert len(road.uploads()) == sent
    assert claims(sellbox) == []


@pytest.mark.parametrize("road_name", sorted(ROADS))
def test_a_refused_upload_lets_its_claim_go_and_the_rerun_sends_again(request, sellbox, gateway, tmp_path,
                                                                      road_name):
    road = ROADS[road_name](request, sellbox, gateway, tmp_path)
    road.upload = road.refusal
    for sent in (1, 2):
        r = road.run()
        assert r.returncode == road.refused_exit, r.stdout + r.stderr
        assert json.loads(r.stdout)["error"]["reason"] == road.refused_reason, r.stdout
        assert "quota exceeded" in json.dumps(road.refused_words(r), ensure_ascii=False), r.stdout
        assert len(road.uploads()) == sent
        assert claims(sellbox) == []


@pytest.mark.parametrize("road_name", sorted(ROADS))
def test_the_catalog_upload_of_what_a_lost_workflow_upload_sent_is_refused_by_its_claim(
        request, sellbox, gateway, tmp_path, road_name):
    road, first = lost_upload(request, sellbox, gateway, tmp_path, road_name)
    gateway.serve_tools(json.loads(SEED.read_text())["tools"])
    params = tmp_path / "params.json"
    params.write_text(json.dumps(road.uploads()[0]), encoding="utf-8")
    road.upload = road.stored
    r = sellbox.run("--format", "json", "ulvo", "other", "upload-file", "--yes", "--json-file", str(params),
                    env=gateway.env())
    assert r.returncode == 11, r.stdout + r.stderr
    err = json.loads(r.stdout)["error"]
    assert err["reason"] == "remote_write_outcome_unknown", err
    assert err["details"]["claimPath"] == first["details"]["claimPath"], err
    assert len(road.uploads()) == 1
