"""Every `sellbox <command>` that a text of the program names (a hint, a
next step, a help text) is a command the built binary has: the words after
"sellbox" lead through the command tree to a leaf, or end on a group. The
catalog commands resolve through the bootstrap catalog, as they do when the
gateway cannot be reached."""

import functools
import json
import pathlib
import re

from e2e_support import refused_port

SRC = pathlib.Path(__file__).resolve().parents[2] / "src"
WORD = r"[a-z][a-z0-9-]*"
MENTION = re.compile(r"(`?)sellbox((?: " + WORD + r")+)")
USAGE = re.compile(r"^\s+sellbox((?: " + WORD + r")*)(.*)$", re.M)

# Prose that names a group and goes on with ordinary words, not a subcommand.
PROSE = {
    ("ulvo-qmv", "namespace"),
}


def program_lines():
    """(line, where) of each line of the program's own sources, tests and
    comments left out."""
    for path in sorted(SRC.rglob("*.[ch]pp")):
        if path.name.endswith("_test.cpp") or "test_support" in path.name:
            continue
        for number, line in enumerate(path.read_text(encoding="utf-8").splitlines(), 1):
            if not line.lstrip().startswith("//"):
                yield line, f"{path.relative_to(SRC)}:{number}"


def mentions():
    """(words, quoted, where) of each mention in the program's own sources,
    comments left out."""
    found = {}
    for line, where in program_lines():
        for m in MENTION.finditer(line):
            words = tuple(m.group(2).split())
            quoted = m.group(1) == "`"
            found.setdefault((words, quoted), where)
    return [(words, quoted, where) for (words, quoted), where in found.items()]


def test_named_commands_exist(sellbox):
    env = {"TARVO_GATEWAY_TOKEN": "t", "TARVO_LOCAL_GATEWAY_URL": f"http://127.0.0.1:{refused_port()}"}

    @functools.cache
    def resolve(words):
        """The command `sellbox <words> --help` shows: its path, whether its
        usage offers subcommands, and whether it takes positional arguments."""
        r = sellbox.run(*words, "--help", env=env)
        usage = r.stdout.partition("Usage:")[2].partition("\n\n")[0] if r.returncode == 0 else ""
        lines = [(tuple(m.group(1).split()), m.group(2).split()) for m in USAGE.finditer(usage)]
        if not lines:
            return None, False, False
        path = max((p for p, _ in lines), key=len)
        tails = [t for p, t in lines if p == path]
        group = any("[command]" in t for t in tails)
        args = any(w not in ("[flags]", "[command]") for t in tails for w in t)
        return path, group, args

    roots = {w for w, _, _ in [resolve((first,)) for first in {m[0][0] for m in mentions()}] if w}
    missing = []
    checked = 0
    for words, quoted, where in mentions():
        if (words[0],) not in roots:
            # "the sellbox binary": prose, unless it is written as a command.
            if quoted:
                missing.append(f"{where}: sellbox {' '.join(words)}")
            continue
        checked += 1
        path, group, args = resolve(words)
        rest = words[len(path):] if path and words[: len(path)] == path else None
        # Words past the command are its arguments or, outside a code span,
        # the sentence going on; past a group they must name a subcommand.
        if rest is None:
            bad = True
        elif not rest or args:
            bad = False
        elif group:
            bad = (path[-1], rest[0]) not in PROSE
        else:
            bad = quoted
        if bad:
            missing.append(f"{where}: sellbox {' '.join(words)} (resolves to {' '.join(path or ())!r})")
    assert checked > 50
    assert missing == []


# A command in a code span, up to its closing backtick.
SPAN = re.compile(r"`sellbox((?: " + WORD + r")+)([^`\"]*)`")
FLAG = re.compile(r"(?<![\w-])--([A-Za-z][A-Za-z0-9_-]*)")
HELP_FLAG = re.compile(r"^\s+(?:-\w, )?--([A-Za-z][A-Za-z0-9_-]*)", re.M)


def spans():
    """(words, flags, where) of each backticked command with flags that the
    program's own texts print."""
    found = {}
    for line, where in program_lines():
        for m in SPAN.finditer(line):
            flags = tuple(FLAG.findall(m.group(2)))
            if flags:
                found.setdefault((tuple(m.group(1).split()), flags), where)
    return [(words, flags, where) for (words, flags), where in found.items()]


def test_named_flags_are_spelled_as_the_command_help_spells_them(sellbox):
    """A step that names `sellbox <command> --flag` names a flag that the
    command's --help (its own flags, the global ones included) lists, in the
    same spelling: a camel-case or snake-case variant is refused as unknown."""
    env = {"TARVO_GATEWAY_TOKEN": "t", "TARVO_LOCAL_GATEWAY_URL": f"http://127.0.0.1:{refused_port()}"}
    globals_ = set(HELP_FLAG.findall(sellbox.run("--help", env=env).stdout)) | {"help"}

    @functools.cache
    def flags_of(words):
        # The longest prefix of the words that is a command with a usage line.
        for end in range(len(words), 0, -1):
            r = sellbox.run(*words[:end], "--help", env=env)
            if r.returncode == 0 and "Usage:" in r.stdout:
                return set(HELP_FLAG.findall(r.stdout)) | globals_
        return None

    problems, checked = [], 0
    for words, flags, where in spans():
        known = flags_of(words)
        if known is None:
            continue
        checked += 1
        for flag in flags:
            if flag not in known:
                problems.append(f"{where}: sellbox {' '.join(words)} --{flag}")
    assert checked > 20
    assert problems == []


def test_a_missing_parameter_step_names_the_flag_help_lists(sellbox):
    """Left out, a catalog command's first required parameter is asked for by
    the flag its --help lists (`--conversation-id`), not by its wire name."""
    env = {"TARVO_GATEWAY_TOKEN": "t", "TARVO_LOCAL_GATEWAY_URL": f"http://127.0.0.1:{refused_port()}"}
    listing = json.loads(sellbox.run("schema", "ulvo", "--recursive", "--limit", "0", "--detail", "full",
                                     "--compact-output", "off", env=env).stdout)
    listing = listing.get("data", listing)
    cases = {}
    for listed in listing["commands"]:
        node = json.loads(sellbox.run("schema", listed["path"], "--detail", "full", "--compact-output", "off",
                                      env=env).stdout)
        node = node.get("data", node)
        required = [p for p in node.get("params") or [] if p.get("required")]
        if required and required[0].get("agent_flag", "--" + required[0]["name"]) != "--" + required[0]["name"]:
            cases[node["path"]] = bool(node.get("requires_yes"))
    assert len(cases) >= 5
    problems = []
    for path in cases:
        words = path.split(".")
        # A write's confirmation is given: the missing parameter stops it
        # before anything is sent.
        r = sellbox.run(*words, *(["--yes"] if cases[path] else []), "--format", "json", env=env)
        step = json.loads(r.stdout)["error"].get("next_action", "") if r.stdout.startswith("{") else ""
        known = set(HELP_FLAG.findall(sellbox.run(*words, "--help", env=env).stdout))
        named = set(FLAG.findall(step)) - {"json-file", "params-file"}
        if r.returncode != 33 or not named or not named <= known:
            problems.append(f"{path}: exit {r.returncode}, step {step!r}, --help lists {sorted(known)[:8]}…")
    assert problems == []
