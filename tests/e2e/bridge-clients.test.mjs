// Scripts may drive the bridge with Node's own fetch and WebSocket: they send Sec-Fetch-Mode but
// no Origin, and a WebSocket client refuses a subprotocol it did not offer.
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { execFile } from 'node:child_process';
import { existsSync } from 'node:fs';
import { backendBin, makeHome, startBackend } from './harness.mjs';

const skip = existsSync(backendBin) ? null : `backend binary not found at ${backendBin}`;

// Node 20 has its WebSocket behind a flag: the socket part runs in a child Node that has it.
const socketClient = `
const [url, protocols, frames] = JSON.parse(process.argv[1]);
const ws = new WebSocket(url, protocols);
const out = { protocol: null, replies: [] };
const done = (extra) => { Object.assign(out, extra); console.log(JSON.stringify(out)); process.exit(0); };
setTimeout(() => done({ error: 'timeout' }), 15000);
ws.onerror = (e) => done({ error: String(e?.message ?? e?.type ?? 'error') });
ws.onopen = () => { out.protocol = ws.protocol; for (const f of frames) ws.send(f); if (!frames.length) done({}); };
ws.onmessage = (ev) => {
  const m = JSON.parse(ev.data);
  if (m.op === 'reply') out.replies.push(m);
  if (out.replies.length === frames.length) done({});
};
`;

function runSocket(url, protocols, frames) {
  const flags = typeof WebSocket === 'undefined' ? ['--experimental-websocket'] : [];
  return new Promise((resolve, reject) => {
    execFile(process.execPath, [...flags, '-e', socketClient, JSON.stringify([url, protocols, frames])], { timeout: 30000 }, (err, stdout, stderr) => {
      if (err) return reject(new Error(`${err.message}\n${stderr}`));
      resolve(JSON.parse(stdout.trim().split('\n').pop()));
    });
  });
}

describe("Node's own clients", { skip: skip ?? false }, () => {
  let home;
  let backend;
  let origin;
  let token;

  before(async () => {
    home = makeHome();
    backend = await startBackend({ home: home.home, data: home.data });
    const u = new URL(backend.url);
    origin = u.origin;
    token = u.searchParams.get('token');
    assert.ok(token, `no token in ${backend.url}`);
  });

  after(async () => {
    await backend?.stop();
    home?.cleanup();
  });

  test('fetch with the token header is served, without it refused; pages may not be framed', async () => {
    const call = (headers) =>
      fetch(`${origin}/ipc/get_provider_presets`, { method: 'POST', headers: { 'Content-Type': 'application/json', ...headers }, body: '{}' });
    const ok = await call({ 'X-Varnel-Token': token });
    assert.equal(ok.status, 200, await ok.text());
    assert.ok(Array.isArray(await (await call({ 'X-Varnel-Token': token })).json()));
    assert.equal((await call({})).status, 403);
    assert.equal((await call({ 'X-Varnel-Token': 'x'.repeat(token.length) })).status, 403);

    const page = await fetch(`${origin}/`);
    assert.equal(page.headers.get('x-frame-options'), 'DENY');
    assert.match(page.headers.get('content-security-policy') ?? '', /frame-ancestors 'none'/);
  });

  test('WebSocket: the answered subprotocol is one the client offered, and every frame is answered', async () => {
    const url = `${origin.replace('http', 'ws')}/ipc/events?label=main`;
    const frames = [
      JSON.stringify({ op: 'call', id: 1, cmd: 'plugin:app|version', args: {} }),
      '{"op":"call","id":2,"cmd":"plugin:event|emit","args":{"event":"a","event":"b"}}',
      '{"op":"call","id":3,"cmd":"plugin:event|emit","args":{"event":"a","payload":"\\ud800"}}',
    ];
    // Offered only the token: accepted, answered with what it offered.
    const tokenOnly = await runSocket(url, [`varnel-token.${token}`], frames);
    assert.equal(tokenOnly.error, undefined, JSON.stringify(tokenOnly));
    assert.equal(tokenOnly.protocol, `varnel-token.${token}`);
    const byId = Object.fromEntries(tokenOnly.replies.map((r) => [r.id, r]));
    assert.equal(byId[1].ok, true);
    assert.equal(byId[2].ok, false);
    assert.match(String(byId[2].error), /invalid frame/);
    assert.equal(byId[3].ok, false);

    // Offered ours beside the token (as the pages do): answered with ours.
    const both = await runSocket(url, ['varnel', `varnel-token.${token}`], []);
    assert.equal(both.error, undefined, JSON.stringify(both));
    assert.equal(both.protocol, 'varnel');

    // A wrong token: refused.
    const wrong = await runSocket(url, [`varnel-token.${'0'.repeat(token.length)}`], []);
    assert.ok(wrong.error, JSON.stringify(wrong));
  });
});
