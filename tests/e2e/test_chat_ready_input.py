"""Ready dataset input of the chat-analysis commands, end to end: a blocking
run against the messenger fake commits a Ready dataset, read-ready hands out
its manifest file and token, and render-compact (which loads through the
same Ready loader as the filter commands) reads it. The misuses a caller can
make of the pair are refused before anything is written."""

import datetime
import json
import os

from messenger_fake import ACTIVE, today
from e2e_support import SLOWDOWN

CA = ("workflow", "chat-analysis")
D1 = today() - datetime.timedelta(days=1)
D2 = today() - datetime.timedelta(days=2)


def call(sellbox, *args, env=None):
    return sellbox.run(*args, env=env, input="", timeout=120 * SLOWDOWN)


def ok(r):
    assert r.returncode == 0, r.stdout + r.stderr
    p = json.loads(r.stdout)
    assert p["success"] is True, p
    return p


def refused(r, code, reason, subreason, message):
    assert r.returncode == code, r.stdout + r.stderr
    err = json.loads(r.stdout)["error"]
    assert (err["reason"], err.get("subreason")) == (reason, subreason), err
    assert message in err["message"], err
    return err


def ready_dataset(sellbox, messenger, out, request_id, *extra):
    """Commits a dataset with a blocking run and returns read-ready's result."""
    run = ok(call(sellbox, *CA, "run", "--mode", "blocking", "--output-dir", str(out), "--account-ids", "1001",
                  "--start-date", str(D1), "--end-date", str(D1), "--analysis-request-id", request_id, *extra,
                  env=messenger.gateway.env()))
    return ok(call(sellbox, *CA, "read-ready", "--output-dir", str(out), "--ready-manifest-ref",
                   run["readyManifestRef"], "--ready-token", run["readyToken"]))


def render(sellbox, manifest, token, *args):
    return call(sellbox, *CA, "render-compact", "--ready-manifest-file", manifest, "--ready-token", token, *args)


def test_render_compact_reads_a_ready_dataset(sellbox, messenger, tmp_path):
    messenger.add(1001, D1, conversations=2, messages=3)
    ready = ready_dataset(sellbox, messenger, tmp_path / "out", "rdy-1")
    compact = tmp_path / "compact"
    # Surrounding blanks of the path are trimmed.
    p = ok(render(sellbox, f"  {ready['readyManifestFile']} ", ready["readyToken"], "--artifact", "all",
                  "--output-dir", str(compact)))
    assert (p["analysisRequestId"], p["readyToken"], p["provenanceStatus"]) == ("rdy-1", ready["readyToken"], "verified")
    assert (p["readyManifestFile"], p["readyManifestRef"]) == (ready["readyManifestFile"],
                                                             "ready/rdy-1/dataset_manifest.json")
    assert (p["terminal_status"], p["partial"]) == ("ready", False)
    assert p["counts"] == {"conversations": 2, "messages": 6}
    assert p["artifactFiles"] == ready["artifactFiles"]
    messages = (compact / "rdy-1" / "messages_ready.compact.md").read_text(encoding="utf-8")
    assert f"1001-{D1:%Y%m%d}-1" in messages and "hello 2" in messages


def test_misused_ready_pairs_are_refused(sellbox, messenger, tmp_path):
    messenger.add(1001, D1)
    out = tmp_path / "out"
    a = ready_dataset(sellbox, messenger, out, "rdy-a")
    b = ready_dataset(sellbox, messenger, out, "rdy-b")
    manifest, token = a["readyManifestFile"], a["readyToken"]
    relative = os.path.relpath(manifest)  # from the working directory the binary inherits
    compact = tmp_path / "compact"
    cases = [
        ((relative, token), "invalid_parameter_value", None, "--ready-manifest-file must be an absolute path"),
        ((manifest, f" {token}"), "invalid_parameter_value", None, "--ready-token must be canonical and non-empty"),
        ((manifest, b["readyToken"]), "invalid_parameter_value", "ready_manifest_access_mismatch",
         "--ready-manifest-file and --ready-token do not identify the same Ready snapshot"),
        ((b["artifactFiles"]["messages_ready.json"], token), "invalid_parameter_value", "ready_manifest_file_invalid",
         "--ready-manifest-file must end with dataset_manifest.json"),
        ((manifest, ""), "missing_required_parameter", None, "--ready-token is required for direct Ready input"),
    ]
    for (path, tok), reason, subreason, message in cases:
        r = sellbox.run(*CA, "render-compact", "--ready-manifest-file", path, "--ready-token", tok, "--artifact",
                        "all", "--output-dir", str(compact), input="")
        refused(r, 30 if reason == "invalid_parameter_value" else 33, reason, subreason, message)
    assert not compact.exists()

    # Any edit of a committed artifact breaks the checksum binding.
    messages = a["artifactFiles"]["messages_ready.json"]
    with open(messages, "a", encoding="utf-8") as f:
        f.write(" ")
    r = render(sellbox, manifest, token, "--artifact", "all", "--output-dir", str(compact))
    refused(r, 30, "invalid_parameter_value", "ready_manifest_dataset_invalid", "load Ready dataset: ")
    assert not compact.exists()


def test_conversations_only_dataset(sellbox, messenger, tmp_path):
    messenger.add(1001, D1, conversations=2)
    ready = ready_dataset(sellbox, messenger, tmp_path / "out", "rdy-c", "--include", "conversations")
    compact = tmp_path / "compact"
    r = render(sellbox, ready["readyManifestFile"], ready["readyToken"], "--artifact", "messages", "--output-dir",
               str(compact))
    err = json.loads(r.stdout)["error"]
    assert r.returncode != 0 and (err["reason"], err["subreason"]) == ("invalid_input",
                                                                        "ready_dataset_messages_not_included"), err
    assert "include.messages=true" in err["next_action"]
    # Both conversations are kept although the dataset holds no messages.
    p = ok(render(sellbox, ready["readyManifestFile"], ready["readyToken"], "--artifact", "conversations",
                  "--output-dir", str(compact)))
    assert (p["count"], p["totalMessages"]) == (2, 0)
    assert (compact / "rdy-c" / "conversations_ready.compact.md").is_file()


def test_failed_message_days_are_named_in_the_dataset(sellbox, messenger, tmp_path):
    """A dataset whose every message day failed says "failed" and is refused
    by the next step; one with a day of two failed is read, naming that day."""
    for day in (D1, D2):
        messenger.add(1001, day)
    out = tmp_path / "out"
    compact = tmp_path / "compact"
    lost = ((400, {"success": False, "errorMsg": "invalid parameter msgStartTime"}), {})
    for rid, (reply, where), status, failed_days in (
            ("rdy-lost", lost, "failed", [D2, D1]),
            ("rdy-half", ((400, {"success": False, "errorMsg": "no"}), {"account": 1001, "day": D2}), "ready", [D2])):
        messenger.clear_failures()
        messenger.fail(ACTIVE, reply, **where)
        run = call(sellbox, *CA, "run", "--mode", "blocking", "--output-dir", str(out), "--account-ids", "1001",
                   "--start-date", str(D2), "--end-date", str(D1), "--analysis-request-id", rid,
                   env=messenger.gateway.env())
        body = json.loads(run.stdout)
        result = body["error"]["details"] if status == "failed" else body
        assert run.returncode == (1 if status == "failed" else 0), run.stdout + run.stderr
        messages = json.loads((out / "download" / result["messagesReadyRef"]).read_text())
        want = [f"message/ulvo/1001/{day:%Y%m%d}" for day in failed_days]
        assert (messages["status"], messages["failures"]) == (status, want), messages
        assert messages["meta"]["totalFailedWorkItems"] == len(want)
        read = ok(call(sellbox, *CA, "read-ready", "--output-dir", str(out), "--ready-manifest-ref",
                       result["readyManifestRef"], "--ready-token", result["readyToken"]))
        # read-ready says what the dataset is, as its files do.
        assert (read["status"], read["terminalStatus"], read["failureCount"]) == (
            "failed" if status == "failed" else "partial_ready", "partial_ready", len(want)), read
        r = render(sellbox, read["readyManifestFile"], read["readyToken"], "--artifact", "all",
                   "--output-dir", str(compact))
        if status == "failed":
            err = refused(r, 30, "invalid_parameter_value", "ready_artifact_download_failed",
                          "Ready artifact status is failed: every message day of its download failed")
            assert want[0] in err["message"] and f"retry --analysis-request-id {rid}" in err["next_action"], err
        else:
            p = ok(r)
            assert (p["terminal_status"], p["partial"], p["failures"]) == ("partial_ready", True, want), p
