#!/usr/bin/python3
"""Gives each package whose types other headers forward-declare a `fwd.hpp`
with those declarations, and swaps the repeated declarations in headers for
its include.

    scripts/fwd_headers.py            rewrite the tree
    scripts/fwd_headers.py --dry-run  print what it would change
    scripts/fwd_headers.py --count    print the figures and stop

A declaration is repeated when two or more headers forward-declare the same
type at namespace scope. The type must be defined in a header of ours (its
package owns the fwd.hpp); a header keeps its declaration where including the
owner's fwd.hpp would be an arrow the layer check refuses (upward, family to
family, or closing a circle). Rerunning picks up new repeats.
"""

import collections
import pathlib
import re
import sys

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent))
import check_layers  # noqa: E402
from reason_ids import add_include, header_rel  # noqa: E402

ROOT = check_layers.ROOT
SRC = ROOT / "src"

# One namespace block holding only forward declarations (and comments).
FWD_BLOCK = re.compile(
    r"^namespace ([\w:]+) \{[ \t]*\n?((?:[ \t]*(?:(?:class|struct) \w+;|//[^\n]*)[ \t]*\n?)+?)[ \t]*\}[^\n]*\n",
    re.M)
DECL = re.compile(r"\b(class|struct) (\w+);")
DEF = re.compile(r"^\s*(class|struct)\s+(?:\[\[[^\]]*\]\]\s*)?(\w+)\b(?:\s+final)?\s*(?::[^;{]*)?\{", re.M)
NS_OPEN = re.compile(r"^namespace ([\w:]+) \{", re.M)


def headers():
    return sorted(p for p in SRC.rglob("*.hpp") if p.is_file() and p.name != "fwd.hpp")


def definitions():
    """(namespace, type) -> (class-key, defining header), for types defined at
    the top of a named namespace block."""
    found = {}
    for path in headers():
        text = path.read_text(encoding="utf-8", errors="replace")
        opens = [(m.start(), m.group(1)) for m in NS_OPEN.finditer(text)]
        for m in DEF.finditer(text):
            if m.group(0).startswith((" ", "\t")):
                continue  # nested in a class or function
            ns = None
            for pos, name in opens:
                if pos < m.start():
                    ns = name
            if ns and ns.startswith("sellbox"):
                found.setdefault((ns, m.group(2)), (m.group(1), path))
    return found


ONE_LINER = re.compile(r"^namespace ([\w:]+) \{ ((?:(?:class|struct) \w+; ?)+)\}[^\n]*$", re.M)
DECL_LINE = re.compile(r"^(class|struct) (\w+);[ \t]*$", re.M)


def fwd_decls(text):
    """(start, end, namespace, key, type) of each forward declaration at
    namespace scope: a line of its own at column 0, or one of a one-line
    namespace block (start and end then span the whole line)."""
    out = []
    opens = [(m.start(), m.group(1)) for m in NS_OPEN.finditer(text)]
    for m in ONE_LINER.finditer(text):
        for key, name in DECL.findall(m.group(2)):
            out.append((m.start(), m.end(), m.group(1), key, name))
    for m in DECL_LINE.finditer(text):
        ns = None
        for pos, name in opens:
            if pos < m.start():
                ns = name
        if ns and ns.startswith("sellbox"):
            out.append((m.start(), m.end(), ns, m.group(1), m.group(2)))
    return out


EMPTY_NS = re.compile(r"^namespace [\w:]+ \{\s*\}[^\n]*\n", re.M)


ORPHAN = re.compile(r"(?<=\n\n)((?://[^\n]*\n)+)(?=\n)")


def tidy_blanks(old, new):
    """Drops a comment the removals left standing alone (it spoke of the
    declarations), and collapses the runs of blank lines they left, unless the
    file had such runs already."""
    was_alone = set(ORPHAN.findall(old))
    new = ORPHAN.sub(lambda m: m.group(1) if m.group(1) in was_alone else "", new)
    if re.search(r"\n{3,}", old):
        return new
    new = re.sub(r"\n{3,}", "\n\n", new)
    # A namespace opened with a blank line after it now empty of leading decls.
    return re.sub(r"(namespace [\w:]+ \{\n)\n\n", r"\1\n", new)


def reachable(graph, start, goal):
    seen, todo = set(), [start]
    while todo:
        v = todo.pop()
        if v == goal:
            return True
        if v in seen:
            continue
        seen.add(v)
        todo.extend(graph.get(v, ()))
    return False


def main(argv):
    dry = "--dry-run" in argv
    packages = check_layers.Packages(check_layers.read_layers(ROOT / "ARCHITECTURE.md"))
    graph = {}
    check_layers.upward_includes(packages, graph)
    defs = definitions()

    users = collections.defaultdict(set)  # (ns, type) -> headers declaring it
    found = {}
    for path in headers():
        text = path.read_text(encoding="utf-8", errors="replace")
        ds = fwd_decls(text)
        if ds:
            found[path] = ds
        for _, _, ns, _, name in ds:
            users[(ns, name)].add(path)
    # Types an existing fwd.hpp already declares count as repeated.
    existing = collections.defaultdict(set)
    for fwd in SRC.rglob("fwd.hpp"):
        if header_rel(packages.of(fwd.relative_to(ROOT).as_posix()), "fwd.hpp") != fwd.relative_to(SRC).as_posix():
            continue
        text = fwd.read_text(encoding="utf-8")
        for m in NS_OPEN.finditer(text):
            body = text[m.end():text.find("}", m.end())]
            for key, name in DECL.findall(body):
                existing[fwd].add((m.group(1), key, name))

    repeated = {k for k, v in users.items() if len(v) > 1 and k in defs}
    for fwd, entries in existing.items():
        repeated |= {(ns, name) for ns, _, name in entries if (ns, name) in defs}
    if "--count" in argv:
        all_rep = {k: v for k, v in users.items() if len(v) > 1}
        hs = set().union(*all_rep.values()) if all_rep else set()
        print(f"types forward-declared in 2+ headers: {len(all_rep)}, in {len(hs)} headers "
              f"({sum(len(v) for v in all_rep.values())} declarations)")
        return 0

    def owner(key):
        return packages.of(defs[key][1].relative_to(ROOT).as_posix())

    def family(name):
        return name.startswith("app/") and name not in packages.layers

    fwd_types = collections.defaultdict(dict)  # owner pkg -> {(ns, type): class-key}
    for fwd, entries in existing.items():
        pkg = packages.of(fwd.relative_to(ROOT).as_posix())
        for ns, key, name in entries:
            fwd_types[pkg][(ns, name)] = key
    edits = {}
    added_includes = collections.defaultdict(set)
    removed = 0
    for path, ds in sorted(found.items()):
        rel = path.relative_to(ROOT).as_posix()
        own = packages.of(rel)
        text = path.read_text(encoding="utf-8", errors="replace")
        drop = collections.defaultdict(set)  # (start, end) -> types that go
        spans = collections.defaultdict(list)
        for start, end, ns, key, name in ds:
            spans[(start, end)].append((ns, key, name))
            k = (ns, name)
            pkg = owner(k) if k in repeated else None
            ok = pkg is not None and own is not None
            if ok and pkg != own:
                test = check_layers.is_test(rel)
                if packages.layer(pkg) is None or packages.layer(own) is None:
                    ok = False
                elif packages.layer(pkg) < packages.layer(own):
                    ok = False
                elif family(own) and (family(pkg) or pkg == "app"):
                    ok = False
                elif not test and pkg not in graph.get(own, set()) and reachable(graph, pkg, own):
                    ok = False
            if ok and defs[k][1] == path:
                ok = False
            if ok:
                fwd_types[pkg][k] = defs[k][0]
                added_includes[path].add(header_rel(pkg, "fwd.hpp"))
                if pkg != own and not check_layers.is_test(rel):
                    graph.setdefault(own, set()).add(pkg)
                removed += 1
                drop[(start, end)].add(name)
        new_text = text
        for (start, end) in sorted(drop, reverse=True):
            entries = spans[(start, end)]
            keep = [(ns, key, name) for ns, key, name in entries if name not in drop[(start, end)]]
            if len(entries) == 1 and not text[start:end].startswith("namespace"):
                repl = None  # the whole line goes
            elif keep:
                ns = entries[0][0]
                repl = f"namespace {ns} {{ " + " ".join(f"{key} {name};" for _, key, name in keep) + " }"
            else:
                repl = None
            if repl is None:
                e = end + 1 if new_text[end:end + 1] == "\n" else end
                new_text = new_text[:start] + new_text[e:]
            else:
                new_text = new_text[:start] + repl + new_text[end:]
        new_text = EMPTY_NS.sub("", new_text)
        new_text = tidy_blanks(text, new_text)
        if new_text != text:
            edits[path] = new_text

    print(f"{removed} forward declarations in {len(edits)} headers give way to "
          f"{sum(1 for p in fwd_types if fwd_types[p])} fwd.hpp")
    if dry:
        for pkg, types in sorted(fwd_types.items()):
            print(pkg, sorted(f"{ns}::{n}" for ns, n in types))
        return 0
    for pkg, types in fwd_types.items():
        if types:
            path = SRC / header_rel(pkg, "fwd.hpp")
            path.write_text(fwd_text(pkg, types, path), encoding="utf-8")
    for path, text in edits.items():
        for inc in sorted(added_includes[path]):
            text = add_include(text, inc)
        path.write_text(text, encoding="utf-8")
    return 0


def fwd_text(pkg, types, path):
    """The fwd.hpp of a package: an existing one keeps its comment and its
    order, the new declarations added at the end of their namespace."""
    comment = [f"// Forward declarations of the {pkg} types other headers name only by",
               "// pointer or reference, so they need not include the definitions."]
    order = collections.defaultdict(list)
    if path.exists():
        text = path.read_text(encoding="utf-8")
        lines = text.splitlines()
        kept = [line for line in lines[:next((i for i, l in enumerate(lines) if not l.startswith("//")), 0)]]
        comment = kept or comment
        for m in NS_OPEN.finditer(text):
            body = text[m.end():text.find("}", m.end())]
            order[m.group(1)] += [name for _, name in DECL.findall(body)]
    by_ns = collections.defaultdict(list)
    for (ns, name), key in types.items():
        by_ns[ns].append((name, key))
    lines = comment + ["#pragma once", ""]
    for ns in sorted(by_ns):
        known = order.get(ns, [])
        entries = sorted(by_ns[ns], key=lambda e: (known.index(e[0]) if e[0] in known else len(known), e[0]))
        lines.append(f"namespace {ns} {{")
        lines.append("")
        for name, key in entries:
            lines.append(f"{key} {name};")
        lines.append("")
        lines.append(f"}}  // namespace {ns}")
        lines.append("")
    return "\n".join(lines)


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
