#!/usr/bin/env bash
# The README's first call without the desktop app:
#   scripts/first_call.sh PROGRAM
# It starts the stand-in gateway of the tests (tests/e2e/fake_gateway.py) as
# the README does, points the program at it with the `export` lines it
# prints, makes the call and stops the stand-in on every exit, failed or not;
# the stand-in removes the configuration folder it handed out.
#
# A Ctrl-C reaches the program, not the stand-in: the stand-in runs in a
# process group of its own and is stopped only once the program has exited,
# so the program never writes into the folder after it was removed. The
# stand-in makes that folder inside this script's scratch folder, so even a
# stand-in that had to be killed leaves nothing.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
program=$(realpath "$1")

scratch=$(mktemp -d "${TMPDIR:-/tmp}/sellbox-first-call.XXXXXX")
stand_in=
stop() {
  # A second Ctrl-C must not cut the clean-up short; the clean-up is bounded
  # instead: a stand-in still there after 3 s is killed.
  trap '' INT TERM
  if [ -n "$stand_in" ]; then
    kill -TERM "$stand_in" 2>/dev/null || true
    for _ in $(seq 30); do
      kill -0 "$stand_in" 2>/dev/null || break
      sleep 0.1
    done
    kill -KILL "$stand_in" 2>/dev/null || true
    wait "$stand_in" 2>/dev/null || true
  fi
  rm -rf "$scratch"
}
trap stop EXIT
# Ctrl-C and SIGTERM end the script through its EXIT trap.
trap 'exit 130' INT
trap 'exit 143' TERM

echo '$ python3 tests/e2e/fake_gateway.py --tools tests/e2e/fixtures/first_call.json &'
set -m  # the stand-in's own process group, out of a Ctrl-C's reach
(cd "$root" && TMPDIR=$scratch exec /usr/bin/python3 tests/e2e/fake_gateway.py --tools tests/e2e/fixtures/first_call.json) \
  >"$scratch/exports" 2>"$scratch/log" &
stand_in=$!
set +m
# It prints its two lines once it listens.
for _ in $(seq 300); do
  [ "$(grep -c '^export ' "$scratch/exports")" -ge 2 ] && break
  kill -0 "$stand_in" 2>/dev/null || { cat "$scratch/log" >&2; echo "first call: the stand-in gateway did not start" >&2; exit 1; }
  sleep 0.1
done
[ "$(grep -c '^export ' "$scratch/exports")" -ge 2 ] || { echo "first call: the stand-in gateway did not answer" >&2; exit 1; }
cat "$scratch/exports"
# shellcheck disable=SC1091
. "$scratch/exports"
echo
echo '$ SELLBOX_AGENT_MODE=0 build/cmd/sellbox/sellbox ulvo member list --format json'
SELLBOX_AGENT_MODE=0 "$program" ulvo member list --format json
