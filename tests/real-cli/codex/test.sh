#!/usr/bin/env bash
# End-to-end test with the real Codex CLI (pinned in install.sh) against our fake Responses API on
# loopback. Runs inside a network namespace with only loopback (see ../run.sh); VARNEL_BIN is the
# built binary. The CLI refuses its helper binaries when its home is under /tmp, so the throw-away
# home lives under /var/tmp.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
: "${VARNEL_BIN:?VARNEL_BIN must name the varnel binary}"
work=$(mktemp -d /var/tmp/varnel-real-codex-XXXXXX)
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

home="$work/home"
project="$work/projects/codex-app"
mkdir -p "$home/.codex" "$work/data" "$work/tmp" "$project"
printf '# demo\n' > "$project/README.md"

node "$here/fake_api.mjs" "$work/api.port" "$work/api.log" & pids+=($!)
for _ in $(seq 100); do [ -s "$work/api.port" ] && break; sleep 0.1; done
api_port=$(cat "$work/api.port")

# The CLI's own configuration, as its user writes it: this version takes its address only from
# config.toml (it ignores OPENAI_BASE_URL), so a provider entry points it at the local API.
cat > "$home/.codex/config.toml" <<TOML
model = "gpt-5"
model_provider = "local"
check_for_update_on_startup = false

[model_providers.local]
name = "Local test API"
base_url = "http://127.0.0.1:$api_port/v1"
env_key = "OPENAI_API_KEY"
wire_api = "responses"
supports_websockets = false

[analytics]
enabled = false

[feedback]
enabled = false

[otel]
exporter = "none"

[features]
plugins = false
remote_plugin = false
apps = false
TOML

export VARNEL_LOG="${VARNEL_LOG:-warn}" HOME="$home" XDG_DATA_HOME="$work/data" VARNEL_HEADLESS=1 SHELL=/bin/sh LANG=C.UTF-8 TMPDIR="$work/tmp"
unset CODEX_HOME OPENAI_API_KEY OPENAI_BASE_URL CODEX_API_KEY
export PATH="$here/.cli/node_modules/.bin:$PATH"
"$VARNEL_BIN" > "$work/varnel.out" 2> "$work/varnel.err" & pids+=($!)
for _ in $(seq 200); do grep -q '^Varnel UI: ' "$work/varnel.out" && break; sleep 0.1; done
url=$(sed -n 's/^Varnel UI: //p' "$work/varnel.out")
[ -n "$url" ] || { echo "varnel did not start"; cat "$work/varnel.err"; exit 1; }
base=${url%%/\?*}
token=${url##*token=}

if ! node "$here/drive.mjs" "$base" "$token" "$project"; then
  echo "--- varnel log (last lines)"; tail -n 40 "$work/varnel.err"
  echo "--- fake API requests"; tail -n 20 "$work/api.log" 2>/dev/null
  exit 1
fi
grep -q '"path":"/v1/responses"' "$work/api.log" || { echo "the fake API saw no /v1/responses request"; exit 1; }
