#!/usr/bin/env node
// A stand-in for the backend's bridge, for working on the pages while the real backend grows:
// serves web/dist (no token needed for files; calls and the event socket carry it, as with the real bridge), answers a subset of the commands from
// files under $HOME/.claude (and memory), and streams events over a minimal WebSocket.
// Run it where the tests expect the backend: VARNEL_BIN=tests/e2e/mock-bridge.mjs npm --prefix web run e2e
import http from 'node:http';
import crypto from 'node:crypto';
import { existsSync, mkdirSync, readFileSync, readdirSync, statSync, writeFileSync } from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const here = path.dirname(fileURLToPath(import.meta.url));
const dist = path.resolve(here, '..', '..', 'web', 'dist');
const home = process.env.HOME;
const claudeDir = path.join(home, '.claude');
const token = crypto.randomBytes(16).toString('hex');
const sockets = new Set();

const readJson = (p, dflt) => {
  try {
    return JSON.parse(readFileSync(p, 'utf8'));
  } catch {
    return dflt;
  }
};
const writeJson = (p, v) => {
  mkdirSync(path.dirname(p), { recursive: true });
  writeFileSync(p, JSON.stringify(v, null, 2));
};
const providersFile = () => path.join(claudeDir, 'providers.json');
const settingsFile = () => path.join(claudeDir, 'settings.json');

function emit(event, payload) {
  const text = JSON.stringify({ event, payload });
  for (const s of sockets) wsSend(s, text);
}

const running = new Map();
let nextRun = 1000000;

function fakeRun({ projectPath, prompt, model, sessionId }) {
  const sid = sessionId ?? crypto.randomUUID();
  const runId = nextRun++;
  const hang = (readJson(settingsFile(), {}).env ?? {}).FAKE_CLAUDE_MODE === 'hang';
  const lines = [
    { type: 'system', subtype: 'init', session_id: sid, model, cwd: projectPath },
    { type: 'assistant', session_id: sid, message: { role: 'assistant', model, content: [{ type: 'thinking', thinking: 'The user wants an answer.' }] } },
    {
      type: 'assistant',
      session_id: sid,
      message: { role: 'assistant', model, content: [{ type: 'tool_use', id: 'tu1', name: 'Bash', input: { command: 'ls -la' } }] },
    },
    { type: 'user', session_id: sid, message: { role: 'user', content: [{ type: 'tool_result', tool_use_id: 'tu1', content: 'README.md\nsrc' }] } },
    {
      type: 'assistant',
      session_id: sid,
      message: { role: 'assistant', model, content: [{ type: 'text', text: `Hello from fake claude: ${prompt.split('\n')[0]}\n\n\`\`\`js\nconst x = 1;\n\`\`\`` }] },
    },
    { type: 'result', subtype: 'success', session_id: sid, is_error: false, result: `Echo: ${prompt}`, total_cost_usd: 0.0123, duration_ms: 420, num_turns: 1 },
  ];
  const state = { timers: [], sid };
  running.set(sid, { runId, projectPath, prompt, model, state, started: new Date().toISOString() });
  const send = (i) => {
    const line = JSON.stringify(lines[i]);
    state.output = (state.output ?? '') + line + '\n';
    emit(`claude-output:${sid}`, line);
    emit('claude-output', line);
  };
  state.timers.push(
    setTimeout(() => {
      send(0);
      emit('claude-session-state', { session_id: sid, project_path: projectPath, model, status: 'started', pid: 4242, run_id: runId });
    }, 150),
  );
  const last = hang ? 2 : lines.length - 1;
  for (let i = 1; i <= last; i++) state.timers.push(setTimeout(() => send(i), 150 + i * 200));
  if (!hang) {
    state.timers.push(
      setTimeout(() => {
        running.delete(sid);
        appendHistory(projectPath, sid, prompt, lines);
        emit('claude-session-state', { session_id: sid, status: 'stopped', success: true });
        emit(`claude-complete:${sid}`, true);
        emit('claude-complete', true);
      }, 150 + lines.length * 200),
    );
  }
}

const projectId = (p) => p.replace(/[\\/]/g, '-').replace(/:/g, '');

function appendHistory(projectPath, sid, prompt, lines) {
  const dir = path.join(claudeDir, 'projects', projectId(projectPath));
  mkdirSync(dir, { recursive: true });
  const file = path.join(dir, `${sid}.jsonl`);
  const now = new Date().toISOString();
  const rows = [{ type: 'user', sessionId: sid, cwd: projectPath, timestamp: now, message: { role: 'user', content: prompt } }];
  for (const l of lines.slice(1, 5)) rows.push({ ...l, sessionId: sid, cwd: projectPath, timestamp: now });
  const old = existsSync(file) ? readFileSync(file, 'utf8') : '';
  writeFileSync(file, old + rows.map((r) => JSON.stringify(r)).join('\n') + '\n');
}

function sessionFiles(pid) {
  const dir = path.join(claudeDir, 'projects', pid);
  if (!existsSync(dir)) return [];
  return readdirSync(dir).filter((f) => f.endsWith('.jsonl'));
}

function readLines(file) {
  return readFileSync(file, 'utf8')
    .split('\n')
    .filter(Boolean)
    .map((l) => {
      try {
        return JSON.parse(l);
      } catch {
        return null;
      }
    })
    .filter(Boolean);
}

const hidden = () => readJson(path.join(claudeDir, 'hidden_projects.json'), []);

// Usage from the session files: each assistant line with usage counts; costUSD is taken as given.
function usageEntries() {
  const dir = path.join(claudeDir, 'projects');
  if (!existsSync(dir)) return [];
  const out = [];
  for (const d of readdirSync(dir)) {
    for (const f of sessionFiles(d)) {
      let cwd;
      for (const l of readLines(path.join(dir, d, f))) {
        if (!cwd && typeof l.cwd === 'string') cwd = l.cwd;
        const u = l.message?.usage;
        if (!l.timestamp || !u) continue;
        const t = [u.input_tokens, u.output_tokens, u.cache_creation_input_tokens, u.cache_read_input_tokens].map((x) => x ?? 0);
        if (t.every((x) => !x)) continue;
        out.push({ timestamp: l.timestamp, model: l.message.model ?? 'unknown', session_id: l.sessionId ?? d, project_path: cwd ?? d, tokens: t, cost: l.costUSD ?? 0 });
      }
    }
  }
  return out.sort((a, b) => a.timestamp.localeCompare(b.timestamp));
}

function aggregate(entries, distinctSessions) {
  const sum = (f) => entries.reduce((s, e) => s + f(e), 0);
  const group = (key) => {
    const m = new Map();
    for (const e of entries) {
      const k = key(e);
      if (!m.has(k)) m.set(k, []);
      m.get(k).push(e);
    }
    return [...m.entries()];
  };
  const all = (e) => e.tokens.reduce((a, b) => a + b, 0);
  return {
    total_cost: sum((e) => e.cost),
    total_tokens: sum(all),
    total_input_tokens: sum((e) => e.tokens[0]),
    total_output_tokens: sum((e) => e.tokens[1]),
    total_cache_creation_tokens: sum((e) => e.tokens[2]),
    total_cache_read_tokens: sum((e) => e.tokens[3]),
    total_sessions: distinctSessions ? new Set(entries.map((e) => e.session_id)).size : entries.length,
    by_model: group((e) => e.model).map(([model, l]) => ({
      model,
      total_cost: l.reduce((s, e) => s + e.cost, 0),
      total_tokens: l.reduce((s, e) => s + e.tokens[0] + e.tokens[1], 0),
      input_tokens: l.reduce((s, e) => s + e.tokens[0], 0),
      output_tokens: l.reduce((s, e) => s + e.tokens[1], 0),
      cache_creation_tokens: l.reduce((s, e) => s + e.tokens[2], 0),
      cache_read_tokens: l.reduce((s, e) => s + e.tokens[3], 0),
      session_count: l.length,
    })),
    by_date: group((e) => e.timestamp.slice(0, 10))
      .map(([date, l]) => ({ date, total_cost: l.reduce((s, e) => s + e.cost, 0), total_tokens: l.reduce((s, e) => s + all(e), 0), models_used: [...new Set(l.map((e) => e.model))] }))
      .sort((a, b) => b.date.localeCompare(a.date)),
    by_project: projectUsage(entries),
  };
}

function projectUsage(entries) {
  const m = new Map();
  for (const e of entries) {
    const p = m.get(e.project_path) ?? { project_path: e.project_path, project_name: e.project_path.split('/').pop(), total_cost: 0, total_tokens: 0, session_count: 0, last_used: '' };
    p.total_cost += e.cost;
    p.total_tokens += e.tokens.reduce((a, b) => a + b, 0);
    p.session_count += 1;
    if (e.timestamp > p.last_used) p.last_used = e.timestamp;
    m.set(e.project_path, p);
  }
  return [...m.values()].sort((a, b) => b.total_cost - a.total_cost);
}

const defaultExec = () => ({
  output_format: 'StreamJson',
  timeout_seconds: null,
  max_tokens: null,
  max_thinking_tokens: null,
  verbose: true,
  permissions: { allowed_tools: ['Read', 'Write', 'Edit', 'Bash'], disallowed_tools: [], permission_mode: 'Interactive', auto_approve_edits: false, enable_dangerous_skip: true },
  disable_rewind_git_operations: false,
});
let execConfig = defaultExec();
const hooks = { user: {} };

function promptLines(projectId, sessionId) {
  const f = path.join(claudeDir, 'projects', projectId, `${sessionId}.jsonl`);
  if (!existsSync(f)) throw `Failed to extract prompts from JSONL: Session file not found`;
  const all = readFileSync(f, 'utf8').split('\n').filter(Boolean);
  const idx = [];
  all.forEach((l, i) => {
    const d = JSON.parse(l);
    if (d.type === 'user' && typeof d.message?.content === 'string') idx.push(i);
  });
  return { f, all, idx };
}

// Literal numbers and their sums are all the mock's SQL understands.
const sumOf = (expr) => (/^\d+(\s*\+\s*\d+)*$/.test(expr) ? expr.split('+').reduce((a, b) => a + Number(b), 0) : null);

const commands = {
  get_prompt_list: ({ projectId, sessionId }) => {
    const { all, idx } = promptLines(projectId, sessionId);
    return idx.map((i, n) => ({ index: n, text: JSON.parse(all[i]).message.content, gitCommitBefore: 'NONE', gitCommitAfter: null, timestamp: 1765000000, source: 'cli' }));
  },
  check_rewind_capabilities: () => ({ conversation: true, code: false, both: false, warning: '此提示词来自 CLI 终端，只能删除消息，无法回滚代码', source: 'cli' }),
  revert_to_prompt: ({ projectId, sessionId, promptIndex, mode }) => {
    if (mode !== 'conversation_only') throw '无法回滚代码';
    const { f, all, idx } = promptLines(projectId, sessionId);
    if (promptIndex >= idx.length) throw `Prompt #${promptIndex} not found`;
    const text = JSON.parse(all[idx[promptIndex]]).message.content;
    writeFileSync(f, all.slice(0, idx[promptIndex]).map((l) => l + '\n').join(''));
    return text;
  },
  get_claude_execution_config: () => execConfig,
  update_claude_execution_config: ({ config }) => {
    execConfig = config;
    return null;
  },
  reset_claude_execution_config: () => {
    execConfig = defaultExec();
    return null;
  },
  get_permission_presets: () => ({
    development: { config: { allowed_tools: ['Bash', 'Read', 'Write', 'Edit'], disallowed_tools: [], permission_mode: 'AcceptEdits', auto_approve_edits: true, enable_dangerous_skip: false }, description: '允许所有开发工具，自动接受编辑', name: '开发模式' },
    safe: { config: { allowed_tools: ['Read'], disallowed_tools: ['Bash', 'WebFetch'], permission_mode: 'ReadOnly', auto_approve_edits: false, enable_dangerous_skip: false }, description: '只允许读取操作，禁用危险工具', name: '安全模式' },
  }),
  get_available_tools: () => ({ all_tools: ['Bash', 'Read', 'Write', 'Edit', 'WebFetch', 'Task', 'TodoWrite'] }),
  validate_permission_config: ({ config }) => {
    const both = config.allowed_tools.filter((t) => config.disallowed_tools.includes(t));
    return {
      errors: both.length ? [`工具冲突: ${both.join(', ')} 同时在允许和禁止列表中`] : [],
      valid: both.length === 0,
      warnings: config.enable_dangerous_skip ? ['已启用危险权限跳过模式，这会绕过所有安全检查'] : [],
    };
  },
  get_hooks_config: ({ scope }) => hooks[scope] ?? {},
  update_hooks_config: ({ scope, hooks: h }) => {
    hooks[scope] = h;
    return 'Hooks configuration updated successfully';
  },
  get_system_prompt: () => readJson(path.join(claudeDir, 'CLAUDE.md.json'), ''),
  save_system_prompt: ({ content }) => {
    writeJson(path.join(claudeDir, 'CLAUDE.md.json'), content);
    return 'System prompt saved successfully';
  },
  get_claude_path: () => '/usr/local/bin/claude',
  check_claude_version: () => ({ is_installed: true, version: '2.1.351', output: '2.1.351 (Claude Code)' }),
  storage_get_performance_stats: () => ({
    total_tables: 2, total_indexes: 3, database_size_mb: 0.12, wal_enabled: true, cache_size_mb: 2.0, page_count: 30, page_size: 4096, usage_entries_count: 2,
    indexes: [{ name: 'idx_usage_model', table_name: 'usage_entries', columns: 'model' }],
  }),
  get_provider_presets: () => readJson(providersFile(), []),
  add_provider_config: ({ config }) => {
    const l = readJson(providersFile(), []);
    if (l.some((p) => p.id === config.id)) throw `ID '${config.id}' 已存在，请使用不同的ID`;
    l.push(config);
    writeJson(providersFile(), l);
    return `成功添加代理商配置: ${config.name}`;
  },
  update_provider_config: ({ config }) => {
    const l = readJson(providersFile(), []).map((p) => (p.id === config.id ? config : p));
    writeJson(providersFile(), l);
    return `成功更新代理商配置: ${config.name}`;
  },
  delete_provider_config: ({ id }) => {
    const l = readJson(providersFile(), []);
    const p = l.find((x) => x.id === id);
    writeJson(providersFile(), l.filter((x) => x.id !== id));
    return `成功删除代理商配置: ${p?.name}`;
  },
  get_current_provider_config: () => {
    const env = readJson(settingsFile(), {}).env ?? {};
    return {
      anthropic_base_url: env.ANTHROPIC_BASE_URL ?? null,
      anthropic_auth_token: env.ANTHROPIC_AUTH_TOKEN ?? null,
      anthropic_api_key: env.ANTHROPIC_API_KEY ?? null,
      anthropic_api_key_helper: readJson(settingsFile(), {}).apiKeyHelper ?? null,
      anthropic_model: env.ANTHROPIC_MODEL ?? null,
      anthropic_small_fast_model: env.ANTHROPIC_SMALL_FAST_MODEL ?? null,
      api_timeout_ms: env.API_TIMEOUT_MS ?? null,
      claude_code_disable_nonessential_traffic: env.CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC ?? null,
    };
  },
  switch_provider_config: ({ config }) => {
    const s = readJson(settingsFile(), {});
    s.env = { ...(s.env ?? {}), ANTHROPIC_BASE_URL: config.base_url };
    if (config.auth_token) s.env.ANTHROPIC_AUTH_TOKEN = config.auth_token;
    if (config.model) s.env.ANTHROPIC_MODEL = config.model;
    writeJson(settingsFile(), s);
    return `已切换到 ${config.name}`;
  },
  clear_provider_config: () => {
    const s = readJson(settingsFile(), {});
    if (s.env) for (const k of Object.keys(s.env)) if (k.startsWith('ANTHROPIC_')) delete s.env[k];
    writeJson(settingsFile(), s);
    return '已清理';
  },
  get_claude_settings: () => readJson(settingsFile(), {}),
  save_claude_settings: ({ settings }) => {
    writeJson(settingsFile(), settings);
    return 'Settings saved successfully';
  },
  update_thinking_mode: ({ enabled, tokens }) => {
    const s = readJson(settingsFile(), {});
    s.env = s.env ?? {};
    if (enabled) s.env.MAX_THINKING_TOKENS = String(tokens ?? 31999);
    else delete s.env.MAX_THINKING_TOKENS;
    writeJson(settingsFile(), s);
    return `Thinking mode ${enabled ? 'enabled' : 'disabled'} successfully`;
  },
  list_projects: () => {
    const dir = path.join(claudeDir, 'projects');
    if (!existsSync(dir)) return [];
    const h = hidden();
    return readdirSync(dir)
      .filter((d) => !h.includes(d))
      .map((d) => {
        const files = sessionFiles(d);
        const first = files.map((f) => readLines(path.join(dir, d, f)).find((l) => l.cwd)?.cwd).find(Boolean);
        return { id: d, path: first ?? d.replace(/-/g, '/'), sessions: files.map((f) => f.slice(0, -6)), created_at: Math.floor(statSync(path.join(dir, d)).mtimeMs / 1000) };
      });
  },
  list_hidden_projects: () => hidden(),
  delete_project: ({ projectId }) => {
    writeJson(path.join(claudeDir, 'hidden_projects.json'), [...hidden(), projectId]);
    return `Project '${projectId}' has been hidden`;
  },
  restore_project: ({ projectId }) => {
    writeJson(path.join(claudeDir, 'hidden_projects.json'), hidden().filter((x) => x !== projectId));
    return `Project '${projectId}' has been restored`;
  },
  get_project_sessions: ({ projectId }) =>
    sessionFiles(projectId).map((f) => {
      const lines = readLines(path.join(claudeDir, 'projects', projectId, f));
      const first = lines.find((l) => l.type === 'user' && typeof l.message?.content === 'string');
      return {
        id: f.slice(0, -6),
        project_id: projectId,
        project_path: lines.find((l) => l.cwd)?.cwd ?? '',
        todo_data: null,
        created_at: Math.floor(statSync(path.join(claudeDir, 'projects', projectId, f)).mtimeMs / 1000),
        first_message: first?.message?.content ?? null,
        message_timestamp: first?.timestamp ?? null,
        last_message_timestamp: lines.at(-1)?.timestamp ?? null,
        model: null,
      };
    }),
  load_session_history: ({ projectId, sessionId }) => {
    const f = path.join(claudeDir, 'projects', projectId, `${sessionId}.jsonl`);
    if (!existsSync(f)) throw `Session file not found: ${sessionId}`;
    return readLines(f);
  },
  execute_claude_code: (a) => fakeRun(a) ?? null,
  continue_claude_code: (a) => fakeRun(a) ?? null,
  resume_claude_code: (a) => fakeRun(a) ?? null,
  cancel_claude_execution: ({ sessionId }) => {
    for (const [sid, r] of running) {
      if (sessionId && sid !== sessionId) continue;
      r.state.timers.forEach(clearTimeout);
      running.delete(sid);
    }
    if (sessionId) emit(`claude-cancelled:${sessionId}`, true);
    emit('claude-cancelled', true);
    setTimeout(() => {
      if (sessionId) emit(`claude-complete:${sessionId}`, false);
      emit('claude-complete', false);
    }, 100);
    return null;
  },
  list_running_claude_sessions: () =>
    [...running.entries()].map(([sid, r]) => ({
      run_id: r.runId,
      process_type: { ClaudeSession: { session_id: sid } },
      pid: 4242,
      started_at: r.started,
      project_path: r.projectPath,
      task: r.prompt,
      model: r.model,
    })),
  get_claude_session_output: ({ sessionId }) => running.get(sessionId)?.state.output ?? '',
  get_usage_stats: ({ days }) => {
    const since = days ? new Date(Date.now() - days * 86400000).toISOString() : '';
    return aggregate(usageEntries().filter((e) => e.timestamp >= since), false);
  },
  get_usage_by_date_range: ({ startDate, endDate }) => {
    if (!/^\d{4}-\d{2}-\d{2}/.test(startDate)) throw `Invalid start date: input contains invalid characters`;
    return aggregate(usageEntries().filter((e) => e.timestamp.slice(0, 10) >= startDate.slice(0, 10) && e.timestamp.slice(0, 10) <= endDate.slice(0, 10)), true);
  },
  get_session_stats: ({ order }) => {
    const l = projectUsage(usageEntries());
    return order === 'asc' ? l.reverse() : l;
  },
  storage_list_tables: () => [
    {
      name: 'usage_entries',
      row_count: 2,
      columns: [
        { cid: 0, name: 'id', type_name: 'INTEGER', notnull: false, dflt_value: null, pk: true },
        { cid: 1, name: 'model', type_name: 'TEXT', notnull: true, dflt_value: null, pk: false },
      ],
    },
  ],
  storage_read_table: ({ page, pageSize }) => ({
    table_name: 'usage_entries',
    columns: [
      { cid: 0, name: 'id', type_name: 'INTEGER', notnull: false, dflt_value: null, pk: true },
      { cid: 1, name: 'model', type_name: 'TEXT', notnull: true, dflt_value: null, pk: false },
    ],
    rows: [
      { id: 1, model: 'claude-sonnet-4' },
      { id: 2, model: 'claude-opus-4' },
    ],
    total_rows: 2,
    page,
    page_size: pageSize,
    total_pages: 1,
  }),
  storage_execute_sql: ({ query }) => {
    const m = /^SELECT (.*)$/i.exec(query.trim());
    if (!m) throw `near "${query.split(' ')[0]}": syntax error`;
    const cols = m[1].split(',').map((c) => c.trim().split(/\s+AS\s+/i));
    return { columns: cols.map((c) => c[1] ?? c[0]), rows: [cols.map((c) => (c[0].startsWith("'") ? c[0].slice(1, -1) : sumOf(c[0])))], rows_affected: null, last_insert_rowid: null };
  },
};

// ---- HTTP ------------------------------------------------------------------

const types = { '.html': 'text/html', '.js': 'text/javascript', '.css': 'text/css', '.svg': 'image/svg+xml', '.png': 'image/png' };

function tokenOk(req) {
  if (req.headers['x-varnel-token'] === token) return true;
  const offered = (req.headers['sec-websocket-protocol'] ?? '').split(',').map((p) => p.trim());
  return offered.includes(`varnel-token.${token}`);
}

const server = http.createServer((req, res) => {
  const url = new URL(req.url, 'http://127.0.0.1');
  if (url.pathname.startsWith('/ipc/') && !tokenOk(req)) {
    res.writeHead(403);
    res.end('forbidden');
    return;
  }
  if (req.method === 'POST' && url.pathname.startsWith('/ipc/')) {
    const name = decodeURIComponent(url.pathname.slice(5));
    let body = '';
    req.on('data', (d) => (body += d));
    req.on('end', async () => {
      const fn = commands[name];
      const reply = (status, v) => {
        res.writeHead(status, { 'Content-Type': 'application/json' });
        res.end(JSON.stringify(v ?? null));
      };
      if (!fn) return reply(400, `Command ${name} not found`);
      try {
        reply(200, await fn(body ? JSON.parse(body) : {}));
      } catch (e) {
        reply(400, typeof e === 'string' ? e : String(e?.message ?? e));
      }
    });
    return;
  }
  let file = path.join(dist, path.normalize(url.pathname));
  if (!file.startsWith(dist) || !existsSync(file) || statSync(file).isDirectory()) file = path.join(dist, 'index.html');
  res.writeHead(200, {
    'Content-Type': types[path.extname(file)] ?? 'application/octet-stream',
    'Content-Security-Policy':
      "default-src 'self'; img-src 'self' blob: data:; style-src 'self' 'unsafe-inline'; script-src 'self' 'unsafe-eval'; connect-src 'self' ws://127.0.0.1:*",
  });
  res.end(readFileSync(file));
});

// ---- minimal WebSocket (text frames, server side) ---------------------------

function wsSend(sock, text) {
  const data = Buffer.from(text);
  let head;
  if (data.length < 126) head = Buffer.from([0x81, data.length]);
  else if (data.length < 65536) {
    head = Buffer.alloc(4);
    head[0] = 0x81;
    head[1] = 126;
    head.writeUInt16BE(data.length, 2);
  } else {
    head = Buffer.alloc(10);
    head[0] = 0x81;
    head[1] = 127;
    head.writeBigUInt64BE(BigInt(data.length), 2);
  }
  sock.write(Buffer.concat([head, data]));
}

server.on('upgrade', (req, sock) => {
  if (!tokenOk(req) || !req.url.startsWith('/ipc/events')) {
    sock.destroy();
    return;
  }
  const accept = crypto
    .createHash('sha1')
    .update(req.headers['sec-websocket-key'] + '258EAFA5-E914-47DA-95CA-C5AB0DC85B11')
    .digest('base64');
  sock.write(`HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Accept: ${accept}\r\n${req.headers['sec-websocket-protocol'] ? 'Sec-WebSocket-Protocol: varnel\r\n' : ''}\r\n`);
  sockets.add(sock);
  let buf = Buffer.alloc(0);
  sock.on('data', (d) => {
    buf = Buffer.concat([buf, d]);
    while (buf.length >= 2) {
      const op = buf[0] & 0x0f;
      let len = buf[1] & 0x7f;
      let off = 2;
      if (len === 126) {
        len = buf.readUInt16BE(2);
        off = 4;
      } else if (len === 127) {
        len = Number(buf.readBigUInt64BE(2));
        off = 10;
      }
      if (buf.length < off + 4 + len) return;
      const mask = buf.subarray(off, off + 4);
      const payload = Buffer.from(buf.subarray(off + 4, off + 4 + len));
      for (let i = 0; i < payload.length; i++) payload[i] ^= mask[i % 4];
      buf = buf.subarray(off + 4 + len);
      if (op === 8) {
        sock.end();
        return;
      }
      if (op === 1) {
        try {
          const m = JSON.parse(payload.toString());
          if (m.op === 'call') wsSend(sock, JSON.stringify({ op: 'reply', id: m.id, ok: true, result: null }));
        } catch {
          /* ignore */
        }
      }
    }
  });
  const drop = () => sockets.delete(sock);
  sock.on('close', drop);
  sock.on('error', drop);
});

server.listen(Number(process.env.VARNEL_PORT ?? 0), '127.0.0.1', () => {
  console.log(`Varnel UI: http://127.0.0.1:${server.address().port}/?token=${token}`);
});
process.on('SIGTERM', () => process.exit(0));
