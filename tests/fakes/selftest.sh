#!/usr/bin/env bash
# Checks the fake CLIs against the invariants the rest of the test suite relies
# on. Runs everything in a throw-away HOME; prints "N passed, N failed" last and
# exits non-zero when a check failed.
set -u

FAKES="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
WORK="$(mktemp -d)"
trap 'rm -rf "$WORK"' EXIT
export HOME="$WORK/home"
export XDG_DATA_HOME="$WORK/data"
# Start from the fakes' defaults whatever the caller's environment holds.
unset CODEX_HOME ANTHROPIC_MODEL GEMINI_MODEL $(compgen -e | grep '^FAKE_')
mkdir -p "$HOME" "$XDG_DATA_HOME" "$WORK/proj"
cd "$WORK/proj" || exit 1

PASS=0
FAIL=0
ok() { PASS=$((PASS + 1)); }
bad() { FAIL=$((FAIL + 1)); echo "FAIL: $*" >&2; }
check() { # check <description> <command...>
  local what="$1"; shift
  if "$@"; then ok; else bad "$what"; fi
}

# jsonl_check FILE EXPR: every line parses as JSON, and the JS expression EXPR
# (over `lines`, the parsed array) is true.
jsonl_check() {
  node -e '
    const fs = require("fs");
    const lines = fs.readFileSync(process.argv[1], "utf8").split("\n").filter(Boolean).map((l) => JSON.parse(l));
    process.exit(eval(process.argv[2]) ? 0 : 1);
  ' "$1" "$2" 2>/dev/null
}

# run_killable FILE CMD...: starts CMD writing to FILE, then sends SIGTERM once
# FILE has a line, and checks the process is gone.
hang_dies_on_term() {
  local out="$1"; shift
  "$@" >"$out" 2>/dev/null </dev/null &
  local pid=$! i
  for i in $(seq 1 100); do [ -s "$out" ] && break; sleep 0.05; done
  kill -TERM "$pid" 2>/dev/null
  for i in $(seq 1 100); do kill -0 "$pid" 2>/dev/null || break; sleep 0.05; done
  if kill -0 "$pid" 2>/dev/null; then kill -KILL "$pid"; return 1; fi
  wait "$pid" 2>/dev/null
  [ -s "$out" ]
}

# ---------------------------------------------------------------- claude
C="$FAKES/claude"
check "claude --version" [ "$("$C" --version)" = "2.0.0 (Claude Code)" ]
check "claude version override" [ "$(FAKE_CLAUDE_VERSION='9.9.9 (Claude Code)' "$C" --version)" = "9.9.9 (Claude Code)" ]
check "claude version-fail exits 1" bash -c "! FAKE_CLAUDE_MODE=version-fail '$C' --version >/dev/null 2>&1"
check "claude version-empty prints nothing" [ -z "$(FAKE_CLAUDE_MODE=version-empty "$C" --version)" ]

printf 'say hello\nsecond line\n' | FAKE_CLAUDE_ARGS_LOG="$WORK/claude-args.log" ANTHROPIC_MODEL=opus \
  "$C" --model opus --output-format stream-json --verbose --dangerously-skip-permissions >"$WORK/c1.jsonl"
check "claude run: init, assistant, result" jsonl_check "$WORK/c1.jsonl" '
  lines[0].type === "system" && lines[0].subtype === "init" && lines[0].cwd === process.cwd() &&
  lines[1].type === "assistant" && lines[1].message.content[0].text === "Hello from fake claude: say hello" &&
  typeof lines[1].message.usage.cache_read_input_tokens === "number" &&
  lines[lines.length - 1].type === "result" && lines[lines.length - 1].is_error === false &&
  lines.every((l) => (l.session_id || lines[0].session_id) === lines[0].session_id)'
SID="$(node -e 'console.log(JSON.parse(require("fs").readFileSync(process.argv[1], "utf8").split("\n")[0]).session_id)' "$WORK/c1.jsonl")"
PROJ_ID="$(printf '%s' "$WORK/proj" | tr -c 'A-Za-z0-9' '-')"
SFILE="$HOME/.claude/projects/$PROJ_ID/$SID.jsonl"
check "claude session file written" jsonl_check "$SFILE" '
  lines.some((l) => l.type === "user" && l.message.content === "say hello\nsecond line\n" && l.parentUuid === null) &&
  lines.some((l) => l.type === "assistant" && l.message.usage.output_tokens === 7 && l.message.id)'
check "claude args log" jsonl_check "$WORK/claude-args.log" '
  lines[0].argv.includes("--dangerously-skip-permissions") && lines[0].env.ANTHROPIC_MODEL === "opus" && lines[0].prompt === "say hello\nsecond line\n"'

printf 'again\n' | "$C" --resume "$SID" --model sonnet --output-format stream-json --verbose >"$WORK/c2.jsonl"
check "claude --resume keeps the session id" jsonl_check "$WORK/c2.jsonl" "lines[0].session_id === '$SID' && lines[lines.length - 1].session_id === '$SID'"
printf 'third\n' | "$C" -c --model sonnet --output-format stream-json --verbose >"$WORK/c3.jsonl"
check "claude -c continues the latest session" jsonl_check "$WORK/c3.jsonl" "lines[0].session_id === '$SID'"
check "resume and continue append to the same file, chained by parentUuid" jsonl_check "$SFILE" '
  (() => { const m = lines.filter((l) => l.uuid);
    return m.filter((l) => l.type === "user").length === 3 && m.every((l, i) => i === 0 || l.parentUuid === m[i - 1].uuid); })()'
check "only one session file in the project" [ "$(ls "$HOME/.claude/projects/$PROJ_ID" | wc -l)" = 1 ]

printf 'x\n' | "$C" --resume 00000000-0000-4000-8000-000000000000 --output-format stream-json --verbose >"$WORK/c4.jsonl" 2>"$WORK/c4.err"
RC=$?
check "claude resume of a missing session exits 1" [ "$RC" = 1 ]
check "claude resume of a missing session: one error result line" jsonl_check "$WORK/c4.jsonl" '
  lines.length === 1 && lines[0].subtype === "error_during_execution" && lines[0].is_error === true'
check "claude resume of a missing session: stderr" grep -q 'No conversation found with session ID: 00000000-0000-4000-8000-000000000000' "$WORK/c4.err"

printf 'TOOLTEST: run echo\n' | "$C" --output-format stream-json --verbose >"$WORK/c5.jsonl"
check "claude TOOLTEST: tool_use, tool_result, final text" jsonl_check "$WORK/c5.jsonl" '
  (() => { const use = lines.find((l) => l.type === "assistant" && l.message.content[0].type === "tool_use");
    const res = lines.find((l) => l.type === "user");
    return use && use.message.content[0].name === "Bash" && res.message.content[0].tool_use_id === use.message.content[0].id &&
      lines[lines.length - 1].result === "The command printed: tool-ok" && lines[lines.length - 1].num_turns === 2; })()'

printf 'x\n' | FAKE_CLAUDE_MODE=flood FAKE_CLAUDE_LINES=500 "$C" --output-format stream-json --verbose >"$WORK/c6.jsonl"
check "claude flood prints the requested lines" jsonl_check "$WORK/c6.jsonl" 'lines.length === 503 && lines[502].type === "result"'
printf 'x\n' | FAKE_CLAUDE_MODE=fail "$C" --output-format stream-json >"$WORK/c7.out" 2>"$WORK/c7.err"
RC=$?
check "claude fail mode" [ "$RC" = 1 -a ! -s "$WORK/c7.out" ] 
check "claude fail mode stderr" grep -qx 'fake failure' "$WORK/c7.err"
printf 'x\n' | FAKE_CLAUDE_MODE=api-error "$C" --output-format stream-json --verbose >"$WORK/c10.jsonl"
RC=$?
check "claude api-error: exit 1 with an error result" [ "$RC" = 1 ]
check "claude api-error: is_error result after a synthetic line" jsonl_check "$WORK/c10.jsonl" '
  lines[1].message.model === "<synthetic>" && lines[2].type === "result" && lines[2].is_error === true && lines[2].subtype === "success"'
check "claude empty mode" [ -z "$(printf 'x' | FAKE_CLAUDE_MODE=empty "$C" --output-format stream-json)" ]
check "claude badutf8 line has invalid bytes and CR" bash -c "
  printf 'x' | FAKE_CLAUDE_MODE=badutf8 '$C' --output-format stream-json > '$WORK/c8.out' &&
  grep -c \$'\\r' '$WORK/c8.out' | grep -qx 1 && ! iconv -f UTF-8 -t UTF-8 '$WORK/c8.out' >/dev/null 2>&1"
check "claude hang mode dies on SIGTERM" hang_dies_on_term "$WORK/c9.out" env FAKE_CLAUDE_MODE=hang "$C" --output-format stream-json
check "claude version-hang dies on SIGTERM" bash -c "
  FAKE_CLAUDE_MODE=version-hang '$C' --version & p=\$!; sleep 0.3; kill -TERM \$p; sleep 0.3; ! kill -0 \$p 2>/dev/null"

# claude mcp: add in each scope, list, get, remove
check "mcp list when empty" bash -c "'$C' mcp list | grep -q 'No MCP servers configured'"
"$C" mcp add -s local demo -- node /srv/demo.js >/dev/null
"$C" mcp add -s user userdemo -e FOO=bar -- node /srv/demo.js --flag >/dev/null
"$C" mcp add -s project projdemo -- node /srv/demo.js >/dev/null
"$C" mcp add-json jsondemo '{"type":"stdio","command":"node","args":["/srv/j.js"]}' -s local >/dev/null
check "mcp stores each scope where the tool keeps it" node -e '
  const fs = require("fs"), h = process.env.HOME, cwd = process.cwd();
  const cfg = JSON.parse(fs.readFileSync(h + "/.claude.json", "utf8"));
  const proj = JSON.parse(fs.readFileSync(cwd + "/.mcp.json", "utf8"));
  const ok = cfg.mcpServers.userdemo.env.FOO === "bar" && cfg.projects[cwd].mcpServers.demo.command === "node" &&
    cfg.projects[cwd].mcpServers.jsondemo.args[0] === "/srv/j.js" && proj.mcpServers.projdemo.args[0] === "/srv/demo.js";
  process.exit(ok ? 0 : 1);'
check "mcp list shows every server" bash -c "[ \"\$('$C' mcp list | grep -cE '^(userdemo|projdemo|demo|jsondemo): ')\" = 4 ]"
check "mcp get prints the labelled fields" bash -c "'$C' mcp get userdemo | grep -qx '  Args: /srv/demo.js --flag'"
check "mcp get of a missing server fails" bash -c "! '$C' mcp get nosuch >/dev/null 2>&1"
check "mcp add of a duplicate fails" bash -c "! '$C' mcp add demo -- node x >/dev/null 2>&1"
check "mcp remove" bash -c "'$C' mcp remove demo | grep -q 'Removed MCP server \"demo\" from local config'"


# claude mcp: the captured session of the real tool replayed, every output compared with the
# capture (paths mapped back to the capture's): tests/fixtures/real-cli/claude/mcp/.
CAPTURE="$FAKES/../fixtures/real-cli/claude/mcp"
replay_mcp_capture() {
  local r="$WORK/replay" srv="$WORK/replay/servers" n
  mkdir -p "$r/home" "$r/proj" "$r/out" "$srv"
  # A minimal MCP server (answers initialize) and a program that is not one.
  cat >"$srv/mcp_demo.js" <<'JS'
let b = '';
process.stdin.on('data', (d) => {
  b += d;
  let i;
  while ((i = b.indexOf('\n')) >= 0) {
    const m = JSON.parse(b.slice(0, i));
    b = b.slice(i + 1);
    if (m.id !== undefined) process.stdout.write(JSON.stringify({ jsonrpc: '2.0', id: m.id, result: { protocolVersion: '2025-06-18', capabilities: {}, serverInfo: { name: 'demo', version: '1' } } }) + '\n');
  }
});
JS
  echo "console.log('not an MCP server')" >"$srv/not_mcp.js"
  (
    export HOME="$r/home"
    cd "$r/proj" || exit 1
    m() { n=$1; shift; "$C" mcp "$@" >"$r/out/$n.stdout.txt" 2>"$r/out/$n.stderr.txt"; echo $? >"$r/out/$n.exitcode.txt"; }
    m mcp1-list-empty list
    m mcp2-add-demo add demo -- node "$srv/mcp_demo.js"
    m mcp3-get-demo get demo
    m mcp4-list-one list
    m mcp5-add-broken add broken -- node "$srv/not_mcp.js"
    m mcp6-add-user-scope-env add -s user userdemo -e FOO=bar -- node "$srv/mcp_demo.js" --flag
    m mcp7-add-project-scope add -s project projdemo -- node "$srv/mcp_demo.js"
    m mcp8-add-http add --transport http httpdemo http://127.0.0.1:8766/mcp
    m mcp9-list-all list
    m mcp10-get-broken get broken
    m mcp11-get-missing get nosuch
    m mcp12-add-duplicate add demo -- node "$srv/mcp_demo.js"
    m mcp13-get-user get userdemo
    m mcp14-get-project get projdemo
    m mcp15-get-http get httpdemo
    m mcp17-remove-broken remove broken
    m mcp18-remove-project remove projdemo -s project
    m mcp19-remove-missing remove nosuch
    m mcp20-add-json add-json jsondemo "{\"type\":\"stdio\",\"command\":\"node\",\"args\":[\"$srv/mcp_demo.js\"]}"
    m mcp21-list-final list
  )
  local differ=0
  for f in "$CAPTURE"/*.txt; do
    n="$(basename "$f")"
    if ! sed -e "s#$srv#/tmp/realcli/servers#g; s#$r/home#/tmp/realcli/home-claude#g; s#$r/proj#/tmp/realcli/proj#g" \
      "$r/out/$n" | cmp -s - "$f"; then
      echo "  differs from the capture: $n" >&2
      differ=1
    fi
  done
  [ "$differ" = 0 ]
}
check "claude mcp replays the captured session" replay_mcp_capture

# The second captured session (tests/fixtures/real-cli/claude/mcp-more/).
replay_mcp_more() {
  local r="$WORK/replay-more" n differ=0
  mkdir -p "$r/home" "$r/proj" "$r/out"
  (
    export HOME="$r/home"
    cd "$r/proj" || exit 1
    m() { n=$1; shift; "$C" mcp "$@" >"$r/out/$n.stdout.txt" 2>"$r/out/$n.stderr.txt"; echo $? >"$r/out/$n.exitcode.txt"; }
    m more1-add-env-before-name add -s local -e A=1 x -- node
    m more2-add-url-as-command add -s local web http://127.0.0.1:9/w
    m more3-add-http-headers add -s local --transport http h http://127.0.0.1:9/mcp -H "Authorization: Bearer z" -H "X-Plain: 4"
    m more4-add-sse add -s user --transport sse s http://127.0.0.1:9/sse
    m more5-add-env-secrets add -s local e -e API_KEY=1 -e PLAIN=7 -e Token=8 -- /bin/false
    m more6-add-json-http add-json j '{"type":"http","url":"http://127.0.0.1:9/j"}'
    m more7-add-missing-command add -s local gone -- no-such-mcp-server
    m more8-list list
    m more9-get-http-headers get h
    m more10-get-env-secrets get e
    m more11-get-missing-command get gone
    m more12-add-from-claude-desktop add-from-claude-desktop -s local
    m more13-reset-project-choices reset-project-choices
  )
  for f in "$CAPTURE/../mcp-more"/*.txt; do
    n="$(basename "$f")"
    if ! sed -e "s#$r/home#/tmp/realcli-more/home#g; s#$r/proj#/tmp/realcli-more/proj#g" "$r/out/$n" | cmp -s - "$f"; then
      echo "  differs from the capture: mcp-more/$n" >&2
      differ=1
    fi
  done
  [ "$differ" = 0 ]
}
check "claude mcp replays the second captured session" replay_mcp_more
# The third captured session (tests/fixtures/real-cli/claude/mcp-scopes/): one name in three scopes.
replay_mcp_scopes() {
  local r="$WORK/replay-scopes" srv="$WORK/replay/servers" n differ=0
  mkdir -p "$r/home" "$r/proj" "$r/out"
  (
    export HOME="$r/home"
    cd "$r/proj" || exit 1
    m() { n=$1; shift; "$C" mcp "$@" >"$r/out/$n.stdout.txt" 2>"$r/out/$n.stderr.txt"; echo $? >"$r/out/$n.exitcode.txt"; }
    m add1 add -s user dup -- node "$srv/mcp_demo.js" --other
    m add2 add -s local dup -- node "$srv/mcp_demo.js"
    m add3 add -s project dup -- node "$srv/mcp_demo.js"
    m add4 add -s local other -- node "$srv/mcp_demo.js"
    m scopes1-list-diagnostics list
    m scopes2-remove-in-three-scopes remove dup
  )
  for f in "$CAPTURE/../mcp-scopes"/*.txt; do
    n="$(basename "$f")"
    if ! sed -e "s#$srv#/tmp/realcli/servers#g; s#$r/home#/tmp/realcli/home-claude#g; s#$r/proj#/tmp/realcli/proj#g" \
      "$r/out/$n" | cmp -s - "$f"; then
      echo "  differs from the capture: mcp-scopes/$n" >&2
      differ=1
    fi
  done
  [ "$differ" = 0 ]
}
check "claude mcp replays the one-name-in-three-scopes session" replay_mcp_scopes
for sub in "" add get list; do
  check "claude mcp $sub --help as captured" bash -c "'$C' mcp $sub --help | cmp -s - '$CAPTURE/../help/help-mcp${sub:+-$sub}.stdout.txt'"
done

# ---------------------------------------------------------------- codex
X="$FAKES/codex"
if [ -x "$X" ]; then
  check "codex --version" [ "$("$X" --version)" = "codex-cli 0.177.3" ]
  check "codex version-fail exits 1" bash -c "! FAKE_CODEX_MODE=version-fail '$X' --version >/dev/null 2>&1"
  printf 'say hello\n' | "$X" exec --json --skip-git-repo-check - >"$WORK/x1.jsonl" 2>/dev/null
  check "codex exec --json stream" jsonl_check "$WORK/x1.jsonl" '
    lines[0].type === "thread.started" && lines.some((l) => l.type === "item.completed" && l.item.type === "agent_message") &&
    lines[lines.length - 1].type === "turn.completed"'
  TID="$(node -e 'console.log(JSON.parse(require("fs").readFileSync(process.argv[1], "utf8").split("\n")[0]).thread_id)' "$WORK/x1.jsonl")"
  ROLLOUT="$(find "$HOME/.codex/sessions" -name "rollout-*-$TID.jsonl" | head -1)"
  check "codex rollout file written" jsonl_check "${ROLLOUT:-/nonexistent}" 'lines[0].type === "session_meta" && lines[0].payload.id !== undefined'
  printf 'again\n' | "$X" exec --json resume "$TID" - >"$WORK/x2.jsonl" 2>/dev/null
  check "codex resume keeps the thread and sums usage" jsonl_check "$WORK/x2.jsonl" "lines[0].thread_id === '$TID' && lines[lines.length - 1].usage.input_tokens === 40"
  check "codex resume appends to the same rollout" [ "$(find "$HOME/.codex/sessions" -name 'rollout-*.jsonl' | wc -l)" = 1 ]
  refused() { # refused CODE TEXT ARGS...: exits with CODE and says TEXT on stderr
    local code=$1 text=$2; shift 2
    local got; got=$(printf 'x' | "$X" "$@" 2>&1 >/dev/null); local rc=$?
    [ "$rc" = "$code" ] && grep -qF "$text" <<<"$got"
  }
  check "codex refuses --full-auto as 0.177.3 does" refused 2 "unexpected argument '--full-auto' found" exec --full-auto -
  check "codex refuses an unknown sandbox mode" refused 2 "invalid value 'auto' for '--sandbox" exec -s auto -
  sed -i 's/"model_provider":"[a-z]*"/"model_provider":"unknown"/' "$ROLLOUT"
  check "codex refuses to resume a provider that is not configured" refused 1 \
    'This chat uses model provider "unknown", which is no longer configured' exec resume "$TID" -
  check "codex hang mode dies on SIGTERM" hang_dies_on_term "$WORK/x3.out" env FAKE_CODEX_MODE=hang "$X" exec --json -
fi

# ---------------------------------------------------------------- gemini
G="$FAKES/gemini"
if [ -x "$G" ]; then
  check "gemini --version" [ "$("$G" --version)" = "0.72.0" ]
  check "gemini version-empty" [ -z "$(FAKE_GEMINI_MODE=version-empty "$G" --version)" ]
  printf 'say hello\n' | "$G" --output-format stream-json --model gemini-2.5-pro --yolo >"$WORK/g1.jsonl" 2>/dev/null
  check "gemini stream-json" jsonl_check "$WORK/g1.jsonl" '
    lines[0].type === "init" && lines[0].model === "gemini-2.5-pro" && lines.some((l) => l.type === "message" && l.role === "assistant" && l.delta) &&
    lines[lines.length - 1].type === "result" && lines[lines.length - 1].status === "success"'
  GSID="$(node -e 'console.log(JSON.parse(require("fs").readFileSync(process.argv[1], "utf8").split("\n")[0]).session_id)' "$WORK/g1.jsonl")"
  CHAT="$(ls "$HOME"/.gemini/tmp/*/chats/session-*.jsonl 2>/dev/null | head -1)"
  check "gemini chat file written" jsonl_check "${CHAT:-/nonexistent}" "lines[0].sessionId === '$GSID' && lines.some((l) => l.type === 'gemini')"
  printf 'again\n' | "$G" --output-format stream-json --resume latest --model gemini-2.5-pro >"$WORK/g2.jsonl" 2>/dev/null
  check "gemini --resume latest keeps the session" jsonl_check "$WORK/g2.jsonl" "lines[0].session_id === '$GSID'"
  check "gemini resume appends to the same chat file" jsonl_check "$CHAT" '
    JSON.stringify(lines.filter((l) => l.type === "user").map((l) => l.content[0].text).slice(1)) === JSON.stringify(["say hello\n", "again\n"])'
  # Every turn taken back: the chat is no longer offered, and resuming it is refused as the CLI does.
  mkdir -p "$WORK/gr" && (cd "$WORK/gr" && printf 'one\n' | "$G" --output-format stream-json >"$WORK/gr1.jsonl" 2>/dev/null)
  GRCHAT="$(grep -l "$WORK/gr" "$HOME"/.gemini/tmp/*/.project_root | head -1 | xargs dirname)/chats"
  GRFIRST="$(node -e 'const fs=require("fs");const d=process.argv[1];const f=d+"/"+fs.readdirSync(d)[0];const r=fs.readFileSync(f,"utf8").split("\n").filter(Boolean).map(JSON.parse);console.log(JSON.stringify({f,id:r.find((x)=>x.type==="user"&&x.content[0].text==="one\n").id}))' "$GRCHAT")"
  node -e 'const {f,id}=JSON.parse(process.argv[1]);require("fs").appendFileSync(f,JSON.stringify({$rewindTo:id})+"\n")' "$GRFIRST"
  (cd "$WORK/gr" && printf 'two\n' | "$G" --output-format stream-json --resume latest >/dev/null 2>"$WORK/gr2.err"); GR=$?
  check "gemini refuses to resume a chat with nothing left, exit 42" [ "$GR" = 42 ]
  check "gemini refusal names no previous sessions" grep -q 'Error resuming session: No previous sessions found for this project.' "$WORK/gr2.err"
  check "gemini hang mode dies on SIGTERM" hang_dies_on_term "$WORK/g3.out" env FAKE_GEMINI_MODE=hang "$G" --output-format stream-json
  printf 'x\n' | FAKE_GEMINI_UNTRUSTED=1 "$G" --output-format stream-json >"$WORK/g4.out" 2>"$WORK/g4.err"
  G4="$?:$(wc -c <"$WORK/g4.out"):$(grep -c 'skip-trust' "$WORK/g4.err")"
  check "gemini untrusted folder exits 55 with nothing on stdout" [ "$G4" = "55:0:1" ]
  printf 'x\n' | FAKE_GEMINI_UNTRUSTED=1 GEMINI_CLI_TRUST_WORKSPACE=true "$G" --output-format stream-json >"$WORK/g5.jsonl" 2>/dev/null
  check "gemini trusted through the environment runs" jsonl_check "$WORK/g5.jsonl" 'lines[lines.length - 1].status === "success"'
  printf 'x\n' | FAKE_GEMINI_MODE=signal "$G" --output-format stream-json >/dev/null 2>&1
  check "gemini signal mode ends by SIGTERM" [ "$?" = 143 ]
  printf 'x\n' | FAKE_GEMINI_MODE=all-kinds "$G" --output-format stream-json >"$WORK/g6.out" 2>/dev/null
  check "gemini all-kinds prints every kind and three foreign lines" node -e '
    const l = require("fs").readFileSync(process.argv[1], "utf8").split("\n");
    const kinds = new Set(l.filter((x) => x.startsWith("{")).map((x) => JSON.parse(x).type));
    process.exit(["init", "message", "tool_use", "tool_result", "error", "result", "thought"].every((k) => kinds.has(k)) &&
      l.includes("42") && l.includes("") && l.some((x) => x && !x.startsWith("{") && x !== "42") ? 0 : 1)' "$WORK/g6.out"
  mkdir -p "$WORK/gj" && (cd "$WORK/gj" && printf 'hi\n' | FAKE_GEMINI_LAYOUT=json "$G" --output-format stream-json >/dev/null 2>&1)
  GHASH="$(printf '%s' "$WORK/gj" | sha256sum | cut -c1-64)"
  check "gemini json layout writes the chat and logs.json under the path hash" node -e '
    const fs = require("fs"); const d = process.argv[1];
    const chat = JSON.parse(fs.readFileSync(d + "/chats/" + fs.readdirSync(d + "/chats")[0], "utf8"));
    const logs = JSON.parse(fs.readFileSync(d + "/logs.json", "utf8"));
    process.exit(chat.messages[0].content === "hi\n" && logs[0].messageId === 0 && logs[0].sessionId === chat.sessionId ? 0 : 1)' "$HOME/.gemini/tmp/$GHASH"
  printf 'x\n' | "$G" --approval-mode bad >/dev/null 2>&1
  check "gemini rejects an approval mode outside its choices" [ "$?" = 1 ]
fi

echo "$PASS passed, $FAIL failed"
[ "$FAIL" = 0 ]
