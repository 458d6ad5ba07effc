"""What the competitor-analysis end-to-end tests share: the embedded
catalog's tools by name, a JSON file writer, a category-discovery run at
scope_ready (its plan and state), a fetch publication as a killed publisher
leaves it, the fake gateway serving tools with an answering callable, and
the data of a successful envelope."""

import hashlib
import json
import pathlib

ROOT = pathlib.Path(__file__).resolve().parents[2]
SEED = json.loads((ROOT / "src" / "backend" / "kestrel" / "seed_tools.json").read_text())["tools"]
GROUP = ("workflow", "competitor-analysis")
RUN_ID = "ca_20260102T030405_0123456789abcdef"


def seed_tools(*names):
    """The embedded catalog's tools of those names, in catalog order."""
    return [t for t in SEED if t["name"] in names]


def put(path: pathlib.Path, value) -> None:
    path.parent.mkdir(parents=True, exist_ok=True)
    path.write_text(json.dumps(value, indent=2, ensure_ascii=False) + "\n", encoding="utf-8")


def write_scope_ready_plan(run: pathlib.Path) -> None:
    """The plan of a category-discovery run of three stores for "LED strip
    lights"."""
    put(run / "workflow_plan.json", {
        "schema_version": "competitor_workflow_plan/v1", "run_id": RUN_ID, "mode": "benchmark",
        "output_level": "data_summary", "category_description": "LED strip lights",
        "report_title": "LED strip lights", "report_stem": "led-strip-lights",
        "parameters": {"count": 3, "platform_scope": "veltrix_only", "requested_platforms": ["veltrix"],
                       "excluded_platforms": ["wexo"], "platform_targets": {"veltrix": 3},
                       "selection_metric": "gmv"},
        "modules": {"include": ["default"], "exclude": ["homepage", "listing", "cross_platform"]},
        "created_at": "2026-01-02T03:04:05Z",
    })


def write_scope_ready_state(run: pathlib.Path, next_action: str = "infer") -> None:
    """The state of that run at scope_ready, next up the category inference
    (`next_action` its description)."""
    put(run / "workflow_state.json",
        {"schema_version": "competitor_analysis_run/v1", "run_id": RUN_ID, "mode": "benchmark",
         "status": "running", "stage": "scope_ready", "output_dir": str(run),
         "request_file": str(run / ".competitor-workflow" / "request.txt"),
         "plan_file": str(run / "workflow_plan.json"), "state_file": str(run / "workflow_state.json"),
         "revision": 1, "completed_stages": None, "artifacts": {},
         "next_action": {"id": "infer_category", "description": next_action},
         "created_at": "2026-01-02T03:04:05Z", "updated_at": "2026-01-02T03:04:05Z"})


def write_scope_ready_run(run: pathlib.Path) -> pathlib.Path:
    """A category-discovery run of three stores for "LED strip lights" whose
    scope is ready: its plan and its state, next up the category inference."""
    write_scope_ready_plan(run)
    write_scope_ready_state(run)
    return run


def stage_killed_publication(out: pathlib.Path, name: str, committed: dict, moved: int, binding: dict):
    """Puts the publication of the fetch transaction `name` back to where a
    killed publisher leaves it: the committed files (name: bytes, in the
    order published) staged, the record naming them, and the files from the
    `moved`th on gone from `out` again. Returns the stage directory."""
    stage = out / f".competitor-fetch-{name}-k{moved}"
    stage.mkdir()
    entries = []
    for i, (file, data) in enumerate(committed.items()):
        (stage / f"{i:03d}.json").write_bytes(data)
        entries.append({"relative_path": file, "stage_path": f"{stage.name}/{i:03d}.json",
                        "sha256": hashlib.sha256(data).hexdigest()})
        if i >= moved:
            (out / file).unlink()
    put(out / f".competitor-fetch-{name}.json",
        {"schema_version": "competitor_fetch_transaction/v1", "name": name, "output_dir": str(out),
         "binding": binding, "entries": entries})
    return stage


def serve_answering(sellbox, gateway, tools, answers):
    """The gateway lists `tools` and answers every proxied call by
    `answers(request)`, kept as gateway.answers."""
    sellbox.env.update(gateway.env())
    gateway.serve_tools(tools)
    gateway.reply("POST", "/mcp/proxy", 200, answers)
    gateway.answers = answers
    return gateway


def data_of(r):
    """The data of a successful envelope, or the whole document where the
    command lifts its members to the top."""
    assert r.returncode == 0, r.stdout + r.stderr
    doc = json.loads(r.stdout)
    assert doc["success"] is True, r.stdout
    return doc.get("data", doc)
