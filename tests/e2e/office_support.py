"""LibreOffice as a peer: a document converted by the headless office in a
profile of its own (parallel workers never share one), with its default
settings or with every formula recalculated on load."""

import csv
import pathlib
import shutil
import subprocess
import tempfile

from e2e_support import SLOWDOWN

# Calc's load settings for workbook and OpenDocument files: 0 recalculates
# always; left unset, a workbook's cached values are shown as stored.
_RECALC = """<?xml version="1.0" encoding="UTF-8"?>
<oor:items xmlns:oor="http://openoffice.org/2001/registry" xmlns:xs="http://www.w3.org/2001/XMLSchema">
<item oor:path="/org.openoffice.Office.Calc/Formula/Load"><prop oor:name="OOXMLRecalcMode" oor:op="fuse"><value>0</value></prop></item>
<item oor:path="/org.openoffice.Office.Calc/Formula/Load"><prop oor:name="ODFRecalcMode" oor:op="fuse"><value>0</value></prop></item>
</oor:items>
"""

# Every sheet to its own file: <stem>-<sheet>.csv.
CSV_ALL_SHEETS = "csv:Text - txt - csv (StarCalc):44,34,76,1,,0,false,true,false,false,false,-1"


def office():
    found = shutil.which("soffice") or shutil.which("libreoffice")
    assert found, "LibreOffice is a test peer: scripts/install-deps.sh installs its headless packages"
    return found


def convert(src, target, outdir, recalc=False):
    """`src` converted to `target` (an extension or a filter string) in
    `outdir`; returns the output folder."""
    outdir = pathlib.Path(outdir)
    outdir.mkdir(parents=True, exist_ok=True)
    with tempfile.TemporaryDirectory(prefix="office-profile-", dir=outdir.parent) as profile:
        if recalc:
            user = pathlib.Path(profile) / "user"
            user.mkdir()
            (user / "registrymodifications.xcu").write_text(_RECALC)
        r = subprocess.run([office(), f"-env:UserInstallation=file://{profile}", "--headless", "--norestore",
                            "--convert-to", target, "--outdir", str(outdir), str(src)],
                           capture_output=True, text=True, timeout=180 * SLOWDOWN)
    assert r.returncode == 0, r.stderr
    return outdir


def sheets_as_rows(workbook, outdir, recalc=False):
    """Each sheet's rows as LibreOffice shows them: {sheet: [[cell, ...], ...]}."""
    workbook = pathlib.Path(workbook)
    out = convert(workbook, CSV_ALL_SHEETS, outdir, recalc=recalc)
    sheets = {}
    for f in out.glob(workbook.stem + "-*.csv"):
        with f.open(newline="", encoding="utf-8") as fh:
            sheets[f.stem[len(workbook.stem) + 1:]] = list(csv.reader(fh))
    assert sheets, f"LibreOffice wrote no sheet of {workbook.name}"
    return sheets
