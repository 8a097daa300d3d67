// Drives Varnel through its bridge with the real Codex CLI behind it, as the pages do: the CLI is
// found with its version; a new run streams the CLI's JSON events and completes; its session then
// lists (with its first prompt and model) and opens; a resumed run continues the same session.
// Usage: node drive.mjs BRIDGE_URL TOKEN PROJECT_DIR
import assert from 'node:assert/strict';
import { realpathSync } from 'node:fs';
import { connect } from '../bridge.mjs';

const [, , base, token, projectDirArg] = process.argv;
const projectPath = realpathSync(projectDirArg);
const ANSWER = 'Hello! This is the fake OpenAI server saying hello.';
const bridge = await connect(base, token, {
  log: (f) => {
    if (f.event === 'codex-output') console.log(`  ${f.event}: ${String(f.payload).slice(0, 160)}`);
  },
});
const { call, frames, until } = bridge;

const availability = await call('check_codex_availability');
assert.deepEqual(availability, { available: true, version: 'codex-cli 0.177.3', error: null });

// A run and its backend id; resolves with its outcome and the CLI's JSON lines.
async function run(start) {
  const from = frames.length;
  await start();
  const init = await until((f) => f.event === 'codex-session-init', 'run start', { from });
  const id = init.payload.session_id;
  const done = await until((f) => f.event === `codex-complete:${id}`, 'completion', { from });
  const lines = frames.slice(from).filter((f) => f.event === `codex-output:${id}`).map((f) => JSON.parse(f.payload));
  return { id, ok: done.payload, lines };
}
const options = (prompt) => ({ projectPath, prompt, skipGitRepoCheck: true, apiKey: 'dummy-openai-key-for-tests' });

// 1. A new run streams and completes.
const first = await run(() => call('execute_codex', { options: options('say hello') }));
assert.equal(first.ok, true, JSON.stringify(first.lines));
const thread = first.lines.find((l) => l.type === 'thread.started')?.thread_id;
assert.match(thread ?? '', /^[0-9a-f-]{36}$/);
const said = first.lines.filter((l) => l.type === 'item.completed' && l.item.type === 'agent_message').map((l) => l.item.text);
assert.deepEqual(said, [ANSWER]);
assert.ok(first.lines.some((l) => l.type === 'turn.completed' && l.usage.input_tokens > 0));

// 2. Its session lists and opens.
const sessions = await call('list_codex_sessions');
assert.equal(sessions.length, 1, JSON.stringify(sessions));
assert.equal(sessions[0].id, thread);
assert.equal(sessions[0].projectPath, projectPath);
assert.equal(sessions[0].firstMessage, 'say hello');
assert.equal(sessions[0].model, 'gpt-5');
const history = await call('load_codex_session_history', { sessionId: thread });
assert.equal(history[0].type, 'session_meta');
const assistantTexts = (h) =>
  h.filter((l) => l.type === 'response_item' && l.payload.type === 'message' && l.payload.role === 'assistant')
    .flatMap((l) => l.payload.content.map((c) => c.text));
assert.deepEqual(assistantTexts(history), [ANSWER]);

// 3. Resuming continues the same session file.
const second = await run(() => call('resume_codex', { sessionId: thread, options: options('say hello again') }));
assert.equal(second.ok, true, JSON.stringify(second.lines));
assert.equal(second.lines.find((l) => l.type === 'thread.started')?.thread_id, thread);
const again = await call('load_codex_session_history', { sessionId: thread });
assert.equal(assistantTexts(again).length, 2);
assert.equal((await call('list_codex_sessions')).length, 1);

bridge.close();
console.log('real codex: found with its version, run streamed and completed, session listed, opened and resumed: ok');
