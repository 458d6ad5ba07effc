#!/usr/bin/python3
"""Times small document commands against `sellbox --version` in one run:
`docs read` of a one-line text file and of a one-page PDF, repeated spawns
taken in turns so that a change in the machine's load touches all alike;
the median of each and its ratio to `--version`. A benchmark, not a test.

    bench/small_command.py BINARY [EARLIER_BINARY]

Aims: the text read within 2.5x of `--version` (3.4x while every digest set
up the crypto library's provider tables, about 2 ms a process), and under
gdb, when installed, no call of that set-up in it; the PDF read's ratio is
printed beside it, and its aim is that it does not load libqpdf (3 ms to
load): a PDF is parsed by the page reader, and libqpdf consulted only for a
file that reader cannot open.

An earlier build given as well is measured in the same run, side by side.

Environment: RUNS (default 200)."""

import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

AIMS = {"text": 2.5}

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


def one_page_pdf(text):
    """A one-page PDF showing `text` in Helvetica."""
    stream = b"BT /F1 12 Tf 20 100 Td (" + text + b") Tj ET"
    objects = [b"<< /Type /Catalog /Pages 2 0 R >>", b"<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
               b"<< /Type /Page /Parent 2 0 R /MediaBox [0 0 300 200] /Resources << /Font << /F1 5 0 R >> >> "
               b"/Contents 4 0 R >>",
               b"<< /Length %d >>\nstream\n" % len(stream) + stream + b"\nendstream",
               b"<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>"]
    out = b"%PDF-1.4\n"
    offsets = []
    for number, body in enumerate(objects, 1):
        offsets.append(len(out))
        out += b"%d 0 obj\n" % number + body + b"\nendobj\n"
    xref = len(out)
    out += b"xref\n0 %d\n0000000000 65535 f \n" % (len(objects) + 1)
    for offset in offsets:
        out += b"%010d 00000 n \n" % offset
    out += b"trailer\n<< /Size %d /Root 1 0 R >>\nstartxref\n%d\n%%%%EOF\n" % (len(objects) + 1, xref)
    return out


def spawn_ns(argv, env, actions):
    t0 = time.perf_counter_ns()
    pid = os.posix_spawn(argv[0], argv, env, file_actions=actions)
    os.waitpid(pid, 0)
    return time.perf_counter_ns() - t0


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


def loads_qpdf(argv, env):
    """Whether the run loads libqpdf, as the dynamic loader reports it."""
    run = subprocess.run(argv, env=dict(env, LD_DEBUG="files"), stdout=subprocess.DEVNULL, stderr=subprocess.PIPE,
                         text=True, check=False)
    return "file=libqpdf" in run.stderr


def main():
    binaries = [os.path.abspath(a) for a in sys.argv[1:]] or [os.path.abspath("build/cmd/sellbox/sellbox")]
    runs = int(os.environ.get("RUNS", "200"))
    with tempfile.TemporaryDirectory() as home:
        env = dict(os.environ, HOME=home, XDG_CONFIG_HOME=os.path.join(home, ".config"),
                   XDG_CACHE_HOME=os.path.join(home, ".cache"))
        with open(os.path.join(home, "one-line.txt"), "w") as f:
            f.write("hello world\n")
        with open(os.path.join(home, "one-page.pdf"), "wb") as f:
            f.write(one_page_pdf(b"hello world"))
        os.chdir(home)  # the files must lie under the working directory
        kinds = [("version", ["--version"]), ("text", ["docs", "read", "--file", "one-line.txt", "--format", "json"]),
                 ("pdf", ["docs", "read", "--file", "one-page.pdf", "--format", "json"])]
        commands = [[binary, *args] for binary in binaries for _, args in kinds]
        devnull = os.open(os.devnull, os.O_WRONLY)
        actions = [(os.POSIX_SPAWN_DUP2, devnull, 1), (os.POSIX_SPAWN_DUP2, devnull, 2)]
        samples = [[] for _ in commands]
        for _ in range(min(20, runs)):  # warm the page cache
            for argv in commands:
                spawn_ns(argv, env, actions)
        for _ in range(runs):
            for i, argv in enumerate(commands):
                samples[i].append(spawn_ns(argv, env, actions))
        n = len(kinds)
        calls = [setup_calls(commands[n * b + 1], env, home, b) for b in range(len(binaries))]
        qpdf = [loads_qpdf(commands[n * b + 2], env) for b in range(len(binaries))]
    print(f"docs read of a one-line text file and of a one-page PDF against --version, {runs} runs in turns "
          f"(aim: text within {AIMS['text']}x of --version)")
    print(f"  {'':40} {'--version':>10} {'text read':>10} {'ratio':>7}          {'PDF read':>10} {'ratio':>7}")
    for b, binary in enumerate(binaries):
        medians = [statistics.median(samples[n * b + k]) / 1e6 for k in range(n)]
        cells = []
        for k, (kind, _) in enumerate(kinds[1:], 1):
            ratio = medians[k] / medians[0]
            verdict = ("met" if ratio <= AIMS[kind] else "not met") if kind in AIMS else ""
            cells.append(f"{medians[k]:7.2f} ms {ratio:6.2f}x {verdict:>7}")
        label = binary if len(binary) <= 40 else "..." + binary[-37:]
        print(f"  {label:40} {medians[0]:7.2f} ms {'  '.join(cells)}")
    for b, binary in enumerate(binaries):
        label = binary if len(binary) <= 40 else "..." + binary[-37:]
        line = f"  {label:40}"
        if calls[b] is not None:
            line += f" crypto set-up calls in the text read: {calls[b]} (aim: 0) {'met' if calls[b] == 0 else 'not met'};"
        line += f" libqpdf loaded by the PDF read: {'yes' if qpdf[b] else 'no'} (aim: no) {'not met' if qpdf[b] else 'met'}"
        print(line)


if __name__ == "__main__":
    main()
