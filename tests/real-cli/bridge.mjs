// Talking to a running Varnel as a script does: POST /ipc/<command> with the token header, and a
// minimal event-socket client (text frames from the server; the token travels in the upgrade's
// header) that records every event and waits for matching ones.
import { randomBytes } from 'node:crypto';
import http from 'node:http';

export async function connect(base, token, { log = () => {} } = {}) {
  const u = new URL(base);
  function call(command, args = {}) {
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

  const frames = [];
  let waiters = [];
  const onFrame = (text) => {
    const f = JSON.parse(text);
    if (!f.event) return;
    frames.push(f);
    log(f);
    waiters = waiters.filter((w) => !w(f));
  };
  const socket = await new Promise((resolve, reject) => {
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

  // The first event (from index `from` on) for which pred holds.
  function until(pred, what, { from = 0, ms = 180_000 } = {}) {
    const seen = frames.slice(from).find(pred);
    if (seen) return Promise.resolve(seen);
    return new Promise((resolve, reject) => {
      const timer = setTimeout(() => reject(new Error(`no ${what} event`)), ms);
      waiters.push((f) => {
        if (frames.indexOf(f) < from || !pred(f)) return false;
        clearTimeout(timer);
        resolve(f);
        return true;
      });
    });
  }

  return { call, frames, until, close: () => socket.destroy() };
}
