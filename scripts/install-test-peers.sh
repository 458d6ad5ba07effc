#!/bin/sh
# Installs the npm packages of the real MCP servers that the end-to-end tests
# talk to, and `ws` for the desktop gateway stand-in (tests/mcp-servers), at
# the versions pinned in its lock file.
# Idempotent: does nothing when they are installed and the lock is unchanged;
# concurrent calls install once.
# Without node and npm it only says so; those tests then skip.
set -eu
dir="$(cd "$(dirname "$0")/.." && pwd)/tests/mcp-servers"
if ! command -v node >/dev/null 2>&1 || ! command -v npm >/dev/null 2>&1; then
  echo "install-test-peers: node/npm not found; MCP end-to-end tests will be skipped" >&2
  exit 0
fi
cd "$dir"
# Test workers that find the servers missing call this at the same time:
# one installs, the others wait and then find the stamp, instead of each
# clearing node_modules under a server another one has just started.
exec 9>.install.lock
flock 9
stamp=node_modules/.package-lock.json
if [ -f "$stamp" ] && [ ! package-lock.json -nt "$stamp" ]; then
  exit 0
fi
if [ -f package-lock.json ]; then
  npm ci --no-audit --no-fund
else
  npm install --no-audit --no-fund
fi
