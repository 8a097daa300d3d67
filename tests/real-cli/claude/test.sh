#!/usr/bin/env bash
# End-to-end test with the real Claude CLI (pinned in install.sh) against our fake Messages API on
# loopback. Runs inside a network namespace with only loopback (see ../run.sh); VARNEL_BIN is the
# built binary.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
source "$here/../common.sh"
make_work /tmp/varnel-real-claude-XXXXXX

home="$work/home"
project="$work/projects/my-app_v2.0"
mkdir -p "$home/.claude" "$work/data" "$project"
printf 'original\n' > "$project/notes.txt"

node "$here/fake_api.mjs" "$work/api.port" & pids+=($!)
wait_for_files "$work/api.port"
api_port=$(cat "$work/api.port")

# The CLI's settings carry its environment, as a user would set it: the local API, a dummy key,
# and IS_SANDBOX=1 (as root the CLI refuses --dangerously-skip-permissions without it).
cat > "$home/.claude/settings.json" <<JSON
{"env": {"ANTHROPIC_BASE_URL": "http://127.0.0.1:$api_port", "ANTHROPIC_API_KEY": "sk-ant-dummy-key-for-tests",
  "IS_SANDBOX": "1", "DISABLE_AUTOUPDATER": "1", "DISABLE_TELEMETRY": "1", "DISABLE_ERROR_REPORTING": "1",
  "CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC": "1"}}
JSON

isolated_env "$home" "$work"
export PATH="$here/.cli/node_modules/.bin:$PATH"
export GIT_CONFIG_NOSYSTEM=1
start_varnel

if ! node "$here/drive.mjs" "$base" "$token" "$project" "$work"; then
  varnel_log
  exit 1
fi
