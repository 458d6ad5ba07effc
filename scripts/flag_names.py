#!/usr/bin/env python3
"""Gives the flag names a package spells more than once one constant each.

A flag's name is registered in one place and looked up in others (whether it
was given, hidden, marked required); written out at each, a rename that
misses one leaves a lookup that silently never matches. A name a package's
code (tests aside) spells in two or more of those places becomes a constant
in the package's `flags.hpp` (namespace `<package>::flagnames`), and those places
name the constant. A name spelled once stays as written. Texts that only
mention a flag ("--output-dir must ...") are the system's words and stay.

    scripts/flag_names.py            rewrite the tree
    scripts/flag_names.py --dry-run  print what it would change, touch nothing
"""

import collections
import pathlib
import re
import sys

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent))
import check_layers  # noqa: E402
from reason_ids import add_include, header_rel, is_test_file, literal_sites, pkg_namespace, qualify  # noqa: E402

ROOT = check_layers.ROOT
SRC = ROOT / "src"

NAME = re.compile(r"^[a-z][a-z0-9]*(?:-[a-z0-9]+)*$")
# Just before the literal: the name argument of a registration, or of a call
# that looks a flag up by its name.
# The name is the second argument of a registration (the bound variable's
# place first); a one-letter shorthand after it is left alone.
REGISTRATION = re.compile(r"\b\w*Var(?:P)?\(\s*&?[\w.>\[\]-]+,\s*$")
LOOKUP = re.compile(r"(?:\bLookup|\bChanged|\bMarkHidden|\bMarkRequired|\bMarkDeprecated|\bstartFlagGiven|"
                    r"\bflagGiven|\bFlagGiven)\(\s*(?:[\w*&.>-]+,\s*)?$")
CONST_DEF = re.compile(r'inline constexpr char (k\w+)\[\] = "([^"]*)";')


def constant_name(flag):
    return "kFlag" + "".join(part[:1].upper() + part[1:] for part in flag.split("-"))


def flag_sites(text):
    for start, end, content, ns in literal_sites(text):
        if not NAME.match(content):
            continue
        before = text[max(0, start - 160):start]
        if REGISTRATION.search(before) or LOOKUP.search(before):
            yield start, end, content, ns


def header_text(pkg, defs):
    ns = "::".join(pkg_namespace(pkg) + ["flagnames"])
    lines = [f"// The flag names {pkg} registers and looks up in more than one place, one",
             "// spelling each.",
             "#pragma once",
             "",
             f"namespace {ns} {{",
             ""]
    for flag, name in sorted(defs.items(), key=lambda kv: kv[1]):
        lines.append(f'inline constexpr char {name}[] = "{flag}";')
    lines += ["", f"}}  // namespace {ns}", ""]
    return "\n".join(lines)


def main(argv):
    dry = "--dry-run" in argv
    packages = check_layers.Packages(check_layers.read_layers(ROOT / "ARCHITECTURE.md"))
    sites = []  # (path, pkg, start, end, flag, ns)
    for path in sorted(SRC.rglob("*")):
        if path.suffix not in (".cpp", ".hpp") or is_test_file(path) or path.name == "flags.hpp":
            continue
        pkg = packages.of(str(path.relative_to(ROOT)))
        if pkg is None:
            continue
        text = path.read_text(encoding="utf-8", errors="surrogateescape")
        for start, end, flag, ns in flag_sites(text):
            sites.append((path, pkg, start, end, flag, ns))

    own = {}  # pkg -> {flag: constant}
    for hdr in SRC.rglob("flags.hpp"):
        pkg = packages.of(str(hdr.relative_to(ROOT)))
        if pkg is not None and header_rel(pkg, "flags.hpp") == str(hdr.relative_to(SRC)):
            own[pkg] = {v: k for k, v in CONST_DEF.findall(hdr.read_text(encoding="utf-8"))}
    counts = collections.Counter((pkg, flag) for _, pkg, _, _, flag, _ in sites)
    for pkg, defs in own.items():
        for flag in defs:
            counts[(pkg, flag)] += 2  # already a constant: keep it one

    edits = collections.defaultdict(list)
    for path, pkg, start, end, flag, ns in sites:
        if counts[(pkg, flag)] < 2:
            continue
        name = own.setdefault(pkg, {}).setdefault(flag, constant_name(flag))
        edits[path].append((start, end, qualify(ns, pkg_namespace(pkg) + ["flagnames"]) + "::" + name, pkg))

    print(f"rewrite {sum(len(v) for v in edits.values())} flag-name sites in {len(edits)} files; "
          f"{sum(len(v) for v in own.values())} constants in {len([p for p in own if own[p]])} flags.hpp")
    if dry:
        for path, es in sorted(edits.items()):
            text = path.read_text(encoding="utf-8", errors="surrogateescape")
            for start, end, repl, _ in es:
                ls = text.rfind("\n", 0, start) + 1
                le = text.find("\n", end)
                print(f"{path.relative_to(ROOT)}: {text[ls:le].strip()}  ->  {repl}")
        return 0
    for pkg, defs in own.items():
        if defs:
            (SRC / header_rel(pkg, "flags.hpp")).write_text(header_text(pkg, defs), encoding="utf-8")
    for path, es in edits.items():
        text = path.read_text(encoding="utf-8", errors="surrogateescape")
        for start, end, repl, _ in sorted(es, reverse=True):
            text = text[:start] + repl + text[end:]
        for pkg in sorted({e[3] for e in es}):
            text = add_include(text, header_rel(pkg, "flags.hpp"))
        path.write_text(text, encoding="utf-8", errors="surrogateescape")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
