// The code-index server: its JSON-RPC lines, its ranking on a small fixture project, what it
// leaves out, and its index cache refreshed only for changed files.
'use strict';
const { test } = require('node:test');
const assert = require('node:assert/strict');
const { spawn } = require('node:child_process');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');

const serverFile = path.resolve(__dirname, '..', '..', '..', '..', 'src', 'commands', 'code_index', 'server', 'zorvik-mcp-server.cjs');
const server = require(serverFile);
const fixture = path.join(__dirname, 'fixture');

// A copy of the fixture in a fresh folder, with the things the server must leave out: ignored
// files, a .git and a node_modules folder, a binary file and a file that is too large.
function makeProject() {
  const root = fs.mkdtempSync(path.join(os.tmpdir(), 'zorvik-test-'));
  const home = path.join(root, 'home');
  const project = path.join(root, 'project');
  fs.mkdirSync(home);
  fs.cpSync(fixture, project, { recursive: true });
  const put = (rel, content) => {
    fs.mkdirSync(path.dirname(path.join(project, rel)), { recursive: true });
    fs.writeFileSync(path.join(project, rel), content);
  };
  put('build/out.js', '// generated: leftOutWord\n');
  put('debug.bak', 'leftOutWord\n');
  put('.git/config', 'leftOutWord\n');
  put('node_modules/pkg/index.js', 'leftOutWord\n');
  put('image.bin', Buffer.concat([Buffer.from('leftOutWord'), Buffer.alloc(16)]));
  put('huge.txt', 'leftOutWord '.repeat(100000));
  return { root, home, project, cleanup: () => fs.rmSync(root, { recursive: true, force: true }) };
}

// One server process talking over its standard streams.
function startServer(home) {
  const child = spawn(process.execPath, [serverFile], { env: { ...process.env, HOME: home }, stdio: ['pipe', 'pipe', 'pipe'] });
  const lines = [];
  const waiters = [];
  let buf = '';
  let stderr = '';
  child.stdout.on('data', (d) => {
    buf += d;
    let nl;
    while ((nl = buf.indexOf('\n')) >= 0) {
      lines.push(buf.slice(0, nl));
      buf = buf.slice(nl + 1);
      while (waiters.length && lines.length) waiters.shift()(lines.shift());
    }
  });
  child.stderr.on('data', (d) => (stderr += d));
  const nextLine = () => new Promise((resolve) => (lines.length ? resolve(lines.shift()) : waiters.push(resolve)));
  let id = 0;
  const request = async (method, params) => {
    const myId = ++id;
    child.stdin.write(JSON.stringify({ jsonrpc: '2.0', id: myId, method, params }) + '\n');
    const msg = JSON.parse(await nextLine());
    assert.equal(msg.id, myId);
    return msg;
  };
  const search = async (project, query) => {
    const r = await request('tools/call', { name: 'search_context', arguments: { project_root_path: project, query } });
    assert.ok(r.result, JSON.stringify(r));
    return r.result.content[0].text;
  };
  const stop = () =>
    new Promise((resolve) => {
      child.on('close', (code) => resolve({ code, stdoutRest: buf, pendingLines: lines.slice(), stderr }));
      child.stdin.end();
    });
  return { child, request, search, stop, nextLine, stderr: () => stderr };
}

const headers = (text) => [...text.matchAll(/^Path: (.*)$/gm)].map((m) => m[1]);

test('tokens: identifiers split at case changes and underscores, Chinese as pairs', () => {
  const cases = [
    ['getUserName', ['get', 'user', 'name', 'getusername']],
    ['user_profile_id', ['user', 'profile', 'id', 'userprofileid']],
    ['HTTPServer', ['http', 'server', 'httpserver']],
    ['x = 42', []],
    ['数据库', ['数据', '据库']],
    ['缓存 cache', ['缓存', 'cache']],
  ];
  for (const [text, expected] of cases) {
    const got = [];
    server.forEachToken(text, (t) => got.push(t));
    assert.deepEqual(got, expected, text);
  }
});

test('.gitignore: names at any depth, anchored paths, folders only, negation', () => {
  const rules = server
    .parseGitignore('# comment\nbuild/\n*.bak\n!keep.bak\n/top.txt\ndocs/**/draft.md\n', '')
    .concat(server.parseGitignore('local.txt\n', 'sub'));
  const cases = [
    ['build', true, true],
    ['src/build', true, true],
    ['build', false, false],
    ['a/b/x.bak', false, true],
    ['keep.bak', false, false],
    ['top.txt', false, true],
    ['src/top.txt', false, false],
    ['docs/draft.md', false, true],
    ['docs/a/b/draft.md', false, true],
    ['sub/local.txt', false, true],
    ['local.txt', false, false],
    ['src/main.c', false, false],
  ];
  for (const [rel, isDir, ignored] of cases) assert.equal(server.isIgnored(rules, rel, isDir), ignored, rel);
});

test('protocol: one answer line per request, none for notifications, errors as JSON-RPC errors', async () => {
  const p = makeProject();
  const s = startServer(p.home);
  try {
    const init = await s.request('initialize', { capabilities: {}, clientInfo: { name: 'test', version: '1' }, protocolVersion: '2024-11-05' });
    assert.equal(init.jsonrpc, '2.0');
    assert.equal(init.result.protocolVersion, '2024-11-05');
    s.child.stdin.write('{"jsonrpc":"2.0","method":"notifications/initialized","params":null}\n');
    const tools = await s.request('tools/list', {});
    assert.deepEqual(tools.result.tools.map((t) => t.name), ['search_context']);
    const unknown = await s.request('no/such', {});
    assert.equal(unknown.error.code, -32601);
    const missing = await s.request('tools/call', { name: 'search_context', arguments: { project_root_path: path.join(p.root, 'nope'), query: 'x' } });
    assert.equal(missing.error.code, -32602);
    assert.match(missing.error.message, /does not exist/);
    const text = await s.search(p.project, 'getUserName');
    assert.match(text, /^Path: src\/userProfile\.ts\n/);
  } finally {
    const end = await s.stop();
    assert.equal(end.code, 0);
    assert.equal(end.stdoutRest, '', 'nothing but answer lines on standard output');
    assert.deepEqual(end.pendingLines, [], 'no answer to the notification');
    p.cleanup();
  }
});

test('search: the relevant file ranks first, snippets are "Path:" blocks, left-out files never appear', async () => {
  const p = makeProject();
  const s = startServer(p.home);
  try {
    const cases = [
      // [query, first path, paths that must not appear]
      ['getUserName profile', 'src/userProfile.ts'],
      ['user name', 'src/userProfile.ts'],
      ['open database connection', 'src/db/connection.py'],
      ['sqlite connect', 'src/db/connection.py'],
      ['cart total price', 'src/cart.js'],
      ['购物车', 'src/cart.js'],
      ['checkout flow', 'docs/notes.md'],
      ['keptBackupLine', 'keep.bak'],
    ];
    for (const [query, first] of cases) {
      const text = await s.search(p.project, query);
      assert.equal(headers(text)[0], first, `${query}:\n${text}`);
    }
    const both = await s.search(p.project, 'getUserName open_database_connection');
    assert.deepEqual(new Set(headers(both)), new Set(['src/userProfile.ts', 'src/db/connection.py']));
    assert.match(both, /^Path: .+\n[^]*\n\nPath: .+\n/, 'two snippets separated by a blank line');
    assert.equal(await s.search(p.project, 'leftOutWord'), '');
    assert.equal(await s.search(p.project, 'zzzz nothing matches qqqq'), '');
  } finally {
    await s.stop();
    p.cleanup();
  }
});

test('settings: BATCH_SIZE limits the snippets, MAX_LINES_PER_BLOB cuts files into blobs', async () => {
  const p = makeProject();
  const lines = [];
  for (let i = 0; i < 60; i++) lines.push(i === 45 ? 'function needleInTheHaystack() {}' : `const filler${i} = ${i};`);
  fs.writeFileSync(path.join(p.project, 'src', 'long.js'), lines.join('\n') + '\n');
  fs.mkdirSync(path.join(p.home, '.zorvik'));
  fs.writeFileSync(path.join(p.home, '.zorvik', 'config.toml'), 'BASE_URL = ""\nBATCH_SIZE = 1\nMAX_LINES_PER_BLOB = 20\n');
  const s = startServer(p.home);
  try {
    assert.equal(headers(await s.search(p.project, 'user profile database connection')).length, 1);
    const text = await s.search(p.project, 'needleInTheHaystack');
    assert.match(text, /needleInTheHaystack/);
    assert.doesNotMatch(text, /filler3 =|filler39 =/, 'only lines of the blob holding the match');
  } finally {
    await s.stop();
    p.cleanup();
  }
});

test('cache: a later server reuses the index and reads again only the changed files', async () => {
  const p = makeProject();
  const count = (stderr) => Number(/(\d+) files read/.exec(stderr)?.[1]);
  try {
    const first = startServer(p.home);
    await first.search(p.project, 'cart');
    const a = await first.stop();
    const files = fs.readdirSync(path.join(p.home, '.zorvik', 'index'));
    assert.equal(files.length, 1);
    assert.equal(fs.statSync(path.join(p.home, '.zorvik', 'index', files[0])).mode & 0o777, 0o600);
    assert.equal(count(a.stderr), 7); // six text files of the fixture and the binary one, read once

    const second = startServer(p.home);
    await second.search(p.project, 'cart');
    assert.equal(count((await second.stop()).stderr), 0);

    fs.writeFileSync(path.join(p.project, 'src', 'cart.js'), 'function applyDiscountCode(code) { return code; }\n');
    fs.rmSync(path.join(p.project, 'docs', 'notes.md'));
    const third = startServer(p.home);
    assert.equal(headers(await third.search(p.project, 'applyDiscountCode'))[0], 'src/cart.js');
    assert.equal(await third.search(p.project, 'checkout flow'), '');
    const c = await third.stop();
    assert.equal(count(c.stderr), 1);
    assert.match(c.stderr, /1 removed/);
  } finally {
    p.cleanup();
  }
});

test('progress: a request with a progress token gets progress notifications before its answer', async () => {
  const p = makeProject();
  const s = startServer(p.home);
  try {
    s.child.stdin.write(
      JSON.stringify({
        jsonrpc: '2.0',
        id: 7,
        method: 'tools/call',
        params: { name: 'search_context', arguments: { project_root_path: p.project, query: 'x' }, _meta: { progressToken: 'pre' } },
      }) + '\n',
    );
    const seen = [];
    for (;;) {
      const msg = JSON.parse(await s.nextLine());
      if (msg.id === 7) break;
      assert.equal(msg.method, 'notifications/progress');
      seen.push(msg.params);
    }
    assert.deepEqual(seen[0], { progressToken: 'pre', progress: 0, total: 7 });
    assert.deepEqual(seen[seen.length - 1], { progressToken: 'pre', progress: 7, total: 7 });
  } finally {
    await s.stop();
    p.cleanup();
  }
});
