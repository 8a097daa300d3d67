// Drives Varnel through its bridge with the real Claude CLI behind it, as the pages do: a new
// session in a folder whose name holds hyphens (and a dot and an underscore), the project listed under its true path, a resumed
// prompt that changes a file, and a rewind of code and conversation to that prompt.
// Usage: node drive.mjs BRIDGE_URL TOKEN PROJECT_DIR
import assert from 'node:assert/strict';
import { randomBytes } from 'node:crypto';
import { readFileSync, realpathSync } from 'node:fs';
import http from 'node:http';

const [, , base, token, projectDirArg] = process.argv;
const projectPath = realpathSync(projectDirArg);
// The folder the CLI keeps the sessions in: every character but ASCII letters and digits is '-'.
const projectId = projectPath.replace(/[^A-Za-z0-9]/g, '-');
const notes = `${projectPath}/notes.txt`;

// POST /ipc/<command> as a script does it (no browser headers).
function call(command, args = {}) {
  const u = new URL(base);
  const body = Buffer.from(JSON.stringify(args));
  return new Promise((resolve, reject) => {
    const req = http.request(
      { host: u.hostname, port: u.port, path: `/ipc/${command}`, method: 'POST',
        headers: { 'Content-Type': 'application/json', 'Content-Length': body.length, 'X-Varnel-Token': token } },
      (res) => {
        const chunks = [];
        res.on('data', (c) => chunks.push(c));
        res.on('end', () => {
          const text = Buffer.concat(chunks).toString('utf8');
          if (res.statusCode !== 200) return reject(new Error(`${command} failed (${res.statusCode}): ${text}`));
          resolve(JSON.parse(text));
        });
      },
    );
    req.on('error', reject);
    req.end(body);
  });
}

// Every event frame, and waiting for one that matches. A minimal socket client (text frames from
// the server, no masking needed that way), so the token can travel in the upgrade's header.
const frames = [];
let waiters = [];
function onFrame(text) {
  const f = JSON.parse(text);
  if (!f.event) return;
  frames.push(f);
  if (f.event === 'claude-output') console.log(`  claude-output: ${String(f.payload).slice(0, 160)}`);
  if (f.event === 'claude-error') console.log(`  claude-error: ${f.payload}`);
  waiters = waiters.filter((w) => !w(f));
}
const socket = await new Promise((resolve, reject) => {
  const u = new URL(base);
  const req = http.request({
    host: u.hostname, port: u.port, path: '/ipc/events?label=main',
    headers: { Connection: 'Upgrade', Upgrade: 'websocket', 'Sec-WebSocket-Version': '13',
      'Sec-WebSocket-Key': randomBytes(16).toString('base64'), 'X-Varnel-Token': token },
  });
  req.on('upgrade', (_res, sock, head) => {
    let buf = head;
    let message = [];
    sock.on('data', (d) => {
      buf = Buffer.concat([buf, d]);
      for (;;) {
        if (buf.length < 2) return;
        const fin = buf[0] & 0x80, op = buf[0] & 0x0f;
        let len = buf[1] & 0x7f, at = 2;
        if (len === 126) { if (buf.length < 4) return; len = buf.readUInt16BE(2); at = 4; }
        else if (len === 127) { if (buf.length < 10) return; len = Number(buf.readBigUInt64BE(2)); at = 10; }
        if (buf.length < at + len) return;
        const payload = buf.subarray(at, at + len);
        buf = buf.subarray(at + len);
        if (op === 1 || op === 0) {
          message.push(payload);
          if (fin) { onFrame(Buffer.concat(message).toString('utf8')); message = []; }
        }
      }
    });
    resolve(sock);
  });
  req.on('response', (res) => reject(new Error(`the event socket was refused: ${res.statusCode}`)));
  req.on('error', reject);
  req.end();
});

function until(pred, what, ms = 180_000) {
  const seen = frames.find(pred);
  if (seen) return Promise.resolve(seen);
  return new Promise((resolve, reject) => {
    const timer = setTimeout(() => reject(new Error(`no ${what} event`)), ms);
    waiters.push((f) => {
      if (!pred(f)) return false;
      clearTimeout(timer);
      resolve(f);
      return true;
    });
  });
}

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
const completions = frames.length;
await call('resume_claude_code', { projectPath, sessionId: sid, prompt: writePrompt, model: 'sonnet' });
const second = await until((f) => frames.indexOf(f) >= completions && f.event === `claude-complete:${sid}`, 'completion of the resumed run');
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

socket.destroy();
console.log('real claude: new session, true project path, resumed file change and rewind: ok');
