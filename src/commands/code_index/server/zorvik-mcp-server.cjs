#!/usr/bin/env node
// zorvik-mcp-server: the code-index server that Varnel starts for prompt enhancement.
//
// It speaks MCP over JSON-RPC 2.0, one JSON text per line: requests on standard input, exactly one
// response line per request on standard output (nothing else is ever written there; logs go to
// standard error). It answers `initialize`, `ping`, `tools/list` and `tools/call` for the tool
// `search_context {project_root_path, query}`, and accepts notifications such as
// `notifications/initialized` without answering.
//
// Searching walks the project (skipping .git, node_modules, symbolic links, binary and very large
// files, and what the .gitignore files name), cuts every file into blobs of MAX_LINES_PER_BLOB
// lines, and ranks the blobs against the query with BM25 over identifier parts and words
// (camelCase and snake_case split). The answer is one text of `Path: <relative path>\n<code>`
// snippets joined by blank lines, the best window of each matching blob. The index of a project is
// kept in ~/.zorvik/index/ and refreshed only for files whose size or modification time changed.
//
// Settings come from ~/.zorvik/config.toml (top-level keys): MAX_LINES_PER_BLOB (lines per blob,
// default 800) and BATCH_SIZE (snippets per search, default 10). BASE_URL and TOKEN belong to a
// remote index service that this server does not use; it never sends anything over the network.
//
// Only Node's own modules are used.
'use strict';

const fs = require('fs');
const path = require('path');
const os = require('os');
const crypto = require('crypto');

const SERVER_NAME = 'zorvik-mcp-server';
const SERVER_VERSION = '1.0.0';
const PROTOCOL_VERSION = '2024-11-05';
const INDEX_FORMAT = 2;

const DEFAULT_MAX_LINES_PER_BLOB = 800;
const DEFAULT_BATCH_SIZE = 10;
const MAX_FILE_BYTES = 1024 * 1024;
const BINARY_PROBE_BYTES = 8000;
const SNIPPET_LINES = 30;
const SKIPPED_DIRS = new Set(['.git', 'node_modules']);
// Within one server process a project is walked again only when this long has passed, so the
// several rounds of one enhancement share one walk.
const REWALK_AFTER_MS = 2000;
// A long first indexing saves what it has every so often, so a server stopped half-way (its client
// gave up waiting) leaves that work to the next one.
const CHECKPOINT_MS = 10000;

// ---- logging ---------------------------------------------------------------------------------

function log(...parts) {
  try {
    process.stderr.write(`[${SERVER_NAME}] ${parts.join(' ')}\n`);
  } catch {
    // standard error may be closed; nothing else to do
  }
}
// Anything that prints through console must never reach standard output.
console.log = console.info = console.debug = (...a) => log(...a.map(String));

// ---- settings --------------------------------------------------------------------------------

function zorvikDir() {
  return path.join(os.homedir(), '.zorvik');
}

// Reads the top-level integer keys of config.toml; anything it does not understand is ignored.
function readSettings() {
  const settings = { maxLinesPerBlob: DEFAULT_MAX_LINES_PER_BLOB, batchSize: DEFAULT_BATCH_SIZE };
  let text;
  try {
    text = fs.readFileSync(path.join(zorvikDir(), 'config.toml'), 'utf8');
  } catch {
    return settings;
  }
  for (const raw of text.split(/\r?\n/)) {
    const line = raw.trim();
    if (line.startsWith('[')) break; // a table begins: the top-level keys are over
    const m = /^([A-Za-z0-9_-]+)\s*=\s*\+?(\d+)\s*(#.*)?$/.exec(line);
    if (!m) continue;
    const value = Number(m[2]);
    if (!Number.isSafeInteger(value) || value < 1) continue;
    if (m[1] === 'MAX_LINES_PER_BLOB') settings.maxLinesPerBlob = Math.min(value, 100000);
    if (m[1] === 'BATCH_SIZE') settings.batchSize = Math.min(value, 1000);
  }
  return settings;
}

// ---- tokens ----------------------------------------------------------------------------------

const WORD_RE = /[A-Za-z_$][A-Za-z0-9_$]*|[\u3400-\u4dbf\u4e00-\u9fff\uf900-\ufaff]+/g;
const PART_RE = /[A-Z]+(?![a-z])|[A-Z]?[a-z]+|[0-9]+/g;
const CJK_RE = /^[\u3400-\u4dbf\u4e00-\u9fff\uf900-\ufaff]/;

// Calls `emit` for every token of a text: identifier parts split at underscores and case changes
// (lower-cased, two characters or more), the whole identifier when it has several parts, and
// runs of Chinese characters as overlapping pairs (a single character alone).
function forEachToken(text, emit) {
  WORD_RE.lastIndex = 0;
  let m;
  while ((m = WORD_RE.exec(text)) !== null) {
    const word = m[0];
    if (CJK_RE.test(word)) {
      if (word.length === 1) emit(word);
      else for (let i = 0; i + 1 < word.length; i++) emit(word.slice(i, i + 2));
      continue;
    }
    const parts = word.match(PART_RE);
    if (!parts) continue;
    let kept = 0;
    for (const p of parts) {
      if (p.length < 2 || /^[0-9]+$/.test(p)) continue;
      emit(p.toLowerCase());
      kept++;
    }
    if (kept > 1 || (parts.length > 1 && kept === 1)) emit(word.replace(/[_$]/g, '').toLowerCase());
  }
}

function tokenCounts(text) {
  const counts = new Map();
  let total = 0;
  forEachToken(text, (t) => {
    counts.set(t, (counts.get(t) || 0) + 1);
    total++;
  });
  return { counts, total };
}

function queryTokens(query) {
  const seen = new Set();
  forEachToken(query, (t) => seen.add(t));
  return [...seen];
}

// ---- .gitignore ------------------------------------------------------------------------------

function globToRegex(glob) {
  let re = '';
  for (let i = 0; i < glob.length; i++) {
    const c = glob[i];
    if (c === '*') {
      if (glob[i + 1] === '*') {
        const atStart = i === 0 || glob[i - 1] === '/';
        const atEnd = i + 2 === glob.length || glob[i + 2] === '/';
        if (atStart && atEnd) {
          if (i + 2 === glob.length) re += '.*';
          else {
            re += '(?:.*/)?';
            i++; // the slash after ** is part of the group
          }
          i++;
          continue;
        }
      }
      re += '[^/]*';
    } else if (c === '?') {
      re += '[^/]';
    } else if (c === '[') {
      const close = glob.indexOf(']', i + 1);
      if (close < 0) {
        re += '\\[';
      } else {
        let cls = glob.slice(i + 1, close).replace(/\\/g, '\\\\');
        if (cls.startsWith('!')) cls = '^' + cls.slice(1);
        re += `[${cls}]`;
        i = close;
      }
    } else if (c === '\\' && i + 1 < glob.length) {
      re += glob[i + 1].replace(/[.*+?^${}()|[\]\\/]/g, '\\$&');
      i++;
    } else {
      re += c.replace(/[.*+?^${}()|[\]\\/]/g, '\\$&');
    }
  }
  return re;
}

// The rules of one .gitignore file; `base` is its folder relative to the project root ('' at the
// root). Patterns with a slash are anchored to that folder, others match a name at any depth.
function parseGitignore(text, base) {
  const rules = [];
  for (let line of text.split(/\r?\n/)) {
    if (!line || line.startsWith('#')) continue;
    line = line.replace(/(?<!\\)\s+$/, '');
    if (!line) continue;
    let negate = false;
    if (line.startsWith('!')) {
      negate = true;
      line = line.slice(1);
    } else if (line.startsWith('\\!') || line.startsWith('\\#')) {
      line = line.slice(1);
    }
    let dirOnly = false;
    if (line.endsWith('/')) {
      dirOnly = true;
      line = line.slice(0, -1);
    }
    if (!line) continue;
    const anchored = line.includes('/');
    if (line.startsWith('/')) line = line.slice(1);
    const body = globToRegex(line);
    let regex;
    try {
      regex = new RegExp(anchored ? `^${body}$` : `(?:^|/)${body}$`);
    } catch {
      continue;
    }
    rules.push({ base, negate, dirOnly, regex });
  }
  return rules;
}

// Whether a path (relative to the project root) is ignored by the rules that apply to its folder;
// the last matching rule decides.
function isIgnored(rules, rel, isDir) {
  let ignored = false;
  for (const r of rules) {
    if (r.dirOnly && !isDir) continue;
    let sub;
    if (r.base === '') sub = rel;
    else if (rel.startsWith(r.base + '/')) sub = rel.slice(r.base.length + 1);
    else continue;
    if (r.regex.test(sub)) ignored = !r.negate;
  }
  return ignored;
}

// ---- walking the project ---------------------------------------------------------------------

// Every indexable file of the project as {rel, abs, size, mtimeMs}, in a stable order.
function listFiles(root) {
  const out = [];
  const stack = [{ abs: root, rel: '', rules: [] }];
  while (stack.length) {
    const { abs, rel, rules: inherited } = stack.pop();
    let entries;
    try {
      entries = fs.readdirSync(abs, { withFileTypes: true });
    } catch (e) {
      log(`cannot read folder ${abs}: ${e.message}`);
      continue;
    }
    let rules = inherited;
    if (entries.some((e) => e.name === '.gitignore' && e.isFile())) {
      try {
        rules = inherited.concat(parseGitignore(fs.readFileSync(path.join(abs, '.gitignore'), 'utf8'), rel));
      } catch {
        // an unreadable .gitignore ignores nothing
      }
    }
    entries.sort((a, b) => (a.name < b.name ? 1 : a.name > b.name ? -1 : 0));
    for (const e of entries) {
      const childRel = rel ? `${rel}/${e.name}` : e.name;
      const childAbs = path.join(abs, e.name);
      if (e.isDirectory()) {
        if (SKIPPED_DIRS.has(e.name) || isIgnored(rules, childRel, true)) continue;
        stack.push({ abs: childAbs, rel: childRel, rules });
      } else if (e.isFile()) {
        if (isIgnored(rules, childRel, false)) continue;
        let st;
        try {
          st = fs.statSync(childAbs);
        } catch {
          continue;
        }
        if (st.size > MAX_FILE_BYTES) continue;
        out.push({ rel: childRel, abs: childAbs, size: st.size, mtimeMs: st.mtimeMs });
      }
    }
  }
  out.sort((a, b) => (a.rel < b.rel ? -1 : a.rel > b.rel ? 1 : 0));
  return out;
}

function readText(abs) {
  const buf = fs.readFileSync(abs);
  if (buf.length > MAX_FILE_BYTES) return null;
  const probe = buf.subarray(0, Math.min(buf.length, BINARY_PROBE_BYTES));
  if (probe.includes(0)) return null;
  return buf.toString('utf8');
}

function splitLines(text) {
  const lines = text.split('\n');
  if (lines.length && lines[lines.length - 1] === '') lines.pop();
  return lines.map((l) => (l.endsWith('\r') ? l.slice(0, -1) : l));
}

// The token counts of a blob as one text, " word:count word:count ": a cache of many such texts
// loads far faster than one of many small objects, and a word's count is found with indexOf.
function countsText(counts) {
  let text = ' ';
  for (const [t, n] of counts) text += `${t}:${n} `;
  return text;
}

function countIn(text, term) {
  const at = text.indexOf(` ${term}:`);
  if (at < 0) return 0;
  return parseInt(text.slice(at + term.length + 2, text.indexOf(' ', at + term.length + 2)), 10) || 0;
}

// The blobs of one file: [firstLine, lineCount, tokenTotal, countsText]. The file's path words
// count in every blob, so a query naming a file finds it.
function indexFile(rel, text, maxLines) {
  const lines = splitLines(text);
  const pathWords = tokenCounts(rel.replace(/[/.\\-]/g, ' '));
  const blobs = [];
  for (let start = 0; start < Math.max(lines.length, 1); start += maxLines) {
    const chunk = lines.slice(start, start + maxLines);
    const { counts, total } = tokenCounts(chunk.join('\n'));
    for (const [t, n] of pathWords.counts) counts.set(t, (counts.get(t) || 0) + 2 * n);
    blobs.push([start, chunk.length, total + 2 * pathWords.total, countsText(counts)]);
  }
  return blobs;
}

// ---- the index of one project ----------------------------------------------------------------

function cachePath(root) {
  const id = crypto.createHash('sha256').update(root).digest('hex').slice(0, 32);
  return path.join(zorvikDir(), 'index', `${id}.json`);
}

function writeFileAtomic(file, text) {
  fs.mkdirSync(path.dirname(file), { recursive: true, mode: 0o700 });
  const tmp = `${file}.${process.pid}.${crypto.randomBytes(4).toString('hex')}.tmp`;
  try {
    fs.writeFileSync(tmp, text, { mode: 0o600 });
    fs.renameSync(tmp, file);
  } catch (e) {
    try {
      fs.unlinkSync(tmp);
    } catch {
      // nothing was written
    }
    throw e;
  }
}

class ProjectIndex {
  constructor(root) {
    this.root = root;
    this.file = cachePath(root);
    this.files = new Map(); // rel -> {size, mtimeMs, blobs}
    this.maxLines = 0;
    this.loaded = false;
    this.lastWalk = 0;
  }

  load(maxLines) {
    this.loaded = true;
    this.maxLines = maxLines;
    let data;
    try {
      data = JSON.parse(fs.readFileSync(this.file, 'utf8'));
    } catch {
      return;
    }
    if (!data || data.format !== INDEX_FORMAT || data.root !== this.root || data.maxLines !== maxLines) return;
    if (!data.files || typeof data.files !== 'object') return;
    for (const [rel, f] of Object.entries(data.files)) {
      if (Array.isArray(f) && f.length === 3 && Array.isArray(f[2])) this.files.set(rel, { size: f[0], mtimeMs: f[1], blobs: f[2] });
    }
  }

  save() {
    const files = {};
    for (const [rel, f] of this.files) files[rel] = [f.size, f.mtimeMs, f.blobs];
    writeFileAtomic(this.file, JSON.stringify({ format: INDEX_FORMAT, root: this.root, maxLines: this.maxLines, files }));
  }

  // Brings the index up to date with the project: new and changed files are read again, removed
  // ones dropped. `progress(done, total)` is told how far the reading of changed files has come.
  // Work is saved now and then, so a server stopped half-way leaves what it indexed so far.
  refresh(settings, progress) {
    if (!this.loaded || this.maxLines !== settings.maxLinesPerBlob) {
      this.files.clear();
      this.load(settings.maxLinesPerBlob);
    }
    if (Date.now() - this.lastWalk < REWALK_AFTER_MS) return { indexed: 0, reused: this.files.size, removed: 0 };
    const found = listFiles(this.root);
    const present = new Set();
    const stale = [];
    for (const f of found) {
      present.add(f.rel);
      const old = this.files.get(f.rel);
      if (!old || old.size !== f.size || old.mtimeMs !== f.mtimeMs) stale.push(f);
    }
    let removed = 0;
    for (const rel of [...this.files.keys()]) {
      if (!present.has(rel)) {
        this.files.delete(rel);
        removed++;
      }
    }
    const step = Math.max(1, Math.floor(stale.length / 100));
    let lastSave = Date.now();
    if (progress && stale.length) progress(0, stale.length);
    for (let i = 0; i < stale.length; i++) {
      const f = stale[i];
      let text = null;
      try {
        text = readText(f.abs);
      } catch (e) {
        log(`cannot read ${f.abs}: ${e.message}`);
      }
      this.files.set(f.rel, { size: f.size, mtimeMs: f.mtimeMs, blobs: text === null ? [] : indexFile(f.rel, text, this.maxLines) });
      if (Date.now() - lastSave >= CHECKPOINT_MS) {
        this.trySave();
        lastSave = Date.now();
      }
      if (progress && ((i + 1) % step === 0 || i + 1 === stale.length)) progress(i + 1, stale.length);
    }
    if (stale.length || removed) this.trySave();
    this.lastWalk = Date.now();
    const result = { indexed: stale.length, reused: found.length - stale.length, removed };
    log(`index of ${this.root}: ${result.indexed} files read, ${result.reused} unchanged, ${result.removed} removed`);
    return result;
  }

  trySave() {
    try {
      this.save();
    } catch (e) {
      log(`cannot save the index of ${this.root}: ${e.message}`);
    }
  }

  // The best blobs for the query as [{rel, blob, score, idf}], best first.
  rank(terms, limit) {
    if (!terms.length) return [];
    const blobs = [];
    const rels = [];
    for (const [rel, f] of this.files) {
      for (const b of f.blobs) {
        blobs.push(b);
        rels.push(rel);
      }
    }
    if (!blobs.length) return [];
    // One pass finds every term's count in every blob; the scores need the document frequencies.
    const tf = new Uint32Array(blobs.length * terms.length);
    const df = new Array(terms.length).fill(0);
    let lengthSum = 0;
    for (let j = 0; j < blobs.length; j++) {
      const b = blobs[j];
      lengthSum += b[2];
      for (let i = 0; i < terms.length; i++) {
        const n = countIn(b[3], terms[i]);
        if (n) {
          tf[j * terms.length + i] = n;
          df[i]++;
        }
      }
    }
    const idf = df.map((d) => Math.log(1 + (blobs.length - d + 0.5) / (d + 0.5)));
    const avg = lengthSum / blobs.length || 1;
    const k1 = 1.2;
    const bParam = 0.75;
    const hits = [];
    for (let j = 0; j < blobs.length; j++) {
      let score = 0;
      let matched = 0;
      for (let i = 0; i < terms.length; i++) {
        const n = tf[j * terms.length + i];
        if (!n) continue;
        matched++;
        score += (idf[i] * n * (k1 + 1)) / (n + k1 * (1 - bParam + (bParam * blobs[j][2]) / avg));
      }
      if (score > 0) hits.push({ rel: rels[j], blob: blobs[j], score: score * (1 + matched / terms.length), idf });
    }
    hits.sort((a, b) => b.score - a.score || (a.rel < b.rel ? -1 : a.rel > b.rel ? 1 : a.blob[0] - b.blob[0]));
    return hits.slice(0, limit);
  }
}

// The window of at most SNIPPET_LINES lines of a blob where the query's words weigh most.
function snippetOf(root, hit, terms, idf) {
  let text;
  try {
    text = readText(path.join(root, hit.rel));
  } catch {
    return null;
  }
  if (text === null) return null;
  const all = splitLines(text);
  const lines = all.slice(hit.blob[0], hit.blob[0] + hit.blob[1]);
  const weight = new Map(terms.map((t, i) => [t, idf[i]]));
  const lineScore = lines.map((l) => {
    const seen = new Set();
    let s = 0;
    forEachToken(l, (t) => {
      if (weight.has(t) && !seen.has(t)) {
        seen.add(t);
        s += weight.get(t);
      }
    });
    return s;
  });
  const width = Math.min(SNIPPET_LINES, lines.length);
  let best = 0;
  let bestStart = 0;
  let sum = 0;
  for (let i = 0; i < lines.length; i++) {
    sum += lineScore[i];
    if (i >= width) sum -= lineScore[i - width];
    if (i >= width - 1 && sum > best) {
      best = sum;
      bestStart = i - width + 1;
    }
  }
  let from = bestStart;
  let to = bestStart + width;
  while (from < to && !lines[from].trim()) from++;
  while (to > from && !lines[to - 1].trim()) to--;
  if (from >= to) return null;
  // A blank line inside the code stays, but never as an empty line that could be mistaken for the
  // separator between snippets followed by a header.
  const body = lines
    .slice(from, to)
    .map((l) => (l.startsWith('Path:') ? ` ${l}` : l))
    .join('\n');
  return `Path: ${hit.rel}\n${body}`;
}

const indexes = new Map();

function searchContext(projectRoot, query, progress) {
  const settings = readSettings();
  let idx = indexes.get(projectRoot);
  if (!idx) {
    idx = new ProjectIndex(projectRoot);
    indexes.set(projectRoot, idx);
  }
  idx.refresh(settings, progress);
  const terms = queryTokens(query);
  const hits = idx.rank(terms, settings.batchSize);
  const snippets = [];
  for (const h of hits) {
    const s = snippetOf(projectRoot, h, terms, h.idf);
    if (s && !snippets.includes(s)) snippets.push(s);
  }
  return snippets.join('\n\n');
}

// ---- JSON-RPC --------------------------------------------------------------------------------

class RpcError extends Error {
  constructor(code, message) {
    super(message);
    this.code = code;
  }
}

const SEARCH_TOOL = {
  name: 'search_context',
  description:
    'Search the code of a project folder for the snippets most relevant to a query. ' +
    'Returns "Path: <relative path>" headers, each followed by the matching code, separated by blank lines.',
  inputSchema: {
    type: 'object',
    properties: {
      project_root_path: { type: 'string', description: 'Absolute path of the project folder' },
      query: { type: 'string', description: 'Words, identifiers or a question describing the code to find' },
    },
    required: ['project_root_path', 'query'],
  },
};

function send(message) {
  process.stdout.write(JSON.stringify(message) + '\n');
}

function resolveRoot(raw) {
  if (typeof raw !== 'string' || !raw.trim()) throw new RpcError(-32602, 'project_root_path must be a non-empty string');
  const root = path.resolve(raw);
  let st;
  try {
    st = fs.statSync(root);
  } catch {
    throw new RpcError(-32602, `project_root_path does not exist: ${raw}`);
  }
  if (!st.isDirectory()) throw new RpcError(-32602, `project_root_path is not a folder: ${raw}`);
  return root;
}

function handle(method, params) {
  switch (method) {
    case 'initialize':
      return {
        protocolVersion: PROTOCOL_VERSION,
        capabilities: { tools: {} },
        serverInfo: { name: SERVER_NAME, version: SERVER_VERSION },
      };
    case 'ping':
      return {};
    case 'tools/list':
      return { tools: [SEARCH_TOOL] };
    case 'tools/call': {
      if (!params || typeof params !== 'object') throw new RpcError(-32602, 'params must be an object');
      if (params.name !== 'search_context') throw new RpcError(-32602, `Unknown tool: ${params.name}`);
      const args = params.arguments || {};
      if (typeof args.query !== 'string') throw new RpcError(-32602, 'query must be a string');
      const root = resolveRoot(args.project_root_path);
      const token = params._meta && params._meta.progressToken;
      const progress =
        token === undefined
          ? null
          : (done, total) =>
              send({ jsonrpc: '2.0', method: 'notifications/progress', params: { progressToken: token, progress: done, total } });
      const started = Date.now();
      const text = searchContext(root, args.query, progress);
      log(`search_context in ${root} for "${args.query}" took ${Date.now() - started} ms`);
      return { content: [{ type: 'text', text }] };
    }
    default:
      throw new RpcError(-32601, `Method not found: ${method}`);
  }
}

function onLine(line) {
  if (!line.trim()) return;
  let msg;
  try {
    msg = JSON.parse(line);
  } catch (e) {
    send({ jsonrpc: '2.0', id: null, error: { code: -32700, message: `Parse error: ${e.message}` } });
    return;
  }
  if (!msg || typeof msg !== 'object' || Array.isArray(msg) || typeof msg.method !== 'string') {
    send({ jsonrpc: '2.0', id: msg && msg.id !== undefined ? msg.id : null, error: { code: -32600, message: 'Invalid Request' } });
    return;
  }
  const isNotification = msg.id === undefined;
  try {
    const result = handle(msg.method, msg.params);
    if (!isNotification) send({ jsonrpc: '2.0', id: msg.id, result });
  } catch (e) {
    const code = e instanceof RpcError ? e.code : -32603;
    if (!(e instanceof RpcError)) log(`internal error: ${e && e.stack ? e.stack : e}`);
    if (!isNotification) send({ jsonrpc: '2.0', id: msg.id, error: { code, message: e.message } });
  }
}

function main() {
  let pending = '';
  process.stdin.setEncoding('utf8');
  process.stdin.on('data', (chunk) => {
    pending += chunk;
    let nl;
    while ((nl = pending.indexOf('\n')) >= 0) {
      const line = pending.slice(0, nl);
      pending = pending.slice(nl + 1);
      onLine(line);
    }
  });
  process.stdin.on('end', () => {
    if (pending) onLine(pending);
    process.exit(0);
  });
  process.stdout.on('error', () => process.exit(0));
}

if (require.main === module) main();

module.exports = { forEachToken, queryTokens, parseGitignore, isIgnored, listFiles, indexFile, searchContext, readSettings };
