#!/usr/bin/env bash
# Cold build figure: configure, build and ctest of a fresh clone, pinned to
# two cores, ccache off, as on a small CI machine.
#   bench/build.sh [REV]        REV defaults to HEAD; CPUS=0,1 picks the cores
# E2E=1 adds the end-to-end suite as `make e2e` of that revision runs it (the
# test peers come from the npm registry), so the whole is a cold `make test`.
# Prints the wall time and the CPU time (user plus system, of every process the
# step ran) of each step and of the whole, and the peak memory of the largest
# single process (one compiler or linker job). On a shared machine the CPU time
# is the fairer figure: other load stretches the wall time, not the CPU time.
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
  /usr/bin/time -f '%M %U %S' -o "$tmp/rss.$name" taskset -c "$cpus" "$@" >"$tmp/log.$name" 2>&1 || {
    tail -40 "$tmp/log.$name"; echo "build bench: $name failed" >&2; exit 1; }
  t1=$(date +%s.%N)
  read -r rss user sys <"$tmp/rss.$name"
  echo "$t1 - $t0" | bc >"$tmp/wall.$name"
  echo "$user + $sys" | bc >"$tmp/cpu.$name"
  echo "$rss" >"$tmp/peak.$name"
  printf '%-10s %7.1f s   cpu %7.1f s   peak %6.0f MiB\n' "$name" "$(cat "$tmp/wall.$name")" \
    "$(cat "$tmp/cpu.$name")" "$(echo "$rss / 1024" | bc)"
}

echo "build bench: $(git -C "$tmp/src" rev-parse --short HEAD) on cores $cpus, $jobs jobs, ccache off"
step configure cmake -S "$tmp/src" -B "$tmp/build" -G Ninja -DCMAKE_BUILD_TYPE=Release
step build cmake --build "$tmp/build" -j "$jobs"
step ctest ctest --test-dir "$tmp/build" -j "$jobs" --output-on-failure
steps=(configure build ctest)
if [ "${E2E:-0}" = 1 ]; then
  step peers sh "$tmp/src/scripts/install-test-peers.sh"
  step e2e make -C "$tmp/src" e2e BUILD_DIR="$tmp/build" JOBS="$jobs"
  steps+=(peers e2e)
fi
sum() { local s; for s in "${steps[@]}"; do cat "$tmp/$1.$s"; done | paste -sd+ | bc; }
peak=$(sort -n "$tmp"/peak.* | tail -1)
printf '%-10s %7.1f s   cpu %7.1f s   peak %6.0f MiB\n' total "$(sum wall)" "$(sum cpu)" "$(echo "$peak / 1024" | bc)"
