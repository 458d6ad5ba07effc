#!/usr/bin/python3
"""The product workbook's figures in one run: the wall-time rounds of
product_excel_bench, then the instructions of parse-product-excel against the
reader's plain row read of the same 500-product workbook as callgrind counts
them (aim: within 1.5x), each side's count being a run of it less a run of
the set-up alone. Skips the counts without valgrind. A benchmark, not a test.

    bench/product_excel.py PRODUCT_EXCEL_BENCH"""

import os
import re
import shutil
import subprocess
import sys
import tempfile


def instructions(argv):
    run = subprocess.run(["valgrind", "--tool=callgrind", "--callgrind-out-file=/dev/null", *argv],
                         stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True, check=False)
    found = re.search(r"Collected\s*:\s*(\d+)", run.stderr)
    if run.returncode != 0 or not found:
        sys.exit(f"{' '.join(argv)} failed under callgrind")
    return int(found.group(1))


def main():
    bench = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else "build/bench/product_excel_bench")
    products = os.environ.get("PRODUCTS", "500")
    subprocess.run([bench, os.path.join(tempfile.gettempdir(), f"product_excel_bench.{os.getpid()}"), products,
                    os.environ.get("ROUNDS", "7")], check=True)
    if shutil.which("valgrind") is None:
        print("(no valgrind: instructions skipped)")
        return
    counts = {}
    for side in ("setup", "parse", "plain"):
        with tempfile.TemporaryDirectory() as scratch:
            counts[side] = instructions([bench, os.path.join(scratch, "w"), products, "1", side])
    ours, plain = counts["parse"] - counts["setup"], counts["plain"] - counts["setup"]
    print(f"parse-product-excel {ours:15,} instructions   reader plain row read {plain:15,}   "
          f"ratio {ours / plain:.2f} (aim <= 1.5)")


if __name__ == "__main__":
    main()
