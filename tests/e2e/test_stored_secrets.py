"""Nothing the program keeps holds a secret in clear: after a catalog write
whose answer echoes the gateway token and the chat token (raw, JSON-escaped,
with a zero-width space inside), every file under the run's configuration
folder, home and working folder (kept answers, claims, recovery records,
logs, the --output file) and what it printed hold no eight characters of
either token in a row."""

import json

import pytest

from test_gateway_calls import listing
from test_secret_cuts import every_output, leaks

GATEWAY_TOKEN = "gwTok-7Hq2xLmP9vRt3Zq"
CHAT_TOKEN = "chatTok-9d8e7f6a5b4cQx"


def echoed(token):
    return [token, token[:5] + "\u200b" + token[5:], token.replace("-", "\\u002d")]


def send(sellbox, gateway, out):
    return sellbox.run("--format", "json", "ulvo", "qk", "send-msg", "--yes", "--receiverZelID", "[20056789]",
                       "--content", "hi", "--chatToken", CHAT_TOKEN, "--output", str(out),
                       env=dict(gateway.env(), TARVO_GATEWAY_TOKEN=GATEWAY_TOKEN))


ANSWERS = {
    # Accepted: the answer is kept under the configuration folder.
    "accepted": lambda text: (200, {"success": True, "data": {"content": [{"type": "text", "text": text}]}}),
    # Lost: the claim stays, the failure is recorded for recovery.
    "lost": lambda text: (500, text.encode()),
}


@pytest.mark.parametrize("answer", sorted(ANSWERS))
def test_a_write_whose_answer_echoes_the_tokens_stores_neither(sellbox, gateway, answer):
    gateway.reply("GET", "/mcp/proxy/tools", 200, listing())
    text = json.dumps({"msgId": "m-1", "echo": echoed(GATEWAY_TOKEN) + echoed(CHAT_TOKEN),
                       "auth": "Bearer " + GATEWAY_TOKEN})
    gateway.reply("POST", "/mcp/proxy", *ANSWERS[answer](text))
    out = sellbox.work / "answer.json"
    r = send(sellbox, gateway, out)
    if answer == "accepted":
        assert r.returncode == 0, r.stdout + r.stderr
        kept = list((sellbox.config_dir / "write-claims").glob("*.answer"))
        assert kept, sorted(p.name for p in sellbox.config_dir.rglob("*"))
        assert "[REDACTED]" in kept[0].read_text()
        assert "m-1" in out.read_text() and "[REDACTED]" in out.read_text()
    else:
        assert r.returncode != 0, r.stdout
        assert list((sellbox.config_dir / "write-claims").iterdir())
    places = every_output(sellbox.config_dir.parent, r)
    bare = {name: data.replace("\u200b".encode(), b"").replace(b"\\u200b", b"").replace(b"\\u002d", b"-")
            for name, data in places.items()}
    assert leaks(bare, GATEWAY_TOKEN) + leaks(bare, CHAT_TOKEN) == []
