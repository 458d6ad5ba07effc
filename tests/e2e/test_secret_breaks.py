"""A token the program holds, broken by a line break (LF, CRLF, CR) or with a
character that draws nothing (U+200B, U+00AD, U+FEFF, U+2060) at any place
inside it, in any text a failed call's reply carries it in (a plain
text body, a JSON error message, the Basic header quoted back), is shown in
no output: standard output, standard error, the --output file, the log and
the recovery records hold no eight characters of it in a row once their
white space and those characters are taken out, however the display folds
the break."""

import base64
import re

import pytest

from test_secret_cuts import TOOLS, every_output, sweep

TOKEN = "gw+Tok/9Qz=4LmP7vRt"
BREAKS = {"LF": "\n", "CRLF": "\r\n", "CR": "\r",
          # Characters that draw nothing: the token shows whole around them.
          "U+200B": "\u200b", "U+00AD": "\u00ad", "U+FEFF": "\ufeff", "U+2060": "\u2060"}
HIDDEN = "\u200b\u00ad\ufeff\u2060"


def broken(text, at, brk):
    return text[:at] + brk + text[at:]


def text_body(record, at, brk):
    return 500, ("key=" + broken(TOKEN, at, brk) + " refused").encode(), {"Content-Type": "text/plain"}


def json_message(record, at, brk):
    return 500, {"success": False, "errorMsg": "refused key=" + broken(TOKEN, at, brk)}, {}


def quoted_header(record, at, brk):
    header = record.headers.get("Authorization", "")
    credential = header[len("Basic "):]
    quoted = "Authorization: Basic " + broken(credential, at, brk) + "\r\nX-Key: " + broken(TOKEN, at, brk)
    return 401, {"success": False, "errorMsg": "bad headers:\r\n" + quoted}, {}


CARRIERS = {"text body": text_body, "JSON message": json_message, "quoted header": quoted_header}


def pieces_shown(places, secrets, n=8):
    """(place, piece) for each place that holds n characters of a secret in a
    row once white space, as written or JSON-escaped, is taken out."""
    found = []
    for name, data in places.items():
        bare = re.sub(r"\s|\\[nrt]|[%s]|\\u(200b|00ad|feff|2060)" % HIDDEN, "",
                      data.decode("utf-8", "replace"), flags=re.I)
        for secret in secrets:
            piece = next((secret[i:i + n] for i in range(len(secret) - n + 1) if secret[i:i + n] in bare), None)
            if piece:
                found.append((name, piece))
    return found


@pytest.mark.parametrize("carrier", sorted(CARRIERS))
def test_a_token_broken_by_a_line_break_anywhere_is_shown_in_no_output(tmp_path, sellbox, carrier):
    cases = [(name, at) for name in sorted(BREAKS) for at in range(1, len(TOKEN))]

    def case(sb, gateway, value):
        name, at = value
        gateway.serve_tools(TOOLS)
        sent = []

        def answer(record):
            sent.append(record.headers.get("Authorization", ""))
            return CARRIERS[carrier](record, at, BREAKS[name])
        gateway.reply("POST", "/mcp/proxy", 500, answer)
        out = sb.work / "answer.json"
        r = sb.run("--format", "json", "ulvo", "member", "list", "--output", str(out),
                   env=dict(gateway.env(), TARVO_GATEWAY_TOKEN=TOKEN))
        if r.returncode == 0:
            return "succeeded: " + r.stdout
        if not out.exists() or "[REDACTED]" not in out.read_text():
            return "the --output file holds no masked error: " + r.stdout[-300:]
        held = [TOKEN] + [h[len("Basic "):] for h in sent if h.startswith("Basic ")]
        held += [base64.b64encode(h.encode()).decode() for h in held[1:]]
        return pieces_shown(every_output(sb.config_dir.parent, r), held)
    assert sweep(tmp_path, sellbox.binary, cases, case) == []
