// Drives Varnel through its bridge with the real Codex CLI behind it, as the pages do: the CLI is
// found with its version; a new run streams the CLI's JSON events and completes; its session then
// lists (with its first prompt and model) and opens; a resumed run continues the same session. A
// run the CLI refuses says why in the run's events; a full-auto run writes a file; a provider
// switched from the pages is what the next run uses, key included, and config.toml keeps the
// user's own lines; a session the real `claude` made, converted, is resumed by the real `codex`
// with its earlier turns.
// Usage: node drive.mjs BRIDGE_URL TOKEN PROJECT_DIR API_PORT API_LOG
import assert from 'node:assert/strict';
import { existsSync, readFileSync, realpathSync } from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { connect } from '../bridge.mjs';

const [, , base, token, projectDirArg, apiPort, apiLog] = process.argv;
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
  const stderr = frames.slice(from).filter((f) => f.event === `codex-error:${id}`).map((f) => String(f.payload));
  return { id, ok: done.payload, lines, stderr };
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

// 4. A run the CLI refuses (a folder that is no git repository, no permission to run there)
// ends as a failure whose reason comes in the run's error events.
const refused = await run(() => call('execute_codex', { options: { ...options('say hello'), skipGitRepoCheck: false } }));
assert.equal(refused.ok, false);
assert.ok(refused.stderr.some((l) => /trusted directory/.test(l)), JSON.stringify(refused.stderr));

// 5. Full auto (workspace write) lets the CLI write in the project.
const written = await run(() => call('execute_codex', { options: { ...options('WRITEFILE made.txt'), mode: 'full-auto' } }));
assert.equal(written.ok, true, JSON.stringify(written));
assert.equal(readFileSync(path.join(projectPath, 'made.txt'), 'utf8'), 'written by codex\n');

// 6. A provider added and switched to from the pages is what the next run uses, with its key; the
// user's own lines of config.toml stay.
const requests = () => readFileSync(apiLog, 'utf8').trim().split('\n').map((l) => JSON.parse(l)).filter((r) => r.path.endsWith('/responses'));
const provider = {
  id: 'via-bridge', name: 'Via the bridge', description: null, websiteUrl: null, category: null, isOfficial: null, isPartner: null, createdAt: null,
  auth: { OPENAI_API_KEY: 'sk-via-bridge-0001' },
  config: `model = "gpt-5"\nmodel_provider = "viabridge"\n\n[model_providers.viabridge]\nname = "Via the bridge"\nbase_url = "http://127.0.0.1:${apiPort}/v1"\nenv_key = "VIA_BRIDGE_KEY"\nwire_api = "responses"\nsupports_websockets = false\n`,
};
await call('add_codex_provider_config', { config: provider });
await call('switch_codex_provider', { config: provider });
const configText = readFileSync(path.join(os.homedir(), '.codex', 'config.toml'), 'utf8');
assert.match(configText, /# The user's own settings/);
assert.match(configText, /\[features\]/);
assert.match(configText, /\[model_providers\.local\]/);
const switched = await run(() => call('execute_codex', { options: { projectPath, prompt: 'through the switch', skipGitRepoCheck: true } }));
assert.equal(switched.ok, true, JSON.stringify(switched));
const viaSwitch = requests().filter((r) => r.texts.includes('through the switch'));
assert.ok(viaSwitch.length > 0 && viaSwitch.every((r) => r.key === 'sk-via-bridge-0001'), JSON.stringify(viaSwitch));

// 7. A session the real `claude` made, converted to Codex, is resumed by the real `codex`: the API
// receives the earlier turns.
const projectId = projectPath.replace(/[^A-Za-z0-9]/g, '-');
await call('execute_claude_code', { projectPath, prompt: 'say hello from claude', model: 'sonnet' });
const started = await until((f) => f.event === 'claude-session-state' && f.payload?.status === 'started', 'claude session start');
const claudeSid = started.payload.session_id;
const claudeDone = await until((f) => f.event === `claude-complete:${claudeSid}`, 'claude completion');
assert.equal(claudeDone.payload, true, 'the claude run failed');
const converted = await call('convert_claude_to_codex', { sessionId: claudeSid, projectId, projectPath });
assert.equal(converted.success, true, JSON.stringify(converted));
const convertedId = converted.newSessionId.slice(-36);
assert.ok(existsSync(converted.targetPath));
const resumed = await run(() => call('resume_codex', { sessionId: convertedId, options: options('and now in codex') }));
assert.equal(resumed.ok, true, JSON.stringify(resumed));
const continued = requests().find((r) => r.texts.includes('and now in codex'));
assert.ok(continued?.texts.includes('say hello from claude'), JSON.stringify(continued));

bridge.close();
console.log('real codex: found with its version, run streamed and completed, session listed, opened and resumed; refusal reason, full auto, switched provider and a converted Claude session: ok');
