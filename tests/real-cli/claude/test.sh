#!/usr/bin/env bash
# End-to-end test with the real Claude CLI (pinned in install.sh) against our fake Messages API on
# loopback. Runs inside a network namespace with only loopback (see ../run.sh); VARNEL_BIN is the
# built binary.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
: "${VARNEL_BIN:?VARNEL_BIN must name the varnel binary}"
work=$(mktemp -d /tmp/varnel-real-claude-XXXXXX)
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

home="$work/home"
project="$work/projects/my-app_v2.0"
mkdir -p "$home/.claude" "$work/data" "$project"
printf 'original\n' > "$project/notes.txt"

node "$here/fake_api.mjs" "$work/api.port" & pids+=($!)
for _ in $(seq 100); do [ -s "$work/api.port" ] && break; sleep 0.1; done
api_port=$(cat "$work/api.port")

# The CLI's settings carry its environment, as a user would set it: the local API, a dummy key,
# and IS_SANDBOX=1 (as root the CLI refuses --dangerously-skip-permissions without it).
cat > "$home/.claude/settings.json" <<JSON
{"env": {"ANTHROPIC_BASE_URL": "http://127.0.0.1:$api_port", "ANTHROPIC_API_KEY": "sk-ant-dummy-key-for-tests",
  "IS_SANDBOX": "1", "DISABLE_AUTOUPDATER": "1", "DISABLE_TELEMETRY": "1", "DISABLE_ERROR_REPORTING": "1",
  "CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC": "1"}}
JSON

export HOME="$home" XDG_DATA_HOME="$work/data" VARNEL_HEADLESS=1 SHELL=/bin/sh LANG=C.UTF-8 TMPDIR="$work"
export PATH="$here/.cli/node_modules/.bin:$PATH"
export GIT_CONFIG_NOSYSTEM=1
"$VARNEL_BIN" > "$work/varnel.out" 2> "$work/varnel.err" & pids+=($!)
for _ in $(seq 200); do grep -q '^Varnel UI: ' "$work/varnel.out" && break; sleep 0.1; done
url=$(sed -n 's/^Varnel UI: //p' "$work/varnel.out")
[ -n "$url" ] || { echo "varnel did not start"; cat "$work/varnel.err"; exit 1; }
base=${url%%/\?*}
token=${url##*token=}

if ! node "$here/drive.mjs" "$base" "$token" "$project"; then
  echo "--- varnel log (last lines)"; tail -n 40 "$work/varnel.err"
  exit 1
fi
