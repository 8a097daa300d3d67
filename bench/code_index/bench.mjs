#!/usr/bin/env node
// Code-index server figures: the first search of a project (which indexes it from nothing), a
// later search from a fresh server process (what every enhancement does: load the cached index,
// look for changed files, rank), and a further search in the same process. Measured on Varnel's
// own sources and on a generated tree of 100,000 files. Prints figures; checks nothing.
//
//   node bench/code_index/bench.mjs [file count]      (default 100000)
import { spawn } from 'node:child_process';
import { mkdirSync, mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const here = path.dirname(fileURLToPath(import.meta.url));
const repo = path.resolve(here, '..', '..');
const server = path.join(repo, 'src', 'commands', 'code_index', 'server', 'zorvik-mcp-server.cjs');
const fileCount = Number(process.argv[2] ?? 100000);

function startServer(home) {
  const child = spawn(process.execPath, [server], { env: { ...process.env, HOME: home }, stdio: ['pipe', 'pipe', 'inherit'] });
  let buf = '';
  const waiting = [];
  child.stdout.on('data', (d) => {
    buf += d;
    let nl;
    while ((nl = buf.indexOf('\n')) >= 0) {
      const line = buf.slice(0, nl);
      buf = buf.slice(nl + 1);
      const msg = JSON.parse(line);
      if (msg.id !== undefined) waiting.shift()(msg);
    }
  });
  let id = 0;
  const request = (method, params) =>
    new Promise((resolve) => {
      waiting.push(resolve);
      child.stdin.write(JSON.stringify({ jsonrpc: '2.0', id: ++id, method, params }) + '\n');
    });
  return {
    request,
    async search(root, query) {
      const t = performance.now();
      const r = await request('tools/call', { name: 'search_context', arguments: { project_root_path: root, query } });
      if (!r.result) throw new Error(JSON.stringify(r.error));
      const text = r.result.content[0].text;
      return { ms: performance.now() - t, snippets: (text.match(/^Path: /gm) ?? []).length, first: /^Path: (.*)$/m.exec(text)?.[1] };
    },
    stop: () => new Promise((r) => (child.on('close', r), child.stdin.end())),
    rss: () => child.pid,
  };
}

const WORDS = ['user', 'order', 'cart', 'price', 'invoice', 'session', 'token', 'cache', 'widget', 'report', 'query', 'index',
  'parser', 'render', 'config', 'stream', 'buffer', 'socket', 'event', 'queue', 'worker', 'layout', 'theme', 'account'];
const cap = (w) => w[0].toUpperCase() + w.slice(1);

// A tree of `n` small source files, 100 to a folder, each with a few functions named from WORDS.
function generateTree(root, n) {
  let seed = 12345;
  const rnd = (k) => ((seed = (Math.imul(seed, 1103515245) + 12345) >>> 0) >>> 8) % k;
  for (let i = 0; i < n; i++) {
    const dir = path.join(root, `pkg${Math.floor(i / 100)}`);
    if (i % 100 === 0) mkdirSync(dir, { recursive: true });
    const a = WORDS[rnd(WORDS.length)];
    const b = WORDS[rnd(WORDS.length)];
    const lines = [`// Module ${i}: ${a} and ${b} helpers`, `import { ${cap(a)}Store } from '../store';`, ''];
    for (let f = 0; f < 4; f++) {
      const x = WORDS[rnd(WORDS.length)];
      const y = WORDS[rnd(WORDS.length)];
      lines.push(`export function ${x}${cap(y)}${i}_${f}(${x}_id, options) {`);
      lines.push(`  const ${y}Value = ${cap(a)}Store.load(${x}_id);`);
      lines.push(`  return options.${b} ? ${y}Value.${x} : null;`);
      lines.push('}', '');
    }
    writeFileSync(path.join(dir, `mod${i}.js`), lines.join('\n'));
  }
}

async function measure(label, root, queries) {
  const home = mkdtempSync(path.join(tmpdir(), 'zorvik-bench-home-'));
  try {
    const s1 = startServer(home);
    const first = await s1.search(root, queries[0]);
    await s1.stop();
    const s2 = startServer(home);
    const warmNew = await s2.search(root, queries[1]);
    const warmSame = [];
    for (const q of queries) warmSame.push(await s2.search(root, q));
    await s2.stop();
    const fmt = (ms) => `${(ms / 1000).toFixed(2)} s`;
    console.log(`${label}`);
    console.log(`  first search (indexes everything):         ${fmt(first.ms)}  (${first.snippets} snippets, first ${first.first})`);
    console.log(`  search from a new server (cached index):   ${fmt(warmNew.ms)}`);
    console.log(
      `  further searches in the same server:       ${warmSame.map((r) => `${Math.round(r.ms)} ms`).join(', ')}` +
        `  (first hits: ${warmSame.map((r) => r.first).join(', ')})`,
    );
  } finally {
    rmSync(home, { recursive: true, force: true });
  }
}

await measure(`Varnel's own sources (${repo})`, repo, ['enhance prompt with context', 'ZorvikClient send_request timeout', 'atomic write secret', 'usage scan']);

const tree = mkdtempSync(path.join(tmpdir(), 'zorvik-bench-tree-'));
try {
  const t = performance.now();
  generateTree(tree, fileCount);
  console.log(`generated ${fileCount} files in ${((performance.now() - t) / 1000).toFixed(1)} s`);
  await measure(`generated tree of ${fileCount} files`, tree, ['invoice price cart', 'socketQueue worker', 'themeLayout render', 'token cache']);
} finally {
  rmSync(tree, { recursive: true, force: true });
}
