#!/usr/bin/python3
"""Reads the layer table of ARCHITECTURE.md and fails when a source includes a
header of a package in a higher layer, or a library links one, unless the
arrow is on the allowlist below; and when packages include (outside their
tests) or link each other in a circle. Packages of one layer may use each
other, one way; a command family never uses another family or the root.
Inside every package the sub-folders include each other one way: no folder
includes one that includes it back, and no package includes a header in another
package's internal/ folder. A library's link line covers every
package its sources include: the package's library is among its DEPS or
PRIVATE_DEPS, or among the DEPS of one of those, and so on; and a package's
test program's link line covers what its tests include. A library's headers
that other packages' sources include (and the headers of the library these
include, and so on) include only packages its DEPS reach, through their DEPS:
a consumer that includes such a header links the library's DEPS, never its
PRIVATE_DEPS (a fwd.hpp counts: the header names that package's types); a
header that only tests reach is held to the rules above alone. Headers
include <nlohmann/json_fwd.hpp>, never the full JSON header, nor RE2, libcurl
or Boost headers, unless HEAVY_ALLOWED names the header with its reason
(headers that only tests reach may).

    scripts/check_layers.py            check (exit 1 on a new upward arrow)
    scripts/check_layers.py --count    print every upward arrow, allowed or not,
                                       and the two-way sub-folder pairs of
                                       every package

A package is the longest name of the table that starts a file's path under
src/ (`app/<family>` stands for any folder of src/app not named otherwise);
a library target sellbox::a_b_c belongs to the folder src/a/b/c, or the
longest folder it names (sellbox::mcpadapter_jexa is mcpadapter/jexa).
"""

import pathlib
import re
import sys

ROOT = pathlib.Path(__file__).resolve().parents[1]
SRC = ROOT / "src"

# Upward arrows that stand until their cause is moved: one line each,
# "from-file -> included header" or "link target -> linked target". None
# stands now; a new one needs a reason beside it here.
ALLOWED = set(line.strip() for line in """
""".splitlines() if line.strip() and not line.strip().startswith("#"))

# Headers include <nlohmann/json_fwd.hpp>, never the full JSON header, nor
# RE2, libcurl or Boost headers (their sources include those). A header that
# truly needs one stays here with its reason; a header that only tests reach
# (test support and fixtures) may include them.
HEAVY_INCLUDE = re.compile(r"^(nlohmann/json\.hpp|re2/|curl/|boost/)")
HEAVY_ALLOWED = {
    # The field-table templates, instantiated in the sources of every record.
    "src/jsonstrict/fields_detail.hpp": "inline templates",
    # Inline readers and writers of JSON members, shared by the evidence builders.
    "src/competitoranalysis/evidence/record_fields.hpp": "inline templates",
    "src/competitoranalysis/evidence/json_out.hpp": "inline templates",
    # The one wrapper of each library, internal to transport.
    "src/transport/internal/asio_step.hpp": "internal wrapper of Boost.Asio",
    "src/transport/internal/curllib.hpp": "internal wrapper of libcurl",
    # Records that hold JSON values as members by value (or in std::optional,
    # or with a default member initialiser), which need the complete type.
    "src/app/analysisbrief/export/detail_export.hpp": "members by value",
    "src/app/chatanalysis/collect/all_pending.hpp": "members by value",
    "src/app/chatanalysis/filters/filter_params_file.hpp": "members by value",
    "src/app/chatanalysis/ready/ready_context.hpp": "members by value",
    "src/app/chatanalysis/reception/reception_payload.hpp": "members by value",
    "src/app/chatanalysis/reply/reply_context_format.hpp": "members by value",
    "src/app/chatanalysis/reply/reply_contract.hpp": "members by value",
    "src/app/chatanalysis/reply/reply_identity.hpp": "members by value",
    "src/app/chatanalysis/reply/reply_plan.hpp": "members by value",
    "src/app/chatanalysis/selection/buyers_compact.hpp": "members by value",
    "src/app/chatanalysis/selection/selection_candidates.hpp": "members by value",
    "src/app/chatanalysis/selection/selection_snapshot.hpp": "members by value",
    "src/app/competitor/fetch/store_fetch_records.hpp": "members by value",
    "src/app/competitor/fetch/store_fetch_steps.hpp": "members by value",
    "src/app/rfq/search.hpp": "members by value",
    "src/chatdownload/source/normalise.hpp": "members by value",
    "src/competitoranalysis/evidence/customer_profile.hpp": "members by value",
    "src/competitoranalysis/evidence/product_context.hpp": "members by value",
    "src/competitoranalysis/evidence/shop_products.hpp": "members by value",
    "src/competitoranalysis/evidence/supplier_candidates.hpp": "members by value",
    "src/competitoranalysis/evidence/supplier_metrics.hpp": "members by value",
    "src/competitoranalysis/evidence/suppliers.hpp": "members by value",
    "src/competitoranalysis/report/report_facts.hpp": "members by value",
    "src/competitoranalysis/report/report_markdown.hpp": "rows of cells by value",
    "src/execpipeline/optimize/optimize_records.hpp": "members by value",
    "src/storedata/collect/collector.hpp": "members by value",
    "src/storedata/diag_aggregate.hpp": "members by value",
    "src/storedata/trim/trim_ads.hpp": "members by value",
    "src/storedata/trim/trim_trade.hpp": "members by value",
    "src/storeengine/atomic_files.hpp": "members by value",
    "src/storeengine/shared/prepare_records.hpp": "members by value",
}
HEADER_SUFFIXES = {".hpp", ".h", ".inc"}

# Packages that may include each other in a circle: none.
ALLOWED_CYCLES = set()

# The sub-folders of every package include each other one way (the top of a
# package counts as a folder, "."): what several roads share sits in a lower
# folder (shared/) or at the top. No package is let off.

# Both forms: `-I src` is on every compile line, so `<pkg/x.hpp>` names our
# header as surely as `"pkg/x.hpp"` does.
INCLUDE = re.compile(r'^\s*#\s*include\s*(?:"([^"]+)"|<([^>]+)>)', re.M)
SOURCE_SUFFIXES = {".cpp", ".hpp", ".h", ".cc", ".inc"}


def read_layers(path):
    """{package: layer index}, 0 the top layer, and whether `app/<family>`
    is named, from the first markdown table whose header starts with
    `layer`."""
    layers = {}
    index = -1
    in_table = False
    for line in path.read_text(encoding="utf-8").splitlines():
        cells = [c.strip() for c in line.strip().strip("|").split("|")] if line.lstrip().startswith("|") else None
        if cells is None:
            if in_table:
                break
            continue
        if not in_table:
            in_table = cells[0].lower() == "layer"
            continue
        if set(cells[0]) <= set("-: "):
            continue
        index += 1
        for name in re.findall(r"`([^`]+)`", cells[1]):
            if name in layers:
                sys.exit(f"check_layers: {name} is placed in two layers")
            layers[name] = index
    if not layers:
        sys.exit("check_layers: no layer table in ARCHITECTURE.md")
    return layers


class Packages:
    def __init__(self, layers):
        self.layers = layers

    def of(self, rel):
        """The package of a path relative to the project root (src/... or
        cmd/...), or None when the table names none."""
        parts = pathlib.PurePosixPath(rel).parts
        if parts[0] == "src":
            parts = parts[1:]
        best = None
        for n in range(len(parts), 0, -1):
            name = "/".join(parts[:n])
            if name in self.layers:
                best = name
                break
        if best in (None, "app") and len(parts) > 2 and parts[0] == "app" and "app/<family>" in self.layers:
            return "app/" + parts[1]
        return best

    def layer(self, package):
        if package in self.layers:
            return self.layers[package]
        if package.startswith("app/"):
            return self.layers["app/<family>"]
        return None


def sources():
    for top in ("src", "cmd"):
        for path in sorted((ROOT / top).rglob("*")):
            if path.suffix in SOURCE_SUFFIXES and path.is_file():
                yield path


def resolve(path, header, beside=True):
    """The file an include names, relative to the root, or None when it is
    not one of ours (a system or third-party header). An angle-bracket
    include is looked up on the include path alone, not beside the file."""
    for base in ((path.parent, SRC) if beside else (SRC,)):
        candidate = (base / header).resolve()
        if candidate.is_file():
            try:
                return candidate.relative_to(ROOT).as_posix()
            except ValueError:
                return None
    return None


def is_test(rel):
    return rel.endswith("_test.cpp") or "/test_support" in rel or "/testdata/" in rel


def sub_folder(package, rel):
    """The first folder of `rel` below its package's folder, "." for a file
    at the package's top."""
    base = "src/" + package + "/"
    parts = rel[len(base):].split("/") if rel.startswith(base) else []
    return parts[0] if len(parts) > 1 else "."


def upward_includes(packages, graph, folders=None, uses=None, files=None):
    """Upward includes, and the include graph between packages (tests left
    out) into `graph`; the includes between the sub-folders of one package
    into `folders` ({package: {(from, to): [file, ...]}}); the packages each
    file includes into `uses` ({rel: {package}}); the files of ours each file
    includes into `files` ({rel: {rel}})."""
    found = []
    unplaced = set()
    folders = {} if folders is None else folders
    uses = {} if uses is None else uses
    files = {} if files is None else files
    for path in sources():
        rel = path.relative_to(ROOT).as_posix()
        own = packages.of(rel)
        if own is None:
            unplaced.add(rel.rsplit("/", 1)[0])
            continue
        for quoted, angled in INCLUDE.findall(path.read_text(encoding="utf-8", errors="replace")):
            header = quoted or angled
            target = resolve(path, header, beside=bool(quoted))
            if target is None:
                continue
            other = packages.of(target)
            if other is None:
                continue
            files.setdefault(rel, set()).add(target)
            if other == own:
                a, b = sub_folder(own, rel), sub_folder(own, target)
                if a != b and not is_test(rel):
                    folders.setdefault(own, {}).setdefault((a, b), []).append(f"{rel} -> {header}")
                continue
            uses.setdefault(rel, set()).add(other)
            if not is_test(rel):
                graph.setdefault(own, set()).add(other)
            if packages.layer(other) < packages.layer(own):
                found.append((rel, header, own, other))
    return found, unplaced


def test_only(files):
    """The headers of ours that only tests reach: every file that includes
    one is a test or another such header."""
    includers = {}
    for rel, targets in files.items():
        for target in targets:
            includers.setdefault(target, set()).add(rel)
    only = set()
    changed = True
    while changed:
        changed = False
        for header, by in includers.items():
            if header not in only and all(is_test(r) or r in only for r in by):
                only.add(header)
                changed = True
    return only


def heavy_header_includes(files):
    """(header, included) for each of our headers that includes the full JSON
    header, RE2, libcurl or Boost, tests' headers left out; and the allowed
    headers that no longer do."""
    tests = test_only(files)
    found, used = [], set()
    for path in sources():
        rel = path.relative_to(ROOT).as_posix()
        if path.suffix not in HEADER_SUFFIXES or is_test(rel) or rel in tests:
            continue
        for quoted, angled in INCLUDE.findall(path.read_text(encoding="utf-8", errors="replace")):
            if angled and HEAVY_INCLUDE.match(angled):
                if rel in HEAVY_ALLOWED:
                    used.add(rel)
                else:
                    found.append((rel, angled))
    return found, sorted(set(HEAVY_ALLOWED) - used)


def target_package(name, packages):
    """The package of the library target sellbox::`name`."""
    parts = name.split("_")
    for n in range(len(parts), 0, -1):
        folder = "/".join(parts[:n])
        if (SRC / folder).is_dir():
            return packages.of("src/" + folder + "/x")
    return None


def two_way_folders(folders):
    """(package, a, b, a's includes of b, b's of a) for each pair of
    sub-folders of one package that include each other."""
    found = []
    for package, arrows in sorted(folders.items()):
        for (a, b), files in sorted(arrows.items()):
            if a < b and (b, a) in arrows:
                found.append((package, a, b, files, arrows[(b, a)]))
    return found


def link_deps(packages, lines=None, tests=None):
    """(target, linked target) of every library of src/, each command family
    of src/app with the dependencies it names; and into `lines` each
    library's own link line, {target: (DEPS, PRIVATE_DEPS)}, and into `tests`
    each test program's, {name: {target}}, names without the `sellbox::`."""
    edges = []
    lines = {} if lines is None else lines
    tests = {} if tests is None else tests
    for cmake in sorted(SRC.rglob("CMakeLists.txt")):
        text = re.sub(r"#[^\n]*", "", cmake.read_text(encoding="utf-8"))
        variables = {}
        # set() and list(APPEND) of the file in order, an appended name
        # counted whatever if() it stands under.
        for kind, var, body in re.findall(r"\b(set|list)\(\s*(?:APPEND\s+)?(\w+)\s+([^)]*)\)", text):
            if kind == "list" and var in ("FILTER", "REMOVE_DUPLICATES", "GET", "LENGTH", "REMOVE_ITEM", "SORT"):
                continue
            variables[var] = (variables.get(var, "") + " " + body) if kind == "list" else body

        def expand(body):
            return re.sub(r"\$\{(\w+)\}", lambda m: variables.get(m.group(1), ""), body)

        calls = re.findall(r"\b(sellbox_library|sellbox_app_library|sellbox_test|target_link_libraries)\(([^)]*)\)",
                           text)
        for kind, body in calls:
            body = expand(body)
            words = body.split()
            if kind in ("sellbox_test", "sellbox_app_library"):
                # A family's test program links the family, its PRIVATE_DEPS and its TEST_DEPS.
                test = words[1] if len(words) > 1 and words[0] == "NAME" and "$" not in words[1] else None
                if test is not None:
                    scopes = ("DEPS",) if kind == "sellbox_test" else ("PRIVATE_DEPS", "TEST_DEPS")
                    linked = tests.setdefault(test if kind == "sellbox_test" else "app_" + test, set())
                    if kind == "sellbox_app_library":
                        linked.add("app_" + test)
                    scope = None
                    for word in words:
                        if re.fullmatch(r"[A-Z_]+", word):
                            scope = word
                        elif scope in scopes and word.startswith("sellbox::"):
                            linked.add(word[len("sellbox::"):])
                if kind == "sellbox_test":
                    continue
            if kind == "target_link_libraries":
                if not words or not words[0].startswith("sellbox_"):
                    continue
                name = words[0][len("sellbox_"):]
            else:
                name = words[1] if len(words) > 1 and words[0] == "NAME" else None
                if name is None or "$" in name:
                    continue
                if kind == "sellbox_app_library":
                    name = "app_" + name
                    # What only the family's test program links is no dependency of the library.
                    body = body.split("TEST_DEPS")[0]
            for dep in re.findall(r"\bsellbox::(\w+)", body):
                edges.append((name, dep))
            public, private = lines.setdefault(name, (set(), set()))
            if kind == "target_link_libraries":
                scope = private
                for word in words[1:]:
                    if word in ("PUBLIC", "INTERFACE", "PRIVATE"):
                        scope = private if word == "PRIVATE" else public
                    elif word.startswith("sellbox::"):
                        scope.add(word[len("sellbox::"):])
            else:
                scope = None
                for word in words:
                    if word in ("NAME", "DIR", "SRCS", "ALONE", "DEPS", "PRIVATE_DEPS", "TEST_DEPS", "ICU"):
                        scope = public if word == "DEPS" else private if word == "PRIVATE_DEPS" else None
                    elif scope is not None and word.startswith("sellbox::"):
                        scope.add(word[len("sellbox::"):])
    return sorted(set(edges))


def library_owners(packages, lines):
    """{package: the library targets that belong to it}."""
    owner = {}
    for name in lines:
        package = target_package(name, packages)
        if package is not None:
            owner.setdefault(package, set()).add(name)
    return owner


def reacher(lines):
    """A function giving what a set of libraries reaches: themselves and their
    DEPS, and so on (PRIVATE_DEPS stop at the library that names them)."""
    def reach(linked):
        seen, todo = set(), list(linked)
        while todo:
            dep = todo.pop()
            if dep not in seen:
                seen.add(dep)
                todo.extend(lines.get(dep, (set(), set()))[0])
        return seen
    return reach


def uncovered_includes(packages, uses, lines, tests):
    """(link line, file, package, its libraries) where a source of a library,
    or a test of a package with a test program of its own, includes a header
    of a package whose library that link line does not reach."""
    owner = library_owners(packages, lines)
    reach = reacher(lines)

    reached = {f"sellbox::{name}": reach(public | private) for name, (public, private) in lines.items()}
    programs = {}
    for name, linked in tests.items():
        programs.setdefault(target_package(name, packages), set()).add(f"the test program {name}_test")
        reached[f"the test program {name}_test"] = reach(linked)
    found = []
    for rel, used in sorted(uses.items()):
        own = packages.of(rel)
        if rel.endswith("_test.cpp"):
            libraries = programs.get(own, set())
        elif is_test(rel):
            continue
        else:
            libraries = {f"sellbox::{name}" for name in owner.get(own, set())}
        if len(libraries) != 1:
            continue
        (library,) = libraries
        for other in sorted(used):
            wanted = owner.get(other, set())
            if wanted and not wanted & reached[library]:
                found.append((library, rel, other, sorted(wanted)))
    return found


def uncovered_headers(packages, uses, files, lines):
    """(library, header, the header it is reached through, package, its
    libraries) where a header of a library
    that another package includes (or a header of the library such a header
    includes, and so on) includes a header of a package that the library's
    DEPS do not reach: a consumer of the header links only those."""
    owner = library_owners(packages, lines)
    reach = reacher(lines)

    # What a library's sources compile: the headers they include, and so on;
    # a header only tests reach is no library's.
    built = {rel for rel in files if rel.endswith(".cpp") and not is_test(rel)}
    todo = list(built)
    while todo:
        for target in files.get(todo.pop(), ()):
            if target not in built:
                built.add(target)
                todo.append(target)
    public = {}  # header: the header of its package another package includes, through which it is reached
    for rel in sorted(built):
        own = packages.of(rel)
        public.update((t, t) for t in sorted(files.get(rel, ())) if packages.of(t) != own)
    todo = sorted(public)
    while todo:
        header = todo.pop()
        for target in sorted(files.get(header, ())):
            if packages.of(target) == packages.of(header) and not is_test(target) and target not in public:
                public[target] = public[header]
                todo.append(target)
    found = []
    for header in sorted(public):
        libraries = owner.get(packages.of(header), set())
        if len(libraries) != 1:
            continue
        (library,) = libraries
        reached = reach(lines[library][0])
        for other in sorted(uses.get(header, ())):
            wanted = owner.get(other, set())
            if wanted and not wanted & reached:
                found.append((f"sellbox::{library}", header, public[header], other, sorted(wanted)))
    return found


def private_includes(packages, files):
    """(file, header) where a file includes a header in another package's
    internal/ folder."""
    found = []
    for rel in sorted(files):
        own = packages.of(rel)
        for target in sorted(files[rel]):
            other = packages.of(target)
            if other != own and target.startswith(f"src/{other}/internal/"):
                found.append((rel, target))
    return found


def upward_links(packages, graph):
    found = []
    for name, dep in link_deps(packages):
        own, other = target_package(name, packages), target_package(dep, packages)
        if own is None or other is None or own == other:
            continue
        graph.setdefault(own, set()).add(other)
        if packages.layer(other) < packages.layer(own):
            found.append((f"sellbox::{name}", f"sellbox::{dep}", own, other))
    return found


def family_crossings(packages, graph):
    """(family, package) where a command family uses another family or the
    root: packages of one layer may use each other, but not these."""
    def family(name):
        return name.startswith("app/") and name not in packages.layers
    return sorted((own, other) for own, others in graph.items() if family(own)
                  for other in others if family(other) or other == "app")


def cycles(graph):
    """The strongly connected sets of more than one package (Tarjan)."""
    index, low, stack, on_stack, found = {}, {}, [], set(), []

    def visit(v):
        index[v] = low[v] = len(index)
        stack.append(v)
        on_stack.add(v)
        for w in sorted(graph.get(v, ())):
            if w not in index:
                visit(w)
                low[v] = min(low[v], low[w])
            elif w in on_stack:
                low[v] = min(low[v], index[w])
        if low[v] == index[v]:
            part = set()
            while True:
                w = stack.pop()
                on_stack.discard(w)
                part.add(w)
                if w == v:
                    break
            if len(part) > 1:
                found.append(frozenset(part))

    sys.setrecursionlimit(max(1000, 10 * len(graph)))
    for v in sorted(graph):
        if v not in index:
            visit(v)
    return found


def main():
    packages = Packages(read_layers(ROOT / "ARCHITECTURE.md"))
    include_graph, link_graph, folders, uses, files, lines, tests = {}, {}, {}, {}, {}, {}, {}
    includes, unplaced = upward_includes(packages, include_graph, folders, uses, files)
    links = upward_links(packages, link_graph)
    link_deps(packages, lines, tests)
    count = "--count" in sys.argv[1:]
    failed = False
    if unplaced:
        failed = True
        for folder in sorted(unplaced):
            print(f"check_layers: {folder} is in no layer of ARCHITECTURE.md")
    new = []
    used = set()
    for rel, header, own, other in includes:
        allowed = f"{rel} -> {header}" in ALLOWED
        used.add(f"{rel} -> {header}")
        if count or not allowed:
            print(f"{'allowed' if allowed else 'upward'}: {rel} ({own}) includes {header} ({other})")
        if not allowed:
            new.append(rel)
    for name, dep, own, other in links:
        allowed = f"{name} -> {dep}" in ALLOWED
        used.add(f"{name} -> {dep}")
        if count or not allowed:
            print(f"{'allowed' if allowed else 'upward'}: {name} ({own}) links {dep} ({other})")
        if not allowed:
            new.append(name)
    for line in sorted(ALLOWED - used):
        # A mended arrow leaves the list, so that it cannot come back unseen.
        failed = True
        print(f"check_layers: allowed arrow no longer found, remove it from the allowlist: {line}")
    for kind, graph in (("include", include_graph), ("link", link_graph)):
        for own, other in family_crossings(packages, graph):
            failed = True
            print(f"check_layers: the command family {own} {kind}s {other}: a family uses the frame and the "
                  "layers below, never another family or the root")
        for part in cycles(graph):
            if kind == "include" and part in ALLOWED_CYCLES:
                continue
            failed = True
            print(f"check_layers: the packages {', '.join(sorted(part))} {kind} each other in a circle")
    pairs = two_way_folders(folders)
    for package, a, b, there, back in pairs:
        failed = True
        print(f"check_layers: the sub-folders {a} and {b} of {package} include each other: {there[0]}, and "
              f"{back[0]}; what both use moves to a lower folder (shared/) or to the package's top")
    for rel, target in private_includes(packages, files):
        failed = True
        print(f"check_layers: {rel} includes {target}, a private header of {packages.of(target)}: what other "
              "packages use sits outside internal/")
    for library, rel, other, wanted in uncovered_includes(packages, uses, lines, tests):
        failed = True
        where = ("its DEPS (a family's TEST_DEPS)" if library.startswith("the test program")
                 else "its DEPS (when its headers include it) or PRIVATE_DEPS")
        print(f"check_layers: {rel} includes {other}, which the link line of {library} does not reach: "
              f"name sellbox::{wanted[0]} in {where}, or link a library whose DEPS hold it")
    heavy, stale = heavy_header_includes(files)
    for rel, header in heavy:
        failed = True
        print(f"check_layers: the header {rel} includes <{header}>: headers include <nlohmann/json_fwd.hpp> and "
              "leave the full JSON, RE2, libcurl and Boost headers to their sources (or, where the header needs "
              "the complete type, it is named with its reason in HEAVY_ALLOWED)")
    for rel in stale:
        failed = True
        print(f"check_layers: {rel} no longer includes a full library header: remove it from HEAVY_ALLOWED")
    for library, header, through, other, wanted in uncovered_headers(packages, uses, files, lines):
        failed = True
        reached = "a header other packages include" if header == through else f"a header {through} includes"
        print(f"check_layers: {header}, {reached}, includes {other}, which the DEPS of {library} do not "
              f"reach, and a consumer of the header links only those: name sellbox::{wanted[0]} in its DEPS, "
              "not PRIVATE_DEPS, or, where the header needs less, move the include into the source (a forward "
              "declaration in the header)")
    if count:
        print(f"{len(includes)} upward includes, {len(links)} upward link dependencies")
        for package in sorted(folders):
            n = sum(1 for p in pairs if p[0] == package)
            if n:
                print(f"{package}: {n} two-way sub-folder pairs")
        print(f"{len(pairs)} two-way sub-folder pairs in all")
    if new:
        print("check_layers: a package uses a higher layer (see ARCHITECTURE.md): the lower package declares "
              "the interface it needs and the higher one registers it, or the facility moves down")
    return 1 if failed or new else 0


if __name__ == "__main__":
    sys.exit(main())
