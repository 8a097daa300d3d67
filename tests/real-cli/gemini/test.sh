#!/usr/bin/env bash
# End-to-end test with the real Gemini CLI (pinned in install.sh) against our fake Generative
# Language API on loopback. Runs inside a network namespace with only loopback (see ../run.sh);
# VARNEL_BIN is the built binary.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
: "${VARNEL_BIN:?VARNEL_BIN must name the varnel binary}"
work=$(mktemp -d /tmp/varnel-real-gemini-XXXXXX)
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

home="$work/home"
project="$work/projects/gem-app"
mkdir -p "$home/.gemini" "$work/data" "$project"
printf '# demo\n' > "$project/README.md"

node "$here/fake_api.mjs" "$work/api.port" "$work/api.log" & pids+=($!)
for _ in $(seq 100); do [ -s "$work/api.port" ] && break; sleep 0.1; done
api_port=$(cat "$work/api.port")

# The CLI's own settings, as its user keeps them: no update checks, no telemetry, key sign-in.
cat > "$home/.gemini/settings.json" <<JSON
{"general": {"enableAutoUpdate": false, "enableAutoUpdateNotification": false},
 "privacy": {"usageStatisticsEnabled": false}, "telemetry": {"enabled": false},
 "security": {"auth": {"selectedType": "gemini-api-key"}}}
JSON

export HOME="$home" XDG_DATA_HOME="$work/data" VARNEL_HEADLESS=1 SHELL=/bin/sh LANG=C.UTF-8 TMPDIR="$work"
export PATH="$here/.cli/node_modules/.bin:$PATH"
"$VARNEL_BIN" > "$work/varnel.out" 2> "$work/varnel.err" & pids+=($!)
for _ in $(seq 200); do grep -q '^Varnel UI: ' "$work/varnel.out" && break; sleep 0.1; done
url=$(sed -n 's/^Varnel UI: //p' "$work/varnel.out")
[ -n "$url" ] || { echo "varnel did not start"; cat "$work/varnel.err"; exit 1; }
base=${url%%/\?*}
token=${url##*token=}

if ! node "$here/drive.mjs" "$base" "$token" "$project" "http://127.0.0.1:$api_port"; then
  echo "--- varnel log (last lines)"; tail -n 40 "$work/varnel.err"
  echo "--- fake API requests"; cat "$work/api.log" 2>/dev/null | tail -n 20
  exit 1
fi
