"""Compact Markdown of chat-analysis files through `render-compact`: the
legacy input file mode, where message headers come from the conversation
file, and the refusals of mixed or missing input modes."""

import json

import pytest

from e2e_support import lifted_data as _data


def _write(path, doc):
    path.parent.mkdir(parents=True, exist_ok=True)
    path.write_text(json.dumps(doc), encoding="utf-8")
    return path


def _render(sellbox, *args):
    return sellbox.run("workflow", "chat-analysis", "render-compact", *args)


def test_conversations_file_renders_beside_itself(sellbox, tmp_path):
    src = _write(tmp_path / "data" / "conversations_all.json", {
        "meta": {"startDate": "2025-01-01", "endDate": "2025-01-07", "totalConversations": 1},
        "conversations": [{"conversationId": "c1", "contactName": "Ann|Lee", "selfZelId": "s", "zeta": 1}],
        "failures": [{"account": "acc2", "errorType": "timeout", "errorMsg": "slow\nnet"}],
    })
    data = _data(_render(sellbox, "--input-file", str(src)))
    out = tmp_path / "data" / "conversations_all.compact.md"
    assert data == {"compact_file": str(out)}
    assert out.read_text(encoding="utf-8") == (
        "meta: type=conversations startDate=2025-01-01 endDate=2025-01-07 totalConversations=1\n"
        "\n"
        "|conversationId|contactName|zeta|\n"
        "|---|---|---|\n"
        "|c1|Ann\\|Lee|1|\n"
        "\n"
        "## failures\n"
        "|account|errorType|errorMsg|\n"
        "|---|---|---|\n"
        "|acc2|timeout|slow\\nnet|\n")
    assert oct(out.stat().st_mode & 0o777) == "0o600"


def test_messages_file_takes_headers_from_its_conversation_file(sellbox, tmp_path):
    _write(tmp_path / "data" / "conversations_all.json",
           {"conversations": [{"conversationId": "c1", "contactName": "Bo#1", "country": "US"}]})
    messages = [{"time": f"2025-01-01 10:{i:02d}", "content": f"m{i}", "senderRole": "self" if i % 2 else "buyer"}
                for i in range(60)]
    src = _write(tmp_path / "data" / "messages_all.json", {
        "meta": {"sourceConversationFile": "conversations_all.json", "totalMessages": 60},
        "conversations": [{"conversationId": "c1", "messages": messages}],
    })
    target = tmp_path / "reports" / "m.md"
    data = _data(_render(sellbox, "--input-file", str(src), "--output-file", str(target)))
    assert data == {"compact_file": str(target)}
    lines = target.read_text(encoding="utf-8").splitlines()
    assert lines[0] == "meta: type=messages totalMessages=60"
    assert lines[2] == "## 1. id=c1 | contactName=Bo\\#1 | country=US"
    assert lines[3] == "> 共 60 条消息；compact 仅展示最新 50 条，已省略较早的 10 条；完整消息请读取对应 JSON。"
    assert lines[4:6] == ["|time|from|text|", "|---|---|---|"]
    assert lines[6] == "|2025-01-01 10:10|buyer|m10|"
    assert lines[-1] == "|2025-01-01 10:59|seller|m59|"


@pytest.mark.parametrize("with_input, args, code, reason, message", [
    (True, ["--artifact", "all"], 33, "missing_required_parameter", "--artifact requires Ready input"),
    (True, ["--output-dir", "out"], 30, "invalid_parameter_value",
     "--output-dir is only supported with --ready-manifest-file"),
    (False, [], 33, "missing_required_parameter", "--input-file is required"),
    (False, ["--ready-token", "tok"], 33, "missing_required_parameter",
     "--ready-manifest-file is required for direct Ready input"),
])
def test_input_mode_errors(sellbox, tmp_path, with_input, args, code, reason, message):
    src = _write(tmp_path / "conversations_x.json", {"conversations": []})
    r = _render(sellbox, *(["--input-file", str(src)] if with_input else []), *args)
    assert r.returncode == code, r.stdout + r.stderr
    err = json.loads(r.stdout)["error"]
    assert err["reason"] == reason and err["message"].endswith(message), err
    assert not (tmp_path / "conversations_x.compact.md").exists()


def test_unreadable_input_is_an_error(sellbox, tmp_path):
    r = _render(sellbox, "--input-file", str(tmp_path / "missing.json"))
    assert r.returncode != 0
    bad = tmp_path / "conversations_bad.json"
    bad.write_text("[1, 2]")
    assert _render(sellbox, "--input-file", str(bad)).returncode != 0
    assert not (tmp_path / "conversations_bad.compact.md").exists()
