#!/bin/bash
# Runs every benchmark script of bench/ once at its smallest size, three at a
# time: not a measurement, a check that each still runs against the program
# as it answers today. Usage: scripts/bench_smoke.sh SELLBOX_BINARY
set -u
binary=$(realpath "$1")
root=$(cd "$(dirname "$0")/.." && pwd)
logs=$(mktemp -d /tmp/sellbox-bench-smoke.XXXXXX)
trap 'rm -rf "$logs"' EXIT
# The scripts' temporary files and the program's go with the log folder,
# those of a run a script killed too.
mkdir "$logs/tmp"

# One line per script: its smallest sizes, then its name. Each runs in the
# log folder, so nothing lands in the checkout. startup_order.py is left out:
# it writes the linker's order list under valgrind, it measures nothing.
cat >"$logs/list" <<'LIST'
RUNS=1 LATENCY_MS=1 PAGES=2 analysis_brief.py
RUNS=1 SIZE_MB=0.05 analysis_brief_format.py
RUNS=1 ACCOUNTS=1 DAYS=1 LATENCY_MS=1 chat_download_cmd.py
RUNS=1 CONVERSATIONS=5 MESSAGES=2 chat_download_memory.py
RUNS=1 N=2 LATENCY_MS=1 chat_fetch_messages.py
RUNS=1 ACCOUNTS=1 DAYS=1 CONVERSATIONS=5 MESSAGES=2 chat_filter_messages.py
DAYS=1 CONVERSATIONS=5 MESSAGES=2 chat_hashing.py
RUNS=1 LATENCY_MS=1 competitor_profiles.py
RUNS=1 desktop_bridge.py
RUNS=1 COUNTS=50,100 PEER=100 INSERTS=20 PEAKS=10,20 ROWS=20 INSTRUCTIONS=0 docs_apply_plan.py
RUNS=1 PARAGRAPHS=500 REPLACES=20 docs_apply_docx.py
RUNS=1 COUNTS=100 docs_apply_pdf.py
RUNS=1 docs_read_pdf.py
RUNS=1 KILL_AFTER=60 HOSTILE_ONLY=1 COMMANDS=inspect hostile_docs.py
RUNS=1 hostile_inputs.py
RUNS=1 MB=0.05 jq_reply.py
RUNS=1 material_extract_pdf.py
RUNS=1 IDS=1000 param_file.py
RUNS=1 ROUTES=2 LATENCY_MS=1 qmv_fetch.py
RUNS=1 N=2 LATENCY_MS=1 reply_context.py
SIZES=1 KINDS=short_paragraphs,mixed render_memory.py
RUNS=1 schema.py
RUNS=1 small_command.py
RUNS=1 startup.py
RUNS=1 LATENCY_MS=1 PAGES=2 store_analytics_collect.py
SHARDS=1 LATENCY_MS=1 WORKERS=1 store_analytics_prepare.py
RUNS=1 INSTRUCTIONS=0 tool_call.py
RUNS=1 SIZES=1,2 INSTRUCTIONS=0 catalog_call.py
LIST

run_one() {
  local words=($1)
  local script=${words[-1]}
  unset 'words[-1]'
  if (cd "$logs" && env TMPDIR="$logs/tmp" "${words[@]}" timeout 120 /usr/bin/python3 "$root/bench/$script" "$binary") \
      >"$logs/$script.log" 2>&1; then
    echo "ok   $script"
  else
    echo "FAIL $script (exit $?)"; sed 's/^/     /' "$logs/$script.log" | tail -20
  fi
}
export -f run_one
export binary root logs
out=$(xargs -d '\n' -P 3 -I{} bash -c 'run_one "$1"' _ {} <"$logs/list")
echo "$out"
! grep -q '^FAIL' <<<"$out"
