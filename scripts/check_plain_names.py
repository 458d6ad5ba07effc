#!/usr/bin/python3
"""Fails when a package defines a type, function or constant whose name
begins with the package's name (`rfq::RfqSpec`, `rfqMember`, `kRfqLimit`):
inside its namespace the package's name says nothing, and
scripts/plain_names.py drops it.

Every package is checked, read from the build: the folders src/CMakeLists.txt
lists in SELLBOX_PACKAGES (nested ones such as transport/stdio among them) and
the command families src/app/CMakeLists.txt declares with sellbox_app_library.
A source belongs to the innermost package folder holding it. A package's name
is its folder's last name, which is the last name of its namespace
(src/writeclaim is sellbox::writeclaim, src/app/rfq sellbox::app::rfq,
src/transport/stdio sellbox::transport::stdio), so a package added to the
build is checked by itself.

    scripts/check_plain_names.py
"""

import pathlib
import re
import sys

# One tokenizer and one reading of a definition for the rename and its check.
from plain_names import ROOT, SUFFIXES, definitions, plain, tokenize

# (package folder, name) -> why the name's first word is the domain's and not
# the package's. Empty while no name needs it.
EXCEPTIONS = {}


def packages():
    """The package folders under src/, as the build declares them."""
    listed = re.search(r"set\(SELLBOX_PACKAGES\s(.*?)\)", (ROOT / "src/CMakeLists.txt").read_text(encoding="utf-8"),
                       re.S)
    families = re.findall(r"^\s*sellbox_app_library\(\s*NAME\s+\w+\s+DIR\s+([\w/]+)",
                          (ROOT / "src/app/CMakeLists.txt").read_text(encoding="utf-8"), re.M)
    if not listed or not families:
        sys.exit("check_plain_names: cannot read the package list from src/CMakeLists.txt and src/app/CMakeLists.txt")
    folders = sorted(set(listed.group(1).split()) | {f"app/{family}" for family in families})
    missing = [folder for folder in folders if not (ROOT / "src" / folder).is_dir()]
    if missing:
        sys.exit(f"check_plain_names: the build names package folders that do not exist: {', '.join(missing)}")
    return [f"src/{folder}" for folder in folders]


def owners(folders):
    """Each source under a package folder -> the innermost package holding it."""
    owner = {}
    for folder in sorted(folders, key=lambda f: f.count("/")):  # inner packages last, so they win
        for path in (ROOT / folder).rglob("*"):
            if path.suffix in SUFFIXES and path.is_file():
                owner[path] = folder
    return owner


def main():
    folders = packages()
    faults = []
    owner = owners(folders)
    for path in sorted(owner):
        folder = owner[path]
        prefix = folder.rsplit("/", 1)[-1]
        found = definitions(tokenize(path.read_text(encoding="utf-8")))
        for name in sorted(found):
            new = plain(name, prefix)
            if new and (folder, name) not in EXCEPTIONS:
                rel = path.relative_to(ROOT).as_posix()
                faults.append(f"{rel}: {name} repeats its package's name ({new} says as much)")
    for fault in faults:
        print(f"check_plain_names: {fault}")
    if faults:
        print("check_plain_names: scripts/plain_names.py PACKAGE_DIR renames them, everywhere they are used")
    print(f"check_plain_names: {len(folders)} packages, {len(owner)} files, {len(faults)} faults")
    return 1 if faults else 0


if __name__ == "__main__":
    sys.exit(main())
