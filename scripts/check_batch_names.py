#!/usr/bin/python3
"""Reads the generated batches of a build tree (BUILD/**/batches/*.cpp) and
fails when two sources of one batch give a file-local name (a name at the top
of an anonymous namespace, or a `static` one at namespace scope) in the same
namespace. Compiled together, such names either clash or, worse, silently
become overloads of each other.

    scripts/check_batch_names.py BUILD_DIR
"""

import pathlib
import re
import sys

ROOT = pathlib.Path(__file__).resolve().parents[1]
TOKEN = re.compile(r'[A-Za-z_]\w*|::|[{}()\[\];=<>,]|"|\'|\S')
# Names that are meant to be overloaded across sources: the field tables are
# looked up by the record type they describe.
OVERLOAD_SETS = {"FieldsOf"}
KEYWORDS = {
    "const", "constexpr", "consteval", "constinit", "inline", "static", "struct", "class", "enum", "union",
    "using", "typedef", "template", "typename", "auto", "void", "bool", "int", "char", "double", "float", "long",
    "unsigned", "signed", "short", "std", "return", "operator", "thread_local", "extern", "noexcept", "final",
    "override", "if", "for", "while", "switch", "sizeof", "decltype", "requires", "namespace", "friend", "virtual",
    "explicit", "mutable", "volatile", "new", "delete", "true", "false", "nullptr", "this", "concept",
}


def strip(text):
    """The source without comments, string and character literals or
    preprocessor lines, which hold no declarations that matter here."""
    text = re.sub(r'R"(\w*)\((.|\n)*?\)\1"', '""', text)
    text = re.sub(r'//[^\n]*|/\*(.|\n)*?\*/', ' ', text)
    text = re.sub(r'"(\\.|[^"\\\n])*"', '""', text)
    text = re.sub(r"'(\\.|[^'\\\n])*'", "''", text)
    return "\n".join("" if line.lstrip().startswith("#") else line for line in text.splitlines())


def local_names(text):
    """(namespace, name) of each file-local name declared in `text`."""
    tokens = TOKEN.findall(strip(text))
    names = set()
    # Each open brace pushes what it opened: a named namespace, the anonymous
    # one, or anything else (a body, a class, an initialiser).
    stack = []
    statement = []
    paren = 0
    i = 0
    while i < len(tokens):
        tok = tokens[i]
        at_namespace_scope = all(kind != "other" for kind, _ in stack)
        if tok == "namespace" and at_namespace_scope and paren == 0:
            j = i + 1
            parts = []
            while j < len(tokens) and tokens[j] not in ("{", ";", "="):
                if tokens[j] != "::" and tokens[j] != "inline":
                    parts.append(tokens[j])
                j += 1
            if j < len(tokens) and tokens[j] == "{":
                stack.append(("anon", None) if not parts else ("named", "::".join(parts)))
                statement = []
                i = j + 1
                continue
        if tok == "(":
            paren += 1
        elif tok == ")":
            paren = max(0, paren - 1)
        if tok == "{":
            if at_namespace_scope and paren == 0:
                record(stack, statement, names)
            stack.append(("other", None))
            statement = []
        elif tok == "}":
            if stack:
                stack.pop()
            statement = []
        elif tok == ";" and paren == 0:
            if at_namespace_scope:
                record(stack, statement, names)
            statement = []
        elif at_namespace_scope:
            statement.append(tok)
        i += 1
    return names


def record(stack, statement, names):
    """Adds the name of a file-local function that a namespace-scope
    declaration gives. Types, variables and aliases are left out: a second
    one of the same name in one batch is a compile error, while a second
    function of the same name quietly becomes an overload."""
    if not statement or statement[0] in ("using", "namespace", "extern", "friend", "typedef", "struct", "class",
                                         "enum", "union", "static_assert"):
        return
    if not (any(kind == "anon" for kind, _ in stack) or "static" in statement[:3]):
        return
    if statement[0] == "template":
        depth = 0
        for index, tok in enumerate(statement):
            depth += tok == "<"
            depth -= tok == ">"
            if index > 0 and depth == 0:
                statement = statement[index + 1:]
                break
    # The name is the last identifier before the first "(" at the top level.
    name = None
    depth = 0
    for tok in statement:
        if tok == "<":
            depth += 1
        elif tok == ">":
            depth = max(0, depth - 1)
        elif depth == 0 and tok in ("=", "["):
            return
        elif depth == 0 and tok == "(":
            break
        elif depth == 0 and tok == "operator":
            return
        elif depth == 0 and re.match(r"[A-Za-z_]\w*$", tok) and tok not in KEYWORDS:
            name = tok
    else:
        return
    if name and not re.match(r"[A-Z0-9_]+$", name):  # macros such as TEST are not functions
        names.add(("::".join(n for kind, n in stack if kind == "named"), name))


def main():
    build = pathlib.Path(sys.argv[1] if len(sys.argv) > 1 else ROOT / "build")
    cache = {}
    faults = []
    # The batches the build names: a reconfigure leaves earlier ones behind.
    ninja = (build / "build.ninja").read_text(errors="replace")
    batches = sorted({pathlib.Path(p) for p in re.findall(r"(\S+/batches/[^\s/]+\.cpp)(?=\s|$)", ninja)
                      if pathlib.Path(p).is_absolute() and pathlib.Path(p).exists()})
    for batch in batches:
        sources = re.findall(r'^#include "([^"]+)"', batch.read_text(), re.M)
        seen = {}
        for source in sources:
            if source not in cache:
                cache[source] = local_names((ROOT / "src" / source).read_text(errors="replace"))
            for key in cache[source]:
                if key[1] in OVERLOAD_SETS:
                    continue
                if key in seen and seen[key] != source:
                    faults.append(f"{batch.name}: {key[0] + '::' if key[0] else ''}{key[1]} is file-local in both "
                                  f"{seen[key]} and {source}")
                seen.setdefault(key, source)
    for fault in faults:
        print(fault)
    if not batches:
        print(f"check_batch_names: no batches under {build}", file=sys.stderr)
        return 1
    print(f"check_batch_names: {len(batches)} batches, {len(faults)} shared file-local names")
    return 1 if faults else 0


if __name__ == "__main__":
    sys.exit(main())
