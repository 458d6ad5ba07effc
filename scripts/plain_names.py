#!/usr/bin/python3
"""Drops a package's name from the front of the types, functions and
constants the package defines (`rfq::RfqPreparedTarget` -> `rfq::PreparedTarget`,
`rfqAnyString` -> `anyString`, `kRfqLimit` -> `kLimit`), rewriting every use of
each name across the C++ sources (src, cmd, tests, fuzz, bench). The sources
are tokenized: string and character literals (raw strings among them) are
never touched; names in comments follow the rename.

A rename is refused when its plain name is already an identifier in the
package or in a file that uses the old name, when two names would meet in one
plain name, or when the name is also read as a data member; the refusal is
printed, and a more telling name can be given in HAND_NAMES below or with
--name OLD=NEW. Running it again changes nothing.

    scripts/plain_names.py PACKAGE_DIR [--prefix rfq] [--name OLD=NEW ...] [--dry-run]
"""

import argparse
import pathlib
import re
import sys

ROOT = pathlib.Path(__file__).resolve().parents[1]
TOPS = ("src", "cmd", "tests", "fuzz", "bench")
SUFFIXES = {".cpp", ".cc", ".hpp", ".h", ".inc"}

# Names picked by hand where the plain name would clash, by package folder.
HAND_NAMES = {
    "src/app/rfq": {
        "RfqBuyerFilterTotals": "BuyerFilterCounts",  # the validation's field is BuyerFilterTotals
        "RfqSource": "SearchSource",  # Source is a field of the input file's reading
        "RfqTarget": "TargetEntry",  # Target is a lookup's prepared target
        "rfqIntField": "lenientIntField",  # intField is the strict reader beside it
        "rfqReportInput": "reportInputJSON",  # reportInput is what callers keep it in
        "rfqValidationJSON": "validationAsJSON",  # likewise validationJSON
    },
    "src/app/market": {
        "marketGet": "valueAt",  # get is the JSON library's
        "marketRound": "roundTo",  # round is the C library's
        "marketScore": "computeScore",  # score is what callers keep it in
        "marketString": "anyString",  # string is std::string
    },
    "src/app/competitor": {
        # MonitorCollector is the interface it implements.
        "CompetitorMonitorCollector": "LiveMonitorCollector",
        # The monitor's collector keeps a kShopProductTool of its own.
        "kCompetitorShopProductTool": "kShopProductToolName",
        # kVeltrixDomain is the domain itself; this is the pattern matching it.
        "kCompetitorVeltrixDomain": "kVeltrixHostPattern",
        # The store's receipts name their own kWorkflowAgentSelectionInputFile.
        "kCompetitorWorkflowAgentSelectionInputFile": "kAgentSelectionInputFile",
    },
    "src/app/chatanalysis": {
        "ChatAnalysisClock": "NowFunc",  # Clock is the system clock's alias beside it
        "chatAnalysisBuyerKey": "conversationBuyerKey",  # buyerKey is an option's reading
        "chatAnalysisFilterDir": "filterDirFor",  # filterDir is the folder a lock takes
        "chatAnalysisManifestStatus": "manifestStatusOf",  # manifestStatus is what callers keep it in
    },
    "src/app/businessdata": {
        "BusinessDataBrief": "ReportBrief",  # Brief is the collected query's field
        "businessDataCompiled": "compiledPattern",  # compiled is a compiled query
        "businessDataNow": "nowFrom",  # now is every caller's time point
        "businessDataPlanNamespace": "namespaceOfPlan",  # planNamespace is a test table's column
    },
    "src/app/hotproduct": {
        "HotProductCoverage": "DeliveryCoverage",  # Coverage is the manifest's field
        "hotProductPlan": "DeliveryPlan",  # a type, though spelt in lower case; plan is its values' name
    },
    "src/app/analysisbrief": {
        "analysisBriefFormatBrief": "formatBriefSlot",  # formatBrief is the formatter it holds
        "analysisBriefMissingFieldCounts": "countMissingFields",  # missingFieldCounts is the rows' field
    },
    "src/app/docs": {
        "DocsFile": "IntakeFile",  # File is a flag's value; this is the intake's result
        "docsDisplayFile": "displayFileOf",  # displayFile is what callers keep it in
    },
    "src/app/site": {
        "siteCommand": "newSubcommand",  # command is a reply's field
        "siteRun": "runTellingFailures",  # run is the function it wraps
    },
    "src/app/logistics": {
        "LogisticsStateDir": "StateFiles",  # StateDir is the option naming the folder
        "logisticsArgs": "toolArgs",  # args is what callers keep it in
        "logisticsCatalog": "oneToolCatalog",  # catalog is the loaded catalog's field
        "logisticsConversationID": "conversationIDOf",  # conversationID is the run's field
    },
    "src/app/productedit": {
        "productEditComponents": "componentNames",  # components is the request's list it checks
    },
    "src/app/ulvoqmv": {
        "UlvoQMVPathValidator": "NoSymlinkPathValidator",  # PathValidator is the interface it implements
    },
    "src/render": {
        "RenderInput": "ReportInput",  # Input is a command's own reading of its flags
        "RenderOutput": "ReportOutput",  # the pair to ReportInput, what Report gives back
        "renderTable": "tableHTML",  # table is the block the renderer is collecting
    },
    "src/recovery": {
        # Each plain name is the field of an event that holds one.
        "RecoveryContext": "FailureContext",
        "RecoveryPlan": "ActionPlan",
        "RecoveryBundle": "AnalysisBundle",  # the command calls it the analysis bundle
        "RecoveryExecution": "ExecutionDetails",  # what the execution file tells
        "RecoveryAttempt": "ActionAttempt",  # Attempt is the execution file's count of tries
        "RecoveryRecord": "EventRecord",  # Record is the codec's record table
    },
    "src/validate": {
        "ValidateParams": "ParamsAgainstSchema",  # Params is a call's field
    },
    "src/binaryhealth": {
        "BinaryHealthTest": "HealthCheckTest",  # Test is the test library's base
    },
    "src/preflight": {
        "preflightChecks": "checksFor",  # checks is what the caller keeps it in
    },
    "src/writeclaim": {
        "WriteClaimTest": "ClaimTest",  # Test is the test library's base
    },
    "src/transport/stdio": {
        "StdioText": "TextOrNull",  # Text is an error's reading
    },
}

KEYWORDS = {
    "alignas", "alignof", "and", "asm", "auto", "bool", "break", "case", "catch", "char", "class", "co_await",
    "co_return", "co_yield", "concept", "const", "consteval", "constexpr", "constinit", "const_cast", "continue",
    "decltype", "default", "delete", "do", "double", "dynamic_cast", "else", "enum", "explicit", "export",
    "extern", "false", "float", "for", "friend", "goto", "if", "inline", "int", "long", "mutable", "namespace",
    "new", "noexcept", "not", "nullptr", "operator", "or", "private", "protected", "public", "register",
    "reinterpret_cast", "requires", "return", "short", "signed", "sizeof", "static", "static_assert",
    "static_cast", "struct", "switch", "template", "this", "thread_local", "throw", "true", "try", "typedef",
    "typeid", "typename", "union", "unsigned", "using", "virtual", "void", "volatile", "while", "final",
    "override", "main",
}

# One token of C++: comments, literals (with their prefixes and raw strings),
# numbers (digit separators included), names, punctuation, blanks.
TOKEN = re.compile(
    r"""(?P<comment>//[^\n]*|/\*.*?\*/)
      | (?P<raw>(?:u8|u|U|L)?R"(?P<delim>[^()\\\s]{0,16})\(.*?\)(?P=delim)")
      | (?P<string>(?:u8|u|U|L)?"(?:\\.|[^"\\\n])*")
      | (?P<char>(?:u8|u|U|L)?'(?:\\.|[^'\\\n])*')
      | (?P<number>\.?[0-9](?:[eEpP][+-]|'[0-9A-Za-z_]|[0-9A-Za-z_.])*)
      | (?P<name>[A-Za-z_]\w*)
      | (?P<space>\s+)
      | (?P<punct>::|->|<=>|&&|\|\||<<=|>>=|[-+*/%&|^!=<>]=|\+\+|--|<<|.)""",
    re.S | re.X,
)
WORD = re.compile(r"[A-Za-z_]\w*")


def tokenize(text):
    """(kind, text) for each token; the texts joined give `text` back."""
    tokens, pos = [], 0
    while pos < len(text):
        m = TOKEN.match(text, pos)
        kind = m.lastgroup if m.lastgroup != "delim" else "raw"
        if m.group("raw") is not None:
            kind = "raw"
        tokens.append((kind, m.group(0)))
        pos = m.end()
    return tokens


def code(tokens, directives=True):
    """The tokens that are code: no blanks or comments, and without
    `directives` no preprocessor lines either."""
    out, line_start, in_directive = [], True, False
    for k, t in tokens:
        if k == "space" or k == "comment":
            if "\n" in t and in_directive and not (out and out[-1][1] == "\\"):
                in_directive = False
            if "\n" in t:
                line_start = True
            continue
        if line_start and t == "#":
            in_directive = True
        line_start = False
        if directives or not in_directive:
            out.append((k, t))
    return out


def definitions(tokens):
    """{name: kinds} of the types, functions and constants defined or
    declared in one file, kinds among "type", "function", "constant",
    "member-function"."""
    toks = code(tokens, directives=False)
    found = {}
    stack = []  # "ns", "class", "enum" or "block" for each open brace
    statement = []  # code tokens since the last ; { or } at this level
    paren = 0

    def add(name, kind):
        found.setdefault(name, set()).add(kind)

    def scope():
        return stack[-1] if stack else "ns"

    for i, (kind, tok) in enumerate(toks):
        nxt = toks[i + 1][1] if i + 1 < len(toks) else ""
        prev = toks[i - 1][1] if i > 0 else ""
        if kind == "name":
            if prev in ("struct", "class", "union", "enum") or (
                    prev in ("class", "struct") and i > 1 and toks[i - 2][1] == "enum"):
                # A bare `struct Name;` declares a type defined elsewhere,
                # maybe another package's.
                if nxt in ("{", ":", "final") and tok not in KEYWORDS and prev != "enum" or (
                        prev == "enum" and nxt in ("{", ":")):
                    add(tok, "type")
            elif prev == "using" and nxt == "=" and paren == 0:
                add(tok, "type")
            elif (nxt == "(" and paren == 0 and scope() in ("ns", "class") and tok not in KEYWORDS
                  and statement and "=" not in statement
                  and (toks[i - 1][0] == "name" or prev in (">", "*", "&", "&&", "::", "~"))
                  and prev not in ("return", "new", "delete", "throw", "case", "else", "operator")):
                if prev == "~":
                    pass
                else:
                    add(tok, "member-function" if scope() == "class" else "function")
            elif (tok.startswith("k") and scope() in ("ns", "class", "enum") and paren == 0
                  and nxt in ("=", "{", "[", ";", ",", "}")
                  and statement[:1] != ["using"]):  # `using other::kName;` brings in another's
                add(tok, "constant")
        if tok == "(":
            paren += 1
        elif tok == ")":
            paren = max(0, paren - 1)
        elif tok == "{":
            head = [t for t in statement if t not in ("inline", "export")]
            if head[:1] == ["namespace"] or head[:1] == ["extern"]:
                stack.append("ns")
            elif "enum" in head and "=" not in head and "(" not in head:
                stack.append("enum")
            elif any(t in ("struct", "class", "union") for t in head) and "=" not in head and "(" not in head[
                    head.index(next(t for t in head if t in ("struct", "class", "union"))):]:
                stack.append("class")
            else:
                stack.append("block")
            statement = []
            paren = 0
            continue
        elif tok == "}":
            if stack:
                stack.pop()
            statement = []
            continue
        elif tok == ";" and paren == 0:
            statement = []
            continue
        statement.append(tok)
    return found


def plain(name, prefix):
    """The name without the package's name in front, in the case style of
    its kind, or None when the name does not begin with the package's name."""
    lead = ""
    body = name
    m = re.match(r"k(?=[A-Z])", name)
    if m and body[1:].lower().startswith(prefix.lower()):
        lead, body = "k", name[1:]
    if not body.lower().startswith(prefix.lower()):
        return None
    rest = body[len(prefix):]
    if not rest or not (rest[0].isupper() or rest[0] == "_"):
        return None
    rest = rest.lstrip("_")
    if not rest or not (rest[0].isalpha()):
        return None
    # `rfqRFQDetail` names the package twice.
    again = plain(rest[0].lower() + rest[1:] if body[0].islower() else rest, prefix)
    if again:
        return lead + again[0].upper() + again[1:] if lead else again
    if lead or body[0].isupper():
        return lead + rest[0].upper() + rest[1:]
    # A function's lower camel case: lower the leading capitals, all but the
    # last of a run that goes on in lower case (`URLFor` -> `urlFor`).
    run = re.match(r"[A-Z]+", rest).group(0) if rest[0].isupper() else ""
    if len(run) > 1 and len(run) < len(rest) and rest[len(run)].islower():
        run = run[:-1]
    if not run:
        return rest
    return run.lower() + rest[len(run):]


def home(path):
    """The package folder a source belongs to: src/app/NAME, src/NAME, or its top folder."""
    parts = path.relative_to(ROOT).parts
    depth = 3 if parts[:2] == ("src", "app") and len(parts) > 3 else 2 if parts[0] == "src" and len(parts) > 2 else 1
    return "/".join(parts[:depth])


def sources():
    for top in TOPS:
        for path in sorted((ROOT / top).rglob("*")):
            if path.suffix in SUFFIXES and path.is_file():
                yield path


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("package", help="the package folder, e.g. src/app/rfq")
    ap.add_argument("--prefix", help="the package's name as the names begin with it (default: the folder's name)")
    ap.add_argument("--name", action="append", default=[], metavar="OLD=NEW", help="a name picked by hand")
    ap.add_argument("--dry-run", action="store_true", help="print the renames, write nothing")
    args = ap.parse_args()

    package = (ROOT / args.package).resolve()
    rel_package = package.relative_to(ROOT).as_posix()
    prefix = args.prefix or package.name
    hand = dict(HAND_NAMES.get(rel_package, {}))
    for pair in args.name:
        old, _, new = pair.partition("=")
        hand[old] = new

    files = {}
    for path in sources():
        text = path.read_text(encoding="utf-8")
        files[path] = (text, tokenize(text))
    inside = [p for p in files if package in p.parents]

    defined, defined_outside = {}, {}
    for path in files:
        for name, kinds in definitions(files[path][1]).items():
            if plain(name, prefix) is None and name not in hand:
                continue
            if path in inside:
                defined.setdefault(name, set()).update(kinds)
            else:
                defined_outside.setdefault(name, set()).add(home(path))

    # Where each name is used as code, and which names each file holds.
    used_in, names_of, member_reads = {}, {}, {}
    for path, (_, tokens) in files.items():
        toks = code(tokens)
        held = set()
        for i, (kind, tok) in enumerate(toks):
            if kind != "name":
                continue
            # A plain test's suite name is no C++ name (a fixture's is: TEST_F).
            if not (i > 1 and toks[i - 1][1] == "(" and toks[i - 2][1] == "TEST"):
                held.add(tok)
            if tok in defined:
                used_in.setdefault(tok, set()).add(path)
                if i > 0 and (toks[i - 1][1] == "." or toks[i - 1][1] == "->" and i > 1 and toks[i - 2][1] != ")"):
                    member_reads.setdefault(tok, set()).add(path)
        names_of[path] = held
    package_names = set().union(*(names_of[p] for p in inside)) if inside else set()

    renames, refusals, local = {}, [], set()
    wanted = {}
    for name in sorted(defined):
        new = hand.get(name) or plain(name, prefix)
        wanted.setdefault(new, []).append(name)
    for new, olds in sorted(wanted.items()):
        for old in olds:
            kinds = defined[old]
            why = None
            users = used_in.get(old, set())
            if old in defined_outside:
                # Another package's own name alike: renamed in this package
                # alone, when no file elsewhere uses this package's one.
                strays = sorted(p.relative_to(ROOT).as_posix() for p in users - set(inside)
                                if home(p) not in defined_outside[old])
                if strays:
                    refusals.append((old, new, f"{old} is also defined outside {rel_package}, and "
                                               f"{', '.join(strays[:3])} may mean either"))
                    continue
                local.add(old)
                users = users & set(inside)
            if len(olds) > 1:
                why = f"{', '.join(olds)} would all become {new}"
            elif new in KEYWORDS:
                why = f"{new} is a keyword"
            elif new in package_names or any(new in names_of[p] for p in users):
                where = sorted(p.relative_to(ROOT).as_posix()
                               for p in users | set(inside) if new in names_of[p])
                why = f"{new} is already a name in {', '.join(where[:3])}{' ...' if len(where) > 3 else ''}"
            elif old in member_reads and "member-function" not in kinds:
                where = sorted(p.relative_to(ROOT).as_posix() for p in member_reads[old])
                why = f"{old} is also read as a data member in {', '.join(where[:3])}"
            if why:
                refusals.append((old, new, why))
            else:
                renames[old] = new

    changed = 0
    outside_renames = {old: new for old, new in renames.items() if old not in local}
    for path, (text, tokens) in files.items():
        out = []
        renames_here = renames if path in inside else outside_renames
        for kind, tok in tokens:
            if kind == "name":
                tok = renames_here.get(tok, tok)
            elif kind == "comment":
                tok = WORD.sub(lambda m: renames_here.get(m.group(0), m.group(0)), tok)
            out.append(tok)
        new_text = "".join(out)
        if new_text != text:
            changed += 1
            if not args.dry_run:
                path.write_text(new_text, encoding="utf-8")
    for old, new in sorted(renames.items()):
        print(f"rename {old} -> {new}")
    for old, new, why in refusals:
        print(f"refused {old} -> {new}: {why}; give a name with --name {old}=NEW")
    print(f"plain_names: {rel_package}: {len(renames)} names renamed, {len(refusals)} refused, "
          f"{changed} files {'would change' if args.dry_run else 'changed'}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
