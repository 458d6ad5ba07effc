"""No part of a credential the program holds leaves it: a token placed at
every offset across the cuts of quoted, logged and kept remote text (error
replies, log bodies, recovery events), and a token echoed in a successful
answer in any of its encodings, never shows eight characters of itself in
standard output, standard error, an --output file, an artifact, the log or
the recovery files; nor does a Wexo key whose secret bytes are no text.

Every run has its own home, configuration directory and gateway, so the
sweeps run a few at once."""

import base64
import html
import concurrent.futures
import json
import pathlib
import re
import urllib.parse

import pytest

from conftest import Sellbox
from e2e_support import SLOWDOWN
from fake_gateway import FakeGateway
from test_secret_masking import serve_demo_registry
from test_site_publish import Project, Site

TOOLS = json.loads((pathlib.Path(__file__).parent / "fixtures" / "gateway_tools_small.json").read_text())["tools"]
TOKEN = "tkn-Q7wZ2pL9xR4mV8bN3cK6d"
# Padding before the token: the cuts (200 and 256 characters of a quoted
# reply, 300 and 500 of a quoted answer) each fall inside it at several
# places, with at least eight of its characters on one side. Replies that
# are retried after a second's wait are swept more coarsely.
PADS = range(0, 1201, 11)
RETRIED_PADS = range(0, 1201, 29)
# The log keeps 4,096 bytes of a body.
LOG_PADS = range(4096 - 70, 4096 + 8, 3)


def forms(secret: bytes):
    """The encodings a reply may give a secret in."""
    std = base64.b64encode(secret).decode()
    url = base64.urlsafe_b64encode(secret).decode()
    return {"standard": std, "standard unpadded": std.rstrip("="), "url-safe": url,
            "url-safe unpadded": url.rstrip("="), "hex": secret.hex(), "HEX": secret.hex().upper()}


def every_output(root, result):
    """Standard output and error, and every file under `root` (the run's
    configuration directory with its logs, recovery records and artifacts,
    its home, its working directory, --output files), as bytes by name."""
    places = {"stdout": result.stdout.encode(), "stderr": result.stderr.encode()}
    for path in root.rglob("*"):
        if path.is_file() and not path.is_symlink():
            places[str(path.relative_to(root))] = path.read_bytes()
    return places


def leaks(places, secret: str, n=8):
    """(place, piece) for each place holding an n-character piece of `secret`."""
    pieces = {secret[i:i + n] for i in range(len(secret) - n + 1)}
    found = []
    for name, data in places.items():
        for piece in pieces:
            if piece.encode() in data:
                found.append((name, piece))
                break
    return found


def sweep(tmp_path, binary, cases, case):
    """Runs case(sellbox, gateway, value) for every value, each in its own
    directory with its own gateway, six at once; returns the values whose
    case found a fault, with the fault."""
    def one(value):
        root = tmp_path / ("case-%s" % str(value).replace(" ", "_"))
        root.mkdir()
        gateway = FakeGateway()
        gateway.start()
        try:
            return value, case(Sellbox(binary, root), gateway, value)
        finally:
            gateway.stop()
    with concurrent.futures.ThreadPoolExecutor(6) as pool:
        return [(value, fault) for value, fault in pool.map(one, cases) if fault]


def ulvo(sellbox, gateway, *args):
    gateway.serve_tools(TOOLS)
    return sellbox.run("--format", "json", "ulvo", *args, env=dict(gateway.env(), TARVO_GATEWAY_TOKEN=TOKEN))


def refusal(pad):
    return {"success": False, "errorMsg": "x" * pad + " " + TOKEN}


@pytest.mark.parametrize("status,pads", [(401, PADS), (500, RETRIED_PADS)])
def test_a_token_across_every_cut_of_an_error_reply_is_never_kept_in_part(tmp_path, sellbox, status, pads):
    def case(sb, gateway, pad):
        gateway.reply("POST", "/mcp/proxy", status, refusal(pad))
        r = ulvo(sb, gateway, "member", "list")
        if r.returncode == 0:
            return "succeeded: " + r.stdout
        if not (sb.config_dir / "recovery" / "events.jsonl").exists():
            return "no recovery event was kept"
        return leaks(every_output(sb.config_dir.parent, r), TOKEN)
    assert sweep(tmp_path, sellbox.binary, pads, case) == []


def test_a_token_across_the_cut_of_a_logged_body_is_never_kept_in_part(tmp_path, sellbox):
    """A tool endpoint's refusal is quoted in the error and logged whole up
    to the log's cut."""
    def case(sb, gateway, pad):
        serve_demo_registry(gateway)
        gateway.reply("POST", "/mcp", 401, {"error": {"message": "x" * pad + " " + TOKEN}})
        env = dict(gateway.env(), TARVO_GATEWAY_TOKEN=TOKEN, SELLBOX_MCP_URL=gateway.url + "/registry",
                   SELLBOX_BACKEND="remote-registry", SELLBOX_TARVO_ID="2001", NO_PROXY="127.0.0.1",
                   no_proxy="127.0.0.1")
        r = sb.run("demo", "get-env", env=env)
        log = sb.config_dir / "logs" / "sellbox.log"
        if not log.exists() or "jsonrpc_response_body" not in log.read_text():
            return "the body was not logged: " + r.stdout[-300:]
        return leaks(every_output(sb.config_dir.parent, r), TOKEN)
    assert sweep(tmp_path, sellbox.binary, list(PADS[::2]) + list(LOG_PADS), case) == []


def test_an_answer_quoted_in_an_error_keeps_no_part_of_the_token(tmp_path, sellbox):
    """An answer without a company id is quoted, cut, in the error."""
    def case(sb, gateway, pad):
        text = json.dumps({"note": "x" * pad + " " + TOKEN})
        gateway.reply("POST", "/mcp/proxy", 200,
                      {"success": True, "data": {"content": [{"type": "text", "text": text}]}})
        r = ulvo(sb, gateway, "storefront", "get-company-id")
        if r.returncode == 0:
            return "succeeded: " + r.stdout
        return leaks(every_output(sb.config_dir.parent, r), TOKEN)
    assert sweep(tmp_path, sellbox.binary, PADS, case) == []


ECHOES = {"raw": TOKEN, "bearer": "Bearer " + TOKEN, **forms(TOKEN.encode())}


@pytest.mark.parametrize("command", [["member", "list"], ["storefront", "site-page-version-list"]])
def test_a_successful_answer_that_echoes_the_token_shows_it_in_no_form(tmp_path, sellbox, command):
    """In the answer printed, the --output file, and the artifact a large
    answer is kept in; at the preview's cut too."""
    cases = [(name, pad, big) for name in ECHOES for pad in (0, 190) for big in (False, True)]

    def case(sb, gateway, value):
        name, pad, big = value
        echo = ECHOES[name]
        pages = [{"title": "x" * pad + " " + echo, "n": i} for i in range(1500 if big else 1)]
        text = json.dumps({"note": "note " + echo, "pages": pages})
        gateway.reply("POST", "/mcp/proxy", 200,
                      {"success": True, "data": {"content": [{"type": "text", "text": text}]}})
        out = sb.work / "answer.json"
        printed = ulvo(sb, gateway, *command)
        written = ulvo(sb, gateway, *command, "--output", str(out))
        if printed.returncode != 0 or written.returncode != 0:
            return "failed: " + printed.stdout[-300:] + written.stdout[-300:]
        if "[REDACTED]" not in out.read_text() + printed.stdout:
            return "nothing was masked: " + printed.stdout[:300]
        if big and not any("artifact" in str(p) for p in sb.config_dir.rglob("*") if p.is_file()):
            return "no artifact was kept: " + printed.stdout[:300]
        found = []
        for r in (printed, written):
            places = every_output(sb.config_dir.parent, r)
            found += leaks(places, TOKEN) + [p for p, data in places.items() if echo.encode() in data]
        return found
    assert sweep(tmp_path, sellbox.binary, cases, case) == []


def test_a_token_across_every_cut_of_a_storefront_reply(tmp_path, sellbox):
    def case(sb, gateway, pad):
        site = Site(sb, gateway, sb.config_dir.parent)
        project = Project(site, sb.config_dir.parent)
        project.build_writes({"index.html": "<p>page</p>"})
        env = {"TARVO_GATEWAY_TOKEN": TOKEN}
        faults = []
        gateway.reply("POST", "/mcp/proxy", 401, refusal(pad))
        r = site.run("site-publish", "--cwd", str(project.dir), "--publish-type", "all",
                     env={**project.env, **env}, timeout=120 * SLOWDOWN)
        faults += ["publish succeeded"] if r.returncode == 0 else leaks(every_output(sb.config_dir.parent, r), TOKEN)
        gateway.reply("POST", "/mcp/proxy", 500, refusal(pad))
        r = site.run("site-page-version-list", env=env)
        faults += ["list succeeded"] if r.returncode == 0 else leaks(every_output(sb.config_dir.parent, r), TOKEN)
        return faults
    assert sweep(tmp_path, sellbox.binary, RETRIED_PADS, case) == []


def test_a_wexo_key_whose_secret_is_no_text_is_masked_in_every_form(tmp_path, sellbox):
    from test_wexo_finder import Recorder, WexoAPI, run
    secret = bytes(range(200, 232))
    key = secret + b"key-id-001"
    echoed = forms(secret)
    echoed.update({"key " + k: v for k, v in forms(key).items()})
    api = Recorder(WexoAPI)
    try:
        work = tmp_path / "work"
        work.mkdir()
        env = {"ZEL_WEXO_AK": base64.urlsafe_b64encode(key).decode().rstrip("="),
               "SELLBOX_WEXO_API_BASE_URL": api.url, "SELLBOX_WEXO_FIND_NO_HTML": "1"}
        item = {"offerId": 1, "subject": "cup " + " ".join(echoed.values()), "price": "1"}
        for reply in [{"success": True, "model": {"data": [item]}},
                      {"success": False, "msgInfo": "bad signature: " + " | ".join(echoed.values())}]:
            api.reply = (200, reply)
            r = run(sellbox, work, "workflow", "wexo-product-find", "text-search", "-q", "cup", "--format", "json",
                    env=env)
            assert api.requests, r.stdout + r.stderr
            places = every_output(tmp_path, r)
            for name, form in echoed.items():
                assert leaks(places, form) == [], (name, reply["success"], r.stdout[-400:])
            assert leaks(places, "key-id-001") == []
    finally:
        api.shutdown()


SPELLED = "gw+Tok/9Qz=4LmP7vRt"


def spellings(secret: str):
    """A secret as an encoder or a hostile gateway may spell it."""
    raw = secret.encode()
    every = "".join("%%%02X" % b for b in raw)
    return {
        "raw": secret,
        "percent, slash plain": urllib.parse.quote(secret, safe="/"),
        "percent, lower case": re.sub(r"%[0-9A-F]{2}", lambda m: m.group(0).lower(), urllib.parse.quote(secret, safe="")),
        "percent, every byte": every,
        "percent, every byte lower": every.lower(),
        "percent, one byte over-encoded": urllib.parse.quote(secret, safe="/=").replace("T", "%54", 1),
        "json escapes": "".join("\\u%04x" % b for b in raw),
        "json, slash escaped": secret.replace("/", "\\/"),
        "entities": "".join("&#%d;" % b for b in raw),
        "hex entities": "".join("&#x%X;" % b for b in raw),
        "mixed": "\\u0067" + urllib.parse.quote(secret[1:4], safe="") + "&#47;" + secret[5:],
        **forms(raw),
        "standard, padding escaped": base64.b64encode(raw).decode().replace("=", "%3D"),
    }


def readings(data: bytes):
    """What a reader may take `data` for: as written, URL-decoded, HTML- and
    JSON-unescaped, and all three."""
    text = data.decode("utf-8", "replace")
    unjson = re.sub(r"\\u([0-9a-fA-F]{4})", lambda m: chr(int(m.group(1), 16)), text).replace("\\/", "/")
    return {text, urllib.parse.unquote(text), html.unescape(text), unjson,
            urllib.parse.unquote(html.unescape(unjson))}


def readable(places, secrets):
    """(place, secret) for each place some reading of which holds a secret."""
    return [(name, s) for name, data in places.items() for s in secrets if any(s in r for r in readings(data))]


def test_no_spelling_of_the_token_reads_back_in_any_output(tmp_path, sellbox):
    """Each spelling in an error reply, a successful answer (printed, in an
    --output file and in the artifact a large answer is kept in) and a
    logged body; the gateway also quotes back the Basic header it was sent.
    No reading of any output holds the token, its re-encodings or the
    credential of that header."""
    spelled = spellings(SPELLED)
    held = [SPELLED, *forms(SPELLED.encode()).values()]

    def basic(record):
        header = record.headers.get("Authorization", "")
        return [header, base64.b64encode(header.encode()).decode()] if header.startswith("Basic ") else []

    def case(sb, gateway, name):
        echo = spelled[name]
        env = dict(gateway.env(), TARVO_GATEWAY_TOKEN=SPELLED)
        gateway.serve_tools(TOOLS)
        credentials = []

        def refuse(record):
            credentials.extend(basic(record))
            return 401, {"success": False, "errorMsg": "bad " + echo + " sent " + " ".join(basic(record))}
        gateway.reply("POST", "/mcp/proxy", 401, refuse)
        failed = sb.run("--format", "json", "ulvo", "member", "list", env=env)
        pages = [{"title": "t " + echo, "n": i} for i in range(1500)]
        text = json.dumps({"note": "note " + echo, "pages": pages})
        gateway.reply("POST", "/mcp/proxy", 200, {"success": True, "data": {"content": [{"type": "text", "text": text}]}})
        out = sb.work / "answer.json"
        printed = sb.run("--format", "json", "ulvo", "member", "list", env=env)
        written = sb.run("--format", "json", "ulvo", "member", "list", "--output", str(out), env=env)
        serve_demo_registry(gateway)
        gateway.reply("POST", "/mcp", 401, {"error": {"message": "bad " + echo}})
        logged = sb.run("demo", "get-env", env=dict(env, SELLBOX_MCP_URL=gateway.url + "/registry",
                                                     SELLBOX_BACKEND="remote-registry", SELLBOX_TARVO_ID="2001",
                                                     NO_PROXY="127.0.0.1", no_proxy="127.0.0.1"))
        if failed.returncode == 0 or printed.returncode != 0 or written.returncode != 0:
            return "unexpected exits: %s %s %s" % (failed.returncode, printed.returncode, written.returncode)
        if not credentials:
            return "no Basic header was sent"
        log = sb.config_dir / "logs" / "sellbox.log"
        if not log.exists() or "jsonrpc_response_body" not in log.read_text():
            return "the body was not logged"
        if not any("artifact" in str(p) for p in sb.config_dir.rglob("*") if p.is_file()):
            return "no artifact was kept"
        found = []
        for r in (failed, printed, written, logged):
            found += readable(every_output(sb.config_dir.parent, r), held + credentials)
        return sorted(set(found))
    assert sweep(tmp_path, sellbox.binary, list(spelled), case) == []
