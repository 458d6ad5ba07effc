#!/usr/bin/python3
"""Times `sellbox --version` against /bin/true in one run: repeated spawns,
taken in turns so that a change in the machine's load touches both alike, the
median of each and their ratio, then the instructions of one start as
callgrind counts them (skipped without valgrind).

    bench/startup.py BINARY [EARLIER_BINARY]

An earlier build given as well is measured in the same run, side by side.
With a C++ compiler at hand it also measures a C++ program that only prints
one line, linked as the program is (static C++ runtime): the floor any
program of this kind starts from on the machine, and the ratios to it (aim:
`--version` within 1.5x of it). A benchmark, not a test."""

import os
import re
import shutil
import statistics
import subprocess
import sys
import tempfile
import time


def spawn_ns(argv, env, actions):
    t0 = time.perf_counter_ns()
    pid = os.posix_spawn(argv[0], argv, env, file_actions=actions)
    os.waitpid(pid, 0)
    return time.perf_counter_ns() - t0


def medians_ms(commands, runs, env):
    """The median wall time of each command, sampled in turns."""
    devnull = os.open(os.devnull, os.O_WRONLY)
    actions = [(os.POSIX_SPAWN_DUP2, devnull, 1), (os.POSIX_SPAWN_DUP2, devnull, 2)]
    samples = [[] for _ in commands]
    for _ in range(20):  # warm the caches
        for argv in commands:
            spawn_ns(argv, env, actions)
    for _ in range(runs):
        for i, argv in enumerate(commands):
            samples[i].append(spawn_ns(argv, env, actions))
    os.close(devnull)
    return [statistics.median(s) / 1e6 for s in samples]


def instructions(argv, env):
    """Instructions of one run as callgrind counts them; None without valgrind."""
    valgrind = shutil.which("valgrind")
    if valgrind is None:
        return None
    run = subprocess.run([valgrind, "--tool=callgrind", "--callgrind-out-file=/dev/null", *argv], env=env,
                         stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True, check=False)
    found = re.search(r"Collected\s*:\s*(\d+)", run.stderr)
    return int(found.group(1)) if found else None


def floor_program(directory):
    """A C++ program that prints one line through iostream, built like the
    program (no PIE, static C++ runtime); None without a compiler."""
    compiler = shutil.which("g++")
    if compiler is None:
        return None
    source = os.path.join(directory, "floor.cpp")
    binary = os.path.join(directory, "floor")
    with open(source, "w", encoding="utf-8") as f:
        f.write('#include <iostream>\nint main() { std::cout << "floor\\n"; }\n')
    built = subprocess.run([compiler, "-O2", "-no-pie", "-static-libstdc++", "-static-libgcc", source, "-o", binary],
                           stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, check=False)
    return binary if built.returncode == 0 else None


def main():
    binaries = sys.argv[1:] or ["build/cmd/sellbox/sellbox"]
    runs = int(os.environ.get("RUNS", "300"))
    with tempfile.TemporaryDirectory() as config, tempfile.TemporaryDirectory() as scratch:
        env = {"PATH": "/usr/bin:/bin", "HOME": config, "SELLBOX_CONFIG_DIR": config}
        floor = floor_program(scratch)
        commands = [["/bin/true"]] + ([[floor]] if floor else []) + [[b, "--version"] for b in binaries]
        times = medians_ms(commands, runs, env)
        counts = [instructions(argv, env) for argv in commands]
    base = times[0]
    floor_at = 1 if floor else None
    print(f"{'':34} {'median':>10} {'ratio':>8} {'instructions':>14} {'to floor':>9} {'instr.':>7}")
    for argv, ms, count in zip(commands, times, counts):
        if len(argv) == 1:
            label = "/bin/true" if argv[0] == "/bin/true" else "C++ one-line program (floor)"
        else:
            label = f"{argv[0]} --version"
        if len(label) > 34:
            label = "..." + label[-31:]
        shown = f"{count:14,}" if count is not None else f"{'(no valgrind)':>14}"
        if floor_at is not None:
            shown += f" {ms / times[floor_at]:8.2f}x"
            floor_count = counts[floor_at]
            shown += f" {count / floor_count:6.2f}x" if count and floor_count else f" {'':>7}"
        print(f"{label:34} {ms:7.3f} ms {ms / base:7.2f}x {shown}")
    print("aim: sellbox --version within 1.5x of the C++ one-line program, under 1,000,000 instructions")


if __name__ == "__main__":
    main()
