// Drives Varnel through its bridge with the real Gemini CLI behind it, as the pages do: the Gemini
// settings point the CLI at the local API; a first run in the untrusted folder is refused and
// reported; the run trusted for once streams and completes; its session lists and opens; a second
// prompt continues the same CLI session; rewound to its first prompt, the session takes the next
// prompt in a new chat; a provider's key and base address reach the CLI in the untrusted folder.
// Usage: node drive.mjs BRIDGE_URL TOKEN PROJECT_DIR API_BASE_URL API_LOG
import assert from 'node:assert/strict';
import { readFileSync, realpathSync } from 'node:fs';
import { connect } from '../bridge.mjs';

const [, , base, token, projectDirArg, apiBase, apiLog] = process.argv;
const projectPath = realpathSync(projectDirArg);
const bridge = await connect(base, token, {
  log: (f) => {
    if (f.event === 'gemini-output' || f.event === 'gemini-error') console.log(`  ${f.event}: ${String(f.payload).slice(0, 160)}`);
  },
});
const { call, frames, until } = bridge;
const parsed = (f) => JSON.parse(f.payload);

await call('update_gemini_config', {
  config: { authMethod: 'api_key', apiKey: 'dummy-gemini-key-for-tests', defaultModel: 'gemini-2.5-pro', approvalMode: 'yolo',
    env: { GOOGLE_GEMINI_BASE_URL: apiBase, GEMINI_TELEMETRY_ENABLED: 'false' } },
});
const installed = await call('check_gemini_installed');
assert.equal(installed.installed, true, JSON.stringify(installed));
assert.equal(installed.version, '0.72.0');

// A run and its backend id; resolves with its completion frame and every message it produced.
async function run(options) {
  const from = frames.length;
  await call('execute_gemini', { options: { projectPath, ...options } });
  const init = await until((f) => f.event === 'gemini-session-init' && f.payload.project_path === projectPath, 'run start', { from });
  const id = init.payload.session_id;
  const done = await until((f) => f.event === `gemini-complete:${id}`, 'completion', { from });
  const messages = frames.slice(from).filter((f) => f.event === `gemini-output:${id}`).map(parsed);
  const cli = frames.slice(from).find((f) => f.event === 'gemini-cli-session-id' && f.payload.backend_session_id === id);
  return { id, ok: done.payload, messages, cli: cli?.payload.cli_session_id };
}

// 1. The folder is not trusted yet: the CLI stops at once, and the page is told why.
const refused = await run({ prompt: 'say hello' });
assert.equal(refused.ok, false);
const refusal = refused.messages.at(-1);
assert.equal(refusal.geminiMetadata.exitCode, 55, JSON.stringify(refusal));
assert.equal(refusal.error.type, 'untrusted_folder');

// 2. Trusted for this run: the answer streams and the run completes.
const first = await run({ prompt: 'say hello', trustWorkspace: true });
assert.equal(first.ok, true, JSON.stringify(first.messages.at(-1)));
assert.match(first.cli ?? '', /^[0-9a-f-]{36}$/);
const answer = first.messages.filter((m) => m.type === 'assistant' && m.geminiMetadata.eventType === 'message')
  .map((m) => m.message.content[0].text).join('');
assert.equal(answer, 'Hello! This is the fake Gemini server saying hello.');
const result = first.messages.find((m) => m.geminiMetadata.eventType === 'result');
assert.equal(result.status, 'success');
assert.ok(result.usage.input_tokens > 0);

// 3. The session lists and opens.
const sessions = await call('list_gemini_sessions', { projectPath });
assert.equal(sessions.length, 1, JSON.stringify(sessions));
assert.equal(sessions[0].sessionId, first.cli);
assert.match(sessions[0].firstMessage, /^say hello/);
const detail = await call('get_gemini_session_detail', { projectPath, sessionId: first.cli });
assert.ok(detail.messages.some((m) => m.type === 'gemini' && m.content === 'Hello! This is the fake Gemini server saying hello.'),
  JSON.stringify(detail.messages).slice(0, 400));

// 4. A second prompt in the same session continues it.
const second = await run({ prompt: 'say hello again', sessionId: first.cli, trustWorkspace: true });
assert.equal(second.ok, true);
assert.equal(second.cli, first.cli);
const again = await call('get_gemini_session_detail', { projectPath, sessionId: first.cli });
assert.equal(again.messages.filter((m) => m.type === 'user' && JSON.stringify(m.content).includes('say hello again')).length, 1);
assert.equal((await call('list_gemini_sessions', { projectPath })).length, 1);

// 5. Rewound to its first prompt, nothing of the chat is left and the CLI would refuse to resume
// it: the next prompt runs in a new chat, which the view then follows.
await call('revert_gemini_to_prompt', { sessionId: first.cli, projectPath, promptIndex: 0, mode: 'conversation_only' });
const fresh = await run({ prompt: 'say hello after the rewind', sessionId: first.cli, trustWorkspace: true });
assert.equal(fresh.ok, true, JSON.stringify(fresh.messages.at(-1)));
assert.match(fresh.cli ?? '', /^[0-9a-f-]{36}$/);
assert.notEqual(fresh.cli, first.cli);
const prompts = await call('get_gemini_prompt_list', { sessionId: fresh.cli, projectPath });
assert.deepEqual(prompts.map((p) => p.text.trim()), ['say hello after the rewind']);

// 6. A provider chosen on the Providers page decides the key and the address. The folder is still
// not trusted (the CLI then ignores ~/.gemini/.env); trusted for the session, the run goes
// through with the provider's key, to the provider's address.
await call('update_gemini_config', {
  config: { authMethod: 'google_oauth', defaultModel: 'gemini-2.5-pro', approvalMode: 'yolo', env: { GEMINI_TELEMETRY_ENABLED: 'false' } },
});
await call('switch_gemini_provider', {
  config: { id: 'local-relay', name: 'Local relay', env: { GEMINI_API_KEY: 'provider-key-for-tests', GOOGLE_GEMINI_BASE_URL: `${apiBase}/relay` } },
});
const logged = () => readFileSync(apiLog, 'utf8').split('\n').filter(Boolean).map((l) => JSON.parse(l));
const before = logged().length;
const viaProvider = await run({ prompt: 'say hello through the provider', trustWorkspace: true });
assert.equal(viaProvider.ok, true, JSON.stringify(viaProvider.messages.at(-1)));
const seen = logged().slice(before);
assert.ok(seen.some((r) => r.path.startsWith('/relay/') && r.path.endsWith(':streamGenerateContent') && r.key), JSON.stringify(seen));
assert.ok(!seen.some((r) => !r.path.startsWith('/relay/')), JSON.stringify(seen));

// Varnel sets the key under one name only: the CLI has no "both are set" warning to print.
assert.ok(!frames.some((f) => f.event === 'gemini-error' && String(f.payload).includes('Both GOOGLE_API_KEY and GEMINI_API_KEY')));

bridge.close();
console.log('real gemini: untrusted folder reported, trusted run streamed, session listed, opened, continued, rewound to its first prompt and continued, provider address used: ok');
