#!/usr/bin/env bash
# Provider switching checked against today's Codex and Gemini CLIs (pinned by their own tests):
# Varnel writes the CLIs' files through its bridge, then each CLI runs on them against a local
# API. Runs inside a network namespace with only loopback (see ../run.sh). Codex refuses its
# helper binaries when its home is under /tmp, so the throw-away home lives under /var/tmp.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
source "$here/../common.sh"
make_work /var/tmp/varnel-real-providers-XXXXXX

home="$work/home"
project="$work/projects/app"
mkdir -p "$home/.codex" "$home/.gemini" "$work/data" "$work/tmp" "$project"
printf '# demo\n' > "$project/README.md"
cat > "$home/.gemini/settings.json" <<JSON
{"general": {"enableAutoUpdate": false, "enableAutoUpdateNotification": false},
 "privacy": {"usageStatisticsEnabled": false}, "telemetry": {"enabled": false}}
JSON

node "$here/../codex/fake_api.mjs" "$work/codex.port" "$work/codex.log" & pids+=($!)
node "$here/key_logger.mjs" "$work/keys.port" "$work/keys.log" & pids+=($!)
wait_for_files "$work/codex.port" "$work/keys.port"
touch "$work/keys.log"

export VARNEL_LOG="${VARNEL_LOG:-warn}"
isolated_env "$home" "$work/tmp"
export GEMINI_CLI_TRUST_WORKSPACE=true
unset CODEX_HOME OPENAI_API_KEY OPENAI_BASE_URL CODEX_API_KEY GEMINI_API_KEY GOOGLE_API_KEY GOOGLE_GEMINI_BASE_URL
export PATH="$here/../codex/.cli/node_modules/.bin:$here/../gemini/.cli/node_modules/.bin:$PATH"
start_varnel

if ! node "$here/drive.mjs" "$base" "$token" "$home" "$project" "http://127.0.0.1:$(cat "$work/codex.port")" \
    "http://127.0.0.1:$(cat "$work/keys.port")" "$work/keys.log"; then
  varnel_log
  echo "--- requests"; tail -n 20 "$work/codex.log" "$work/keys.log" 2>/dev/null
  echo "--- files"; cat "$home/.codex/config.toml" "$home/.gemini/.env" 2>/dev/null
  exit 1
fi
