#!/usr/bin/python3
"""Times `sellbox --version` against /bin/true in one run: repeated spawns,
the median of each and their ratio (aim: within 2x). A benchmark, not a test."""

import os
import statistics
import sys
import tempfile
import time


def median_ns(argv, runs, env):
    devnull = os.open(os.devnull, os.O_WRONLY)
    actions = [(os.POSIX_SPAWN_DUP2, devnull, 1), (os.POSIX_SPAWN_DUP2, devnull, 2)]
    samples = []
    for _ in range(runs):
        t0 = time.perf_counter_ns()
        pid = os.posix_spawn(argv[0], argv, env, file_actions=actions)
        os.waitpid(pid, 0)
        samples.append(time.perf_counter_ns() - t0)
    os.close(devnull)
    return statistics.median(samples)


def main():
    binary = sys.argv[1] if len(sys.argv) > 1 else "build/cmd/sellbox/sellbox"
    runs = int(os.environ.get("RUNS", "300"))
    with tempfile.TemporaryDirectory() as config:
        env = {"PATH": "/usr/bin:/bin", "HOME": config, "SELLBOX_CONFIG_DIR": config}
        median_ns(["/bin/true"], 20, env)  # warm the caches
        median_ns([binary, "--version"], 20, env)
        base = median_ns(["/bin/true"], runs, env)
        ours = median_ns([binary, "--version"], runs, env)
    print(f"/bin/true          median {base / 1e6:8.3f} ms")
    print(f"sellbox --version  median {ours / 1e6:8.3f} ms")
    print(f"ratio              {ours / base:8.2f}x (aim: within 2x)")


if __name__ == "__main__":
    main()
