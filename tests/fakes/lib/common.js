'use strict';
// Shared helpers for the fake CLIs: synchronous I/O (so a fake's output order
// is exactly its write order, and a kill lands between whole lines), ids,
// timestamps, the argument log and the failure/flood/hang modes that every
// fake offers through FAKE_<TOOL>_MODE.

const fs = require('fs');
const os = require('os');
const path = require('path');
const crypto = require('crypto');

const sleepCell = new Int32Array(new SharedArrayBuffer(4));

function sleepMs(ms) {
  if (ms > 0) Atomics.wait(sleepCell, 0, 0, ms);
}

// Keeps the process alive until a signal ends it. No handler is installed,
// so SIGTERM and SIGINT keep their default action (terminate).
function sleepForever() {
  for (;;) sleepMs(60 * 60 * 1000);
}

function writeAll(fd, data) {
  const buf = Buffer.isBuffer(data) ? data : Buffer.from(data, 'utf8');
  let off = 0;
  while (off < buf.length) {
    try {
      off += fs.writeSync(fd, buf, off, buf.length - off);
    } catch (e) {
      if (e.code === 'EAGAIN') { sleepMs(1); continue; }
      if (e.code === 'EPIPE') process.exit(0); // reader went away: nothing left to say
      throw e;
    }
  }
}

function out(text) { writeAll(1, text); }
function err(text) { writeAll(2, text); }
function outLine(obj) { writeAll(1, JSON.stringify(obj) + '\n'); }

// Reads standard input to its end. A terminal or a closed descriptor gives ''.
function readStdin() {
  try {
    fs.fstatSync(0);
  } catch (e) {
    return '';
  }
  if (require('tty').isatty(0)) return '';
  const chunks = [];
  const buf = Buffer.alloc(65536);
  for (;;) {
    let n;
    try {
      n = fs.readSync(0, buf, 0, buf.length, null);
    } catch (e) {
      if (e.code === 'EAGAIN') { sleepMs(2); continue; }
      if (e.code === 'EOF') break;
      return Buffer.concat(chunks).toString('utf8');
    }
    if (n === 0) break;
    chunks.push(Buffer.from(buf.subarray(0, n)));
  }
  return Buffer.concat(chunks).toString('utf8');
}

function uuidv4() { return crypto.randomUUID(); }

// Time-ordered id in the layout of a UUID version 7 (48-bit milliseconds first).
function uuidv7() {
  const ms = BigInt(Date.now());
  const b = crypto.randomBytes(16);
  for (let i = 0; i < 6; i++) b[i] = Number((ms >> BigInt(8 * (5 - i))) & 0xffn);
  b[6] = (b[6] & 0x0f) | 0x70;
  b[8] = (b[8] & 0x3f) | 0x80;
  const h = b.toString('hex');
  return `${h.slice(0, 8)}-${h.slice(8, 12)}-${h.slice(12, 16)}-${h.slice(16, 20)}-${h.slice(20)}`;
}

function hexId(bytes) { return crypto.randomBytes(bytes).toString('hex'); }

function nowIso() { return new Date().toISOString(); }

function homeDir() { return process.env.HOME || os.homedir(); }

function firstLine(text) { return String(text).split(/\r?\n/)[0]; }

function mkdirp(dir) { fs.mkdirSync(dir, { recursive: true }); }

function appendLines(file, objs) {
  mkdirp(path.dirname(file));
  fs.appendFileSync(file, objs.map((o) => JSON.stringify(o) + '\n').join(''));
}

// Whole-file replace through a temporary file in the same folder.
function writeFileAtomic(file, text) {
  mkdirp(path.dirname(file));
  const tmp = `${file}.${process.pid}.${hexId(4)}.tmp`;
  fs.writeFileSync(tmp, text);
  fs.renameSync(tmp, file);
}

function readJsonFile(file, fallback) {
  let text;
  try { text = fs.readFileSync(file, 'utf8'); } catch (e) { return fallback; }
  try { return JSON.parse(text); } catch (e) { return fallback; }
}

function readJsonLines(file) {
  let text;
  try { text = fs.readFileSync(file, 'utf8'); } catch (e) { return []; }
  const res = [];
  for (const line of text.split('\n')) {
    if (!line.trim()) continue;
    try { res.push(JSON.parse(line)); } catch (e) { /* foreign line: skip */ }
  }
  return res;
}

// An id that is about to become a file name: no separators, no "..", no NUL.
function safeId(id) {
  return typeof id === 'string' && id.length > 0 && !/[\/\\\0]/.test(id) && !id.includes('..');
}

// Name of the current git branch of `dir` or one of its parents, else ''.
function gitBranch(dir) {
  let d = dir;
  for (;;) {
    try {
      const head = fs.readFileSync(path.join(d, '.git', 'HEAD'), 'utf8').trim();
      const m = /^ref: refs\/heads\/(.+)$/.exec(head);
      return m ? m[1] : '';
    } catch (e) { /* not here */ }
    const up = path.dirname(d);
    if (up === d) return '';
    d = up;
  }
}

// Appends one JSON line describing this invocation to $FAKE_<TOOL>_ARGS_LOG.
// Only the listed variables (plus those named in FAKE_ARGS_LOG_ENV) are kept.
function logInvocation(tool, argv, prompt, envNames) {
  const file = process.env[`FAKE_${tool}_ARGS_LOG`];
  if (!file) return;
  const names = envNames.concat((process.env.FAKE_ARGS_LOG_ENV || '').split(',').filter(Boolean));
  const env = {};
  for (const n of names) env[n] = Object.prototype.hasOwnProperty.call(process.env, n) ? process.env[n] : null;
  const rec = { argv, cwd: process.cwd(), prompt, env, pid: process.pid };
  fs.appendFileSync(file, JSON.stringify(rec) + '\n');
}

function intEnv(name, dflt) {
  const v = parseInt(process.env[name] || '', 10);
  return Number.isFinite(v) && v >= 0 ? v : dflt;
}

// True when one of `flags` appears among the options (before any "--").
function wantsVersion(argv, flags) {
  const end = argv.indexOf('--');
  return (end < 0 ? argv : argv.slice(0, end)).some((a) => flags.includes(a));
}

// `--version` with its failure modes; logs the invocation first. Never returns.
function runVersion(tool, text, envNames) {
  logInvocation(tool, process.argv.slice(2), null, envNames);
  const mode = process.env[`FAKE_${tool}_MODE`] || '';
  if (mode === 'version-fail') { err('fake version failure\n'); process.exit(1); }
  if (mode === 'version-hang') sleepForever();
  if (mode === 'version-empty') process.exit(0);
  out(process.env[`FAKE_${tool}_VERSION`] || text);
  out('\n');
  process.exit(0);
}

// The long tool calls of a hang run: FAKE_<TOOL>_GRANDCHILD_PID_FILE starts one in our process
// group, FAKE_<TOOL>_DETACHED_PID_FILE one that detaches into a session of its own (`setsid
// sleep`); each writes its pid to that file. Returns the pids of the tools we still track.
function startHangTools(tool) {
  const { spawn } = require('child_process');
  const tracked = [];
  const inGroup = process.env[`FAKE_${tool}_GRANDCHILD_PID_FILE`];
  if (inGroup) {
    const child = spawn('sleep', ['3600'], { stdio: 'ignore' });
    fs.writeFileSync(inGroup, String(child.pid));
    tracked.push(child.pid);
  }
  const detachedFile = process.env[`FAKE_${tool}_DETACHED_PID_FILE`];
  if (detachedFile) {
    const child = spawn('sleep', ['3600'], { stdio: 'ignore', detached: true });
    child.unref();
    fs.writeFileSync(detachedFile, String(child.pid));
  }
  return tracked;
}

// The behaviour modes shared by every run of a fake. `s` describes the tool's
// stream: start() prints the opening lines, filler(i) returns the i-th line of a
// flood or slow run, badLine() returns a Buffer line with broken UTF-8, finish()
// prints the closing lines. Returns true when the mode fully handled the run.
function runMode(tool, s) {
  const mode = process.env[`FAKE_${tool}_MODE`] || '';
  switch (mode) {
    case 'fail':
      err('fake failure\n');
      process.exit(1);
      break;
    case 'empty':
      process.exit(0);
      break;
    case 'hang': {
      s.start();
      const toolsLeft = startHangTools(tool);
      if (toolsLeft.length === 0) sleepForever();
      // Like the real tools, an interrupt or SIGTERM takes the tool it started down with it. A
      // tool that detached into a session of its own is not tracked, and lives on.
      for (const sig of ['SIGTERM', 'SIGINT']) {
        process.on(sig, () => {
          for (const pid of toolsLeft) {
            try { process.kill(pid, 'SIGTERM'); } catch (e) { /* already gone */ }
          }
          process.exit(sig === 'SIGTERM' ? 143 : 130);
        });
      }
      // The rest of the script must not run: leave it through an exception that only ends the
      // synchronous part, and let the event loop (the handlers above) carry on.
      const hold = new Error('hang');
      process.on('uncaughtException', (e) => {
        if (e === hold) return;
        err(`${e && e.stack ? e.stack : e}\n`);
        process.exit(1);
      });
      setInterval(() => {}, 1 << 30);
      throw hold;
    }
    case 'flood': {
      s.start();
      const n = intEnv(`FAKE_${tool}_LINES`, 10000);
      let batch = '';
      for (let i = 0; i < n; i++) {
        batch += JSON.stringify(s.filler(i)) + '\n';
        if (batch.length > 1 << 16) { out(batch); batch = ''; }
      }
      out(batch);
      s.finish();
      process.exit(0);
      break;
    }
    case 'slow': {
      const delay = intEnv(`FAKE_${tool}_DELAY_MS`, 200);
      const n = intEnv(`FAKE_${tool}_LINES`, 5);
      s.start();
      for (let i = 0; i < n; i++) {
        sleepMs(delay);
        outLine(s.filler(i));
      }
      sleepMs(delay);
      s.finish();
      process.exit(0);
      break;
    }
    case 'badutf8':
      s.start();
      out(s.badLine());
      s.finish();
      process.exit(0);
      break;
    default:
      return false;
  }
  return true;
}

// A JSON line whose text value carries raw invalid UTF-8 bytes and ends in CR LF.
function badUtf8Line(objWithMarker) {
  const text = JSON.stringify(objWithMarker);
  const [before, after] = text.split('@@BAD@@');
  return Buffer.concat([
    Buffer.from(before, 'utf8'),
    Buffer.from([0x62, 0x61, 0x64, 0x20, 0xff, 0xfe, 0xc3, 0x28, 0x20, 0xe2, 0x82]),
    Buffer.from(after + '\r\n', 'utf8'),
  ]);
}

module.exports = {
  sleepMs, sleepForever, out, err, outLine, readStdin, uuidv4, uuidv7, hexId, nowIso,
  homeDir, firstLine, mkdirp, appendLines, writeFileAtomic, readJsonFile, readJsonLines,
  safeId, gitBranch, logInvocation, intEnv, wantsVersion, runVersion, runMode, badUtf8Line,
};
