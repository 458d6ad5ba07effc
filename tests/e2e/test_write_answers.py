"""Answers to a write that the program cannot read, and answers that refuse:
an unreadable success keeps the write's claim and is never sent again; a
refusal says the service's words and frees the write for a deliberate
retry."""

import json

import pytest

from e2e_support import SLOWDOWN

PUBLISH = "new_publish_product"


def tool_text(body):
    return {"success": True, "data": {"content": [{"type": "text", "text": json.dumps(body)}]}}


def product_item(title):
    return {"basicInfo": {"productTitle": title, "images": ["https://cdn/x.jpg"]},
            "trade": {"sku": [{"skuAttributes": [{"n": "c", "v": "red"}], "unitPrice": 12.5}]}}


def publish_single(sellbox, gateway, tmp_path):
    product = tmp_path / "product.json"
    if not product.exists():
        product.write_text(json.dumps([product_item("Cup A")]), encoding="utf-8")
    return sellbox.run("--format", "json", "publishflow", "publish-from-json", "--input", str(product),
                       env=gateway.env(), timeout=120 * SLOWDOWN)


def publish_batch(sellbox, gateway, tmp_path):
    work = tmp_path / "batch"
    if not work.exists():
        (work / "r1").mkdir(parents=True)
        (work / "r1" / "product.json").write_text(json.dumps([product_item("Cup B")]))
        (work / "split_manifest.json").write_text(json.dumps({"products": [{"dir": str(work / "r1")}]}))
    return sellbox.run("--format", "json", "publishflow", "publish-from-json", "--batch", "--work_dir", str(work),
                       env=gateway.env(), timeout=120 * SLOWDOWN)


def publish_results(r):
    doc = json.loads(r.stdout)
    body = doc["error"]["details"] if "error" in doc else doc.get("data", doc)
    if "results" in body:
        return body["results"]
    return [x for route in body.get("routes", body.get("results", [])) for x in route.get("results", [route])]


def publish_calls(gateway):
    return [c for c in gateway.tool_calls() if c["name"] == PUBLISH]


@pytest.mark.parametrize("road", [publish_single, publish_batch], ids=["single", "batch"])
@pytest.mark.parametrize("answer", [{"success": True, "data": {"productId": "P10"}}, {"success": True, "data": "ok"}],
                         ids=["id not digits", "data text"])
def test_a_publish_answered_with_an_id_it_cannot_read_is_unknown_and_not_sent_again(sellbox, gateway, tmp_path,
                                                                                      road, answer):
    gateway.reply("POST", "/mcp/proxy", 200, tool_text(answer))
    for _ in range(2):
        r = road(sellbox, gateway, tmp_path)
        assert r.returncode == 11, r.stdout + r.stderr
        err = json.loads(r.stdout)["error"]
        assert "unknown" in err["reason"], err
    assert len(publish_calls(gateway)) == 1


@pytest.mark.parametrize("road", [publish_single, publish_batch], ids=["single", "batch"])
def test_a_publish_the_service_refuses_says_its_words_and_may_be_sent_again(sellbox, gateway, tmp_path, road):
    gateway.reply("POST", "/mcp/proxy", 200, tool_text({"success": False, "errorCode": "PRE_SUB_POINT_FAILED",
                                                        "errorMsg": "no points"}))
    r = road(sellbox, gateway, tmp_path)
    doc = json.loads(r.stdout)
    if road is publish_single:
        assert r.returncode == 11 and "unknown" not in doc["error"]["reason"], r.stdout + r.stderr
        assert "no points" in doc["error"]["details"]["results"][0]["error"], doc
    else:
        # A batch whose every route was refused made nothing: it fails,
        # each refused route in its failed list.
        assert r.returncode == 1, r.stdout + r.stderr
        [route] = doc["error"]["details"]["failed"]
        assert "no points" in route["error"] and "未知" not in route["error"], doc
    gateway.reply("POST", "/mcp/proxy", 200, tool_text({"success": True, "data": {"productId": "77"}}))
    r = road(sellbox, gateway, tmp_path)
    assert r.returncode == 0, r.stdout + r.stderr
    assert len(publish_calls(gateway)) == 2


SUBMIT = "analyze_merge_optimize_material"
OBX_URL = "https://obx.example/product-publish/material_upload.zip"


def material_work(tmp_path, cdn):
    from test_material_collect import write_result
    work = tmp_path / "w"
    write_result(work, [cdn.url("/a.jpg")])
    return work


def material_gateway(gateway, submit_answer, top=False):
    def answer(request):
        if request.json()["name"] == "obx_upload_file":
            return tool_text({"url": OBX_URL})
        return submit_answer if top else tool_text(submit_answer)
    gateway.reply("POST", "/mcp/proxy", 200, answer)


def collect(sellbox, gateway, work):
    return sellbox.run("--format", "json", "publishflow", "material-collect", "--work_dir", str(work), "--submit",
                       env=gateway.env(), timeout=120 * SLOWDOWN)


@pytest.fixture
def cdn():
    from cdn_host import CDNHost
    host = CDNHost()
    try:
        yield host
    finally:
        host.stop()


@pytest.mark.parametrize("answer", [{"success": True, "data": '{"x":1}'}, {"success": True, "data": {}}],
                         ids=["data text", "empty data"])
def test_a_material_submission_answered_without_a_task_it_can_read_is_unknown_and_not_sent_again(
        sellbox, gateway, cdn, tmp_path, answer):
    material_gateway(gateway, answer)
    work = material_work(tmp_path, cdn)
    for _ in range(2):
        r = collect(sellbox, gateway, work)
        assert r.returncode == 11, r.stdout + r.stderr
        assert json.loads(r.stdout)["error"]["reason"] == "remote_write_outcome_unknown", r.stdout
    assert len([c for c in gateway.tool_calls() if c["name"] == SUBMIT]) == 1


@pytest.mark.parametrize("top", [False, True], ids=["tool answer", "in place of the envelope"])
def test_a_material_submission_the_service_refuses_says_its_words_and_may_be_sent_again(sellbox, gateway, cdn,
                                                                                          tmp_path, top):
    material_gateway(gateway, {"success": False, "errorMsg": "素材不合规"}, top)
    work = material_work(tmp_path, cdn)
    r = collect(sellbox, gateway, work)
    assert r.returncode == 11, r.stdout + r.stderr
    err = json.loads(r.stdout)["error"]
    assert err["reason"] == "mcp_upstream_rejected" and "素材不合规" in err["message"], err
    material_gateway(gateway, {"success": True, "data": {"unique_key": "K-1"}})
    r = collect(sellbox, gateway, work)
    assert r.returncode == 0, r.stdout + r.stderr
    assert len([c for c in gateway.tool_calls() if c["name"] == SUBMIT]) == 2


def test_a_material_submission_is_named_by_its_content_not_its_spelling(sellbox, gateway, cdn, tmp_path):
    """A submission lost with its answer, then the same texts respelled in a
    rebuilt work folder: the same submission, not sent again; another
    text is another submission."""
    submits, other = [], []

    def answer(request):
        if request.json()["name"] == "obx_upload_file":
            return 200, tool_text({"url": OBX_URL + ("?v=2" if other else "")})
        submits.append(1)
        return 500, {"success": False, "errorMsg": "boom"}

    gateway.reply("POST", "/mcp/proxy", 200, answer)
    work = material_work(tmp_path, cdn)
    assert collect(sellbox, gateway, work).returncode == 11
    texts = json.loads((work / "result" / "extracted_texts.json").read_text())
    rebuilt = tmp_path / "rebuilt"
    rebuilt_result = material_work(rebuilt, cdn) / "result"
    (rebuilt_result / "extracted_texts.json").write_text(
        "\n" + json.dumps([dict(reversed(list(t.items()))) for t in texts], indent=4) + "\n  ")
    (rebuilt_result / "image_list.json").write_text(
        json.dumps(json.loads((work / "result" / "image_list.json").read_text()), indent=2))
    r = collect(sellbox, gateway, rebuilt_result.parent)
    assert r.returncode == 11 and json.loads(r.stdout)["error"]["reason"] == "remote_write_outcome_unknown", r.stdout
    assert len(submits) == 1
    # Another text is another package at its own address: another request.
    other.append(True)
    (rebuilt_result / "extracted_texts.json").write_text(json.dumps([{"filename": "a.docx", "content": "other"}]))
    collect(sellbox, gateway, rebuilt_result.parent)
    assert len(submits) == 2


def seed_tools(server):
    import pathlib
    seed = json.loads((pathlib.Path(__file__).resolve().parents[2] / "src" / "backend" / "kestrel" /
                       "seed_tools.json").read_text())
    return [t for t in seed["tools"] if t.get("_meta", {}).get("aggregator_server") == server]


def test_a_lost_strategy_save_names_the_read_of_strategies_with_its_scene_and_that_read_runs(sellbox, gateway):
    import re
    import shlex
    gateway.serve_tools(seed_tools("ulvo-im-server"))
    gateway.reply("POST", "/mcp/proxy", 500, {"success": False, "errorMsg": "boom"})
    r = sellbox.run("ulvo", "qk", "save-reception-strategy", "--topic", "Returns", "--content", "Send it back",
                    "--scene-type", "auto_reception", "--yes", "--format", "json", env=gateway.env())
    assert r.returncode == 11, r.stdout + r.stderr
    step = json.loads(r.stdout)["error"]["next_action"]
    read = re.search(r"First run `(sellbox [^`]+)`", step)
    assert read and "list-reception-strategies" in read.group(1) and "auto_reception" in read.group(1), step
    gateway.reply("POST", "/mcp/proxy", 200, {"success": True, "data": {"list": []}})
    before = len(gateway.received("POST", "/mcp/proxy"))
    ran = sellbox.run(*shlex.split(read.group(1))[1:], env=gateway.env())
    assert ran.returncode == 0, ran.stdout + ran.stderr
    [call] = gateway.tool_calls()[before:]
    assert call["name"] == "query_reception_strategies" and call["arguments"] == {"sceneType": "auto_reception"}


def test_a_lost_catalog_publish_names_the_title_search_the_workflow_names(sellbox, gateway, tmp_path):
    """The catalog command and publishflow send the same publish: both name
    the search by the product's own title, and it runs as printed."""
    import re
    import shlex
    gateway.serve_tools(seed_tools("ulvo-product-agent"))
    gateway.reply("POST", "/mcp/proxy", 500, {"success": False, "errorMsg": "boom"})
    args = tmp_path / "publish.json"
    args.write_text(json.dumps({"material": json.dumps(product_item("Cup Z")), "publishType": "draft"}))
    r = sellbox.run("ulvo", "product", "new-publish-product", "--json-file", str(args), "--yes", "--format", "json",
                    env=gateway.env())
    assert r.returncode == 11, r.stdout + r.stderr
    step = json.loads(r.stdout)["error"]["next_action"]
    read = re.search(r"First run `(sellbox ulvo product search [^`]+)`", step)
    assert read and "'Cup Z'" in read.group(1), step
    gateway.reply("POST", "/mcp/proxy", 200, {"success": True, "data": {}})
    before = len(gateway.tool_calls())
    ran = sellbox.run(*shlex.split(read.group(1))[1:], env=gateway.env())
    assert ran.returncode == 0, ran.stdout + ran.stderr
    [call] = gateway.tool_calls()[before:]
    assert call["name"] == "draft_judge_and_search" and call["arguments"] == {"keyword": "Cup Z"}


# --- the page publish of `ulvo storefront site-publish` ---------------------

from test_site_publish import project, site, zips  # noqa: E402,F401  (fixtures)

PAGE_PUBLISH = "ai_minisite_dezazazuz_publish_page"

# Answers to a page publish that show no page made, as the gateway relays
# them: a raw HTTP body, or the tool's text.
UNREADABLE_PAGE_ANSWERS = {
    "empty body": b"",
    "an HTML page": b"<html><body><h1>502 Bad Gateway</h1></body></html>",
    "success \"0\"": tool_text({"success": "0", "errorMsg": "busy"}),
    "success without the page": tool_text({"success": True}),
    "empty data": tool_text({"success": True, "data": {}}),
    "businessSuccess without the page": tool_text({"businessSuccess": True}),
}


def page_publishes(site):
    return [args for name, args in site.calls() if name == PAGE_PUBLISH]


def answer_publish_with(site, body):
    from test_site_publish import obx_store
    obx_store(site, site.zips)
    upload = site.answer

    def answer(request):
        if json.loads(request.body)["name"] == PAGE_PUBLISH:
            return body
        return upload(request)
    site.gateway.reply("POST", "/mcp/proxy", 200, answer)


@pytest.fixture
def page(site, project, zips):
    site.zips = zips
    project.build_writes({"index.html": "<p>one</p>"})
    return project


@pytest.mark.parametrize("answer", sorted(UNREADABLE_PAGE_ANSWERS))
def test_a_page_publish_answered_with_nothing_it_can_read_is_unknown_and_not_sent_again(site, page, answer):
    answer_publish_with(site, UNREADABLE_PAGE_ANSWERS[answer])
    claim = page.dir / ".site-publish-new.claim"
    for run in range(2):
        r = page.publish()
        assert r.returncode == 11, r.stdout + r.stderr
        err = json.loads(r.stdout)["error"]
        assert (err["reason"], err["subreason"]) == ("remote_write_outcome_unknown", "site_publish_outcome_unknown")
        assert claim.exists()
        # The answer is never kept as the page's record.
        assert not (page.dir / ".site-publish-new.json").exists()
        if run == 0:
            first = err
            # From now on the service would answer with a page: the rerun
            # still does not send.
            answer_publish_with(site, tool_text({"businessSuccess": True, "pageId": 77}))
    assert err["next_action"] == first["next_action"], (err, first)
    assert len(page_publishes(site)) == 1


def catalog_publish_tool():
    """The page publish as a listing gives it, its members in the `request`
    object the workflow sends."""
    tool = next(t for t in seed_tools("tarvo-work-create-website") if t["name"] == PAGE_PUBLISH)
    tool = json.loads(json.dumps(tool))
    tool["inputSchema"] = {"type": "object", "required": ["request"], "properties": {"request": {
        "type": "object", "required": ["publishType", "htmlData"], "properties": {
            "sourceFileObxPath": {"type": "string"}, "publishType": {"type": "string"},
            "htmlData": {"type": "string"}, "pageId": {"type": "string"}}}}}
    return tool


@pytest.mark.parametrize("first", ["site-publish", "publish-page"])
def test_site_publish_and_the_page_tool_command_sending_what_the_service_received_are_one_publish(
        sellbox, site, page, tmp_path, first):
    """`site-publish` whose page publish was lost (HTTP 500 once read), then
    `publish-page` with the arguments the service received, and the
    reverse: one page published."""
    import shutil
    site.gateway.serve_tools([catalog_publish_tool()])
    answer_publish_with(site, (500, {"success": False, "errorMsg": "upstream exploded"}))
    # HTTP 500 as the gateway's status, not as the tool's text.
    lost_answer = site.gateway._replies[("POST", "/mcp/proxy")][1]

    def answer(request):
        got = lost_answer(request)
        return got if isinstance(got, tuple) else (200, got)
    site.gateway.reply("POST", "/mcp/proxy", 200, answer)

    def tool_command(arguments):
        # The tool command takes the members of its one object wrapper.
        (tmp_path / "params.json").write_text(json.dumps(arguments["request"], ensure_ascii=False), encoding="utf-8")
        return site.run("publish-page", "--yes", "--json-file", str(tmp_path / "params.json"))

    if first == "site-publish":
        lost = page.publish()
        assert lost.returncode == 11, lost.stdout + lost.stderr
        again = tool_command(page_publishes(site)[0])
    else:
        # What site-publish sends, learnt from a copy of the project with a
        # configuration folder of its own.
        copy = tmp_path / "copy" / "shop"
        shutil.copytree(page.dir, copy, symlinks=True)
        learnt = site.run("site-publish", "--cwd", str(copy), "--publish-type", "all",
                          env=dict(page.env, SELLBOX_CONFIG_DIR=str(tmp_path / "other")), timeout=120 * SLOWDOWN)
        assert learnt.returncode == 11, learnt.stdout + learnt.stderr
        lost = tool_command(page_publishes(site)[0])
        assert lost.returncode == 11, lost.stdout + lost.stderr
        again = page.publish()
    assert again.returncode == 11, again.stdout + again.stderr
    assert json.loads(again.stdout)["error"]["reason"] == "remote_write_outcome_unknown", again.stdout
    assert len(page_publishes(site)) == (1 if first == "site-publish" else 2)


def test_a_draft_write_answered_with_an_empty_body_is_unknown_as_its_rerun_says(sellbox, gateway):
    from test_optimize_apply import PRODUCT, Tools, done, run
    Tools(gateway, query_product_diagnosis_optimize_result=done())
    answer = gateway._replies[("POST", "/mcp/proxy")][1]

    def empty_draft_write(request):
        if request.json()["name"] == "product_edit_draft_trade":
            return 200, b""
        got = answer(request)
        return got if isinstance(got, tuple) else (200, got)
    gateway.reply("POST", "/mcp/proxy", 200, empty_draft_write)
    assert run(sellbox, gateway, "diagnose", "--productId", PRODUCT).returncode == 0
    assert run(sellbox, gateway, "prepare", "--productId", PRODUCT, "--select", "1").returncode == 0
    first = run(sellbox, gateway, "apply", "--productId", PRODUCT)
    again = run(sellbox, gateway, "apply", "--productId", PRODUCT)
    for r in (first, again):
        assert "write-claims" in r.stdout and ("未知" in r.stdout or "unknown" in r.stdout), r.stdout
    assert "不是合法 JSON" not in first.stdout, first.stdout
    assert len([c for c in gateway.tool_calls() if c["name"] == "product_edit_draft_trade"]) == 1
