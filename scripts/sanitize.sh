#!/usr/bin/env bash
# Runs the unit tests and the end-to-end suite against a sanitized build
# (configured with -DSELLBOX_SANITIZE=ON) and fails on any sanitizer report,
# including those of processes whose failure a test expects or whose standard
# error no test reads: the programs write their reports to files (see
# tests/sanitize/sanitizer_options.cpp).
#   scripts/sanitize.sh BUILD_DIR [JOBS]
set -uo pipefail
cd "$(dirname "$0")/.."
build=$(cd "${1:?usage: scripts/sanitize.sh BUILD_DIR [JOBS]}" && pwd)
jobs=${2:-2}
reports="$build/sanitizer-reports"
pytest=${PYTEST:-/usr/bin/python3 -m pytest}

mkdir -p "$reports"
find "$reports" -mindepth 1 -delete

status=0
(cd "$build" && ctest --output-on-failure -j "$jobs") || status=1
SELLBOX_SANITIZED=1 SELLBOX_BIN="$build/cmd/sellbox/sellbox" MCP_PROBE_BIN="$build/tests/tools/mcp_probe" \
  RUNNER_PROBE_BIN="$build/tests/tools/runner_probe" $pytest -q -n "$jobs" --dist loadgroup tests/e2e || status=1

# A report is a finding when it holds an error; a lone warning is printed only.
for f in $(find "$reports" -type f | sort); do
  if ! grep -q -E "ERROR: |runtime error:" "$f"; then
    echo "==== warning only: $f"
    cat "$f"
    rm -f "$f"
  fi
done
found=$(find "$reports" -type f | sort)
if [ -n "$found" ]; then
  for f in $found; do
    echo "==== $f"
    cat "$f"
  done
  echo "sanitize: $(echo "$found" | wc -l) sanitizer report(s) under $reports" >&2
  status=1
fi
exit $status
