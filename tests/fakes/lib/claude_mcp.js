'use strict';
// `claude mcp ...`: keeps MCP server entries where the real tool keeps them
// (user scope: top-level `mcpServers` of ~/.claude.json; local scope:
// `projects[<cwd>].mcpServers` there; project scope: ./.mcp.json) and prints
// the same texts. Health checks: a stdio server is started and counts as
// connected when it answers an MCP `initialize`; a remote one when its
// loopback port accepts a TCP connection (other hosts are never contacted).

const fs = require('fs');
const net = require('net');
const path = require('path');
const c = require('./common');

const CHECK = '\u2714';
const CROSS = '\u2718';
const PAUSE = '\u23f8';
const DASH = '\u2014';

const SCOPES = ['local', 'user', 'project'];
const SCOPE_LABEL = {
  local: 'Local config (private to you in this project)',
  user: 'User config (available in all your projects)',
  project: 'Project config (shared via .mcp.json)',
};

function claudeJsonPath() { return path.join(c.homeDir(), '.claude.json'); }
function mcpJsonPath(cwd) { return path.join(cwd, '.mcp.json'); }

function isObj(v) { return v !== null && typeof v === 'object' && !Array.isArray(v); }

function loadState(cwd) {
  const claudeJson = c.readJsonFile(claudeJsonPath(), {});
  const cfg = isObj(claudeJson) ? claudeJson : {};
  const projects = isObj(cfg.projects) ? cfg.projects : {};
  const proj = isObj(projects[cwd]) ? projects[cwd] : {};
  const mcpJson = c.readJsonFile(mcpJsonPath(cwd), null);
  const localSettings = c.readJsonFile(path.join(cwd, '.claude', 'settings.local.json'), {});
  return {
    localSettings: isObj(localSettings) ? localSettings : {},
    cfg,
    proj,
    user: isObj(cfg.mcpServers) ? cfg.mcpServers : {},
    local: isObj(proj.mcpServers) ? proj.mcpServers : {},
    project: isObj(mcpJson) && isObj(mcpJson.mcpServers) ? mcpJson.mcpServers : {},
    mcpJsonExists: mcpJson !== null,
  };
}

function newProjectEntry() {
  return {
    allowedTools: [],
    mcpContextUris: [],
    mcpServers: {},
    enabledMcpjsonServers: [],
    disabledMcpjsonServers: [],
    hasTrustDialogAccepted: false,
    hasClaudeMdExternalIncludesApproved: false,
    hasClaudeMdExternalIncludesWarningShown: false,
  };
}

function saveScope(cwd, scope, servers) {
  if (scope === 'project') {
    const cur = c.readJsonFile(mcpJsonPath(cwd), {});
    const doc = isObj(cur) ? cur : {};
    doc.mcpServers = servers;
    c.writeFileAtomic(mcpJsonPath(cwd), JSON.stringify(doc, null, 2) + '\n');
    return `File modified: ${mcpJsonPath(cwd)}`;
  }
  const cur = c.readJsonFile(claudeJsonPath(), {});
  const cfg = isObj(cur) ? cur : {};
  if (scope === 'user') {
    cfg.mcpServers = servers;
  } else {
    if (!isObj(cfg.projects)) cfg.projects = {};
    if (!isObj(cfg.projects[cwd])) cfg.projects[cwd] = newProjectEntry();
    cfg.projects[cwd].mcpServers = servers;
  }
  c.writeFileAtomic(claudeJsonPath(), JSON.stringify(cfg, null, 2) + '\n');
  return scope === 'user'
    ? `File modified: ${claudeJsonPath()}`
    : `File modified: ${claudeJsonPath()} [project: ${cwd}]`;
}

function serverType(s) { return (isObj(s) && typeof s.type === 'string') ? s.type : 'stdio'; }
function isRemote(s) { return ['http', 'sse', 'ws'].includes(serverType(s)); }

function commandText(s) {
  if (isRemote(s)) return `${s.url} (${serverType(s).toUpperCase()})`;
  const args = Array.isArray(s.args) ? s.args : [];
  return [s.command].concat(args).join(' ');
}

function findOnPath(cmd) {
  if (typeof cmd !== 'string' || !cmd) return false;
  const canRun = (p) => { try { fs.accessSync(p, fs.constants.X_OK); return fs.statSync(p).isFile(); } catch (e) { return false; } };
  if (cmd.includes('/')) return canRun(path.resolve(cmd));
  return (process.env.PATH || '').split(':').filter(Boolean).some((d) => canRun(path.join(d, cmd)));
}

function loopbackTarget(url) {
  let u;
  try { u = new URL(url); } catch (e) { return null; }
  const host = u.hostname.replace(/^\[|\]$/g, '');
  if (!['127.0.0.1', 'localhost', '::1'].includes(host)) return null;
  const port = u.port ? Number(u.port) : (u.protocol === 'https:' ? 443 : 80);
  return { host: host === 'localhost' ? '127.0.0.1' : host, port };
}

function tcpProbe(url) {
  const t = loopbackTarget(url);
  if (!t) return Promise.resolve(false);
  return new Promise((resolve) => {
    const sock = net.connect(t.port, t.host);
    const done = (ok) => { sock.destroy(); resolve(ok); };
    sock.setTimeout(1000, () => done(false));
    sock.on('connect', () => done(true));
    sock.on('error', () => done(false));
  });
}

// The connection timeout of a health check: MCP_TIMEOUT (ms), 30000 by default, as in the real tool.
function connectTimeoutMs() {
  const n = Number(process.env.MCP_TIMEOUT);
  return Number.isFinite(n) && n > 0 ? n : 30000;
}

// A stdio server is healthy when it answers an MCP `initialize` on its stdout, as the real tool
// checks it. Resolves to null when it answered, else to the issue the real tool prints.
function stdioHandshake(name, s) {
  const { spawn } = require('child_process');
  return new Promise((resolve) => {
    const cmd = typeof s.command === 'string' ? s.command : '';
    if (!cmd.includes('/') && !findOnPath(cmd)) { resolve(`ENOENT: Executable not found in $PATH: "${cmd}"`); return; }
    const env = Object.assign({}, process.env, isObj(s.env) ? s.env : {});
    let child;
    try {
      child = spawn(cmd, Array.isArray(s.args) ? s.args.map(String) : [], { env, stdio: ['pipe', 'pipe', 'ignore'] });
    } catch (e) { resolve(`ENOENT: no such file or directory, posix_spawn '${cmd}'`); return; }
    let buf = '';
    let done = false;
    const finish = (issue) => {
      if (done) return;
      done = true;
      clearTimeout(timer);
      try { child.kill('SIGKILL'); } catch (e) { /* already gone */ }
      resolve(issue);
    };
    const limit = connectTimeoutMs();
    const timer = setTimeout(() => finish(`MCP server "${name}" connection timed out after ${limit}ms`), limit);
    child.on('error', () => finish(`ENOENT: no such file or directory, posix_spawn '${cmd}'`));
    child.on('close', () => finish('CONNECTION_CLOSED: Connection closed'));
    child.stdout.on('data', (d) => {
      buf += d;
      let nl;
      while ((nl = buf.indexOf('\n')) >= 0) {
        const line = buf.slice(0, nl);
        buf = buf.slice(nl + 1);
        try {
          const m = JSON.parse(line);
          if (m && m.id === 1 && m.result) finish(null);
        } catch (e) { /* not a JSON-RPC line */ }
      }
    });
    child.stdin.on('error', () => {});
    child.stdin.write(JSON.stringify({ jsonrpc: '2.0', id: 1, method: 'initialize', params: { protocolVersion: '2025-06-18', capabilities: {}, clientInfo: { name: 'claude-code', version: '2.0.0' } } }) + '\n');
  });
}

// Health of one server: { text, issue } as `mcp list` / `mcp get` print it.
async function health(name, s) {
  if (isRemote(s)) {
    if (await tcpProbe(s.url)) return { text: `${CHECK} Connected` };
    const refused = 'ECONNREFUSED: Unable to connect. Is the computer able to access the url?';
    return { text: `${CROSS} Failed to connect`, issue: serverType(s) === 'sse' ? `SSE error: ${refused}` : refused };
  }
  const issue = await stdioHandshake(name, s);
  if (issue === null) return { text: `${CHECK} Connected` };
  return { text: `${CROSS} Failed to connect`, issue };
}

// Values the real tool shows as [REDACTED]: environment entries and headers whose name has a
// part (split at "_" or "-") that names a secret, as observed with Claude Code 2.1.351.
const SECRET_ENV_PARTS = ['key', 'secret', 'password', 'credential', 'token'];
const SECRET_HEADER_PARTS = ['key', 'secret', 'password', 'credential', 'token', 'authorization', 'cookie'];
function shown(name, value, parts) {
  return String(name).toLowerCase().split(/[_-]/).some((p) => parts.includes(p)) ? '[REDACTED]' : value;
}

// Approvals are read from the folder's entry of ~/.claude.json and from the project's
// .claude/settings.local.json, as the real tool does.
function projectApproved(st, name) {
  for (const choices of [st.proj, st.localSettings]) {
    if (choices.enableAllProjectMcpServers === true) return true;
    if (Array.isArray(choices.enabledMcpjsonServers) && choices.enabledMcpjsonServers.includes(name)) return true;
  }
  return false;
}

async function status(st, scope, name, s) {
  if (scope === 'project' && !projectApproved(st, name)) {
    return { text: `${PAUSE} Pending approval (run \`claude\` to approve)` };
  }
  if (scope === 'user' && !isRemote(s) && st.proj.hasTrustDialogAccepted !== true) {
    return { text: '- Not checked (folder not trusted; run `claude` here)' };
  }
  return health(name, s);
}

// Every configured name in the order `mcp list` shows them: one line per name, at the place of
// its first scope in the order user, project, local, with the entry of the last of those.
function allServers(st) {
  const byName = new Map();
  for (const scope of ['user', 'project', 'local']) {
    for (const [name, s] of Object.entries(st[scope])) byName.set(name, { scope, name, s: isObj(s) ? s : {} });
  }
  return [...byName.values()];
}

// Names defined in several scopes with different endpoints, each with its scopes in the order
// user, project, local.
function conflictingScopes(st) {
  const out = [];
  const names = new Set([...Object.keys(st.user), ...Object.keys(st.project), ...Object.keys(st.local)]);
  for (const name of names) {
    const where = ['user', 'project', 'local'].filter((sc) => Object.prototype.hasOwnProperty.call(st[sc], name));
    const endpoints = new Set(where.map((sc) => commandText(isObj(st[sc][name]) ? st[sc][name] : {})));
    if (where.length > 1 && endpoints.size > 1) out.push({ name, where });
  }
  return out;
}

// The block the real tool prints after the list when the configuration has problems.
function diagnostics(st) {
  const conflicts = conflictingScopes(st);
  if (!conflicts.length) return '';
  let text = '\nMCP config diagnostics \u26a0\n\nFor help configuring MCP servers, see: https://code.claude.com/docs/en/mcp\n\n[Conflicting scopes]\n';
  for (const { name, where } of conflicts) {
    const ends = where.map((sc) => `${sc} (${commandText(isObj(st[sc][name]) ? st[sc][name] : {})})`).join(', ');
    text += `\u251c Server "${name}" is defined in multiple scopes with different endpoints: ${ends}. OAuth tokens are stored per endpoint, so authenticating in one context will not carry over.\n`;
    text += `\u2514 Keep the correct endpoint and remove the others: ${where.map((sc) => `\`claude mcp remove ${name} -s ${sc}\``).join(' or ')}\n`;
  }
  return text + '\n';
}

function missingMessage(st, name) {
  const names = new Set([...Object.keys(st.local), ...Object.keys(st.user)]);
  let pending = false;
  for (const n of Object.keys(st.project)) {
    if (projectApproved(st, n)) names.add(n); else pending = true;
  }
  let msg = `No MCP server named "${name}". Configured servers: ${[...names].sort().join(', ')}`;
  if (pending) msg += ` (.mcp.json servers are awaiting approval ${DASH} run \`claude\` in this directory to review them.)`;
  return msg;
}

function fail(msg) {
  c.err(msg + '\n');
  process.exit(1);
}

// Commander-style option parsing: `kinds` maps option names to 'bool',
// 'value' or 'variadic' (takes values until the next argument that starts
// with "-"). Returns { opts, positionals }.
function parseOpts(args, kinds, aliases) {
  const opts = {};
  const positionals = [];
  for (let i = 0; i < args.length; i++) {
    let a = args[i];
    if (a === '--') { positionals.push(...args.slice(i + 1)); break; }
    if (!a.startsWith('-') || a === '-') { positionals.push(a); continue; }
    let inline = null;
    const eq = a.indexOf('=');
    if (a.startsWith('--') && eq > 0) { inline = a.slice(eq + 1); a = a.slice(0, eq); }
    const name = aliases[a] || a;
    const kind = kinds[name];
    if (!kind) fail(`error: unknown option '${a}'`);
    if (kind === 'bool') { opts[name] = true; continue; }
    if (kind === 'value') {
      if (inline !== null) { opts[name] = inline; continue; }
      if (i + 1 >= args.length) fail(`error: option '${a} <value>' argument missing`);
      opts[name] = args[++i];
      continue;
    }
    const list = opts[name] || [];
    if (inline !== null) list.push(inline);
    while (i + 1 < args.length && !args[i + 1].startsWith('-')) list.push(args[++i]);
    if (!list.length) fail(`error: option '${a} <value...>' argument missing`);
    opts[name] = list;
  }
  return { opts, positionals };
}

function checkScope(scope) {
  if (!SCOPES.includes(scope)) fail(`Invalid scope: ${scope}. Must be one of: local, user, project`);
  return scope;
}

function typeLabel(t) { return t === 'stdio' ? 'stdio' : t.toUpperCase(); }

function cmdAdd(cwd, args) {
  const { opts, positionals } = parseOpts(args,
    { '--scope': 'value', '--transport': 'value', '--env': 'variadic', '--header': 'variadic', '--client-id': 'value', '--callback-port': 'value', '--client-secret': 'bool' },
    { '-s': '--scope', '-t': '--transport', '-e': '--env', '-H': '--header' });
  const scope = checkScope(opts['--scope'] || 'local');
  const transport = opts['--transport'] || 'stdio';
  if (!['stdio', 'sse', 'http'].includes(transport)) fail(`Invalid transport type: ${transport}. Must be one of: stdio, sse, http`);
  const [name, target, ...rest] = positionals;
  if (name === undefined) fail("error: missing required argument 'name'");
  if (target === undefined) fail("error: missing required argument 'commandOrUrl'");
  const env = {};
  for (const pair of opts['--env'] || []) {
    const eq = pair.indexOf('=');
    if (eq <= 0) fail(`Invalid environment variable format: ${pair}, environment variables should be added as: -e KEY1=value1 -e KEY2=value2`);
    env[pair.slice(0, eq)] = pair.slice(eq + 1);
  }
  const st = loadState(cwd);
  if (Object.prototype.hasOwnProperty.call(st[scope], name)) fail(`MCP server ${name} already exists in ${scope} config`);
  let entry;
  let msg;
  if (transport === 'stdio') {
    if (/^https?:\/\//.test(target)) {
      c.err(`\nWarning: The command "${target}" looks like a URL, but is treated as a stdio server because --transport wasn't set.\n`
        + `If this is an HTTP server, use: claude mcp add --transport http ${name} ${target}\n`
        + `If this is an SSE server, use: claude mcp add --transport sse ${name} ${target}\n`);
    }
    entry = { type: 'stdio', command: target, args: rest, env };
    msg = `Added stdio MCP server ${name} with command: ${[target].concat(rest).join(' ')} to ${scope} config`;
  } else {
    entry = { type: transport, url: target };
    const headers = {};
    for (const h of opts['--header'] || []) {
      const colon = h.indexOf(':');
      if (colon <= 0) fail(`Invalid header format: ${h}. Expected format: "Header-Name: value"`);
      headers[h.slice(0, colon).trim()] = h.slice(colon + 1).trim();
    }
    msg = `Added ${typeLabel(transport)} MCP server ${name} with URL: ${target} to ${scope} config`;
    if (Object.keys(headers).length) {
      entry.headers = headers;
      const redacted = {};
      for (const [k, v] of Object.entries(headers)) redacted[k] = shown(k, v, SECRET_HEADER_PARTS);
      msg += `\nHeaders: ${JSON.stringify(redacted, null, 2)}`;
    }
  }
  const servers = Object.assign({}, st[scope], { [name]: entry });
  const modified = saveScope(cwd, scope, servers);
  c.out(`${msg}\n${modified}\n`);
}

function cmdAddJson(cwd, args) {
  const { opts, positionals } = parseOpts(args, { '--scope': 'value', '--client-secret': 'bool' }, { '-s': '--scope' });
  const scope = checkScope(opts['--scope'] || 'local');
  const [name, json] = positionals;
  if (name === undefined) fail("error: missing required argument 'name'");
  if (json === undefined) fail("error: missing required argument 'json'");
  let entry;
  try { entry = JSON.parse(json === '-' ? c.readStdin() : json); } catch (e) { fail(`Error: Invalid JSON string: ${e.message}`); }
  if (!isObj(entry)) fail('Error: Invalid configuration: expected an object');
  const t = serverType(entry);
  if (t === 'stdio' && typeof entry.command !== 'string') fail('Error: Invalid configuration: command: Required');
  if (t !== 'stdio' && typeof entry.url !== 'string') fail('Error: Invalid configuration: url: Required');
  const st = loadState(cwd);
  if (Object.prototype.hasOwnProperty.call(st[scope], name)) fail(`MCP server ${name} already exists in ${scope} config`);
  saveScope(cwd, scope, Object.assign({}, st[scope], { [name]: entry }));
  c.out(`Added ${t} MCP server ${name} to ${scope} config\n`);
}

async function cmdList(cwd) {
  const st = loadState(cwd);
  const all = allServers(st);
  if (!all.length) {
    c.out('No MCP servers configured. Use `claude mcp add` to add a server.\n');
    return;
  }
  let text = 'Checking MCP server health\u2026\n\n';
  for (const { scope, name, s } of all) {
    const h = await status(st, scope, name, s);
    text += `${name}: ${commandText(s)} - ${h.text}${h.issue ? ` ${DASH} ${h.issue}` : ''}\n`;
  }
  c.out(text + diagnostics(st));
}

function findEntry(st, name) {
  for (const scope of ['local', 'project', 'user']) {
    if (Object.prototype.hasOwnProperty.call(st[scope], name)) return { scope, s: isObj(st[scope][name]) ? st[scope][name] : {} };
  }
  return null;
}

async function cmdGet(cwd, args) {
  const { positionals } = parseOpts(args, {}, {});
  const name = positionals[0];
  if (name === undefined) fail("error: missing required argument 'name'");
  const st = loadState(cwd);
  const found = findEntry(st, name);
  if (!found) fail(missingMessage(st, name));
  const { scope, s } = found;
  const h = await status(st, scope, name, s);
  let text = `${name}:\n  Scope: ${SCOPE_LABEL[scope]}\n  Status: ${h.text}\n`;
  if (h.issue) text += `  Issue: ${h.issue}\n`;
  text += `  Type: ${serverType(s)}\n`;
  if (isRemote(s)) {
    text += `  URL: ${s.url}\n`;
    if (isObj(s.headers) && Object.keys(s.headers).length) {
      text += '  Headers:\n';
      for (const [k, v] of Object.entries(s.headers)) text += `    ${k}: ${shown(k, v, SECRET_HEADER_PARTS)}\n`;
    }
  } else {
    text += `  Command: ${s.command}\n`;
    if (Array.isArray(s.args) && s.args.length) text += `  Args: ${s.args.join(' ')}\n`;
    if (isObj(s.env) && Object.keys(s.env).length) {
      text += '  Environment:\n';
      for (const [k, v] of Object.entries(s.env)) text += `    ${k}=${shown(k, v, SECRET_ENV_PARTS)}\n`;
    }
  }
  text += `\nTo remove this server, run: claude mcp remove ${name} -s ${scope}\n`;
  c.out(text);
}

function cmdRemove(cwd, args) {
  const { opts, positionals } = parseOpts(args, { '--scope': 'value' }, { '-s': '--scope' });
  const name = positionals[0];
  if (name === undefined) fail("error: missing required argument 'name'");
  const st = loadState(cwd);
  let scope = opts['--scope'];
  if (scope !== undefined) {
    checkScope(scope);
    if (!Object.prototype.hasOwnProperty.call(st[scope], name)) fail(`No MCP server found with name: "${name}" in ${scope} config`);
  } else {
    const found = findEntry(st, name);
    if (!found) fail(missingMessage(st, name));
    // A name in several scopes needs the scope named.
    const where = ['local', 'project', 'user'].filter((sc) => Object.prototype.hasOwnProperty.call(st[sc], name));
    if (where.length > 1) {
      const file = { local: `${claudeJsonPath()} [project: ${cwd}]`, project: mcpJsonPath(cwd), user: claudeJsonPath() };
      fail(`MCP server "${name}" exists in multiple scopes:\n${where.map((sc) => `  - ${SCOPE_LABEL[sc]} (${file[sc]})`).join('\n')}\n\n` +
        `To remove from a specific scope, use:\n${where.map((sc) => `  claude mcp remove ${name} -s ${sc}`).join('\n')}`);
    }
    scope = found.scope;
  }
  const servers = Object.assign({}, st[scope]);
  delete servers[name];
  const modified = saveScope(cwd, scope, servers);
  // The real tool quotes the name only when it had to look the scope up.
  const shown = opts['--scope'] !== undefined ? name : `"${name}"`;
  c.out(`Removed MCP server ${shown} from ${scope} config\n${modified}\n`);
}

function cmdResetProjectChoices(cwd) {
  const cur = c.readJsonFile(claudeJsonPath(), {});
  const cfg = isObj(cur) ? cur : {};
  if (!isObj(cfg.projects)) cfg.projects = {};
  if (!isObj(cfg.projects[cwd])) cfg.projects[cwd] = newProjectEntry();
  const p = cfg.projects[cwd];
  p.enabledMcpjsonServers = [];
  p.disabledMcpjsonServers = [];
  p.enableAllProjectMcpServers = false;
  c.writeFileAtomic(claudeJsonPath(), JSON.stringify(cfg, null, 2) + '\n');
  c.out('Project-scoped (.mcp.json) server approvals and rejections stored for this project have been reset.\n');
}

// The real tool imports from Claude Desktop on macOS and WSL only; elsewhere it refuses.
function cmdAddFromClaudeDesktop() {
  fail('Unsupported platform - Claude Desktop integration only works on macOS and WSL.');
}

// A minimal MCP server on stdio: answers initialize, tools/list and ping,
// reports unknown methods as errors, and ends when its input ends.
function cmdServe() {
  let buf = '';
  const reply = (msg) => c.out(JSON.stringify(Object.assign({ jsonrpc: '2.0' }, msg)) + '\n');
  process.stdin.setEncoding('utf8');
  process.stdin.on('data', (chunk) => {
    buf += chunk;
    let nl;
    while ((nl = buf.indexOf('\n')) >= 0) {
      const line = buf.slice(0, nl).trim();
      buf = buf.slice(nl + 1);
      if (!line) continue;
      let req;
      try { req = JSON.parse(line); } catch (e) { reply({ id: null, error: { code: -32700, message: 'Parse error' } }); continue; }
      if (req.id === undefined || req.id === null) continue; // notification
      if (req.method === 'initialize') {
        reply({ id: req.id, result: { protocolVersion: (req.params && req.params.protocolVersion) || '2025-06-18', capabilities: { tools: {} }, serverInfo: { name: 'claude/tengu', version: '2.0.0' } } });
      } else if (req.method === 'tools/list') {
        reply({ id: req.id, result: { tools: [] } });
      } else if (req.method === 'ping') {
        reply({ id: req.id, result: {} });
      } else {
        reply({ id: req.id, error: { code: -32601, message: `Method not found: ${req.method}` } });
      }
    }
  });
  process.stdin.on('end', () => process.exit(0));
}

// Status of each configured server in the shape of the init line's `mcp_servers`.
function initServers(cwd) {
  const st = loadState(cwd);
  return allServers(st).map(({ scope, name, s }) => ({
    name,
    status: !isRemote(s) && findOnPath(s.command) ? 'connected' : 'failed',
    source: scope,
  }));
}

// `--help` prints the captured help text of `claude mcp`, `mcp add`, `mcp get` and `mcp list`.
const HELP_DIR = path.join(__dirname, '..', '..', 'fixtures', 'real-cli', 'claude', 'help');
function helpText(args) {
  if (!args.includes('--help') && !args.includes('-h')) return null;
  const sub = ['add', 'get', 'list'].includes(args[0]) ? `-${args[0]}` : '';
  try { return fs.readFileSync(path.join(HELP_DIR, `help-mcp${sub}.stdout.txt`), 'utf8'); } catch (e) { return null; }
}

async function main(args) {
  const help = helpText(args);
  if (help !== null) { c.out(help); process.exit(0); }
  const cwd = process.cwd();
  const mode = process.env.FAKE_CLAUDE_MODE || '';
  if (mode === 'fail') fail('fake failure');
  if (mode === 'empty') process.exit(0);
  if (mode === 'hang') c.sleepForever();
  const [sub, ...rest] = args;
  switch (sub) {
    case 'add': cmdAdd(cwd, rest); break;
    case 'add-json': cmdAddJson(cwd, rest); break;
    case 'add-from-claude-desktop': cmdAddFromClaudeDesktop(); break;
    case 'list': await cmdList(cwd); break;
    case 'get': await cmdGet(cwd, rest); break;
    case 'remove': cmdRemove(cwd, rest); break;
    case 'reset-project-choices': cmdResetProjectChoices(cwd); break;
    case 'serve': cmdServe(); return;
    default:
      fail(sub === undefined ? "error: missing required argument 'command'" : `error: unknown command '${sub}'`);
  }
  process.exit(0);
}

module.exports = { main, initServers };
