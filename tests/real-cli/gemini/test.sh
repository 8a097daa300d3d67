#!/usr/bin/env bash
# End-to-end test with the real Gemini CLI (pinned in install.sh) against our fake Generative
# Language API on loopback. Runs inside a network namespace with only loopback (see ../run.sh);
# VARNEL_BIN is the built binary.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
source "$here/../common.sh"
make_work /tmp/varnel-real-gemini-XXXXXX

home="$work/home"
project="$work/projects/gem-app"
mkdir -p "$home/.gemini" "$work/data" "$project"
printf '# demo\n' > "$project/README.md"

node "$here/fake_api.mjs" "$work/api.port" "$work/api.log" & pids+=($!)
wait_for_files "$work/api.port"
api_port=$(cat "$work/api.port")

# The CLI's own settings, as its user keeps them: no update checks, no telemetry, key sign-in.
cat > "$home/.gemini/settings.json" <<JSON
{"general": {"enableAutoUpdate": false, "enableAutoUpdateNotification": false},
 "privacy": {"usageStatisticsEnabled": false}, "telemetry": {"enabled": false},
 "security": {"auth": {"selectedType": "gemini-api-key"}}}
JSON

isolated_env "$home" "$work"
export PATH="$here/.cli/node_modules/.bin:$PATH"
start_varnel

if ! node "$here/drive.mjs" "$base" "$token" "$project" "http://127.0.0.1:$api_port" "$work/api.log"; then
  varnel_log
  echo "--- fake API requests"; cat "$work/api.log" 2>/dev/null | tail -n 20
  exit 1
fi
