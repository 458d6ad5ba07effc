"""Running `docs` commands in the end-to-end tests: the fixtures, the full
(non-agent) envelope, and reading a success or an error out of it."""

import hashlib
import json
import pathlib
import subprocess
import zipfile

from e2e_support import SLOWDOWN, error_with

FIXTURES = pathlib.Path(__file__).resolve().parent / "fixtures" / "docs"
FULL = {"SELLBOX_AGENT_MODE": "off"}


def docs(sellbox, cwd, *args, env=None, timeout=60 * SLOWDOWN):
    return subprocess.run([str(sellbox.binary.resolve()), "docs", *args], cwd=cwd,
                          env={**sellbox.env, **FULL, **(env or {})}, capture_output=True, text=True, timeout=timeout)


def data_of(r):
    assert r.returncode == 0, r.stdout + r.stderr
    body = json.loads(r.stdout)
    assert body["success"] is True
    return body["data"]


def error_of(r, code=30):
    return error_with(r, code)


def refusal_of(r, command, name):
    """What a view refused a document with, as the error's subreason and
    message: validate answers a package every view refuses as invalid (exit
    0) with that refusal its one issue."""
    if command == "validate" and name.endswith((".docx", ".xlsx", ".xlsm", ".pptx")):
        d = data_of(r)
        assert d["valid"] is False and d["issue_count"] == 1, d
        return {"reason": "invalid_parameter_value", "subreason": d["issues"][0]["type"],
                "message": d["issues"][0]["message"]}
    return error_of(r, 30)


def artifact_body(sellbox, cwd, artifact_id):
    r = subprocess.run([str(sellbox.binary.resolve()), "artifact", "get", artifact_id, "--format", "json"], cwd=cwd,
                       env={**sellbox.env, **FULL}, capture_output=True, text=True, timeout=60 * SLOWDOWN)
    assert r.returncode == 0, r.stdout + r.stderr
    return json.loads(r.stdout)


def plan_file(ws, source, ops):
    """A docs-plan/v1 plan of `ops` for `source`, written to `ws`/p.json."""
    path = ws / "p.json"
    path.write_text(json.dumps({"version": "docs-plan/v1", "operations": ops,
                                "source_sha256": hashlib.sha256(source.read_bytes()).hexdigest()}))
    return path


_PKG = "http://schemas.openxmlformats.org/package/2006"
_P_NS = "http://schemas.openxmlformats.org/presentationml/2006/main"
_R_NS = "http://schemas.openxmlformats.org/officeDocument/2006/relationships"


def write_deck(path, listed, parts):
    """A presentation package at `path` whose slide list names the targets of
    `listed` ((relationship id, target) pairs) in that order; `parts` (name to
    text) are its slides and any other parts."""
    ids = "".join(f'<p:sldId id="{256 + i}" r:id="{rid}"/>' for i, (rid, _) in enumerate(listed))
    rels = "".join(f'<Relationship Id="{rid}" Type="{_R_NS}/slide" Target="{target}"/>' for rid, target in listed)
    package = {
        "[Content_Types].xml": f'<?xml version="1.0" encoding="UTF-8"?><Types xmlns="{_PKG}/content-types">'
                               '<Default Extension="xml" ContentType="application/xml"/></Types>',
        "_rels/.rels": f'<?xml version="1.0" encoding="UTF-8"?><Relationships xmlns="{_PKG}/relationships">'
                       f'<Relationship Id="rId1" Type="{_R_NS}/officeDocument" Target="ppt/presentation.xml"/>'
                       '</Relationships>',
        "ppt/presentation.xml": f'<?xml version="1.0" encoding="UTF-8"?><p:presentation xmlns:p="{_P_NS}" '
                                f'xmlns:r="{_R_NS}"><p:sldIdLst>{ids}</p:sldIdLst></p:presentation>',
        "ppt/_rels/presentation.xml.rels": f'<?xml version="1.0" encoding="UTF-8"?><Relationships '
                                           f'xmlns="{_PKG}/relationships">{rels}</Relationships>',
        **parts,
    }
    with zipfile.ZipFile(path, "w", zipfile.ZIP_DEFLATED) as z:
        for name, text in package.items():
            z.writestr(name, text)
    return path
