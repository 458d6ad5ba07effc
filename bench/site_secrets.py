"""The site projects' secret scan of a 5,000-file tree against `grep -rlE` of
the same six patterns over the same tree (dependency and build trees left out
by both), in the same run; best of five each. Aim: within 2x of grep.

    /usr/bin/python3 bench/site_secrets.py build/bench/site_secrets_bench
"""

import pathlib
import random
import subprocess
import sys
import tempfile
import time

KEY = "[A-Za-z0-9_-]"
SKIPPED = [".git", "node_modules", "dist", "build", ".next"]


def nocase(text):
    return "".join(f"[{c.upper()}{c.lower()}]" if c.isalpha() else c for c in text)


PATTERNS = [
    rf"\b(sk|rk)_(test|live)_{KEY}{{12,}}\b",
    rf"\bwhsec_{KEY}{{12,}}\b",
    rf"\bsbp_{KEY}{{12,}}\b",
    rf"\bsb_secret_{KEY}{{12,}}\b",
    nocase("postgres") + "(" + nocase("ql") + r")?://[^[:space:]\"']+",
    r"\b(" + "|".join(nocase(n) for n in ["SUPABASE_SERVICE_ROLE_KEY", "STRIPE_SECRET_KEY", "STRIPE_WEBHOOK_SECRET",
                                          "DATABASE_URL", "DB_URL", "PASSWORD", "TOKEN"])
    + r")[[:space:]]*=[[:space:]]*[^[:space:]\"']+",
]

LINES = [
    "import { useState } from 'react';",
    "export function Card({ title, price }) {",
    "  const [open, setOpen] = useState(false);",
    "  return <div className=\"card\">{title} {price}</div>;",
    "}",
    "const api = import.meta.env.VITE_API_BASE ?? '/api';",
    "// keep the layout stable while images load",
    ".grid { display: grid; grid-template-columns: repeat(3, 1fr); }",
]


def make_tree(root):
    rnd = random.Random(7)
    for i in range(5000):
        d = root / "src" / f"mod{i % 50:02d}"
        d.mkdir(parents=True, exist_ok=True)
        body = "\n".join(rnd.choice(LINES) for _ in range(rnd.randint(40, 200))) + "\n"
        if i % 250 == 0:
            body += "const key = 'sk_live_" + "Z" * 24 + "';\n"
        (d / f"file{i:04d}.tsx").write_text(body)
    for name in SKIPPED:
        (root / name).mkdir(exist_ok=True)
        (root / name / "x.js").write_text("TOKEN=abc\n" * 100)


def best(cmd, runs=5):
    times = []
    out = b""
    for _ in range(runs):
        t = time.perf_counter()
        out = subprocess.run(cmd, stdout=subprocess.PIPE, check=False).stdout
        times.append(time.perf_counter() - t)
    return min(times), out


def main():
    scan = sys.argv[1]
    with tempfile.TemporaryDirectory(prefix="site-secrets-bench-") as tmp:
        root = pathlib.Path(tmp)
        make_tree(root)
        grep = ["grep", "-rlE"]
        for name in SKIPPED:
            grep += [f"--exclude-dir={name}", f"--exclude={name}"]
        for p in PATTERNS:
            grep += ["-e", p]
        grep.append(str(root))
        scan_s, scan_out = best([scan, str(root)])
        grep_s, grep_out = best(grep)
        files = len(grep_out.splitlines())
        ratio = scan_s / grep_s if grep_s else float("inf")
        print(f"secret scan: {scan_s * 1000:.1f} ms ({scan_out.decode().strip()} findings); "
              f"grep -rlE: {grep_s * 1000:.1f} ms ({files} files); ratio {ratio:.2f} (aim <= 2.0)")
        sys.exit(0 if ratio <= 2.0 else 1)


if __name__ == "__main__":
    main()
