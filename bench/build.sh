#!/usr/bin/env bash
# Cold build figure: configure, build and ctest of a fresh clone, pinned to
# two cores, ccache off, as on a small CI machine.
#   bench/build.sh [REV]        REV defaults to HEAD; CPUS=0,1 picks the cores
# Prints the wall time of each step and of the whole, and the peak memory of
# the largest single process (one compiler or linker job).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
rev=${1:-HEAD}
cpus=${CPUS:-0,1}
jobs=$(awk -F, '{print NF}' <<<"$cpus")
case "$cpus" in *-*) jobs=2 ;; esac

tmp=$(mktemp -d /tmp/sellbox-build-bench.XXXXXX)
trap 'rm -rf "$tmp"' EXIT
git clone -q --no-local "$root" "$tmp/src"
git -C "$tmp/src" checkout -q "$rev"
export CCACHE_DISABLE=1

step() {
  local name=$1; shift
  local t0 t1
  t0=$(date +%s.%N)
  /usr/bin/time -f '%M' -o "$tmp/rss.$name" taskset -c "$cpus" "$@" >"$tmp/log.$name" 2>&1 || {
    tail -40 "$tmp/log.$name"; echo "build bench: $name failed" >&2; exit 1; }
  t1=$(date +%s.%N)
  printf '%-10s %7.1f s   peak %6.0f MiB\n' "$name" "$(echo "$t1 - $t0" | bc)" "$(echo "$(cat "$tmp/rss.$name") / 1024" | bc)"
  echo "$t1 - $t0" | bc >"$tmp/wall.$name"
}

echo "build bench: $(git -C "$tmp/src" rev-parse --short HEAD) on cores $cpus, $jobs jobs, ccache off"
step configure cmake -S "$tmp/src" -B "$tmp/build" -G Ninja -DCMAKE_BUILD_TYPE=Release
step build cmake --build "$tmp/build" -j "$jobs"
step ctest ctest --test-dir "$tmp/build" -j "$jobs" --output-on-failure
total=$(echo "$(cat "$tmp/wall.configure") + $(cat "$tmp/wall.build") + $(cat "$tmp/wall.ctest")" | bc)
peak=$(sort -n "$tmp"/rss.* | tail -1)
printf '%-10s %7.1f s   peak %6.0f MiB\n' total "$total" "$(echo "$peak / 1024" | bc)"
