// Drives Varnel through its bridge with the real Claude CLI behind it, as the pages do: a new
// session in a folder whose name holds hyphens (and a dot and an underscore), the project listed
// under its true path, a resumed prompt that changes a file, and a rewind of code and conversation
// to that prompt; then a resumed prompt that is cancelled, and the next one, which can still have
// its code rewound.
// Usage: node drive.mjs BRIDGE_URL TOKEN PROJECT_DIR
import assert from 'node:assert/strict';
import { readFileSync, realpathSync } from 'node:fs';
import { connect } from '../bridge.mjs';

const [, , base, token, projectDirArg] = process.argv;
const projectPath = realpathSync(projectDirArg);
// The folder the CLI keeps the sessions in: every character but ASCII letters and digits is '-'.
const projectId = projectPath.replace(/[^A-Za-z0-9]/g, '-');
const notes = `${projectPath}/notes.txt`;

const { call, frames, until, close } = await connect(base, token, {
  log: (f) => {
    if (f.event === 'claude-output' || f.event === 'claude-error') console.log(`  ${f.event}: ${String(f.payload).slice(0, 160)}`);
  },
});

// The folder is no git repository: checkpoints are taken once the user allowed them there.
assert.equal((await call('get_checkpoint_folder_state', { projectPath })).state, 'ask');
await call('set_checkpoint_folder_consent', { projectPath, consent: 'allowed' });

// 1. A new session.
await call('execute_claude_code', { projectPath, prompt: 'say hello', model: 'sonnet' });
const started = await until((f) => f.event === 'claude-session-state' && f.payload?.status === 'started', 'session start');
const sid = started.payload.session_id;
console.log(`session ${sid}`);
const first = await until((f) => f.event === `claude-complete:${sid}`, 'completion of the first run');
assert.equal(first.payload, true, 'the first run failed');
await call('mark_prompt_completed', { sessionId: sid, projectId, projectPath, promptIndex: 0 });

// 2. The project under its true path (the folder name alone would decode to a wrong one).
const projects = await call('list_projects');
const project = projects.find((p) => p.id === projectId);
assert.ok(project, `project ${projectId} not listed: ${JSON.stringify(projects)}`);
assert.equal(project.path, projectPath);
assert.deepEqual(project.sessions, [sid]);
const sessions = await call('get_project_sessions', { projectId });
assert.equal(sessions.length, 1);
assert.equal(sessions[0].project_path, projectPath);
assert.match(sessions[0].first_message, /^say hello/);

// 3. A resumed prompt that changes a file.
const writePrompt = `WRITE ${notes} changed by claude`;
assert.equal(await call('record_prompt_sent', { sessionId: sid, projectId, projectPath, promptText: writePrompt }), 1);
const from = frames.length;
await call('resume_claude_code', { projectPath, sessionId: sid, prompt: writePrompt, model: 'sonnet' });
const second = await until((f) => f.event === `claude-complete:${sid}`, 'completion of the resumed run', { from });
assert.equal(second.payload, true, 'the resumed run failed');
assert.equal(readFileSync(notes, 'utf8'), 'changed by claude\n');
await call('mark_prompt_completed', { sessionId: sid, projectId, projectPath, promptIndex: 1 });

// 4. Both prompts were sent from here and carry their checkpoints.
const prompts = await call('get_unified_prompt_list', { sessionId: sid, projectId });
assert.equal(prompts.length, 2, JSON.stringify(prompts));
for (const p of prompts) {
  assert.equal(p.source, 'project', JSON.stringify(p));
  assert.match(p.gitCommitBefore, /^[0-9a-f]{40}$/);
  assert.match(p.gitCommitAfter ?? '', /^[0-9a-f]{40}$/);
}
const caps = await call('check_rewind_capabilities', { sessionId: sid, projectId, promptIndex: 1 });
assert.deepEqual(caps, { conversation: true, code: true, both: true, warning: null, source: 'project' });

// 5. Rewind code and conversation to the resumed prompt.
const text = await call('revert_to_prompt', { sessionId: sid, projectId, projectPath, promptIndex: 1, mode: 'both' });
assert.equal(text.trim(), writePrompt);
assert.equal(readFileSync(notes, 'utf8'), 'original\n');
assert.equal((await call('get_prompt_list', { sessionId: sid, projectId })).length, 1);

// 6. A resumed prompt cancelled while it runs, then the next prompt: both were sent from here, and
// the next one's code can be rewound.
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
const held = 'HOLD on, this one gets cancelled';
await call('record_prompt_sent', { sessionId: sid, projectId, projectPath, promptText: held });
await call('resume_claude_code', { projectPath, sessionId: sid, prompt: held, model: 'sonnet' });
for (let i = 0; i < 300 && (await call('get_prompt_list', { sessionId: sid, projectId })).length < 2; i++) await sleep(100);
await call('cancel_claude_execution', { sessionId: sid });
for (let i = 0; i < 300 && (await call('list_running_claude_sessions')).length > 0; i++) await sleep(100);
const afterCancel = `WRITE ${notes} written after the cancel`;
const index = await call('record_prompt_sent', { sessionId: sid, projectId, projectPath, promptText: afterCancel });
const from3 = frames.length;
await call('resume_claude_code', { projectPath, sessionId: sid, prompt: afterCancel, model: 'sonnet' });
const third = await until((f) => f.event === `claude-complete:${sid}`, 'completion of the run after the cancel', { from: from3 });
assert.equal(third.payload, true, 'the run after the cancel failed');
assert.equal(readFileSync(notes, 'utf8'), 'written after the cancel\n');
await call('mark_prompt_completed', { sessionId: sid, projectId, projectPath, promptIndex: index });
const listed = await call('get_unified_prompt_list', { sessionId: sid, projectId });
const heldPrompt = listed.find((p) => p.text.trim() === held);
const next = listed.find((p) => p.text.trim() === afterCancel);
assert.ok(heldPrompt && next, JSON.stringify(listed));
assert.equal(heldPrompt.source, 'project', JSON.stringify(heldPrompt));
assert.equal(next.source, 'project', JSON.stringify(next));
const nextCaps = await call('check_rewind_capabilities', { sessionId: sid, projectId, promptIndex: next.index });
assert.equal(nextCaps.code, true, JSON.stringify(nextCaps));
await call('revert_to_prompt', { sessionId: sid, projectId, projectPath, promptIndex: next.index, mode: 'code_only' });
assert.equal(readFileSync(notes, 'utf8'), 'original\n');

close();
console.log('real claude: new session, true project path, resumed file change and rewind, prompt after a cancel: ok');
