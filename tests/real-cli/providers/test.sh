#!/usr/bin/env bash
# Provider switching checked against today's Codex and Gemini CLIs (pinned by their own tests):
# Varnel writes the CLIs' files through its bridge, then each CLI runs on them against a local
# API. Runs inside a network namespace with only loopback (see ../run.sh). Codex refuses its
# helper binaries when its home is under /tmp, so the throw-away home lives under /var/tmp.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
: "${VARNEL_BIN:?VARNEL_BIN must name the varnel binary}"
work=$(mktemp -d /var/tmp/varnel-real-providers-XXXXXX)
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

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
for _ in $(seq 100); do [ -s "$work/codex.port" ] && [ -s "$work/keys.port" ] && break; sleep 0.1; done
touch "$work/keys.log"

export VARNEL_LOG="${VARNEL_LOG:-warn}" HOME="$home" XDG_DATA_HOME="$work/data" VARNEL_HEADLESS=1 SHELL=/bin/sh LANG=C.UTF-8 TMPDIR="$work/tmp"
export GEMINI_CLI_TRUST_WORKSPACE=true
unset CODEX_HOME OPENAI_API_KEY OPENAI_BASE_URL CODEX_API_KEY GEMINI_API_KEY GOOGLE_API_KEY GOOGLE_GEMINI_BASE_URL
export PATH="$here/../codex/.cli/node_modules/.bin:$here/../gemini/.cli/node_modules/.bin:$PATH"
"$VARNEL_BIN" > "$work/varnel.out" 2> "$work/varnel.err" & pids+=($!)
for _ in $(seq 200); do grep -q '^Varnel UI: ' "$work/varnel.out" && break; sleep 0.1; done
url=$(sed -n 's/^Varnel UI: //p' "$work/varnel.out")
[ -n "$url" ] || { echo "varnel did not start"; cat "$work/varnel.err"; exit 1; }
base=${url%%/\?*}
token=${url##*token=}

if ! node "$here/drive.mjs" "$base" "$token" "$home" "$project" "http://127.0.0.1:$(cat "$work/codex.port")" \
    "http://127.0.0.1:$(cat "$work/keys.port")" "$work/keys.log"; then
  echo "--- varnel log (last lines)"; tail -n 40 "$work/varnel.err"
  echo "--- requests"; tail -n 20 "$work/codex.log" "$work/keys.log" 2>/dev/null
  echo "--- files"; cat "$home/.codex/config.toml" "$home/.gemini/.env" 2>/dev/null
  exit 1
fi
