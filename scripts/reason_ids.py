#!/usr/bin/python3
"""Names the reason ids the program puts on its errors through constants: one
`reasons.hpp` per package, and `errors/reasons.hpp` for the ids more than one
package uses. Rewrites the literal sites outside tests to the constants and
(re)writes the headers; the wire text stays byte for byte what it was.

    scripts/reason_ids.py            rewrite the tree
    scripts/reason_ids.py --dry-run  print what it would change, touch nothing
    scripts/reason_ids.py --count    print the literal figures and stop

A reason id is one the registry (errors/registry.cpp) registers or one a
`WithReason("…")` names. A literal of it is rewritten where it is an argument
of WithReason, or, for an id with an underscore, wherever else it stands
except as a JSON key, a map key in brackets or a flag name (generic words such
as "timeout" are flag names and statuses too). An id with a single site stays
a literal: a constant would be a second place to read for it. Tests, test
supports and the registry's own tables keep their literals: they pin the wire
value. Rerunning on a rewritten tree only picks up new literal sites.
"""

import collections
import pathlib
import re
import sys

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent))
import check_layers  # noqa: E402

ROOT = check_layers.ROOT
SRC = ROOT / "src"
SHARED_PKG = "errors"
SHARED_HEADER = "errors/reasons.hpp"

# The tables of every reason live in the errors package: the registration
# lists and the display texts. They are the catalogue of wire values, like the
# tests, and keep literals.
CATALOGUE = {"src/errors/registry.cpp", "src/errors/display.cpp"}


# Ids that are also subreasons, statuses or field names elsewhere: only their
# WithReason sites are rewritten.
AMBIGUOUS = {"not_found", "no_data", "upstream_error", "coverage_missing", "auth_failed", "rate_limit",
             "rate_limited", "quota_or_limit", "permission_denied", "unknown_tool", "empty_result"}

ID = re.compile(r"^[a-z][a-z0-9]*(?:_[a-z0-9]+)*$")
LITERAL_OK = re.compile(r"[a-z0-9_]+")


def is_test_file(path):
    name = path.name
    return "test" in name or "fixture" in name


_FOLDERS = None


def header_rel(pkg, name="reasons.hpp"):
    """Where a package's header of `name` sits: at its top, or, in a package
    whose sub-folders include each other one way and whose top includes a
    sub-folder, in shared/ (a folder every other may include)."""
    global _FOLDERS
    if pkg not in check_layers.ONE_WAY:
        return f"{pkg}/{name}"
    for rel in (f"{pkg}/{name}", f"{pkg}/shared/{name}"):
        if (SRC / rel).exists():
            return rel
    if _FOLDERS is None:
        _FOLDERS = {}
        packages = check_layers.Packages(check_layers.read_layers(ROOT / "ARCHITECTURE.md"))
        check_layers.upward_includes(packages, {}, _FOLDERS)
    top_includes_below = any(a == "." for a, _ in _FOLDERS.get(pkg, {}))
    return f"{pkg}/shared/{name}" if top_includes_below else f"{pkg}/{name}"


def pkg_namespace(pkg):
    return ["sellbox"] + pkg.split("/")


# --- lexing -----------------------------------------------------------------

Token = collections.namedtuple("Token", "kind start end text")  # kind: str, ns_open, open, close


def lex(text):
    """String literals (kind "str", text the raw content between quotes) and
    the braces and namespace openings, skipping comments, character literals,
    raw strings and preprocessor lines."""
    out = []
    i, n = 0, len(text)
    line_start = True
    while i < n:
        c = text[i]
        if c == "\n":
            line_start = True
            i += 1
            continue
        if c in " \t\r":
            i += 1
            continue
        if line_start and c == "#":
            # preprocessor line, with continuations
            while i < n and text[i] != "\n":
                if text[i] == "\\" and i + 1 < n and text[i + 1] == "\n":
                    i += 2
                    continue
                if text.startswith("/*", i):
                    j = text.find("*/", i + 2)
                    i = n if j < 0 else j + 2
                    continue
                i += 1
            continue
        line_start = False
        if text.startswith("//", i):
            j = text.find("\n", i)
            i = n if j < 0 else j
            continue
        if text.startswith("/*", i):
            j = text.find("*/", i + 2)
            i = n if j < 0 else j + 2
            continue
        if c == "R" and i + 1 < n and text[i + 1] == '"' and not (i > 0 and (text[i - 1].isalnum() or text[i - 1] == "_")) \
                or (c in "uUL8" and re.match(r'(?:u8|u|U|L)R"', text[i:i + 4]) and not (i > 0 and (text[i - 1].isalnum() or text[i - 1] == "_"))):
            q = text.index('"', i)
            k = text.index("(", q)
            delim = text[q + 1:k]
            end = text.index(")" + delim + '"', k)
            i = end + len(delim) + 2
            out.append(Token("raw", q, i, None))
            continue
        if c == '"':
            j = i + 1
            while j < n and text[j] != '"':
                j += 2 if text[j] == "\\" else 1
            prefixed = i > 0 and (text[i - 1].isalnum() or text[i - 1] == "_")
            out.append(Token("rawprefixed" if prefixed else "str", i, j + 1, text[i + 1:j]))
            i = j + 1
            continue
        if c == "'":
            if i > 0 and text[i - 1].isalnum() and i + 1 < n and text[i + 1].isalnum() and not text[i - 1].isalpha():
                i += 1  # digit separator
                continue
            j = i + 1
            while j < n and text[j] != "'":
                j += 2 if text[j] == "\\" else 1
            i = j + 1
            continue
        if c == "{":
            m = re.search(r"(?:^|[;{}\s])(inline\s+)?namespace\s*([\w:]*)\s*$", text[max(0, i - 200):i])
            if m:
                out.append(Token("ns_open", i, i + 1, m.group(2)))
            else:
                out.append(Token("open", i, i + 1, None))
            i += 1
            continue
        if c == "}":
            out.append(Token("close", i, i + 1, None))
            i += 1
            continue
        if c.isalpha() or c == "_":
            j = i
            while j < n and (text[j].isalnum() or text[j] == "_"):
                j += 1
            i = j
            continue
        i += 1
    return out


def literal_sites(text):
    """(start, end, content, namespace list) of each plain string literal that
    stands alone (not part of a concatenation)."""
    toks = lex(text)
    stack = []
    sites = []
    for idx, t in enumerate(toks):
        if t.kind == "ns_open":
            stack.append(("ns", t.text))
        elif t.kind == "open":
            stack.append(("block", None))
        elif t.kind == "close":
            if stack:
                stack.pop()
        elif t.kind == "str":
            prev_t = toks[idx - 1] if idx else None
            next_t = toks[idx + 1] if idx + 1 < len(toks) else None
            between_prev = text[prev_t.end:t.start] if prev_t else "x"
            between_next = text[t.end:next_t.start] if next_t else "x"
            if prev_t and prev_t.kind in ("str", "raw", "rawprefixed") and not between_prev.strip():
                continue
            if next_t and next_t.kind in ("str", "raw", "rawprefixed") and not between_next.strip():
                continue
            ns = []
            for kind, name in stack:
                if kind == "ns" and name:
                    ns.extend(name.split("::"))
            sites.append((t.start, t.end, t.text, ns))
    return sites


# --- positions ---------------------------------------------------------------

WITH_REASON = re.compile(r"WithReason\(\s*$")
# Before the literal: a JSON or map key, a JSON member test, a flag lookup.
KEY_BEFORE = re.compile(r"(\[\s*|\b(?:contains|value|at|count|erase|Lookup|Changed|GetString|GetBool|GetInt|"
                        r"MarkHidden|MarkDeprecated|find)\(\s*)$")
FLAG_CALL = re.compile(r"\b\w*Var(?:P)?\(\s*&?[^;(){}]*,\s*$")
# A JSON object written as an initializer list: {"key", value}.
JSON_PAIR_AFTER = re.compile(r"^\s*,\s*(?:json|nlohmann|ordered_json|Value|true|false|\d)")


def reason_position(text, start, end, rid, with_reason_only):
    before = text[max(0, start - 160):start]
    if WITH_REASON.search(before):
        return True
    if with_reason_only:
        return False
    if KEY_BEFORE.search(before) or FLAG_CALL.search(before):
        return False
    after = text[end:end + 40]
    if after.lstrip().startswith(":") and not after.lstrip().startswith("::"):
        return False  # a key of a designated or ternary; leave it
    return True


# --- reading the tree ----------------------------------------------------------

def registered_ids():
    """The ids of the registration lists: {layer, phase, exit, legacy, {ids}}."""
    text = (SRC / "errors/registry.cpp").read_text(encoding="utf-8")
    ids = set()
    for m in re.finditer(r'\{\s*"[^"]*",\s*"[^"]*",\s*\d+,\s*(?:true|false),\s*\{(.*?)\}\s*\}', text, re.S):
        ids |= {s for s in re.findall(r'"([^"]*)"', m.group(1)) if ID.match(s)}
    return ids


def with_reason_ids(files):
    ids = set()
    for path in files:
        text = path.read_text(encoding="utf-8", errors="surrogateescape")
        for m in re.finditer(r'WithReason\(\s*"([^"\\]*)"', text):
            if ID.match(m.group(1)):
                ids.add(m.group(1))
    return ids


CONST_DEF = re.compile(r'inline constexpr char (k\w+)\[\] = "([^"]*)";')
USING_DEF = re.compile(r"using errors::reasons::(k\w+);")
# How a package header reaches the shared ids: one directive, not a list of
# names that would repeat across the headers.
USING_SHARED = "using namespace ::sellbox::errors::reasons;"


def read_header(path):
    """{id: constant} an existing reasons header defines, and the shared
    constants it re-exports."""
    if not path.exists():
        return {}, set()
    text = path.read_text(encoding="utf-8")
    used = set(USING_DEF.findall(text)) | ({"*"} if USING_SHARED in text else set())
    return {v: k for k, v in CONST_DEF.findall(text)}, used


def constant_name(rid):
    return "k" + "".join(part[:1].upper() + part[1:] for part in rid.split("_"))


def qualify(site_ns, target_ns):
    """The shortest name of namespace target_ns from code in site_ns."""
    common = 0
    while common < min(len(site_ns), len(target_ns)) and site_ns[common] == target_ns[common]:
        common += 1
    rest = target_ns[common:]
    if common == 0:
        return "::".join(target_ns)
    return "::".join(rest)


def source_files():
    files = []
    for top in ("src", "cmd"):
        for path in sorted((ROOT / top).rglob("*")):
            if path.suffix in (".cpp", ".hpp") and path.is_file():
                files.append(path)
    return files


def main(argv):
    dry = "--dry-run" in argv
    count_only = "--count" in argv
    layers = check_layers.read_layers(ROOT / "ARCHITECTURE.md")
    packages = check_layers.Packages(layers)
    files = source_files()
    ids = registered_ids() | with_reason_ids([p for p in files if not is_test_file(p)])
    generic = {rid for rid in ids if "_" not in rid} | AMBIGUOUS

    work = [p for p in files if not is_test_file(p)
            and str(p.relative_to(ROOT)) not in CATALOGUE and p.name != "reasons.hpp"]

    if count_only:
        wr = collections.Counter()
        allsites = collections.Counter()
        for path in work:
            text = path.read_text(encoding="utf-8", errors="surrogateescape")
            for m in re.finditer(r'WithReason\(\s*"([^"\\]*)"', text):
                wr[m.group(1)] += 1
            for s, e, lit, ns in literal_sites(text):
                if lit in ids and reason_position(text, s, e, lit, lit in generic):
                    allsites[lit] += 1
        print(f"WithReason literal sites outside tests: {sum(wr.values())} ({len(wr)} distinct)")
        print(f"reason-id literal sites outside tests: {sum(allsites.values())} ({len(allsites)} distinct)")
        print(f'"invalid_parameter_value" literal sites outside tests: {allsites["invalid_parameter_value"]}')
        return 0

    # Pass 1: every candidate site, by package.
    sites = []  # (path, pkg, start, end, rid, ns)
    for path in work:
        rel = str(path.relative_to(ROOT))
        pkg = packages.of(rel)
        if pkg is None or pkg.startswith("cmd"):
            continue
        text = path.read_text(encoding="utf-8", errors="surrogateescape")
        for s, e, lit, ns in literal_sites(text):
            if lit in ids and reason_position(text, s, e, lit, lit in generic):
                sites.append((path, pkg, s, e, lit, ns))

    shared_path = SRC / SHARED_HEADER
    shared, _ = read_header(shared_path)  # id -> constant
    own = {}   # pkg -> {id: constant}
    uses = collections.defaultdict(set)  # pkg -> shared constants re-exported
    for hdr in SRC.rglob("*.hpp"):
        if hdr.name != "reasons.hpp" or hdr == shared_path:
            continue
        pkg = packages.of(str(hdr.relative_to(ROOT)))
        if pkg is None or header_rel(pkg) != str(hdr.relative_to(SRC)):
            continue
        defs, used = read_header(hdr)
        own[pkg] = defs
        uses[pkg] |= used

    by_id_pkgs = collections.defaultdict(set)
    by_id_count = collections.Counter()
    for _, pkg, _, _, rid, _ in sites:
        by_id_pkgs[rid].add(pkg)
        by_id_count[rid] += 1
    for pkg, defs in own.items():
        for rid in defs:
            by_id_pkgs[rid].add(pkg)
            by_id_count[rid] += 2  # already a constant: keep it one
    for rid in shared:
        by_id_count[rid] += 2

    # An id in two packages moves to the shared header.
    for rid, pkgs in by_id_pkgs.items():
        if by_id_count[rid] < 2:
            continue
        if len(pkgs - {SHARED_PKG}) > 1 or SHARED_PKG in pkgs or rid in shared:
            shared.setdefault(rid, constant_name(rid))
    for pkg, defs in own.items():
        for rid in list(defs):
            if rid in shared:
                uses[pkg].add(shared[rid])
                del defs[rid]

    edits = collections.defaultdict(list)  # path -> [(start, end, replacement)]
    includes = collections.defaultdict(set)
    for path, pkg, s, e, rid, ns in sites:
        if by_id_count[rid] < 2:
            continue
        if pkg == SHARED_PKG:
            name = shared[rid]
            target = ["sellbox", "errors", "reasons"]
        elif rid in shared:
            name = shared[rid]
            uses[pkg].add(name)
            target = pkg_namespace(pkg) + ["reasons"]
        else:
            name = own.setdefault(pkg, {}).setdefault(rid, constant_name(rid))
            target = pkg_namespace(pkg) + ["reasons"]
        repl = qualify(ns, target) + "::" + name
        edits[path].append((s, e, repl))
        includes[path].add(SHARED_HEADER if pkg == SHARED_PKG else header_rel(pkg))

    # Headers.
    headers = {}
    if shared:
        headers[shared_path] = shared_header_text(shared)
    for pkg in sorted(set(own) | set(uses)):
        if not own.get(pkg) and not uses.get(pkg):
            continue
        headers[SRC / header_rel(pkg)] = package_header_text(pkg, own.get(pkg, {}), uses.get(pkg, set()))

    n_sites = sum(len(v) for v in edits.values())
    print(f"rewrite {n_sites} literal sites in {len(edits)} files; "
          f"{len(shared)} shared ids, {sum(len(v) for v in own.values())} package ids in "
          f"{len(headers) - (1 if shared else 0)} package headers")
    if dry:
        for path, es in sorted(edits.items()):
            text = path.read_text(encoding="utf-8", errors="surrogateescape")
            for s, e, repl in es:
                ls = text.rfind("\n", 0, s) + 1
                le = text.find("\n", e)
                print(f"{path.relative_to(ROOT)}: {text[ls:le].strip()}  ->  {repl}")
        return 0

    for path, text in headers.items():
        path.parent.mkdir(parents=True, exist_ok=True)
        path.write_text(text, encoding="utf-8")
    for path, es in edits.items():
        text = path.read_text(encoding="utf-8", errors="surrogateescape")
        for s, e, repl in sorted(es, reverse=True):
            text = text[:s] + repl + text[e:]
        for inc in sorted(includes[path]):
            text = add_include(text, inc)
        path.write_text(text, encoding="utf-8", errors="surrogateescape")
    return 0


def shared_header_text(shared):
    lines = [
        "// The reason ids more than one package puts on its errors: one spelling",
        "// each, the wire value agents match on. A package's own ids, and the shared",
        "// ones it uses, are named in its reasons.hpp.",
        "#pragma once",
        "",
        "namespace sellbox::errors::reasons {",
        "",
    ]
    for rid, name in sorted(shared.items(), key=lambda kv: kv[1]):
        lines.append(f'inline constexpr char {name}[] = "{rid}";')
    lines += ["", "}  // namespace sellbox::errors::reasons", ""]
    return "\n".join(lines)


def package_header_text(pkg, defs, used):
    ns = "::".join(pkg_namespace(pkg) + ["reasons"])
    comment = [f"// The reason ids {pkg} puts on its errors, one spelling each: the wire",
               "// values agents match on. The ids other packages use too are defined in",
               "// errors/reasons.hpp and reached through here."]
    lines = comment + ["#pragma once", ""]
    if used:
        lines += [f'#include "{SHARED_HEADER}"', ""]
    lines += [f"namespace {ns} {{", ""]
    if used:
        lines.append(USING_SHARED)
        if defs:
            lines.append("")
    for rid, name in sorted(defs.items(), key=lambda kv: kv[1]):
        lines.append(f'inline constexpr char {name}[] = "{rid}";')
    lines += ["", f"}}  // namespace {ns}", ""]
    return "\n".join(lines)


INCLUDE_LINE = re.compile(r'^#include "([^"]+)"\s*$', re.M)


def add_include(text, inc):
    """`text` with `#include "inc"` in sorted place among its last block of
    quoted includes (or after its includes, or its #pragma once)."""
    if re.search(r'^#include "' + re.escape(inc) + '"', text, re.M):
        return text
    quoted = list(INCLUDE_LINE.finditer(text))
    line = f'#include "{inc}"\n'
    if quoted:
        # The last block of quoted includes, in sorted place.
        blocks = [[quoted[0]]]
        for m in quoted[1:]:
            gap = text[blocks[-1][-1].end():m.start()]
            if gap.count("\n") > 1 or gap.strip():
                blocks.append([m])
            else:
                blocks[-1].append(m)
        block = blocks[-1]
        for m in block:
            if m.group(1) > inc:
                return text[:m.start()] + line + text[m.start():]
        end = block[-1].end() + 1
        return text[:end] + line + text[end:]
    anyinc = list(re.finditer(r"^#include [<\"].*$", text, re.M))
    if anyinc:
        end = anyinc[-1].end() + 1
        return text[:end] + "\n" + line + text[end:]
    m = re.search(r"^#pragma once\s*$", text, re.M)
    end = m.end() + 1 if m else 0
    return text[:end] + "\n" + line + text[end:]


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
