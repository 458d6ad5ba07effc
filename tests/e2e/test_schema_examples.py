"""Every example `schema` prints runs as written: from an empty folder that
holds only the input files its schema gives, against the stand-in gateway,
no example is refused for its own words (an unknown or misspelt flag, a
missing required flag or positional, a path schema does not know). What an
empty folder lacks (a run, a batch, a project) is the state's answer, not the
example's fault."""

import shlex
from concurrent.futures import ThreadPoolExecutor

from e2e_support import TREE_WALK_RUNS
from test_schema_tree import _example_inputs, _run_example, leaves, listed, loopback, walker  # noqa: F401

# Exit codes that say the command line itself is wrong.
OWN_WORDS = {31: "unknown_flag", 32: "unknown_command", 33: "missing_required_parameter", 35: "unknown_parameter",
             37: "invalid_schema_path", 38: "schema_path_not_found", 39: "conflicting_flags"}

# Refusals of a value the example itself wrote (a status path its poll
# tool's answer does not hold, a poll parameter the tool does not take).
OWN_VALUES = {"invalid_status_path", "unknown_poll_id_param"}

# Examples that cannot end here as written, each with why.
CANNOT_RUN_HERE = {
    # Needs a Ready download sealed by an earlier run: the retry names the job it resumes.
    "sellbox workflow chat-analysis retry --analysis-request-id 1":
        "resumes a sealed download job that only an earlier run leaves",
    "sellbox workflow chat-analysis retry --analysis-request-id 1 --format json":
        "resumes a sealed download job that only an earlier run leaves",
    # Merges the tier files an earlier research run wrote.
    "sellbox workflow jungle-scout merge-tiers --base-dir ./work":
        "merges the tier files an earlier research run writes",
    "sellbox workflow jungle-scout merge-tiers --base-dir ./work --format json":
        "merges the tier files an earlier research run writes",
}


def test_every_schema_example_runs_as_written(walker, leaves, loopback, tmp_path):
    cases = [(node, example) for node in leaves for example in node.get("examples") or []
             if example not in CANNOT_RUN_HERE]

    def check(case):
        node, example = case
        ws = tmp_path / f"ws-{abs(hash(example))}"
        ws.mkdir()
        argv = shlex.split(example.split(" | ", 1)[-1])[1:]
        for rel, text in _example_inputs(node, argv):
            (ws / rel).parent.mkdir(parents=True, exist_ok=True)
            (ws / rel).write_text(text, encoding="utf-8")
        code, doc, text = _run_example(walker, example, loopback, ws)
        if code in OWN_WORDS:
            return f"{example}: exit {code} ({OWN_WORDS[code]}): {text[:300]}"
        error = doc.get("error") if isinstance(doc, dict) else None
        if isinstance(error, dict) and error.get("subreason") in OWN_VALUES:
            return f"{example}: refuses its own value ({error['subreason']}): {text[:300]}"
        return ""

    with ThreadPoolExecutor(TREE_WALK_RUNS) as pool:
        problems = [p for p in pool.map(check, cases) if p]
    assert len(cases) > 500
    assert not problems, "\n".join(problems)
