// Drives Varnel through its bridge with the real Claude CLI behind it, as the pages do: a new
// session in a folder whose name holds hyphens (and a dot and an underscore), the project listed
// under its true path, a resumed prompt that changes a file, and a rewind of code and conversation
// to that prompt; then a resumed prompt that is cancelled, and the next one, which can still have
// its code rewound; a subagent made through the bridge that the CLI loads; MCP servers of every
// scope for the chosen project as `claude mcp` run there sees them, and a name in two scopes removed
// one scope at a time.
// Usage: node drive.mjs BRIDGE_URL TOKEN PROJECT_DIR WORK_DIR
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { readFileSync, realpathSync, writeFileSync } from 'node:fs';
import { connect } from '../bridge.mjs';

const [, , base, token, projectDirArg, workDir] = process.argv;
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

// 0. A subagent of the project, made as the Extensions page makes it (a description with a colon).
await call('create_subagent', {
  name: 'varnel-reviewer',
  description: 'Reviews: the changed code',
  content: 'Review the diff and list the problems.',
  scope: 'project',
  projectPath,
});

// 1. A new session.
const beforeRun = frames.length;
await call('execute_claude_code', { projectPath, prompt: 'say hello', model: 'sonnet' });
const started = await until((f) => f.event === 'claude-session-state' && f.payload?.status === 'started', 'session start');
const sid = started.payload.session_id;
console.log(`session ${sid}`);
const first = await until((f) => f.event === `claude-complete:${sid}`, 'completion of the first run');
assert.equal(first.payload, true, 'the first run failed');
// The CLI names the subagents it loaded in its first line.
const init = frames
  .slice(beforeRun)
  .filter((f) => f.event === 'claude-output' || f.event === `claude-output:${sid}`)
  .map((f) => {
    try {
      return JSON.parse(f.payload);
    } catch {
      return null;
    }
  })
  .find((m) => m?.type === 'system' && m?.subtype === 'init');
assert.ok(init, 'no init line');
assert.ok(init.agents.includes('varnel-reviewer'), `subagent not loaded: ${JSON.stringify(init.agents)}`);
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
const afterList = await call('get_unified_prompt_list', { sessionId: sid, projectId });
const heldPrompt = afterList.find((p) => p.text.trim() === held);
const next = afterList.find((p) => p.text.trim() === afterCancel);
assert.ok(heldPrompt && next, JSON.stringify(afterList));
assert.equal(heldPrompt.source, 'project', JSON.stringify(heldPrompt));
assert.equal(next.source, 'project', JSON.stringify(next));
const nextCaps = await call('check_rewind_capabilities', { sessionId: sid, projectId, promptIndex: next.index });
assert.equal(nextCaps.code, true, JSON.stringify(nextCaps));
await call('revert_to_prompt', { sessionId: sid, projectId, projectPath, promptIndex: next.index, mode: 'code_only' });
assert.equal(readFileSync(notes, 'utf8'), 'original\n');

// 7. MCP servers for the chosen project, compared with `claude mcp` run in its folder.
const server = `${workDir}/mcp_server.js`;
writeFileSync(
  server,
  `process.stdin.setEncoding('utf8'); let b = '';
process.stdin.on('data', (d) => { b += d; let i; while ((i = b.indexOf('\\n')) >= 0) { const l = b.slice(0, i); b = b.slice(i + 1);
  let m; try { m = JSON.parse(l); } catch { continue; } if (m.id === undefined) continue;
  const r = m.method === 'initialize' ? { protocolVersion: m.params.protocolVersion, capabilities: { tools: {} }, serverInfo: { name: 't', version: '1' } } : m.method === 'tools/list' ? { tools: [] } : {};
  process.stdout.write(JSON.stringify({ jsonrpc: '2.0', id: m.id, result: r }) + '\\n'); } });\n`,
);
const cliIn = (dir, ...args) => execFileSync('claude', ['mcp', ...args], { cwd: dir, encoding: 'utf8', timeout: 60000 });
const where = { projectPath };
const add = async (name, scope, args) => {
  const r = await call('mcp_add', { name, transport: 'stdio', command: 'node', args: [server, ...args], env: {}, url: null, scope, ...(scope === 'user' ? {} : where) });
  assert.equal(r.success, true, JSON.stringify(r));
};
await add('proj-local', 'local', []);
await add('proj-shared', 'project', []);
await add('both', 'local', []);
await add('both', 'user', ['--other']);
const cliList = cliIn(projectPath, 'list');
for (const name of ['proj-local', 'proj-shared', 'both']) assert.match(cliList, new RegExp(`^${name}: node `, 'm'), cliList);
assert.deepEqual(JSON.parse(readFileSync(`${projectPath}/.mcp.json`, 'utf8')).mcpServers['proj-shared'].args, [server]);
// The same list through the bridge: the servers, and the CLI's warning about the name in two scopes.
const listed = await call('mcp_list', { ...where, withDiagnostics: true });
assert.deepEqual(listed.servers.map((s) => s.name).sort(), ['both', 'proj-local', 'proj-shared'], JSON.stringify(listed));
assert.match(listed.diagnostics ?? '', /Conflicting scopes[\s\S]*"both"/);
assert.equal(listed.servers.find((s) => s.name === 'proj-local').status.running, true, JSON.stringify(listed));
assert.equal((await call('mcp_get', { name: 'both', ...where })).scope, 'local');
// One scope at a time: the local entry, then the user one.
await call('mcp_remove', { name: 'both', scope: 'local', ...where });
assert.match(cliIn(projectPath, 'get', 'both'), /Scope: User config/);
await call('mcp_remove', { name: 'both', scope: 'user' });
assert.doesNotMatch(cliIn(projectPath, 'list'), /^both: /m);
// The home folder has none of the project's local servers.
assert.doesNotMatch(cliIn(workDir, 'list'), /proj-local/);

close();
console.log('real claude: new session, true project path, resumed file change, rewind, prompt after a cancel, subagent and MCP per project: ok');
