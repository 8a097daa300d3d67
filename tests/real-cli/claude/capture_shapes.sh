#!/usr/bin/env bash
# Captures the session file the real Claude CLI (pinned in install.sh) writes for the shapes the
# prompt-source rule must read right, run by hand (not part of any test run):
#   bash tests/real-cli/claude/install.sh
#   bash tests/real-cli/netns.sh bash tests/real-cli/claude/capture_shapes.sh OUT_DIR
# Runs against fake_api.mjs on loopback, in a throw-away HOME and project folder, one session:
#   1. a new session, prompt on stdin (as this program sends it);
#   2. `--resume <id> -p`, prompt on stdin;
#   3. a resumed run whose answer never comes ("HOLD ..."), stopped with SIGTERM once the CLI has
#      written the prompt, then 4. the next resumed prompt;
#   5. `claude --resume <id> -p "typed in the terminal"`, as a user types it in a terminal;
#   6. `claude --resume <id> -p /compact`, then 7. one more resumed prompt.
# OUT_DIR receives the session file trimmed as the committed fixtures are (the throw-away folder
# written as /tmp/realcli-shapes; lines over 4 KiB, only tool schemas and prompt text, left out),
# and in OUT_DIR/runs each run's standard output and error and `steps.txt` (step, session id, exit
# code).
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
out=$(realpath -m "${1:?usage: capture_shapes.sh OUT_DIR}")
mkdir -p "$out/runs"
work=$(mktemp -d /tmp/varnel-shapes-XXXXXX)
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

home="$work/home"
proj="$work/proj"
mkdir -p "$home/.claude" "$proj"
node "$here/fake_api.mjs" "$work/api.port" & pids+=($!)
for _ in $(seq 100); do [ -s "$work/api.port" ] && break; sleep 0.1; done
api_port=$(cat "$work/api.port")
cat > "$home/.claude/settings.json" <<JSON
{"env": {"ANTHROPIC_BASE_URL": "http://127.0.0.1:$api_port", "ANTHROPIC_API_KEY": "sk-ant-dummy-key-for-tests",
  "IS_SANDBOX": "1", "DISABLE_AUTOUPDATER": "1", "DISABLE_TELEMETRY": "1", "DISABLE_ERROR_REPORTING": "1",
  "CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC": "1"}}
JSON
export HOME="$home" SHELL=/bin/sh LANG=C.UTF-8 TMPDIR="$work"
export PATH="$here/.cli/node_modules/.bin:$PATH"
cd "$proj"
git init -q .

page=(--output-format stream-json --verbose --model sonnet --dangerously-skip-permissions)
: > "$out/runs/steps.txt"
# step NAME PROMPT [ARGS...]: a run as this program starts it, the prompt on stdin.
step() {
  local name=$1 prompt=$2 rc=0
  shift 2
  printf '%s\n' "$prompt" | claude -p "${page[@]}" "$@" > "$out/runs/$name.stdout.jsonl" 2> "$out/runs/$name.stderr.txt" || rc=$?
  echo "$name ${id:-new} $rc" >> "$out/runs/steps.txt"
}

step s1-new "first prompt from the page"
id=$(sed -n 's/.*"session_id":"\([0-9a-f-]*\)".*/\1/p' "$out/runs/s1-new.stdout.jsonl" | head -n1)
[ -n "$id" ] || { echo "no session id"; cat "$out/runs/s1-new.stderr.txt"; exit 1; }
file="$home/.claude/projects/$(echo "$proj" | sed 's/[^A-Za-z0-9]/-/g')/$id.jsonl"

step s2-resume "resumed prompt from the page" --resume "$id"

# A run cancelled mid-answer: the fake API holds the answer; SIGTERM once the prompt is written.
printf '%s\n' "HOLD cancelled prompt from the page" |
  claude -p "${page[@]}" --resume "$id" > "$out/runs/s3-cancelled.stdout.jsonl" 2> "$out/runs/s3-cancelled.stderr.txt" &
cli=$!
for _ in $(seq 200); do grep -q 'HOLD cancelled' "$file" 2>/dev/null && break; sleep 0.1; done
sleep 1
kill -TERM "$cli" 2>/dev/null || true
rc=0; wait "$cli" || rc=$?
echo "s3-cancelled $id $rc" >> "$out/runs/steps.txt"

step s4-after-cancel "prompt after the cancel from the page" --resume "$id"

rc=0
claude --resume "$id" -p "typed in the terminal" > "$out/runs/s5-terminal.stdout.txt" 2> "$out/runs/s5-terminal.stderr.txt" || rc=$?
echo "s5-terminal $id $rc" >> "$out/runs/steps.txt"

rc=0
claude --resume "$id" -p "/compact" > "$out/runs/s6-compact.stdout.txt" 2> "$out/runs/s6-compact.stderr.txt" || rc=$?
echo "s6-compact $id $rc" >> "$out/runs/steps.txt"

step s7-after-compact "prompt after the compact from the page" --resume "$id"

# The throw-away folder, also in its encoded form (the project folder's name), as /tmp/realcli-shapes.
encoded=$(echo "$work" | sed 's/[^A-Za-z0-9]/-/g')
placeholder() { sed -e "s#$work#/tmp/realcli-shapes#g" -e "s#$encoded#-tmp-realcli-shapes#g"; }
ls "$(dirname "$file")" > "$out/runs/session-files.txt"
placeholder < "$file" | awk 'length($0) <= 4096' > "$out/$id.jsonl"
for f in "$out"/runs/*; do placeholder < "$f" > "$f.tmp" && mv "$f.tmp" "$f"; done
echo "captured session $id into $out"
