#!/usr/bin/env bash
# End-to-end test with the real Codex CLI (pinned in install.sh) against our fake Responses API on
# loopback. Runs inside a network namespace with only loopback (see ../run.sh); VARNEL_BIN is the
# built binary. The CLI refuses its helper binaries when its home is under /tmp, so the throw-away
# home lives under /var/tmp.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
source "$here/../common.sh"
make_work /var/tmp/varnel-real-codex-XXXXXX

home="$work/home"
project="$work/projects/codex-app"
mkdir -p "$home/.codex" "$work/data" "$work/tmp" "$project"
printf '# demo\n' > "$project/README.md"

node "$here/fake_api.mjs" "$work/api.port" "$work/api.log" & pids+=($!)
node "$here/../claude/fake_api.mjs" "$work/claude-api.port" & pids+=($!)
wait_for_files "$work/api.port" "$work/claude-api.port"
api_port=$(cat "$work/api.port")
mkdir -p "$home/.claude"
# The real `claude` (for the session that is converted) talks to its own fake API.
cat > "$home/.claude/settings.json" <<JSON
{"env": {"ANTHROPIC_BASE_URL": "http://127.0.0.1:$(cat "$work/claude-api.port")", "ANTHROPIC_API_KEY": "sk-ant-dummy-key-for-tests",
  "IS_SANDBOX": "1", "DISABLE_AUTOUPDATER": "1", "DISABLE_TELEMETRY": "1", "DISABLE_ERROR_REPORTING": "1",
  "CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC": "1"}}
JSON

# The CLI's own configuration, as its user writes it: this version takes its address only from
# config.toml (it ignores OPENAI_BASE_URL), so a provider entry points it at the local API;
# quiet.toml turns off what would call other hosts.
{ cat <<TOML
# The user's own settings
model = "gpt-5"
model_provider = "local"
check_for_update_on_startup = false

[model_providers.local]
name = "Local test API"
base_url = "http://127.0.0.1:$api_port/v1"
env_key = "OPENAI_API_KEY"
wire_api = "responses"
supports_websockets = false
TOML
  cat "$here/quiet.toml"; } > "$home/.codex/config.toml"

export VARNEL_LOG="${VARNEL_LOG:-warn}"
isolated_env "$home" "$work/tmp"
unset CODEX_HOME OPENAI_API_KEY OPENAI_BASE_URL CODEX_API_KEY
export PATH="$here/.cli/node_modules/.bin:$here/../claude/.cli/node_modules/.bin:$PATH"
start_varnel

if ! node "$here/drive.mjs" "$base" "$token" "$project" "$api_port" "$work/api.log"; then
  varnel_log
  echo "--- fake API requests"; tail -n 20 "$work/api.log" 2>/dev/null
  exit 1
fi
grep -q '"path":"/v1/responses"' "$work/api.log" || { echo "the fake API saw no /v1/responses request"; exit 1; }
