"""Every `sellbox <command>` that a text of the program names (a hint, a
next step, a help text) is a command the built binary has: the words after
"sellbox" lead through the command tree to a leaf, or end on a group. The
catalog commands resolve through the bootstrap catalog, as they do when the
gateway cannot be reached."""

import functools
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


def mentions():
    """(words, quoted, where) of each mention in the program's own sources,
    comments left out."""
    found = {}
    for path in sorted(SRC.rglob("*.[ch]pp")):
        if path.name.endswith("_test.cpp") or "test_support" in path.name:
            continue
        for number, line in enumerate(path.read_text(encoding="utf-8").splitlines(), 1):
            if line.lstrip().startswith("//"):
                continue
            for m in MENTION.finditer(line):
                words = tuple(m.group(2).split())
                quoted = m.group(1) == "`"
                key = (words, quoted)
                found.setdefault(key, f"{path.relative_to(SRC)}:{number}")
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
