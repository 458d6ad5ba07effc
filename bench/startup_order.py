#!/usr/bin/python3
"""Writes cmd/sellbox/startup_order.txt: the functions of the program that a
start runs, as callgrind sees them, for the linker to place together.

Every page of code a start touches is one more page fault, and on a virtual
machine each fault costs more than the instructions around it; placed
together, the start-up code fills a few pages instead of one in every part of
a large program. The road followed is `--version`, whose start (static
initialisation, the root command, flag parsing, output) every command shares.
Rerun after large changes to the start of a command; a stale list only costs
speed, never correctness.

    bench/startup_order.py [BINARY] [OUTPUT]
"""

import os
import pathlib
import re
import subprocess
import sys
import tempfile

ROOT = pathlib.Path(__file__).resolve().parents[1]
ROADS = [["--version"]]


def executed_functions(profile, binary_name):
    """Mangled names of the functions of `binary_name` in a callgrind profile,
    in the order the profile first names them."""
    objects, names, order, seen = {}, {}, [], set()
    current_object = called_object = None
    for line in profile.splitlines():
        found = re.match(r"^(ob|cob)=\((\d+)\)(?: (.*))?$", line)
        if found:
            kind, ident, name = found.groups()
            if name:
                objects[ident] = name
            if kind == "ob":
                current_object, called_object = objects.get(ident), None
            else:
                called_object = objects.get(ident)
            continue
        found = re.match(r"^(fn|cfn)=\((\d+)\)(?: (.*))?$", line)
        if not found:
            continue
        kind, ident, name = found.groups()
        if name and ident not in names:
            names[ident] = (name, current_object if kind == "fn" else (called_object or current_object))
        if kind == "cfn":
            called_object = None
        entry = names.get(ident)
        if entry and entry[1] and os.path.basename(entry[1]) == binary_name and entry[0] not in seen:
            seen.add(entry[0])
            order.append(entry[0])
    return order


def main():
    binary = pathlib.Path(sys.argv[1] if len(sys.argv) > 1 else ROOT / "build/cmd/sellbox/sellbox").resolve()
    output = pathlib.Path(sys.argv[2] if len(sys.argv) > 2 else ROOT / "cmd/sellbox/startup_order.txt")
    functions, seen = [], set()
    with tempfile.TemporaryDirectory() as home:
        env = {"PATH": "/usr/bin:/bin", "HOME": home, "SELLBOX_CONFIG_DIR": home + "/config"}
        for road in ROADS:
            # Profiled on its second run: the configuration directory and its
            # cache exist by then, as they do for every start but the first.
            subprocess.run([str(binary), *road], env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                           check=False)
            profile = pathlib.Path(home) / "callgrind.out"
            subprocess.run(["valgrind", "--tool=callgrind", "--demangle=no", f"--callgrind-out-file={profile}",
                            str(binary), *road], env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                           check=False)
            for name in executed_functions(profile.read_text(errors="replace"), binary.name):
                if name not in seen:
                    seen.add(name)
                    functions.append(name)
    output.write_text("".join(name + "\n" for name in functions))
    print(f"{output}: {len(functions)} functions")


if __name__ == "__main__":
    main()
