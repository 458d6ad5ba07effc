#!/usr/bin/env bash
# Runs every libFuzzer target of a fuzzing build (configured with
# -DSELLBOX_FUZZ=ON) for a bounded time each, from its checked-in seeds
# (fuzz/seeds/TARGET) and the corpus earlier runs grew in the build
# directory. Fails when a target finds a crash, a leak, a timeout or a broken
# invariant; the input that did it is kept under BUILD_DIR/fuzz/findings.
#   scripts/fuzz.sh BUILD_DIR [SECONDS]
set -uo pipefail
cd "$(dirname "$0")/.."
build=$(cd "${1:?usage: scripts/fuzz.sh BUILD_DIR [SECONDS]}" && pwd)
seconds=${2:-60}
list="$build/fuzz/fuzz_targets.txt"
[ -s "$list" ] || { echo "fuzz: no targets listed in $list" >&2; exit 1; }

mkdir -p "$build/fuzz/logs" "$build/fuzz/findings"
status=0
while read -r name bin; do
  corpus="$build/fuzz/corpus/$name"
  mkdir -p "$corpus"
  dirs=("$corpus")
  [ -d "fuzz/seeds/$name" ] && dirs+=("fuzz/seeds/$name")
  log="$build/fuzz/logs/$name.log"
  "$bin" -max_total_time="$seconds" -timeout=25 -print_final_stats=1 \
    -artifact_prefix="$build/fuzz/findings/$name-" "${dirs[@]}" >"$log" 2>&1
  rc=$?
  runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -1)
  last=$(grep -E '^#[0-9]+' "$log" | tail -1)
  cov=$(echo "$last" | sed -n 's/.* cov: \([0-9]*\).*/\1/p')
  ft=$(echo "$last" | sed -n 's/.* ft: \([0-9]*\).*/\1/p')
  corp=$(echo "$last" | sed -n 's/.* corp: \([0-9]*\/[0-9a-zA-Z]*\).*/\1/p')
  if [ "$rc" -eq 0 ]; then
    # A GCC build reports coverage features (ft) only, no edge count (cov).
    echo "fuzz: $name: ok, ${runs:-?} runs in ${seconds}s,${cov:+ cov $cov,} features ${ft:-?}, corpus ${corp:-?}"
  else
    echo "fuzz: $name: FAILED (exit $rc) after ${runs:-?} runs; log $log" >&2
    grep -E 'invariant broken|ERROR: |SUMMARY|Test unit written|artifact_prefix' "$log" | head -20 >&2
    status=1
  fi
done <"$list"
exit $status
