#!/usr/bin/env bash
# The main job, end to end, on the catalog built into the program:
#   scripts/demo.sh PROGRAM OUT_DIR
# It runs in a private home with gateway credentials but no gateway: nothing
# listens on 127.0.0.1:9, so discovery falls back at once to the built-in
# catalog and no call leaves the machine. The home is removed on every exit,
# failed or not; what the demo makes stays in OUT_DIR, where it says it is.
set -euo pipefail
program=$(realpath "$1")
out=$(realpath -m "$2")

home=$(mktemp -d "${TMPDIR:-/tmp}/sellbox-demo.XXXXXX")
trap 'rm -rf "$home"' EXIT

sellbox() {
  env HOME="$home" SELLBOX_CONFIG_DIR="$home/config" SELLBOX_TELEMETRY_DISABLED=1 \
    TARVO_GATEWAY_TOKEN=demo-token TARVO_LOCAL_GATEWAY_URL=http://127.0.0.1:9 "$program" "$@"
}

tool=(ulvo qk query-recent-conversation)

echo '$ sellbox --version'
(cd "$home" && sellbox --version)
echo
echo '$ sellbox ulvo --format table --jq ...    # the groups of the built-in catalog'
(cd "$home" && sellbox ulvo --format table --jq '.data.children | map({group: .name, tools: .child_count, what: .summary})')
echo
echo "\$ sellbox schema ulvo.qk.query-recent-conversation --format table --jq ...    # one tool: its flags"
(cd "$home" && sellbox schema ulvo.qk.query-recent-conversation --format table \
  --jq '.data.params | map({flag: .agent_flag, type, required, default: (.default // ""), what: .description})')
echo
echo "\$ sellbox ${tool[*]} --limit-time-stamp 1765000000000 --limit 5 --dry-run --format markdown"
(cd "$home" && sellbox "${tool[@]}" --limit-time-stamp 1765000000000 --limit 5 --dry-run --format markdown)
echo
echo '$ sellbox workflow xlsx generate groups.json --output groups.xlsx --format table --jq .data    # a local workflow, no gateway'
mkdir -p "$out"
echo '{"sheets":[{"name":"Groups","headers":["group","tools"],"rows":[["qk",25],["product",70],["trade",14]]}]}' \
  >"$out/groups.json"
(cd "$out" && sellbox workflow xlsx generate groups.json --output groups.xlsx --format table --jq .data)
echo
echo "Next: \`make first-call\` calls ulvo member list on the tests' stand-in gateway (no desktop needed);" \
  "with Tarvo Desktop (or TARVO_LOCAL_GATEWAY_URL and TARVO_GATEWAY_TOKEN set) run" \
  "$1 ${tool[*]} --limit-time-stamp <now in ms>; \`make test\` runs every test."
