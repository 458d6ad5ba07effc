#!/usr/bin/python3
"""Writes cmd/sellbox/startup_order.txt: the functions of the program that a
start runs, as callgrind sees them, and then the variables it reads or
writes, as valgrind's lackey sees them, for the linker to place together.

Every page of code a start touches is one more page fault, and on a virtual
machine each fault costs more than the instructions around it; placed
together, the start-up code fills a few pages instead of one in every part of
a large program. The road followed is `--version`, whose start (static
initialisation, the root command, flag parsing, output) every command shares.
Rerun after large changes to the start of a command; a stale list only costs
speed, never correctness.

Variables count as code does: each page of .data or .bss that a static
initialiser writes is a fault of its own (a copy or a zeroed page), and the
initialisers of a few hundred files would otherwise touch a page in every
part of the writable data.

    bench/startup_order.py [BINARY] [OUTPUT]
"""

import bisect
import os
import pathlib
import re
import subprocess
import sys
import tempfile

ROOT = pathlib.Path(__file__).resolve().parents[1]
ROADS = [["--version"], ["--help"]]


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


def data_symbols(binary):
    """(starts, symbols) of the named variables of `binary`'s writable
    sections, sorted by address; each symbol is (start, size, name)."""
    listing = subprocess.run(["nm", "-n", "-S", str(binary)], capture_output=True, text=True, check=True).stdout
    symbols = []
    for line in listing.splitlines():
        fields = line.split()
        if len(fields) == 4 and fields[2] in "dDbBuV":
            symbols.append((int(fields[0], 16), int(fields[1], 16), fields[3]))
    symbols.sort()
    return [s[0] for s in symbols], symbols


def touched_variables(binary, road, env):
    """Names of the variables of `binary` that one run of `road` reads or
    writes, in the order it first touches them."""
    starts, symbols = data_symbols(binary)
    order, seen = [], set()
    with tempfile.NamedTemporaryFile("r") as log:
        subprocess.run(["valgrind", "--tool=lackey", "--trace-mem=yes", f"--log-file={log.name}", str(binary), *road],
                       env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, check=False)
        for line in log:
            fields = line.split()
            if len(fields) != 2 or fields[0] not in ("L", "S", "M"):
                continue
            address = int(fields[1].split(",")[0], 16)
            i = bisect.bisect_right(starts, address) - 1
            if i < 0:
                continue
            start, size, name = symbols[i]
            if start <= address < start + max(size, 1) and name not in seen:
                seen.add(name)
                order.append(name)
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
                # A function callgrind knows only by its address (one of the
                # runtime's, without a symbol) cannot be named to the linker.
                if name not in seen and not name.startswith("0x"):
                    seen.add(name)
                    functions.append(name)
        variables = []
        for road in ROADS:
            for name in touched_variables(binary, road, env):
                if name not in seen:
                    seen.add(name)
                    variables.append(name)
    output.write_text("".join(name + "\n" for name in functions + variables))
    print(f"{output}: {len(functions)} functions, {len(variables)} variables")


if __name__ == "__main__":
    main()
