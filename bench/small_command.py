#!/usr/bin/python3
"""Times `sellbox docs read` of a one-line text file against `sellbox
--version` in one run: repeated spawns taken in turns, so a change in the
machine's load touches both alike; the median of each, the difference and
their ratio (aim: the read within 2.5x of `--version`; it was 3.4x while every
digest set up the crypto library's provider tables, about 2 ms a process).
Under gdb, when installed, it also counts the calls into that set-up one read
makes (aim: none). A benchmark, not a test.

    bench/small_command.py BINARY [EARLIER_BINARY]

An earlier build given as well is measured in the same run, side by side.

Environment: RUNS (default 200)."""

import os
import shutil
import subprocess
import statistics
import sys
import tempfile
import time

AIM = 2.5

# The crypto library's entries into its provider machinery: a digest or a
# random draw that goes through them pays the set-up.
GDB_SCRIPT = r'''
import gdb
calls = [0]
class Count(gdb.Breakpoint):
    def stop(self):
        calls[0] += 1
        return False
gdb.execute("set breakpoint pending on")
for name in ("EVP_MD_fetch", "EVP_RAND_fetch", "OSSL_PROVIDER_try_load", "ossl_provider_activate"):
    Count(name, internal=True)
gdb.execute("run")
with open(OUT, "w") as f:
    f.write("%d\n" % calls[0])
'''


def setup_calls(argv, env, home, b):
    """The calls into the crypto set-up one run of argv makes, None without gdb."""
    if not shutil.which("gdb"):
        return None
    out = os.path.join(home, f"calls-{b}")
    script = os.path.join(home, f"calls-{b}.py")
    with open(script, "w") as f:
        f.write(f"OUT = {out!r}\n" + GDB_SCRIPT)
    subprocess.run(["gdb", "-q", "-batch", "-x", script, "--args", *argv], env=env, stdout=subprocess.DEVNULL,
                   stderr=subprocess.DEVNULL, check=False)
    if not os.path.exists(out):
        return None
    with open(out) as f:
        return int(f.read())


def spawn_ns(argv, env, actions):
    t0 = time.perf_counter_ns()
    pid = os.posix_spawn(argv[0], argv, env, file_actions=actions)
    os.waitpid(pid, 0)
    return time.perf_counter_ns() - t0


def main():
    binaries = [os.path.abspath(a) for a in sys.argv[1:]] or [os.path.abspath("build/cmd/sellbox/sellbox")]
    runs = int(os.environ.get("RUNS", "200"))
    with tempfile.TemporaryDirectory() as home:
        env = dict(os.environ, HOME=home, XDG_CONFIG_HOME=os.path.join(home, ".config"),
                   XDG_CACHE_HOME=os.path.join(home, ".cache"))
        text = os.path.join(home, "one-line.txt")
        with open(text, "w") as f:
            f.write("hello world\n")
        os.chdir(home)  # the file must lie under the working directory
        commands = []
        for binary in binaries:
            commands.append([binary, "--version"])
            commands.append([binary, "docs", "read", "--file", text, "--format", "json"])
        devnull = os.open(os.devnull, os.O_WRONLY)
        actions = [(os.POSIX_SPAWN_DUP2, devnull, 1), (os.POSIX_SPAWN_DUP2, devnull, 2)]
        samples = [[] for _ in commands]
        for _ in range(min(20, runs)):  # warm the page cache
            for argv in commands:
                spawn_ns(argv, env, actions)
        for _ in range(runs):
            for i, argv in enumerate(commands):
                samples[i].append(spawn_ns(argv, env, actions))
        calls = [setup_calls(commands[2 * b + 1], env, home, b) for b in range(len(binaries))]
    print(f"docs read of a one-line text file against --version, {runs} runs in turns "
          f"(aim: the read within {AIM}x of --version)")
    print(f"  {'':40} {'--version':>10} {'docs read':>10} {'difference':>11} {'ratio':>7}")
    rows = []
    for b, binary in enumerate(binaries):
        version = statistics.median(samples[2 * b]) / 1e6
        read = statistics.median(samples[2 * b + 1]) / 1e6
        ratio = read / version
        label = binary if len(binary) <= 40 else "..." + binary[-37:]
        print(f"  {label:40} {version:7.2f} ms {read:7.2f} ms {read - version:8.2f} ms {ratio:6.2f}x  "
              f"{'met' if ratio <= AIM else 'not met'}")
        rows.append((label, calls[b]))
    for label, n in rows:
        if n is not None:
            print(f"  {label:40} calls into the crypto set-up: {n} (aim: 0) {'met' if n == 0 else 'not met'}")


if __name__ == "__main__":
    main()
