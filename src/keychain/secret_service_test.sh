#!/bin/sh
# Runs the Secret Service tests ($1, with the arguments that follow) in a private session bus with a
# gnome-keyring daemon whose login keyring lives in a throw-away home and is
# unlocked from standard input, so nothing can prompt. Exit 77 = skipped.
set -eu
test_bin=$1
shift
command -v dbus-run-session >/dev/null 2>&1 || { echo "dbus-run-session missing"; exit 77; }
command -v gnome-keyring-daemon >/dev/null 2>&1 || { echo "gnome-keyring-daemon missing"; exit 77; }

scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
mkdir -m 700 "$scratch/run"
export HOME="$scratch" XDG_DATA_HOME="$scratch/data" XDG_RUNTIME_DIR="$scratch/run"
unset DBUS_SESSION_BUS_ADDRESS

dbus-run-session -- sh -c '
  printf "sellbox-test\n" | gnome-keyring-daemon --unlock --components=secrets >/dev/null
  exec "$0" "$@"
' "$test_bin" "$@"
