#!/usr/bin/python3
"""Fails when a package listed below defines a type, function or constant
whose name begins with the package's name (`rfq::RfqSpec`, `rfqMember`,
`kRfqLimit`): inside its namespace the package's name says nothing, and
scripts/plain_names.py drops it. A package joins the table once it has been
converted.

    scripts/check_plain_names.py
"""

import pathlib
import sys

# One tokenizer and one reading of a definition for the rename and its check.
from plain_names import ROOT, SUFFIXES, definitions, plain, tokenize

# Package folder -> the name its names must not begin with.
PACKAGES = {
    "src/app/rfq": "rfq",
    "src/app/market": "market",
    "src/app/competitor": "competitor",
    "src/app/chatanalysis": "chatanalysis",
    "src/app/businessdata": "businessdata",
    "src/app/hotproduct": "hotproduct",
    "src/app/analysisbrief": "analysisbrief",
    "src/app/schema": "schema",
    "src/app/docs": "docs",
    "src/app/wexo": "wexo",
    "src/app/site": "site",
    "src/app/calls": "calls",
    "src/app/desktop": "desktop",
    "src/app/productpublish": "productpublish",
    "src/app/productresearch": "productresearch",
    "src/app/repair": "repair",
    "src/app/logistics": "logistics",
    "src/app/productedit": "productedit",
    "src/app/ulvoqmv": "ulvoqmv",
    "src/auth": "auth",
    "src/backend": "backend",
    "src/binaryhealth": "binaryhealth",
    "src/compat": "compat",
    "src/discovery": "discovery",
    "src/execpipeline": "execpipeline",
    "src/keychain": "keychain",
    "src/transport/stdio": "stdio",
    "src/objectstore": "objectstore",
    "src/preflight": "preflight",
    "src/recovery": "recovery",
    "src/validate": "validate",
    "src/writeclaim": "writeclaim",
    "src/output": "output",
    "src/render": "render",
    "src/xlsx": "xlsx",
}


def main():
    faults = []
    files = 0
    for folder, prefix in PACKAGES.items():
        for path in sorted((ROOT / folder).rglob("*")):
            if path.suffix not in SUFFIXES or not path.is_file():
                continue
            files += 1
            found = definitions(tokenize(path.read_text(encoding="utf-8")))
            for name in sorted(found):
                new = plain(name, prefix)
                if new:
                    rel = path.relative_to(ROOT).as_posix()
                    faults.append(f"{rel}: {name} repeats its package's name ({new} says as much)")
    for fault in faults:
        print(f"check_plain_names: {fault}")
    if faults:
        print("check_plain_names: scripts/plain_names.py PACKAGE_DIR renames them, everywhere they are used")
    print(f"check_plain_names: {len(PACKAGES)} packages, {files} files, {len(faults)} faults")
    return 1 if faults else 0


if __name__ == "__main__":
    sys.exit(main())
